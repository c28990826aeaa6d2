// The calendar's file name and the general formatting function of the
// writer's group.
#include "IcsSyntax.h"
#include "IcsWriter.h"

#include <cstdarg>
#include <string>

bool IsValidCalendarName(std::u16string_view name) noexcept {
    if (name.empty() || name.size() > 200) return false;
    if (name == u"." || name == u"..") return false;
    for (char16_t c : name) {
        if (c < 0x20 || c == 0x7F) return false;
        switch (c) {
        case u'\\': case u'/': case u':': case u'*': case u'?': case u'"': case u'<': case u'>': case u'|':
            return false;
        default: break;
        }
    }
    // Windows drops trailing dots and blanks, so such a name would be another
    // file's; a leading blank is no plain name either.
    if (name.back() == u'.' || name.back() == u' ' || name.front() == u' ') return false;
    // Device names are no files, with or without an extension.
    WStrView stem = name.substr(0, name.find(u'.'));
    static const char16_t* const kDevices[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
    for (const char16_t* d : kDevices)
        if (EqualsNoCase(stem, d)) return false;
    if (stem.size() == 4 && (StartsNoCase(stem, u"COM") || StartsNoCase(stem, u"LPT")) && stem[3] >= u'0' &&
        stem[3] <= u'9')
        return false;
    return true;
}

HRESULT GetCalendarFilePath(std::u16string_view name, CBstr& path) {
    if (!IsValidCalendarName(name)) return E_INVALIDARG;
    WCHAR buffer[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, buffer, CSIDL_LOCAL_APPDATA, FALSE)) return E_FAIL;
    std::u16string component(name);
    if (!PathAppendW(buffer, u"Microsoft\\Windows Calendar\\Calendars") || !PathAppendW(buffer, component.c_str()))
        return E_INVALIDARG;
    // ".ics" only for a name without an extension; a path that has no room
    // for it is no path at all.
    if (name.find(u'.') == std::u16string_view::npos && !PathAddExtensionW(buffer, u".ics")) return E_INVALIDARG;
    path = CBstr(buffer);
    return S_OK;
}

int FormatString(CBstr& out, const WCHAR* format, ...) {
    constexpr size_t kMax = 2047;
    if (!format) return 0;
    std::u16string result;
    va_list args;
    va_start(args, format);
    bool ok = true;
    for (const WCHAR* p = format; *p && ok; ++p) {
        if (*p != u'%') {
            result.push_back(*p);
            continue;
        }
        ++p;
        if (*p == u'%') {
            result.push_back(u'%');
            continue;
        }
        bool zero = false;
        if (*p == u'0') {
            zero = true;
            ++p;
        }
        size_t width = 0;
        while (*p >= u'0' && *p <= u'9') width = width * 10 + static_cast<size_t>(*p++ - u'0');
        std::u16string piece;
        switch (*p) {
        case u's': {
            const WCHAR* s = va_arg(args, const WCHAR*);
            if (s)
                for (; *s; ++s) piece.push_back(*s);
            break;
        }
        case u'd': case u'u': {
            long long v = *p == u'd' ? static_cast<long long>(va_arg(args, int)) : static_cast<long long>(va_arg(args, unsigned));
            std::string digits = std::to_string(v < 0 ? -v : v);
            if (v < 0) piece.push_back(u'-');
            for (size_t i = digits.size() + piece.size(); zero && i < width; ++i) piece.push_back(u'0');
            piece.append(digits.begin(), digits.end());
            break;
        }
        default:
            ok = false;  // a format this function does not know
            continue;
        }
        while (piece.size() < width) piece.insert(piece.begin(), u' ');
        result += piece;
        if (result.size() > kMax) ok = false;
    }
    va_end(args);
    if (!ok || result.size() > kMax) return 0;
    out = result;
    return static_cast<int>(result.size());
}
