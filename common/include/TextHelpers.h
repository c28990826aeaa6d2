// UTF-16 text helpers that the system's libraries share: resource strings
// of any length, printf formatting into a buffer that grows, and escaping of
// inserts placed in XML.
#pragma once

#include <win/module.h>
#include <win/strings.h>

#include <cstdarg>
#include <string>
#include <vector>

// String `id` of a module's string table ("" when it has none). Most strings
// fit 256 characters; a text that fills the buffer may be longer, so the
// buffer grows by 256 until the text is shorter than it.
inline std::u16string LoadResourceStringFrom(HINSTANCE module, UINT id) {
    std::vector<WCHAR> buffer(256);
    int length = LoadStringW(module, id, buffer.data(), static_cast<int>(buffer.size()));
    for (size_t size = 512; length >= static_cast<int>(buffer.size()) - 1; size += 256) {
        buffer.assign(size, 0);
        length = LoadStringW(module, id, buffer.data(), static_cast<int>(size));
    }
    return std::u16string(buffer.data(), static_cast<size_t>(length > 0 ? length : 0));
}

// printf into `out` with the bounded formatter: a buffer of twice the
// format's length, 256 characters more while it is too small. An empty
// format or a failed formatting leaves `out` unchanged.
inline void FormatStringV(std::u16string& out, LPCWSTR format, va_list args) {
    size_t length = 0;
    while (format && format[length]) ++length;
    for (size_t size = 2 * length;; size += 256) {
        std::vector<WCHAR> buffer(size ? size : 1);
        va_list copy;
        va_copy(copy, args);
        HRESULT hr = StringCchVPrintfW(buffer.data(), size, format, copy);
        va_end(copy);
        if (hr == STRSAFE_E_INSUFFICIENT_BUFFER) continue;
        if (SUCCEEDED(hr)) out = buffer.data();
        return;
    }
}

inline void FormatString(std::u16string& out, LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    FormatStringV(out, format, args);
    va_end(args);
}

// The five predefined XML entities in place of & < > " '.
inline std::u16string XmlEscape(std::u16string_view text) {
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
