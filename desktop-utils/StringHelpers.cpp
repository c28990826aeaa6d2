/*
 * Looks up, formats and converts text for the library's exports, with string ids resolved against
 * the library's own module. The two conversions first ask for the size and then fill a buffer of
 * that size. They return an empty string for null or failed input, so a caller that must tell null
 * from empty checks beforehand.
 */
#include "StringHelpers.h"

#include "Module.h"

#include <win/memory.h>
#include <win/module.h>
#include <win/strings.h>

#include <cstdarg>
#include <vector>

std::u16string LoadResourceString(UINT id) { return LoadResourceStringFrom(ThisModule(), id); }

void FormatMessageToString(std::u16string& out, LPCWSTR templ, ...) {
    if (!templ) return;
    va_list args;
    va_start(args, templ);
    LPWSTR text = nullptr;
    // The system allocates the result and stores its address through the cast pointer, so it is
    // released with LocalFree after copying.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING, templ, 0, 0,
                                  reinterpret_cast<LPWSTR>(&text), 1, &args);
    va_end(args);
    if (length && text) out.assign(text, length);
    if (text) LocalFree(text);
}

std::u16string WidenThreadAcp(LPCSTR text) {
    if (!text) return std::u16string();
    // A length of -1 counts the terminator too: "Ann" gives 4, and the final resize cuts the
    // string to 3.
    int n = MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, nullptr, 0);
    if (n <= 0) return std::u16string();
    std::u16string wide(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, wide.data(), n);
    wide.resize(static_cast<size_t>(n - 1));
    return wide;
}

std::string NarrowThreadAcp(LPCWSTR text) {
    if (!text) return std::string();
    int n = WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string narrow(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, narrow.data(), n, nullptr, nullptr);
    narrow.resize(static_cast<size_t>(n - 1));
    return narrow;
}
