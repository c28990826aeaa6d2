// The device shell's start and end, for tests and the harness: what the
// shell does with its readiness event (device/kernelshell.h).
#pragma once

#include <device/kernelshell.h>
#include <win/types.h>

namespace qb {

// The shell starts on the current machine: the event exists, not yet set.
QB_API void DeviceShellStarting();
// The shell is ready: the event is set (created first when needed).
QB_API void DeviceShellReady();
// The shell is gone: its handle is closed, so the event disappears once no
// one else holds it.
QB_API void DeviceShellGone();

}  // namespace qb
