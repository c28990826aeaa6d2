/*
 * Stores memos in the registry, one key per memo, named by its decimal id. Nothing is cached
 * between calls, so a change made by another process shows up at the next read. ListMemoIds
 * supplies the ids in order, and NextMemoId builds on that order.
 */
#include "TestMemos.h"

#include "TestProviderIds.h"

#include <AutoHandle.h>

#include <algorithm>
#include <cstdlib>

namespace {

using CAutoRegKey = CAutoHandleT<HKEY, RegCloseKey, 0>;

std::string MemoKey(DWORD dwId) {
    return std::string(TEST_ITEMS_KEY "\\") + std::to_string(dwId);
}

// A missing value or one of another type reads as 0, so a memo without "Hidden" counts as visible.
DWORD QueryDword(HKEY hKey, LPCSTR lpszName) {
    DWORD value = 0;
    DWORD cb = sizeof value;
    DWORD type = 0;
    if (RegQueryValueExA(hKey, lpszName, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &cb) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return 0;
    return value;
}

}  // namespace

// The key alone decides whether a memo exists; one without a "Text" value still returns true, with
// empty text.
bool ReadMemo(DWORD dwId, MemoRecord* pMemo) {
    HKEY hOpened = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, MemoKey(dwId).c_str(), 0, KEY_READ, &hOpened) != ERROR_SUCCESS) return false;
    CAutoRegKey key(hOpened);
    pMemo->dwStamp = QueryDword(key, "Stamp");
    pMemo->dwHidden = QueryDword(key, "Hidden");
    pMemo->strText.clear();
    DWORD type = 0;
    DWORD cb = 0;
    if (RegQueryValueExA(key, "Text", nullptr, &type, nullptr, &cb) == ERROR_SUCCESS && type == REG_SZ) {
        // Registry strings may be stored without a terminator, so one spare zero byte is added.
        // "Hi" stored with its terminator has cb 3 and gets a buffer of 4; c_str() then cuts the
        // result back to two characters.
        std::string text(cb + 1, '\0');
        if (RegQueryValueExA(key, "Text", nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &cb) == ERROR_SUCCESS)
            pMemo->strText = text.c_str();
    }
    return true;
}

std::vector<DWORD> ListMemoIds() {
    std::vector<DWORD> ids;
    HKEY hOpened = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, TEST_ITEMS_KEY, 0, KEY_READ, &hOpened) != ERROR_SUCCESS) return ids;
    CAutoRegKey key(hOpened);
    for (DWORD i = 0;; ++i) {
        char name[MAX_PATH];
        // RegEnumKeyExA overwrites cch with the length of the name found, so it is reset for each
        // key.
        DWORD cch = MAX_PATH;
        if (RegEnumKeyExA(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        char* end = nullptr;
        const unsigned long id = std::strtoul(name, &end, 10);
        // The number must reach the end of the name: "12" is listed, "12a" and an empty name are
        // not.
        if (end != name && *end == '\0' && id <= 0xFFFFFFFFul) ids.push_back(static_cast<DWORD>(id));
    }
    // Enumeration order need not be numeric ("10" may precede "2"), and NextMemoId takes the last
    // element as the highest.
    std::sort(ids.begin(), ids.end());
    return ids;
}

HRESULT WriteMemo(DWORD dwId, LPCSTR lpszText, DWORD* pdwStamp) {
    HKEY hCreated = nullptr;
    LONG err = RegCreateKeyExA(HKEY_CURRENT_USER, MemoKey(dwId).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                               &hCreated, nullptr);
    if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(err));
    CAutoRegKey key(hCreated);
    // A new key has no stamp and reads as 0, so its first stamp is 1.
    const DWORD stamp = QueryDword(key, "Stamp") + 1;
    const std::string text = lpszText ? lpszText : "";
    err = RegSetValueExA(key, "Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>(text.size() + 1));
    // The stamp is written after the text, so a failed text write leaves the old stamp standing.
    if (err == ERROR_SUCCESS)
        err = RegSetValueExA(key, "Stamp", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&stamp), sizeof stamp);
    if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(err));
    if (pdwStamp) *pdwStamp = stamp;
    return S_OK;
}

HRESULT DeleteMemo(DWORD dwId) {
    const LONG err = RegDeleteTreeA(HKEY_CURRENT_USER, MemoKey(dwId).c_str());
    return err == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(err));
}

DWORD NextMemoId() {
    const std::vector<DWORD> ids = ListMemoIds();
    // Ids 1, 2 and 5 give 6: gaps are not refilled. The id is not reserved, so a second call
    // returns the same one until WriteMemo has created the key.
    return ids.empty() ? 1 : ids.back() + 1;
}
