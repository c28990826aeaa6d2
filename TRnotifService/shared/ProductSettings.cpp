/*
 * Loads a binary registry value with two queries, one for type and size and one for the bytes; the
 * blob is emptied on entry, so a failure cannot leave an old value in it.
 */
#include "ProductSettings.h"

#include <win/registry.h>

bool ReadSyncStoreEntryId(CEntryIdBlob& blob) {
    blob.Release();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, TRN_PRODUCT_KEY, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0, cb = 0;
    if (RegQueryValueExW(key, TRN_STORE_VALUE, nullptr, &type, nullptr, &cb) == ERROR_SUCCESS && type == REG_BINARY) {
        BYTE* p = blob.Allocate(cb);
        if (p && RegQueryValueExW(key, TRN_STORE_VALUE, nullptr, &type, p, &cb) != ERROR_SUCCESS) blob.Release();
    }
    RegCloseKey(key);
    return !blob.IsEmpty();
}
