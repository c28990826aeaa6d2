// Reading a registry string the way the system's device libraries do.
#pragma once

#include <win/registry.h>

#include <string>

// Reads value `name` of an open key into *out. The value's type and size are
// asked first: a failed query gives its error and leaves *out unchanged; a
// type other than REG_SZ and REG_EXPAND_SZ leaves it unchanged and gives
// ERROR_SUCCESS; otherwise the text (never expanded) is assigned, up to its
// first NUL. With `maxChars`, a longer text is refused with ERROR_MORE_DATA
// and *out stays unchanged.
inline LONG ReadRegString(HKEY key, LPCWSTR name, std::u16string* out, size_t maxChars = 0) {
    DWORD type = 0, size = 0;
    LONG err = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (err != ERROR_SUCCESS) return err;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_SUCCESS;
    std::u16string text(size / sizeof(WCHAR) + 1, u'\0');
    DWORD room = static_cast<DWORD>(text.size() * sizeof(WCHAR));
    err = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &room);
    if (err != ERROR_SUCCESS) return err;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_SUCCESS;
    text.resize(text.find(u'\0'));
    if (maxChars && text.size() > maxChars) return ERROR_MORE_DATA;
    *out = std::move(text);
    return ERROR_SUCCESS;
}
