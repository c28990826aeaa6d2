/*
 * Moves the store identifier between a blob and one binary registry value. Reading asks for type
 * and size first, lets the blob allocate that many bytes and then fills them; writing passes the
 * blob's bytes and count straight to the registry.
 */
#include "SyncStoreId.h"

#include <win/registry.h>

namespace {
const WCHAR kProductKey[] = u"Software\\Corvanta\\Tessaril";
const WCHAR kStoreValue[] = u"TREntryID";
}  // namespace

bool ReadSyncStoreId(CEntryIdBlob& blob) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kProductKey, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0, cb = 0;
    if (RegQueryValueExW(key, kStoreValue, nullptr, &type, nullptr, &cb) == ERROR_SUCCESS && type == REG_BINARY) {
        BYTE* p = blob.Allocate(cb);
        // Allocate leaves the bytes unfilled, so the blob must be emptied when the second query
        // fails, or it would pass for a value.
        if (p && RegQueryValueExW(key, kStoreValue, nullptr, &type, p, &cb) != ERROR_SUCCESS) blob.Release();
    }
    RegCloseKey(key);
    return !blob.IsEmpty();
}

LONG WriteSyncStoreId(const CEntryIdBlob& blob) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    LONG err = RegCreateKeyExW(HKEY_CURRENT_USER, kProductKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                               &disposition);
    if (err != ERROR_SUCCESS) return err;
    err = RegSetValueExW(key, kStoreValue, 0, REG_BINARY, blob.Bytes(), blob.Count());
    RegCloseKey(key);
    return err;
}
