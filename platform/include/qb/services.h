// The device's boot and shutdown of its services, for tests and the harness.
#pragma once

#include <device/services.h>

#include <string>

namespace qb {

// The device's boot: starts every service registered under HKLM "Services"
// that has a "Dll", in ascending "Order" (then by key name), on the calling
// thread, acting on the current machine. Answers how many started.
QB_API int StartDeviceServices();
// Shutdown: stops every running service of the current machine, in reverse
// order of their start.
QB_API void StopDeviceServices();
// Device names of the running services, in order of their start.
QB_API std::u16string RunningServices();  // "TRN0: XYZ1:" (space-separated)

}  // namespace qb
