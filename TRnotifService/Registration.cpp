// Registration under HKEY_LOCAL_MACHINE "Services\TRNotif".
#include "NotifyWindow.h"

namespace {

const WCHAR kServices[] = u"Services";
const WCHAR kServiceKey[] = u"Services\\TRNotif";

// The largest "Order" among the registered services (0 when none).
DWORD LargestOrder() {
    HKEY services = nullptr;
    DWORD largest = 0;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServices, 0, KEY_READ | KEY_WRITE, &services) != ERROR_SUCCESS) return 0;
    for (DWORD i = 0;; ++i) {
        WCHAR name[MAX_PATH + 1];
        // RegEnumKeyExW overwrites cch with the length of the name it returns, so the full buffer
        // size is set again on each pass.
        DWORD cch = MAX_PATH + 1;
        if (RegEnumKeyExW(services, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY sub = nullptr;
        if (RegOpenKeyExW(services, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
        DWORD order = 0, type = 0, cb = sizeof order;
        // A missing value, or one that is not exactly four bytes, counts as 0 and cannot raise the
        // maximum.
        if (RegQueryValueExW(sub, u"Order", nullptr, &type, reinterpret_cast<LPBYTE>(&order), &cb) != ERROR_SUCCESS ||
            cb != sizeof order)
            order = 0;
        if (order > largest) largest = order;
        RegCloseKey(sub);
    }
    RegCloseKey(services);
    return largest;
}

void SetString(HKEY key, const WCHAR* name, const WCHAR* value) {
    // The size is in bytes and includes the terminating null: "TRN" is stored as (3 + 1) * 2 = 8
    // bytes.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                   static_cast<DWORD>((lstrlenW(value) + 1) * sizeof(WCHAR)));
}

void SetDword(HKEY key, const WCHAR* name, DWORD value) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

}  // namespace

extern "C" {

QB_EXPORT HRESULT DllRegisterServer() {
    // With orders 3 and 7 present this gives 8, with none it gives 1. An earlier registration of
    // this service is counted too, so registering again can raise its number.
    DWORD order = LargestOrder() + 1;
    HKEY key = nullptr;
    DWORD disposition = 0;
    // An existing key is opened rather than refused, so registering again overwrites the values
    // below.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                        &disposition) != ERROR_SUCCESS)
        return E_FAIL;
    WCHAR path[MAX_PATH] = {};
    GetModuleFileNameW(g_hModule, path, MAX_PATH);
    // Keeps what follows the last backslash: "\Windows\TRnotif.dll" becomes "TRnotif.dll". A path
    // without one is kept whole.
    const WCHAR* dll = path;
    for (const WCHAR* p = path; *p; ++p)
        if (*p == u'\\') dll = p + 1;
    SetString(key, u"Dll", dll);
    SetDword(key, u"Order", order);
    SetDword(key, u"Keep", 1);
    SetString(key, u"Prefix", u"TRN");
    SetDword(key, u"Index", 0);
    SetString(key, u"DisplayName", u"Tessaril");
    SetString(key, u"Description",
              u"Records changes to the device's synchronized mail, contacts, appointments and tasks for "
              u"synchronization.");
    RegCloseKey(key);
    return S_OK;
}

QB_EXPORT HRESULT DllUnregisterServer() {
    HKEY services = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServices, 0, KEY_READ | KEY_WRITE, &services) == ERROR_SUCCESS) {
        // Removes the key with its values and subkeys. The result is not checked, so unregistering
        // a service that was not registered still answers S_OK.
        RegDeleteTreeW(services, u"TRNotif");
        RegCloseKey(services);
    }
    return S_OK;
}

}  // extern "C"
