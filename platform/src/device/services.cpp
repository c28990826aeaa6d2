// The device's services manager (see device/services.h).
//
// The manager's lock guards only its table of instances: a service's Init,
// Deinit and IOControl run without it, so a service may call the manager
// from its own entry points. An instance is entered as "starting" before
// its Init runs, which is what keeps a second ActivateService of the same
// service from calling Init again while the first one is under way. The
// IOControl calls in flight are counted, and a stop waits for them before
// it calls Deinit and unloads the library.
#include <device/services.h>
#include <qb/faults.h>
#include <qb/services.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/base.h>
#include <win/module.h>
#include <win/registry.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Starts services from their registry keys by loading their libraries, and routes control calls to
// them through handles. ActivateService reads a registration, reserves a table entry, calls the
// library's Init and then marks the entry Running; ServiceIoControl brackets its call with
// BeginCall and EndCall; DeregisterService marks the entry Stopping, drains the calls and unloads.
// StartDeviceServices and StopDeviceServices apply these to the whole registry key and the whole
// table. The table is part of the current machine's state.
enum class Phase { Starting, Running, Stopping };

// The module, context and entry points are filled in only after Init has succeeded; until then the
// Starting phase keeps the lookups away from them.
struct Instance {
    std::u16string key;
    std::u16string device;  // "TRN0:"
    std::u16string dll;
    HMODULE module = nullptr;
    DWORD_PTR context = 0;
    PFN_SERVICE_DEINIT deinit = nullptr;
    PFN_SERVICE_IOCONTROL ioControl = nullptr;
    Phase phase = Phase::Starting;
    ULONG_PTR serial = 0;
    int calls = 0;  // IOControl calls in flight
};

struct ServicesState : qb::MachineState {
    explicit ServicesState(qb::Machine&) {}
    std::mutex lock;
    std::condition_variable callsDone;        // an IOControl call returned
    std::map<ULONG_PTR, Instance> instances;  // by handle value
    ULONG_PTR next = 0x5E000010;              // handle values of services, never reused
};

ServicesState& State() { return qb::Current().State<ServicesState>(); }

using qb::Injected;

// The failure value is a parameter because ActivateService fails with null and GetServiceHandle
// with INVALID_HANDLE_VALUE.
HANDLE FailHandle(DWORD error, HANDLE value) {
    SetLastError(error);
    return value;
}

// Asks for the size first and then reads the value. A missing value or one that is not REG_SZ
// returns false and leaves *out as it was.
bool ReadString(HKEY key, const char16_t* name, std::u16string* out) {
    DWORD type = 0, cb = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS || type != REG_SZ) return false;
    // One character more than the value holds, so the text ends in a zero even if it was stored
    // without one: 10 bytes give 6 characters, the last still zero.
    std::u16string buf(cb / 2 + 1, u'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &cb) != ERROR_SUCCESS)
        return false;
    // Cuts at the first zero, dropping the stored terminator and the spare character.
    buf.resize(qb::WLen(buf.c_str()));
    *out = buf;
    return true;
}

// A value that is missing, of another type or of another size counts as absent and gives the
// fallback.
DWORD ReadDword(HKEY key, const char16_t* name, DWORD fallback) {
    DWORD type = 0, value = 0, cb = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &cb) != ERROR_SUCCESS ||
        type != REG_DWORD || cb != sizeof value)
        return fallback;
    return value;
}

struct Registration {
    std::u16string dll, prefix;
    DWORD index = 0, keep = 1, order = 0;
};

// Returns 0 on success. Dll and Prefix must be present and not empty, else the result is
// ERROR_BAD_CONFIGURATION; Index, Keep and Order are optional and default to 0, 1 and 0.
DWORD ReadRegistration(const std::u16string& keyName, Registration* r) {
    HKEY services = nullptr, key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Services", 0, KEY_READ, &services) != ERROR_SUCCESS)
        return ERROR_FILE_NOT_FOUND;
    LONG rc = RegOpenKeyExW(services, keyName.c_str(), 0, KEY_READ, &key);
    RegCloseKey(services);
    if (rc != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
    bool ok = ReadString(key, u"Dll", &r->dll) && !r->dll.empty() && ReadString(key, u"Prefix", &r->prefix) &&
              !r->prefix.empty();
    r->index = ReadDword(key, u"Index", 0);
    r->keep = ReadDword(key, u"Keep", 1);
    r->order = ReadDword(key, u"Order", 0);
    RegCloseKey(key);
    return ok ? 0 : static_cast<DWORD>(ERROR_BAD_CONFIGURATION);
}

// Exports carry the service's prefix: TRN and Init look up TRN_Init. The result is null when the
// library has no such export.
template <class F>
F Entry(HMODULE m, const std::u16string& prefix, const char* name) {
    std::string full = qb::ToUtf8(prefix) + "_" + name;
    return reinterpret_cast<F>(GetProcAddress(m, full.c_str()));
}

// The instance behind a handle when it is running; copies what a call needs
// and counts the call in flight (EndCall ends it).
bool BeginCall(HANDLE h, Instance* out) {
    ServicesState& s = State();
    std::lock_guard<std::mutex> lock(s.lock);
    auto it = s.instances.find(reinterpret_cast<ULONG_PTR>(h));
    // A Starting instance has no context yet and a Stopping one is about to lose its library, so
    // both are refused like an unknown handle.
    if (it == s.instances.end() || it->second.phase != Phase::Running) return false;
    ++it->second.calls;
    *out = it->second;
    return true;
}

// Must follow each successful BeginCall exactly once, or a stop would wait forever. The waiters
// are notified after the lock is released, so they do not wake only to block on it.
void EndCall(HANDLE h) {
    ServicesState& s = State();
    {
        std::lock_guard<std::mutex> lock(s.lock);
        auto it = s.instances.find(reinterpret_cast<ULONG_PTR>(h));
        if (it != s.instances.end()) --it->second.calls;
    }
    s.callsDone.notify_all();
}

}  // namespace

