/*
 * Converts between UTF-8 and UTF-16 and compares text regardless of case, without any locale.
 * Conversions put U+FFFD in place of malformed input and return an empty string if ICU fails. Case
 * is mapped one code unit at a time, so surrogates match only themselves.
 */
#include <qb/text.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace qb {

std::string ToUtf8(std::u16string_view s) {
    std::string out;
    if (s.empty()) return out;
    // Three bytes per unit are always enough: a single unit needs at most 3, and a surrogate pair
    // needs 4 for its two units.
    out.resize(s.size() * 3);
    int32_t len = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, s.data(), static_cast<int32_t>(s.size()),
                       0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) return std::string();
    out.resize(static_cast<size_t>(len));
    return out;
}

std::u16string ToUtf16(std::string_view s) {
    std::u16string out;
    if (s.empty()) return out;
    // UTF-8 never yields more units than it has bytes; a 4-byte sequence gives 2.
    out.resize(s.size());
    int32_t len = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, s.data(), static_cast<int32_t>(s.size()),
                         0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) return std::u16string();
    out.resize(static_cast<size_t>(len));
    return out;
}

std::u16string FoldCase(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) {
        // Per code unit, as the platform's own case-insensitive names compare:
        // surrogates stay as they are.
        if (c < 0xD800 || c > 0xDFFF) c = static_cast<char16_t>(u_toupper(c));
    }
    return out;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x == y) continue;
        if (x >= 0xD800 && x <= 0xDFFF) return false;
        if (y >= 0xD800 && y <= 0xDFFF) return false;
        if (u_toupper(x) != u_toupper(y)) return false;
    }
    return true;
}

bool EqualsNoCaseA(std::string_view a, std::string_view b) {
    // Different byte lengths do not rule out a match: U+017F takes two bytes and "s" one, yet both
    // map to "S". Such pairs go to the full comparison below.
    if (a.size() == b.size()) {
        bool ascii = true, same = true;
        for (size_t i = 0; i < a.size(); ++i) {
            unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
            if (x >= 0x80 || y >= 0x80) {
                ascii = false;
                break;
            }
            // Setting bit 0x20 joins "A" (0x41) with "a" (0x61), but also "@" (0x40) with 0x60, so
            // the next test accepts letters only. The loop runs on after a mismatch, because a
            // later non-ASCII byte voids this quick answer.
            if (x != y && (x | 0x20) != (y | 0x20)) {
                same = false;
            } else if (x != y && !((x | 0x20) >= 'a' && (x | 0x20) <= 'z')) {
                same = false;
            }
        }
        if (ascii) return same;
    }
    return EqualsNoCase(ToUtf16(a), ToUtf16(b));
}

size_t WLen(const WCHAR* s) {
    if (!s) return 0;
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

}  // namespace qb
