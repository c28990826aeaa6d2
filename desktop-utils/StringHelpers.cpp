#include "StringHelpers.h"

#include "Module.h"

#include <win/memory.h>
#include <win/module.h>
#include <win/strings.h>

#include <cstdarg>
#include <vector>

std::u16string LoadResourceString(UINT id) {
    // Most strings fit 256 characters; a text that fills the buffer may be
    // longer, so the buffer grows by 256 until the text is shorter than it.
    std::vector<WCHAR> buffer(256);
    int length = LoadStringW(ThisModule(), id, buffer.data(), static_cast<int>(buffer.size()));
    for (size_t size = 512; length >= static_cast<int>(buffer.size()) - 1; size += 256) {
        buffer.assign(size, 0);
        length = LoadStringW(ThisModule(), id, buffer.data(), static_cast<int>(size));
    }
    return std::u16string(buffer.data(), static_cast<size_t>(length > 0 ? length : 0));
}

void FormatMessageToString(std::u16string& out, LPCWSTR templ, ...) {
    if (!templ) return;
    va_list args;
    va_start(args, templ);
    LPWSTR text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING, templ, 0, 0,
                                  reinterpret_cast<LPWSTR>(&text), 1, &args);
    va_end(args);
    if (length && text) out.assign(text, length);
    if (text) LocalFree(text);
}

void FormatString(std::u16string& out, LPCWSTR format, ...) {
    size_t length = 0;
    while (format && format[length]) ++length;
    size_t size = 2 * length;
    for (;;) {
        std::vector<WCHAR> buffer(size ? size : 1);
        va_list args;
        va_start(args, format);
        HRESULT hr = StringCchVPrintfW(buffer.data(), size, format, args);
        va_end(args);
        if (hr == STRSAFE_E_INSUFFICIENT_BUFFER) {
            size += 256;
            continue;
        }
        if (SUCCEEDED(hr)) out = buffer.data();
        return;
    }
}

std::u16string XmlEscape(const std::u16string& text) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        switch (c) {
        case u'&':
            out += u"&amp;";
            break;
        case u'<':
            out += u"&lt;";
            break;
        case u'>':
            out += u"&gt;";
            break;
        case u'"':
            out += u"&quot;";
            break;
        case u'\'':
            out += u"&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::u16string WidenThreadAcp(LPCSTR text) {
    if (!text) return std::u16string();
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
