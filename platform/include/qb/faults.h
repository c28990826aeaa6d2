// Failure injection: every stand-in that the system calls can be told to fail
// a given call, so that the system's error paths can be exercised.
//
// A fault is armed by call name: the platform function's name without its A/W
// suffix ("RegOpenKeyEx", "LoadLibrary", "CeWriteFile", ...), or any name a
// stand-in documents for an internal step. Faults are process-wide (not per
// machine): a test arms a fault and then drives whichever side makes the
// call; a fault may name a machine when both sides make the same call.
// All functions are thread-safe; a stand-in's check costs one atomic load
// while no fault is armed.
//
// "WriteToDisk" is checked by every write that takes room on the disk: each
// page SQLite writes for any store (and each growth of its files), each
// message file of the desktop's mail store, each non-empty WriteFile of
// either machine. Armed with ERROR_DISK_FULL, skip n and times -1, it is a
// disk that fills at the n-th write and stays full until it is cleared.
#pragma once

#include <win/types.h>

namespace qb {

class Machine;

// Arms a fault: the call passes `skip` times, then fails `times` times
// (times < 0: for ever) with `error`, a Win32 error code or an HRESULT as the
// stand-in reports failures (see the stand-in's documentation). With
// `machine`, only calls made while that machine is current count.
QB_API void InjectFault(const char* call, DWORD error, int skip = 0, int times = 1, const Machine* machine = nullptr);
// Disarms the faults of one call, or every fault.
QB_API void ClearFault(const char* call);
QB_API void ClearFaults();

// For stand-ins: true when the call must fail now; *error receives the armed
// code. Consumes one pass or one failure of the first matching fault.
QB_API bool ShouldFail(const char* call, DWORD* error);
// The same, for stand-ins that report HRESULTs. A call told to fail always
// fails: a success code armed by mistake answers E_FAIL, never a success
// that left the outputs unset.
inline bool ShouldFailHr(const char* call, HRESULT* hr) {
    DWORD e = 0;
    if (!ShouldFail(call, &e)) return false;
    *hr = static_cast<HRESULT>(e);
    if (*hr >= 0) *hr = E_FAIL;
    return true;
}
// The same, for Win32-style calls: true when the call must fail now, with
// the thread's last error set to the armed code.
QB_API bool Injected(const char* call);

// Returns the armed HRESULT from the enclosing function when the call must
// fail now (the first line of a stand-in's HRESULT method).
#define QB_RETURN_IF_INJECTED(call)                                  \
    do {                                                             \
        HRESULT qbInjectedHr_;                                       \
        if (::qb::ShouldFailHr(call, &qbInjectedHr_)) return qbInjectedHr_; \
    } while (0)

// How many times a call was checked since its fault was armed (tests use it
// to see that a path was reached); 0 for a call with no armed fault.
QB_API int FaultChecks(const char* call);

// Stand-ins that seed their own fixed state (the keys every new registry
// hive carries) make platform calls that are not the system's calls: while an
// object of this class lives, the calling thread's checks neither fail nor
// consume an armed fault.
class QB_API FaultsSuspended {
public:
    FaultsSuspended();
    ~FaultsSuspended();
    FaultsSuspended(const FaultsSuspended&) = delete;
    FaultsSuspended& operator=(const FaultsSuspended&) = delete;
};

// Arms a fault for the lifetime of the object (tests).
class ScopedFault {
public:
    ScopedFault(const char* call, DWORD error, int skip = 0, int times = 1, const Machine* machine = nullptr)
        : call_(call) {
        InjectFault(call, error, skip, times, machine);
    }
    ~ScopedFault() { ClearFault(call_); }
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;

private:
    const char* call_;
};


}  // namespace qb
