/*
 * Reads a registry string in two steps, first its size and then its data, and turns it into plain
 * text before touching the caller's buffer. Every check comes before the final copy, which is why
 * a failure leaves the destination as it was.
 */
#include "RegistryString.h"

#include "AutoHandle.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {
using CAutoRegKey = CAutoHandleT<HKEY, RegCloseKey, 0>;
}

HRESULT ReadRegistryString(HKEY hRoot, LPCSTR lpszSubKey, LPCSTR lpszValue, char* lpszDest, UINT cchDest) {
    // Owns only a subkey opened here; the caller's root is never attached and so stays open.
    CAutoRegKey subKey;
    HKEY hKey = hRoot;
    if (lpszSubKey) {
        HKEY hOpened = nullptr;
        LONG err = RegOpenKeyExA(hRoot, lpszSubKey, 0, KEY_READ, &hOpened);
        if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(err));
        subKey.Attach(hOpened);
        hKey = hOpened;
    }

    DWORD type = 0;
    DWORD cb = 0;
    LONG err = RegQueryValueExA(hKey, lpszValue, nullptr, &type, nullptr, &cb);
    if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(err));
    // One byte more than the value: a value stored without its NUL still
    // reads as a terminated text.
    std::vector<char> value(static_cast<size_t>(cb) + 1, '\0');
    err = RegQueryValueExA(hKey, lpszValue, nullptr, &type, reinterpret_cast<LPBYTE>(value.data()), &cb);
    if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(err));

    std::string text;
    if (type == REG_SZ) {
        text = value.data();
    } else if (type == REG_EXPAND_SZ) {
        // The first call only measures, and its count includes the NUL.
        const DWORD need = ExpandEnvironmentStringsA(value.data(), nullptr, 0);
        if (need == 0) return HRESULT_FROM_WIN32(GetLastError());
        std::vector<char> expanded(need, '\0');
        if (ExpandEnvironmentStringsA(value.data(), expanded.data(), need) == 0)
            return HRESULT_FROM_WIN32(GetLastError());
        text = expanded.data();
        text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    } else {
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    // The NUL counts too: a buffer of 260 takes 259 characters, and 260 characters give
    // ERROR_MORE_DATA.
    if (text.size() + 1 > cchDest) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
    std::memcpy(lpszDest, text.c_str(), text.size() + 1);
    return S_OK;
}
