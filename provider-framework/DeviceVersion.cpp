/*
 * Opens the product key on the connected device, queries one DWORD into a local and copies it out
 * only on success, so a failed query leaves the 0 set at the start.
 */
#include "DeviceVersion.h"

#include <desktop/rapi.h>

namespace {
constexpr const WCHAR* kDeviceProductKey = u"Software\\Corvanta\\Tessaril";
constexpr const WCHAR* kDeviceVersionValue = u"Version";
}  // namespace

BOOL ReadDeviceVersion(DWORD* pdwVersion) {
    *pdwVersion = 0;
    HKEY hKey = nullptr;
    if (CeRegOpenKeyEx(HKEY_CURRENT_USER, kDeviceProductKey, 0, 0, &hKey) != ERROR_SUCCESS) return FALSE;
    DWORD value = 0;
    DWORD cb = sizeof value;
    DWORD type = 0;
    if (CeRegQueryValueEx(hKey, kDeviceVersionValue, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &cb) ==
        ERROR_SUCCESS)
        *pdwVersion = value;
    CeRegCloseKey(hKey);
    return TRUE;
}
