// The remote API, desktop side (desktop/rapi.h): each call checks the
// connection, then acts on the device machine. The builtin "rapi.dll"
// exports the calls; later remote calls (device files, ...) join the export
// list at the bottom.
#include <desktop/cesvc.h>
#include <desktop/rapi.h>
#include <desktop/rapifiles.h>
#include <qb/rapi.h>

#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/world.h>
#include <win/base.h>
#include <win/memory.h>

#include <atomic>
#include <cstring>

namespace qb::rapi {

namespace {

// Carries registry and version calls to the device machine and keeps their outcome per thread, so
// one thread's failure does not show up in another's CeGetLastError. The usual path consumes an
// armed fault, tests the connection and then does the work; registry calls enter the device's
// machine scope and pass their result through Registry. A static Module publishes these functions
// together with the screen and file calls when the program is loaded.
thread_local DWORD tLastError = 0;
// Counts successful CeRapiInit calls not yet undone; a failed init leaves it alone and so needs no
// CeRapiUninit.
std::atomic<int> gInitCount{0};

// Sets the thread's remote error; answers whether the call may go on.
bool Connected(DWORD* error) {
    if (CeGetDeviceId() != 0) return true;
    *error = ERROR_DEVICE_NOT_CONNECTED;
    tLastError = *error;
    return false;
}

// Consumes an armed fault of a remote call (Win32 code).
bool Injected(const char* call, DWORD* error) {
    // Callers test this before Connected: a fault is then used up even with no device, and the ||
    // keeps Connected from overwriting its code.
    if (!ShouldFail(call, error)) return false;
    tLastError = *error;
    return true;
}

// Records success too: an err of 0 clears what an earlier call left.
LONG Registry(LONG err) {
    tLastError = static_cast<DWORD>(err);
    return err;
}

}  // namespace

void SetRemoteError(DWORD error) { tLastError = error; }

}  // namespace qb::rapi

using namespace qb::rapi;

extern "C" {

HRESULT CeRapiInit() {
    DWORD err = 0;
    if (Injected("CeRapiInit", &err) || !Connected(&err)) return HRESULT_FROM_WIN32(err);
    ++gInitCount;
    return S_OK;
}

HRESULT CeRapiUninit() {
    if (gInitCount.load() <= 0) return E_FAIL;
    --gInitCount;
    return S_OK;
}

DWORD CeGetLastError() { return tLastError; }
// Error 2, for example, comes back as 0x80070002.
HRESULT CeRapiGetError() { return tLastError ? HRESULT_FROM_WIN32(tLastError) : S_OK; }

HRESULT CeRapiFreeBuffer(LPVOID buffer) {
    if (!buffer) return S_OK;
    return LocalFree(buffer) == nullptr ? S_OK : E_INVALIDARG;
}

LONG CeRegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    if (result) *result = nullptr;
    DWORD err = 0;
    if (Injected("CeRegOpenKeyEx", &err) || !Connected(&err)) return static_cast<LONG>(err);
    // Placed after the checks and alive until the return expression is evaluated, so the open runs
    // against the device's machine.
    qb::MachineScope scope(qb::Device());
    return Registry(RegOpenKeyExW(key, subKey, options, access, result));
}

LONG CeRegQueryValueEx(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData) {
    DWORD err = 0;
    if (Injected("CeRegQueryValueEx", &err) || !Connected(&err)) return static_cast<LONG>(err);
    qb::MachineScope scope(qb::Device());
    return Registry(RegQueryValueExW(key, name, reserved, type, data, cbData));
}

LONG CeRegCloseKey(HKEY key) {
    DWORD err = 0;
    // No armed fault is consulted here, so a close fails only for a lost connection or by
    // RegCloseKey's own answer.
    if (!Connected(&err)) return static_cast<LONG>(err);
    qb::MachineScope scope(qb::Device());
    return Registry(RegCloseKey(key));
}

BOOL CeGetVersionEx(LPCEOSVERSIONINFO info) {
    DWORD err = 0;
    if (Injected("CeGetVersionEx", &err) || !Connected(&err)) return FALSE;
    // The caller must fill in the exact structure size first; a null pointer or another size fails
    // with the structure untouched.
    if (!info || info->dwOSVersionInfoSize != sizeof(CEOSVERSIONINFO)) {
        tLastError = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    qb::Machine& device = qb::Device();
    info->dwMajorVersion = device.MajorVersion();
    info->dwMinorVersion = device.MinorVersion();
    info->dwBuildNumber = 14847;
    info->dwPlatformId = 3;  // Windows CE
    std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
    // Registry is not involved here, so success has to clear the old error itself.
    tLastError = 0;
    return TRUE;
}

}  // extern "C"

namespace qb::rapi {

namespace {

// The remote API library as the system reaches it.
struct Module {
    Module() {
        std::vector<Export> exports = {
                                  MakeExport("CeRapiInit", 0, &CeRapiInit),
                                  MakeExport("CeRapiUninit", 0, &CeRapiUninit),
                                  MakeExport("CeGetLastError", 0, &CeGetLastError),
                                  MakeExport("CeRapiGetError", 0, &CeRapiGetError),
                                  MakeExport("CeRapiFreeBuffer", 0, &CeRapiFreeBuffer),
                                  MakeExport("CeRegOpenKeyEx", 0, &CeRegOpenKeyEx),
                                  MakeExport("CeRegQueryValueEx", 0, &CeRegQueryValueEx),
                                  MakeExport("CeRegCloseKey", 0, &CeRegCloseKey),
                                  MakeExport("CeGetVersionEx", 0, &CeGetVersionEx),
                                  MakeExport("CeGetDesktopDeviceCaps", 0, &CeGetDesktopDeviceCaps),
                                  MakeExport("", 25, &CeProcessDeviceConfig),
        };
        // Added before registration, since the list is moved away on the next line.
        for (Export& e : FileExports()) exports.push_back(std::move(e));
        RegisterBuiltinModule(u"rapi.dll", std::move(exports), nullptr, BuiltinOn::Desktop);
    }
};
Module gModule;

}  // namespace

}  // namespace qb::rapi
