/*
 * Adds and removes the registry keys that tie each object type to this library, both functions
 * walking the same kTypes list so that what one creates the other removes.
 */
#include "Registration.h"

#include <win/module.h>
#include <win/registry.h>
#include <win/strings.h>

namespace {

const WCHAR kObjectsKey[] = u"Windows CE Services\\Synchronization\\Objects";
const WCHAR* const kTypes[] = {u"Message", u"Address", u"Dayvex"};
constexpr REGSAM kAccess = KEY_READ | KEY_WRITE;

}  // namespace

HRESULT RegisterObjectTypes(HMODULE hModule) {
    WCHAR path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(hModule, path, MAX_PATH);
    // A path the buffer cut would name another file: nothing is written.
    if (n == 0 || n >= MAX_PATH) return E_FAIL;
    HKEY objects = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kObjectsKey, 0, kAccess, &objects) != ERROR_SUCCESS) return E_FAIL;
    for (const WCHAR* type : kTypes) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        // A type whose key cannot be created is passed over; the others are still registered and
        // the result stays S_OK.
        if (RegCreateKeyExW(objects, type, 0, nullptr, 0, kAccess, nullptr, &key, &disposition) != ERROR_SUCCESS)
            continue;
        // The size is in bytes and includes the NUL: a path of 20 characters is stored as (20 + 1)
        // * 2 = 42 bytes.
        RegSetValueExW(key, u"Store", 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                       static_cast<DWORD>((lstrlenW(path) + 1) * sizeof(WCHAR)));
        RegCloseKey(key);
    }
    RegCloseKey(objects);
    return S_OK;
}

HRESULT UnregisterObjectTypes() {
    HKEY objects = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kObjectsKey, 0, kAccess, &objects) != ERROR_SUCCESS) return S_OK;
    for (const WCHAR* type : kTypes) RegDeleteTreeW(objects, type);
    RegCloseKey(objects);
    return S_OK;
}
