// lstr*, case mapping and locale-aware comparison (ICU collation).
#include "core/collate.h"

#include <qb/strings.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/base.h>
#include <win/strings.h>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <cstring>
#include <map>
#include <mutex>

namespace qb::core {

namespace {

// Either flag of a pair has the same effect; the code tests for any bit of the mask.
constexpr DWORD kIgnoreCase = NORM_IGNORECASE | LINGUISTIC_IGNORECASE;
constexpr DWORD kIgnoreAccents = NORM_IGNORENONSPACE | LINGUISTIC_IGNOREDIACRITIC;
// Collate and SortKey refuse any bit outside this set with ERROR_INVALID_FLAGS. SORT_STRINGSORT
// and NORM_LINGUISTIC_CASING are accepted but do not change the result.
constexpr DWORD kKnownFlags = NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS | LINGUISTIC_IGNORECASE |
                              LINGUISTIC_IGNOREDIACRITIC | SORT_STRINGSORT | NORM_IGNOREKANATYPE |
                              NORM_IGNOREWIDTH | NORM_LINGUISTIC_CASING;

// Only the low 16 bits, the language, choose the locale; the sort order in the higher bits is
// dropped. An id that ICU cannot name gives "root", so the caller always gets a usable name.
std::string IcuLocale(LCID lcid) {
    LCID id = lcid & 0xFFFF;
    if (id == LOCALE_USER_DEFAULT || id == LOCALE_SYSTEM_DEFAULT || id == LOCALE_NEUTRAL) id = Current().Locale() & 0xFFFF;
    if (id == LOCALE_INVARIANT) return "root";
    char name[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode err = U_ZERO_ERROR;
    uloc_getLocaleForLCID(id, name, sizeof(name), &err);
    if (U_FAILURE(err) || !name[0]) return "root";
    return name;
}

// Owns the collators until the process ends. Entries are never removed earlier, because
// CollatorForLcid keeps bare pointers to them in every thread.
struct CollatorCache {
    std::mutex lock;
    std::map<std::pair<std::string, DWORD>, UCollator*> collators;
    ~CollatorCache() {
        for (auto& [k, c] : collators) ucol_close(c);
    }
};

CollatorCache& Collators() {
    static CollatorCache cache;
    return cache;
}

// A configured collator, shared by every thread (only read once made).
const UCollator* CollatorFor(const std::string& locale, DWORD flags) {
    // The key holds only flags that configure the collator. Width and kana type are folded in the
    // text by PreFold, so calls with and without them share one collator.
    DWORD key = flags & (kIgnoreCase | kIgnoreAccents | NORM_IGNORESYMBOLS);
    auto& cache = Collators();
    // Held across the opening as well: otherwise two threads could open the same collator, and the
    // second would overwrite the first in the map, leaving it unclosed.
    std::lock_guard<std::mutex> g(cache.lock);
    auto it = cache.collators.find({locale, key});
    if (it != cache.collators.end()) return it->second;
    UErrorCode err = U_ZERO_ERROR;
    UCollator* c = ucol_open(locale.c_str(), &err);
    // A locale that cannot be opened gets a second try under another name. The result is cached
    // under the locale asked for, so the failed opening is not repeated for each call.
    if (U_FAILURE(err) || !c) {
        err = U_ZERO_ERROR;
        c = ucol_open("", &err);
        if (U_FAILURE(err) || !c) return nullptr;
    }
    bool ignoreCase = (flags & kIgnoreCase) != 0, ignoreAccents = (flags & kIgnoreAccents) != 0;
    // Primary strength compares base letters only, so "e" equals U+00E9; the case level then keeps
    // "e" and "E" apart unless case is ignored too. Secondary strength does the reverse: "e"
    // equals "E" but not U+00E9. Tertiary strength tells all three apart.
    if (ignoreAccents) {
        ucol_setStrength(c, UCOL_PRIMARY);
        if (!ignoreCase) ucol_setAttribute(c, UCOL_CASE_LEVEL, UCOL_ON, &err);
    } else if (ignoreCase) {
        ucol_setStrength(c, UCOL_SECONDARY);
    } else {
        ucol_setStrength(c, UCOL_TERTIARY);
    }
    // ICU calls do nothing when handed a failed code, so an earlier failure must be cleared for
    // the next attribute to be set.
    err = U_ZERO_ERROR;
    // Shifted handling makes spaces and punctuation count for nothing at the strengths set above.
    if (flags & NORM_IGNORESYMBOLS) ucol_setAttribute(c, UCOL_ALTERNATE_HANDLING, UCOL_SHIFTED, &err);
    cache.collators[{locale, key}] = c;
    return c;
}

// The collator of a locale id and flags; the calling thread remembers the
// last one, so that a caller comparing or keying many strings in one locale
// does not convert the locale's name every time.
const UCollator* CollatorForLcid(LCID lcid, DWORD flags) {
    LCID id = lcid & 0xFFFF;
    // Default ids are resolved before the lookup, so that the thread remembers the real locale. If
    // it remembered LOCALE_USER_DEFAULT, it would keep using the old collator after Current()
    // reports another locale.
    if (id == LOCALE_USER_DEFAULT || id == LOCALE_SYSTEM_DEFAULT || id == LOCALE_NEUTRAL) id = Current().Locale() & 0xFFFF;
    const DWORD key = flags & (kIgnoreCase | kIgnoreAccents | NORM_IGNORESYMBOLS);
    thread_local struct {
        LCID id = 0;
        DWORD key = 0;
        const UCollator* collator = nullptr;
    } last;
    if (!last.collator || last.id != id || last.key != key) {
        const UCollator* c = CollatorFor(IcuLocale(id), flags);
        // A failure is not remembered: the last good collator stays in place, and the next call
        // tries again.
        if (!c) return nullptr;
        last.id = id;
        last.key = key;
        last.collator = c;
    }
    return last.collator;
}

std::u16string FromIcu(const icu::UnicodeString& u) {
    // The length is passed explicitly because ICU's buffer need not end with a NUL.
    return std::u16string(reinterpret_cast<const char16_t*>(u.getBuffer()), static_cast<size_t>(u.length()));
}

icu::UnicodeString ToIcu(std::u16string_view s) {
    return icu::UnicodeString(reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()));
}

// Width and kana type are folded before collation, when asked to be ignored.
std::u16string PreFold(std::u16string_view s, DWORD flags) {
    // NFKC turns full-width forms into plain ones, for example U+FF21 into "A". If ICU reports an
    // error, the text goes on without width folding.
    std::u16string out(s);
    if (flags & NORM_IGNOREWIDTH) {
        UErrorCode err = U_ZERO_ERROR;
        const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(err);
        if (U_SUCCESS(err)) {
            icu::UnicodeString n = nfkc->normalize(ToIcu(out), err);
            if (U_SUCCESS(err)) out = FromIcu(n);
        }
    }
    if (flags & NORM_IGNOREKANATYPE) {
        // The two kana blocks run in parallel, 0x60 apart: U+3042 becomes U+30A2.
        for (auto& c : out)
            if (c >= 0x3041 && c <= 0x3096) c = static_cast<char16_t>(c + 0x60);  // hiragana -> katakana
    }
    return out;
}

// The form of a string that the flags compare: what is left once case,
// accents and symbols that the flags ignore are taken away.
std::u16string ComparedForm(std::u16string_view s, DWORD flags) {
    std::u16string out(s);
    UErrorCode err = U_ZERO_ERROR;
    // Decomposing first splits an accented letter into its base and its marks, which can then be
    // dropped: U+00E9 becomes "e" U+0301, and only "e" is kept.
    if (flags & kIgnoreAccents) {
        const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
        if (U_SUCCESS(err)) {
            icu::UnicodeString n = nfd->normalize(ToIcu(out), err);
            if (U_SUCCESS(err)) {
                std::u16string d = FromIcu(n), kept;
                for (size_t i = 0; i < d.size();) {
                    UChar32 cp;
                    size_t start = i;
                    // U16_NEXT moves i past a whole code point, so a surrogate pair is kept or
                    // dropped as one.
                    U16_NEXT(d.data(), i, d.size(), cp);
                    if (u_charType(cp) != U_NON_SPACING_MARK) kept.append(d, start, i - start);
                }
                out = kept;
            }
        }
    }
    if (flags & NORM_IGNORESYMBOLS) {
        std::u16string kept;
        for (size_t i = 0; i < out.size();) {
            UChar32 cp;
            size_t start = i;
            U16_NEXT(out.data(), i, out.size(), cp);
            // Combining marks are neither letters nor digits, but they are kept here: ignoring
            // symbols must not also ignore accents. When accents are to be ignored, the step above
            // has already removed them.
            if (u_isalnum(cp) || u_charType(cp) == U_NON_SPACING_MARK) kept.append(out, start, i - start);
        }
        out = kept;
    }
    // This is full case folding, which can change the length: U+00DF becomes "ss".
    if (flags & kIgnoreCase) {
        icu::UnicodeString u = ToIcu(out);
        u.foldCase();
        out = FromIcu(u);
    }
    return out;
}

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Compares by code unit, not code point, so a surrogate pair sorts before U+E000 to U+FFFF.
int Ordinal(std::u16string_view a, std::u16string_view b) { return Sign(a.compare(b)); }

}  // namespace

// On success sets result to -1, 0 or 1 and leaves error alone; on failure sets error and leaves
// result alone.
bool Collate(LCID lcid, DWORD flags, std::u16string_view a, std::u16string_view b, int* result, DWORD* error) {
    if (flags & ~kKnownFlags) {
        *error = ERROR_INVALID_FLAGS;
        return false;
    }
    // Copies only when width or kana type fold the texts first.
    std::u16string fa, fb;
    if (flags & (NORM_IGNOREWIDTH | NORM_IGNOREKANATYPE)) {
        fa = PreFold(a, flags);
        fb = PreFold(b, flags);
        // The views now point into fa and fb, which are declared outside this block so that they
        // last until the end of the function.
        a = fa;
        b = fb;
    }
    const UCollator* c = CollatorForLcid(lcid, flags);
    if (!c) {
        *error = ERROR_INVALID_PARAMETER;
        return false;
    }
    UCollationResult r = ucol_strcoll(c, reinterpret_cast<const UChar*>(a.data()), static_cast<int32_t>(a.size()),
                                      reinterpret_cast<const UChar*>(b.data()), static_cast<int32_t>(b.size()));
    // ICU can call strings equal whose code units differ. With flags 0, U+00E9 and "e" U+0301 tie
    // here; ComparedForm leaves both unchanged, and 0xE9 against 0x65 then gives 1.
    if (r != UCOL_EQUAL) {
        *result = r == UCOL_LESS ? -1 : 1;
        return true;
    }
    // Collation-equal strings are told apart by what the flags still compare.
    *result = Ordinal(ComparedForm(a, flags), ComparedForm(b, flags));
    return true;
}

// Returns the key's length in bytes, or 0 with error set. With dest null it only measures. The
// length can exceed capacity, in which case dest holds no usable key, so the caller must compare
// the two. Keys lack Collate's final tie-break: strings that Collate tells apart may share a key.
int SortKey(LCID lcid, DWORD flags, std::u16string_view s, BYTE* dest, int capacity, DWORD* error) {
    if (flags & ~kKnownFlags) {
        *error = ERROR_INVALID_FLAGS;
        return 0;
    }
    const UCollator* c = CollatorForLcid(lcid, flags);
    // ICU takes lengths as 32-bit signed numbers, so a longer text would be cut or turn negative
    // in the cast below.
    if (!c || s.size() > 0x7FFFFFFF) {
        *error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    // ICU's key: bytes that compare as ucol_strcoll compares the strings,
    // written straight to the caller (a copy only when width or kana type
    // fold the text first).
    std::u16string folded;
    if (flags & (NORM_IGNOREWIDTH | NORM_IGNOREKANATYPE)) {
        folded = PreFold(s, flags);
        s = folded;
    }
    int32_t n = ucol_getSortKey(c, reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()),
                                reinterpret_cast<uint8_t*>(dest), dest ? capacity : 0);
    if (n <= 0) {
        *error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    return n;
}

// Compares lower-cased code units without any locale. A limit of size_t(-1) means no limit.
int CompareNoCase(std::u16string_view a, std::u16string_view b, size_t limit) {
    size_t n = std::min({a.size(), b.size(), limit});
    for (size_t i = 0; i < n; ++i) {
        UChar32 x = u_tolower(a[i]), y = u_tolower(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    // When limit characters have matched, the rest does not count: "abcd" and "abce" with limit 3
    // are equal. Otherwise one string ran out first and the shorter is less: "ab" against "abc"
    // with limit 5 gives -1.
    if (n == limit) return 0;
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace qb::core

namespace {

// A null string has length 0, which lstrlenA and lstrlenW pass on to their callers.
template <class Char>
size_t Len(const Char* s) {
    size_t n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}

// The count n includes the terminator: "abcdef" with n = 4 leaves "abc" and a NUL. With n of 0 or
// less, dest is not touched; a null src makes dest empty.
template <class Char>
Char* CopyN(Char* dest, const Char* src, int n) {
    if (!dest || n <= 0) return dest;
    if (!src) {
        dest[0] = 0;
        return dest;
    }
    int i = 0;
    for (; i < n - 1 && src[i]; ++i) dest[i] = src[i];
    dest[i] = 0;
    return dest;
}

int CompareW(DWORD flags, LPCWSTR a, LPCWSTR b) {
    // Null sorts before any string, and two nulls are equal. CompareStringW would refuse them as
    // errors.
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    int r = CompareStringW(LOCALE_USER_DEFAULT, flags, a, -1, b, -1);
    // Turns the results 1, 2 and 3 into -1, 0 and 1. A failed comparison, 0, also comes out as 0.
    return r ? r - 2 : 0;
}

int CompareA(DWORD flags, LPCSTR a, LPCSTR b) {
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    int r = CompareStringA(LOCALE_USER_DEFAULT, flags, a, -1, b, -1);
    return r ? r - 2 : 0;
}

UChar32 MapChar(UChar32 c, bool upper) { return upper ? u_toupper(c) : u_tolower(c); }

// Simple (one-to-one) case mapping in place, code point by code point.
DWORD MapBuffer(LPWSTR s, DWORD length, bool upper) {
    // The length alone ends the loop, so NULs inside the buffer are passed over and the text after
    // them is mapped too.
    for (DWORD i = 0; i < length;) {
        UChar32 cp;
        DWORD start = i;
        U16_NEXT(s, i, length, cp);
        UChar32 m = MapChar(cp, upper);
        // Writes a mapping only if it takes as many units as the original. A longer one would
        // overwrite the next character, and a shorter one would leave a stray unit behind.
        if (U16_LENGTH(m) == static_cast<int32_t>(i - start)) {
            DWORD j = start;
            U16_APPEND_UNSAFE(s, j, m);
        }
    }
    return length;
}

LPWSTR MapString(LPWSTR s, bool upper) {
    if (!s) return s;
    // A value that fits in 16 bits is not a pointer but a character, and must not be read through.
    // The mapped character returns the same way: 0x61 gives 0x41 for upper case. A mapping above
    // 0xFFFF would not fit, so the original is returned instead.
    if (IS_INTRESOURCE(s)) {
        auto c = static_cast<UChar32>(reinterpret_cast<ULONG_PTR>(s));
        UChar32 m = MapChar(c, upper);
        return reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(m <= 0xFFFF ? m : c));
    }
    MapBuffer(s, static_cast<DWORD>(Len(s)), upper);
    return s;
}

// A count of -1 measures up to the NUL; any other count is taken as given, including NULs within
// it. Null pointers are refused even with a count of 0. The views refer to the caller's text and
// own nothing.
bool CompareArgs(LPCWSTR a, int cchA, LPCWSTR b, int cchB, std::u16string_view* va, std::u16string_view* vb) {
    if (!a || !b || cchA < -1 || cchB < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    *va = std::u16string_view(a, cchA < 0 ? Len(a) : static_cast<size_t>(cchA));
    *vb = std::u16string_view(b, cchB < 0 ? Len(b) : static_cast<size_t>(cchB));
    return true;
}

}  // namespace

extern "C" {

int lstrlenA(LPCSTR s) { return static_cast<int>(Len(s)); }
int lstrlenW(LPCWSTR s) { return static_cast<int>(Len(s)); }

LPSTR lstrcpyA(LPSTR dest, LPCSTR src) {
    if (!dest || !src) return nullptr;
    // The count includes the NUL. memmove allows the two strings to overlap. No size is passed in,
    // so dest must have room for all of src.
    std::memmove(dest, src, Len(src) + 1);
    return dest;
}

LPWSTR lstrcpyW(LPWSTR dest, LPCWSTR src) {
    if (!dest || !src) return nullptr;
    std::memmove(dest, src, (Len(src) + 1) * sizeof(WCHAR));
    return dest;
}

LPSTR lstrcpynA(LPSTR dest, LPCSTR src, int n) { return CopyN(dest, src, n); }
LPWSTR lstrcpynW(LPWSTR dest, LPCWSTR src, int n) { return CopyN(dest, src, n); }

LPSTR lstrcatA(LPSTR dest, LPCSTR src) {
    if (!dest || !src) return nullptr;
    // Both lengths are measured before anything is written, so appending a string to itself works:
    // "ab" becomes "abab", given the room.
    std::memmove(dest + Len(dest), src, Len(src) + 1);
    return dest;
}

LPWSTR lstrcatW(LPWSTR dest, LPCWSTR src) {
    if (!dest || !src) return nullptr;
    std::memmove(dest + Len(dest), src, (Len(src) + 1) * sizeof(WCHAR));
    return dest;
}

// These four compare by the rules of the user's locale, unlike _wcsicmp and its kin below, which
// go by character values.
int lstrcmpA(LPCSTR a, LPCSTR b) { return CompareA(0, a, b); }
int lstrcmpW(LPCWSTR a, LPCWSTR b) { return CompareW(0, a, b); }
int lstrcmpiA(LPCSTR a, LPCSTR b) { return CompareA(NORM_IGNORECASE, a, b); }
int lstrcmpiW(LPCWSTR a, LPCWSTR b) { return CompareW(NORM_IGNORECASE, a, b); }

int _wcsicmp(const WCHAR* a, const WCHAR* b) {
    return qb::core::CompareNoCase(qb::WView(a), qb::WView(b), static_cast<size_t>(-1));
}

int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n) {
    // Only the first n characters of each count, and a string ends at its NUL.
    std::u16string_view va(a, std::min(Len(a), n)), vb(b, std::min(Len(b), n));
    return qb::core::CompareNoCase(va, vb, n);
}

int _mbsicmp(const unsigned char* a, const unsigned char* b) {
    // Both strings are converted first, so that a character of several bytes is compared as one
    // character and not byte by byte.
    std::u16string wa = qb::AnsiToWide(reinterpret_cast<const char*>(a), CP_THREAD_ACP);
    std::u16string wb = qb::AnsiToWide(reinterpret_cast<const char*>(b), CP_THREAD_ACP);
    return qb::core::CompareNoCase(wa, wb, static_cast<size_t>(-1));
}

LPWSTR CharUpperW(LPWSTR s) { return MapString(s, true); }
LPWSTR CharLowerW(LPWSTR s) { return MapString(s, false); }
DWORD CharUpperBuffW(LPWSTR s, DWORD length) { return s ? MapBuffer(s, length, true) : 0; }
DWORD CharLowerBuffW(LPWSTR s, DWORD length) { return s ? MapBuffer(s, length, false) : 0; }

int CompareStringW(LCID locale, DWORD flags, LPCWSTR a, int cchA, LPCWSTR b, int cchB) {
    std::u16string_view va, vb;
    if (!CompareArgs(a, cchA, b, cchB, &va, &vb)) return 0;
    int r = 0;
    DWORD e = 0;
    if (!qb::core::Collate(locale, flags, va, vb, &r, &e)) {
        SetLastError(e);
        return 0;
    }
    // Shifts -1, 0 and 1 to CSTR_LESS_THAN, CSTR_EQUAL and CSTR_GREATER_THAN (1, 2 and 3), which
    // keeps 0 free to mean failure.
    return r + 2;
}

int CompareStringA(LCID locale, DWORD flags, LPCSTR a, int cchA, LPCSTR b, int cchB) {
    // Checked here and not left to CompareStringW, because the conversion below already needs
    // valid pointers and counts.
    if (!a || !b || cchA < -1 || cchB < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string wa = qb::AnsiToWide(std::string_view(a, cchA < 0 ? Len(a) : static_cast<size_t>(cchA)));
    std::u16string wb = qb::AnsiToWide(std::string_view(b, cchB < 0 ? Len(b) : static_cast<size_t>(cchB)));
    // Passes the converted lengths, since a text may have fewer wide characters than bytes, and -1
    // would stop at a NUL inside it.
    return CompareStringW(locale, flags, wa.data(), static_cast<int>(wa.size()), wb.data(),
                          static_cast<int>(wb.size()));
}

// Produces sort keys only; a call without LCMAP_SORTKEY is refused. For a key, cchDest and the
// result count bytes, although dest is an LPWSTR.
int LCMapStringW(LCID locale, DWORD flags, LPCWSTR src, int cchSrc, LPWSTR dest, int cchDest) {
    if (!src || cchSrc < -1 || cchSrc == 0 || cchDest < 0 || (cchDest > 0 && !dest)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!(flags & LCMAP_SORTKEY)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    std::u16string_view text(src, cchSrc < 0 ? Len(src) : static_cast<size_t>(cchSrc));
    DWORD e = 0;
    // LCMAP_SORTKEY has to be taken out, as SortKey would refuse it as an unknown flag.
    int n = qb::core::SortKey(locale, flags & ~LCMAP_SORTKEY, text, reinterpret_cast<BYTE*>(dest), cchDest, &e);
    if (n == 0) {
        SetLastError(e);
        return 0;
    }
    // With cchDest 0 the call asks for the size. For a key of 12 bytes, cchDest 0 returns 12,
    // while cchDest 8 returns 0 with ERROR_INSUFFICIENT_BUFFER.
    if (cchDest != 0 && n > cchDest) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return n;
}

int CompareStringOrdinal(LPCWSTR a, int cchA, LPCWSTR b, int cchB, BOOL ignoreCase) {
    std::u16string_view va, vb;
    if (!CompareArgs(a, cchA, b, cchB, &va, &vb)) return 0;
    if (!ignoreCase) {
        int c = va.compare(vb);
        return c < 0 ? CSTR_LESS_THAN : (c > 0 ? CSTR_GREATER_THAN : CSTR_EQUAL);
    }
    // FoldCase maps to upper case, while CompareNoCase maps to lower case, and this changes the
    // order of characters between the two ranges. Here "_" (0x5F) comes after "a", folded to 0x41;
    // in _wcsicmp it comes before "a" (0x61).
    std::u16string fa = qb::FoldCase(va), fb = qb::FoldCase(vb);
    int c = fa.compare(fb);
    return c < 0 ? CSTR_LESS_THAN : (c > 0 ? CSTR_GREATER_THAN : CSTR_EQUAL);
}

}  // extern "C"
