/*
 * Converts text between the ANSI code page, UTF-8 and UTF-16 without shared state; widening
 * measures first, then fills a buffer of that size.
 */
#include "MailText.h"

#include <AnsiString.h>

#include <memory>
#include <vector>

std::u16string WidenAnsi(LPCSTR lpszText) {
    if (!lpszText || !*lpszText) return {};
    const int units = MultiByteToWideChar(CP_ACP, 0, lpszText, -1, nullptr, 0);
    if (units <= 1) return {};
    std::u16string wide(static_cast<size_t>(units), u'\0');
    MultiByteToWideChar(CP_ACP, 0, lpszText, -1, wide.data(), units);
    // The measured count includes the terminating NUL: "abc" gives 4 units, of which 3 stay.
    wide.resize(static_cast<size_t>(units) - 1);
    return wide;
}

std::string NarrowAnsi(const std::u16string& text) {
    if (text.empty()) return {};
    std::unique_ptr<char[]> narrow(ToAnsiString(text.c_str(), nullptr, static_cast<int>(text.size())));
    // The array is freed here after a copy that ends at the first NUL, even one inside the text.
    return narrow ? std::string(narrow.get()) : std::string();
}

char* Utf8ToAnsi(LPCSTR lpszUtf8) {
    if (!lpszUtf8 || !*lpszUtf8) return nullptr;
    const int units = MultiByteToWideChar(CP_UTF8, 0, lpszUtf8, -1, nullptr, 0);
    if (units <= 0) return nullptr;
    std::vector<WCHAR> wide(static_cast<size_t>(units));
    MultiByteToWideChar(CP_UTF8, 0, lpszUtf8, -1, wide.data(), units);
    return ToAnsiString(wide.data(), nullptr, -1);
}
