/*
 * Loads strings from the module's current resource instance and formats texts into std::string.
 * The message helpers all end in FormatMessageToStringV, while FormatString does printf formatting
 * with its own growing buffer. Output is assigned only after a successful formatting.
 */
#include "ResourceStrings.h"

#include "ProviderModule.h"

#include <cstring>
#include <vector>

std::string LoadResourceString(UINT uID) {
    const HINSTANCE hRes = g_Module.GetResourceInstance();
    char first[256];
    int len = LoadStringA(hRes, uID, first, 256);
    // A full buffer returns 255 whether or not the text was cut, so only a shorter result is
    // trusted. A text of 600 characters fills 256 and 512 and comes back whole from 768.
    if (len < 255) return std::string(first, len > 0 ? static_cast<size_t>(len) : 0);
    // The text may have been cut: load again into larger buffers until the
    // text is shorter than the buffer minus one.
    for (int size = 512;; size += 256) {
        std::vector<char> buffer(static_cast<size_t>(size));
        len = LoadStringA(hRes, uID, buffer.data(), size);
        if (len < size - 1) return std::string(buffer.data(), len > 0 ? static_cast<size_t>(len) : 0);
    }
}

void FormatResourceString(std::string& strOut, UINT uID, ...) {
    const std::string strTemplate = LoadResourceString(uID);
    if (strTemplate.empty()) return;
    va_list args;
    va_start(args, uID);
    FormatMessageToStringV(strOut, strTemplate.c_str(), args);
    va_end(args);
}

void FormatMessageToString(std::string& strOut, LPCSTR lpszTemplate, ...) {
    va_list args;
    va_start(args, lpszTemplate);
    FormatMessageToStringV(strOut, lpszTemplate, args);
    va_end(args);
}

void FormatMessageToStringV(std::string& strOut, LPCSTR lpszTemplate, va_list args) {
    if (!lpszTemplate) return;
    LPSTR lpszText = nullptr;
    va_list inserts;
    // Works on a copy, so the caller's list is not consumed and the caller still ends its own.
    va_copy(inserts, args);
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in lpszText, hence the
    // cast; LocalFree must release it.
    const DWORD len = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING, lpszTemplate, 0, 0,
                                     reinterpret_cast<LPSTR>(&lpszText), 1, &inserts);
    va_end(inserts);
    if (len != 0 && lpszText) strOut.assign(lpszText, len);
    if (lpszText) LocalFree(lpszText);
}

void FormatString(std::string& strOut, LPCSTR lpszFormat, ...) {
    if (!lpszFormat) return;
    // A first guess only: "%s" starts at 4 characters, and a text of 10 fits on the second round
    // with 260.
    size_t cch = 2 * std::strlen(lpszFormat);
    for (;;) {
        std::vector<char> buffer(cch ? cch : 1);
        // Restarted on each round, because a formatting attempt uses the list up.
        va_list args;
        va_start(args, lpszFormat);
        const HRESULT hr = StringCchVPrintfA(buffer.data(), cch, lpszFormat, args);
        va_end(args);
        if (hr == STRSAFE_E_INSUFFICIENT_BUFFER) {
            cch += 256;
            continue;
        }
        if (SUCCEEDED(hr)) strOut = buffer.data();
        return;
    }
}
