/*
 * Converts text between UTF-16 and 8-bit with two converter calls each way: the first, without a
 * buffer, gives the size, and the second fills a buffer of that size.
 */
#include "AnsiString.h"

#include <new>

char* ToAnsiString(LPCWSTR lpszText, UINT* pcbSize, int cch) {
    const int needed = lpszText ? WideCharToMultiByte(CP_ACP, 0, lpszText, cch, nullptr, 0, nullptr, nullptr) : 0;
    if (cch == -1) {
        // The converter's count includes the NUL.
        if (pcbSize) *pcbSize = static_cast<UINT>(needed > 0 ? needed : 0);
        // A count of 1 is the NUL alone, so an empty text gives NULL.
        if (needed < 2) return nullptr;
        char* text = new (std::nothrow) char[static_cast<size_t>(needed)];
        if (!text) return nullptr;
        if (WideCharToMultiByte(CP_ACP, 0, lpszText, cch, text, needed, nullptr, nullptr) == 0) {
            delete[] text;
            return nullptr;
        }
        text[needed - 1] = '\0';
        return text;
    }
    // An explicit count has no NUL in it: one byte more keeps the last
    // character (a one-character text included).
    if (needed < 1) {
        if (pcbSize) *pcbSize = 0;
        return nullptr;
    }
    // The size is set before the steps that can still fail, so callers must test the returned
    // pointer, not the size.
    if (pcbSize) *pcbSize = static_cast<UINT>(needed) + 1;
    char* text = new (std::nothrow) char[static_cast<size_t>(needed) + 1];
    if (!text) return nullptr;
    if (WideCharToMultiByte(CP_ACP, 0, lpszText, cch, text, needed, nullptr, nullptr) == 0) {
        delete[] text;
        return nullptr;
    }
    text[needed] = '\0';
    return text;
}

std::u16string ToWideString(LPCSTR lpszText, UINT codePage) {
    if (!lpszText || !*lpszText) return {};
    const int units = MultiByteToWideChar(codePage, 0, lpszText, -1, nullptr, 0);
    if (units <= 1) return {};
    std::u16string wide(static_cast<size_t>(units), u'\0');
    if (MultiByteToWideChar(codePage, 0, lpszText, -1, wide.data(), units) != units) return {};
    // The count includes the NUL: "abc" gives 4 units, and the string keeps 3.
    wide.resize(static_cast<size_t>(units) - 1);
    return wide;
}
