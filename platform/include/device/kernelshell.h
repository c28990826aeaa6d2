// The device shell's readiness: the named manual-reset event
// "SYSTEM/ShellAPIReady", which the shell creates when it starts and sets
// once its programming interface is ready. Services that need the shell wait
// for it; on a device without a shell the event does not exist.
#pragma once

#define SHELL_API_READY_EVENT u"SYSTEM/ShellAPIReady"
