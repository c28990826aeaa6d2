// The device shell's readiness: the named manual-reset event
// "SYSTEM/ShellAPIReady", which the shell creates when it starts and sets
// once its programming interface is ready. Services that need the shell wait
// for it; on a device without a shell the event does not exist.
#pragma once

#include <win/types.h>

#define SHELL_API_READY_EVENT u"SYSTEM/ShellAPIReady"

namespace qb {

// The shell starts on the current machine: the event exists, not yet set.
QB_API void DeviceShellStarting();
// The shell is ready: the event is set (created first when needed).
QB_API void DeviceShellReady();
// The shell is gone: its handle is closed, so the event disappears once no
// one else holds it.
QB_API void DeviceShellGone();

}  // namespace qb