extern "C" {

HANDLE ActivateService(LPCWSTR lpszDevKey, DWORD dwClientInfo) {
    if (Injected("ActivateService")) return nullptr;
    if (!lpszDevKey || !*lpszDevKey) return FailHandle(ERROR_INVALID_PARAMETER, nullptr);
    std::u16string keyName(qb::WView(lpszDevKey));
    Registration reg;
    if (DWORD e = ReadRegistration(keyName, &reg)) return FailHandle(e, nullptr);
    // Prefix TRN and index 0 give TRN0:, the name GetServiceHandle later compares with.
    std::u16string device = reg.prefix + qb::ToUtf16(std::to_string(reg.index)) + u":";

    ServicesState& s = State();
    ULONG_PTR handle;
    {
        // The check and the reservation share one hold of the lock, so two activations of the same
        // key or device name cannot both pass. The phase is not looked at: a service that is still
        // stopping also counts as already running.
        std::lock_guard<std::mutex> lock(s.lock);
        for (auto& [h, inst] : s.instances)
            if (qb::EqualsNoCase(inst.key, keyName) || qb::EqualsNoCase(inst.device, device))
                return FailHandle(ERROR_SERVICE_ALREADY_RUNNING, nullptr);
        handle = s.next;
        s.next += 4;
        Instance inst;
        inst.key = keyName;
        inst.device = device;
        inst.dll = reg.dll;
        inst.serial = handle;
        s.instances.emplace(handle, std::move(inst));
    }
    // Takes back the reservation. The library is freed before the lock is taken, so the unload
    // does not run under the lock, and the error is set last because the steps before it may
    // change it.
    auto drop = [&](DWORD error, HMODULE m) {
        if (m) FreeLibrary(m);
        std::lock_guard<std::mutex> lock(s.lock);
        s.instances.erase(handle);
        SetLastError(error);
        return static_cast<HANDLE>(nullptr);
    };

    HMODULE m = LoadLibraryW(reg.dll.c_str());
    if (!m) return drop(GetLastError() ? GetLastError() : static_cast<DWORD>(ERROR_MOD_NOT_FOUND), nullptr);
    auto init = Entry<PFN_SERVICE_INIT>(m, reg.prefix, "Init");
    auto deinit = Entry<PFN_SERVICE_DEINIT>(m, reg.prefix, "Deinit");
    auto ioControl = Entry<PFN_SERVICE_IOCONTROL>(m, reg.prefix, "IOControl");
    // Only Init and Deinit are required. Without IOControl the service still runs, and
    // ServiceIoControl answers ERROR_NOT_SUPPORTED.
    if (!init || !deinit) return drop(ERROR_PROC_NOT_FOUND, m);
    DWORD_PTR context = init(dwClientInfo);
    // A zero context is Init's way of reporting failure.
    if (!context) return drop(ERROR_NOT_READY, m);
    // With Keep 0 the library goes right after Init, without a Deinit. The caller still gets a
    // non-null handle as a sign of success, but it names no instance any more, so later calls with
    // it fail with ERROR_INVALID_HANDLE.
    if (!reg.keep) {
        drop(0, m);
        return reinterpret_cast<HANDLE>(handle);
    }

    std::lock_guard<std::mutex> lock(s.lock);
    // The reserved entry is still there, because DeregisterService refuses an instance that is not
    // Running. Its fields and the phase change under one lock, so no lookup sees it half filled.
    Instance& inst = s.instances[handle];
    inst.module = m;
    inst.context = context;
    inst.deinit = deinit;
    inst.ioControl = ioControl;
    inst.phase = Phase::Running;
    SetLastError(0);
    return reinterpret_cast<HANDLE>(handle);
}

// Despite its name, szPrefix is compared with the whole device name, such as TRN0:, ignoring case.
HANDLE GetServiceHandle(LPWSTR szPrefix, LPWSTR szDllName, DWORD* pdwDllBuf) {
    if (Injected("GetServiceHandle")) return INVALID_HANDLE_VALUE;
    if (!szPrefix) return FailHandle(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    ServicesState& s = State();
    std::lock_guard<std::mutex> lock(s.lock);
    for (auto& [h, inst] : s.instances) {
        if (inst.phase != Phase::Running || !qb::EqualsNoCase(inst.device, qb::WView(szPrefix))) continue;
        if (szDllName && pdwDllBuf) {
            // In bytes and with the terminator: a name of 8 characters needs 18. A smaller buffer
            // gets the needed size written back and the call fails.
            DWORD need = static_cast<DWORD>((inst.dll.size() + 1) * 2);
            if (*pdwDllBuf < need) {
                *pdwDllBuf = need;
                return FailHandle(ERROR_INSUFFICIENT_BUFFER, INVALID_HANDLE_VALUE);
            }
            std::copy(inst.dll.begin(), inst.dll.end(), szDllName);
            szDllName[inst.dll.size()] = 0;
        }
        return reinterpret_cast<HANDLE>(h);
    }
    return FailHandle(ERROR_SERVICE_DOES_NOT_EXIST, INVALID_HANDLE_VALUE);
}

BOOL DeregisterService(HANDLE hDevice) {
    if (Injected("DeregisterService")) return FALSE;
    ServicesState& s = State();
    Instance inst;
    {
        std::unique_lock<std::mutex> lock(s.lock);
        auto it = s.instances.find(reinterpret_cast<ULONG_PTR>(hDevice));
        if (it == s.instances.end() || it->second.phase != Phase::Running) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // No new call reaches the service from here on; the ones in flight
        // end before Deinit runs and the library goes.
        it->second.phase = Phase::Stopping;
        // The wait releases the lock so that EndCall can lower the count. The iterator stays
        // valid: changes to other map entries do not affect it, and the Stopping phase keeps a
        // second DeregisterService from erasing this one.
        s.callsDone.wait(lock, [&] { return it->second.calls == 0; });
        inst = it->second;
    }
    inst.deinit(inst.context);
    FreeLibrary(inst.module);
    // The entry goes last, so the same service cannot be activated again while Deinit is still
    // running.
    std::lock_guard<std::mutex> lock(s.lock);
    s.instances.erase(reinterpret_cast<ULONG_PTR>(hDevice));
    return TRUE;
}

BOOL ServiceIoControl(HANDLE hService, DWORD dwIoControlCode, LPVOID lpInBuf, DWORD nInBufSize, LPVOID lpOutBuf,
                      DWORD nOutBufSize, LPDWORD lpBytesReturned, LPVOID) {
    if (Injected("ServiceIoControl")) return FALSE;
    Instance inst;
    if (!BeginCall(hService, &inst)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!inst.ioControl) {
        EndCall(hService);
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    DWORD actual = 0;
    // Works on the copy made by BeginCall; the counted call keeps its context and library alive
    // until EndCall.
    BOOL ok = inst.ioControl(inst.context, dwIoControlCode, static_cast<PBYTE>(lpInBuf), nInBufSize,
                             static_cast<PBYTE>(lpOutBuf), nOutBufSize, &actual);
    EndCall(hService);
    if (lpBytesReturned) *lpBytesReturned = actual;
    return ok;
}

}  // extern "C"

namespace qb {

int StartDeviceServices() {
    HKEY services = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Services", 0, KEY_READ, &services) != ERROR_SUCCESS) return 0;
    std::vector<std::pair<DWORD, std::u16string>> boot;
    for (DWORD i = 0;; ++i) {
        WCHAR name[MAX_PATH];
        DWORD cch = MAX_PATH;
        if (RegEnumKeyExW(services, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::u16string key(name, cch);
        Registration reg;
        // Keys without a usable registration are passed over.
        if (ReadRegistration(key, &reg) == 0) boot.emplace_back(reg.order, key);
    }
    RegCloseKey(services);
    // Lower Order values start first. Equal ones go by name without regard to case, so the start
    // order does not depend on the registry's enumeration.
    std::sort(boot.begin(), boot.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : FoldCase(a.second) < FoldCase(b.second);
    });
    int started = 0;
    // A service that fails to start does not stop the ones after it; it is just not counted.
    for (auto& [order, key] : boot)
        if (ActivateService(key.c_str(), 0)) ++started;
    return started;
}

void StopDeviceServices() {
    ServicesState& s = State();
    // Stops one service per round. The lock must be released before DeregisterService, which takes
    // it itself, and the table is searched afresh because it may have changed meanwhile.
    for (;;) {
        HANDLE last = nullptr;
        {
            std::lock_guard<std::mutex> lock(s.lock);
            for (auto& [h, inst] : s.instances)
                if (inst.phase == Phase::Running) last = reinterpret_cast<HANDLE>(h);  // highest: started last
        }
        if (!last) return;
        DeregisterService(last);
    }
}

// Lists the device names in handle order with a space between them, such as "TRN0: TRN1:"; the
// result is empty when nothing runs.
std::u16string RunningServices() {
    ServicesState& s = State();
    std::lock_guard<std::mutex> lock(s.lock);
    std::u16string out;
    for (auto& [h, inst] : s.instances) {
        if (inst.phase != Phase::Running) continue;
        if (!out.empty()) out += u" ";
        out += inst.device;
    }
    return out;
}

}  // namespace qb
