// Code-page conversion through ICU converters.
#include "core/codepage.h"

#include <qb/text.h>
#include <qb/world.h>
#include <win/base.h>
#include <win/strings.h>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace qb::core {

namespace {

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Tries the ICU names in order and takes the first that opens; 1252 is tried as "windows-1252",
// then "ibm-1252", then "cp1252". The caller owns the result, and null means no name matched.
UConverter* OpenConverter(UINT cp) {
    // Code pages only the managed platform offers (UTF-16/32) are refused.
    if (cp == 1200 || cp == 1201 || cp == 12000 || cp == 12001 || cp == CP_UTF7) return nullptr;
    std::string n = std::to_string(cp);
    const std::string names[] = {"windows-" + n, "ibm-" + n, "cp" + n};
    for (const auto& name : names) {
        UErrorCode err = U_ZERO_ERROR;
        UConverter* c = ucnv_open(name.c_str(), &err);
        if (U_SUCCESS(err) && c) return c;
        if (c) ucnv_close(c);
    }
    return nullptr;
}

// ICU converters are not thread-safe: each thread keeps its own.
UConverter* Converter(UINT cp) {
    thread_local std::unordered_map<UINT, ConverterPtr> cache;
    auto it = cache.find(cp);
    if (it != cache.end()) return it->second.get();
    UConverter* c = OpenConverter(cp);
    // A null result is cached too, so an unknown code page costs the name search only once per
    // thread. The map keeps ownership and closes its converters when the thread ends; callers must
    // not close them.
    cache.emplace(cp, ConverterPtr(c));
    if (c) ucnv_reset(c);
    return c;
}

struct SubstContext {
    bool used = false;
};

// Called by ICU when a character has no mapping or is malformed. It records that fact in the
// SubstContext and lets ICU write the substitution bytes.
void SubstituteAndNote(const void* context, UConverterFromUnicodeArgs* args, const UChar* units, int32_t length,
                       UChar32 cp, UConverterCallbackReason reason, UErrorCode* err) {
    // The reasons up to UCNV_IRREGULAR concern characters. The later ones (reset, close, clone)
    // are converter events and must not count as a substitution.
    if (reason <= UCNV_IRREGULAR) {
        const_cast<SubstContext*>(static_cast<const SubstContext*>(context))->used = true;
        // ICU's own callback reads its context as an option string, so it gets null here, not the
        // SubstContext.
        UCNV_FROM_U_CALLBACK_SUBSTITUTE(nullptr, args, units, length, cp, reason, err);
    }
}

}  // namespace

// Turns the pseudo code pages into real numbers. Other values pass through unchanged, which is why
// callers that have already resolved a number can hand it to functions that resolve again.
UINT ResolveCodePage(UINT cp) {
    switch (cp) {
        case CP_ACP:
        case CP_THREAD_ACP:
            return Current().AnsiCodePage();
        case CP_OEMCP:
            return OemCodePage();
        case CP_MACCP:
            return 10000;
        default:
            return cp;
    }
}

// The machine's setting wins. Without it a desktop answers 437, and other machines use their ANSI
// code page.
UINT OemCodePage() {
    Machine& m = Current();
    std::string s = m.Setting("core.oemCodePage");
    if (!s.empty()) return static_cast<UINT>(std::stoul(s));
    return m.IsDesktop() ? 437 : m.AnsiCodePage();
}

bool CodePageKnown(UINT cp) {
    cp = ResolveCodePage(cp);
    // UTF-8 is answered without a converter because the conversions below handle it through the
    // u_str functions.
    return cp == CP_UTF8 || Converter(cp) != nullptr;
}

// The input length is explicit, so embedded nulls are converted like other characters. On any
// error *out is left empty.
DWORD ToWide(UINT cp, std::string_view in, bool strict, std::u16string* out) {
    cp = ResolveCodePage(cp);
    out->clear();
    if (in.empty()) return ERROR_SUCCESS;
    if (cp == CP_UTF8) {
        // UTF-16 never needs more units than UTF-8 has bytes: a three-byte character becomes one
        // unit, a four-byte one becomes a surrogate pair.
        out->resize(in.size());
        int32_t len = 0;
        UErrorCode err = U_ZERO_ERROR;
        if (strict)
            u_strFromUTF8(out->data(), static_cast<int32_t>(out->size()), &len, in.data(),
                          static_cast<int32_t>(in.size()), &err);
        else
            u_strFromUTF8WithSub(out->data(), static_cast<int32_t>(out->size()), &len, in.data(),
                                 static_cast<int32_t>(in.size()), 0xFFFD, nullptr, &err);
        if (U_FAILURE(err)) {
            out->clear();
            return ERROR_NO_UNICODE_TRANSLATION;
        }
        out->resize(static_cast<size_t>(len));
        return ERROR_SUCCESS;
    }
    UConverter* c = Converter(cp);
    if (!c) return ERROR_INVALID_PARAMETER;
    // The converter is reused by later calls on this thread, so state left from an earlier
    // conversion is dropped first.
    ucnv_reset(c);
    UErrorCode err = U_ZERO_ERROR;
    // The callback stays installed on the cached converter. It is set on every call, or a lenient
    // call after a strict one would still stop at bad input.
    ucnv_setToUCallBack(c, strict ? UCNV_TO_U_CALLBACK_STOP : UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr,
                        nullptr, &err);
    // Two units per byte plus two spare: 3 input bytes get room for 8 units. The real length
    // replaces this after the conversion.
    out->resize(in.size() * 2 + 2);
    err = U_ZERO_ERROR;
    int32_t len = ucnv_toUChars(c, out->data(), static_cast<int32_t>(out->size()), in.data(),
                                static_cast<int32_t>(in.size()), &err);
    if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) {
        out->clear();
        return strict ? ERROR_NO_UNICODE_TRANSLATION : ERROR_INVALID_PARAMETER;
    }
    out->resize(static_cast<size_t>(len));
    return ERROR_SUCCESS;
}

// The strict flag is read only on the UTF-8 path; WideCharToMultiByte refuses WC_ERR_INVALID_CHARS
// for other code pages before it gets here. *usedDefault is cleared first, so early returns and
// UTF-8 conversions report false.
DWORD ToMultiByte(UINT cp, std::u16string_view in, bool strict, const char* defaultChar, bool* usedDefault,
                  std::string* out) {
    cp = ResolveCodePage(cp);
    out->clear();
    if (usedDefault) *usedDefault = false;
    if (in.empty()) return ERROR_SUCCESS;
    if (cp == CP_UTF8) {
        // Three bytes per unit is the upper bound: a single unit takes at most three, and a
        // surrogate pair takes four for its two units. A lone surrogate replaced by U+FFFD also
        // takes three.
        out->resize(in.size() * 3);
        int32_t len = 0;
        UErrorCode err = U_ZERO_ERROR;
        if (strict)
            u_strToUTF8(out->data(), static_cast<int32_t>(out->size()), &len, in.data(),
                        static_cast<int32_t>(in.size()), &err);
        else
            u_strToUTF8WithSub(out->data(), static_cast<int32_t>(out->size()), &len, in.data(),
                               static_cast<int32_t>(in.size()), 0xFFFD, nullptr, &err);
        if (U_FAILURE(err)) {
            out->clear();
            return ERROR_NO_UNICODE_TRANSLATION;
        }
        out->resize(static_cast<size_t>(len));
        return ERROR_SUCCESS;
    }
    UConverter* c = Converter(cp);
    if (!c) return ERROR_INVALID_PARAMETER;
    ucnv_reset(c);
    UErrorCode err = U_ZERO_ERROR;
    // A null or empty default character falls back to "?".
    const char* sub = defaultChar && *defaultChar ? defaultChar : "?";
    // At most two bytes of the default are used. ICU refuses a length the code page cannot hold,
    // such as two bytes in a single-byte page, and the block below then settles for "?".
    ucnv_setSubstChars(c, sub, static_cast<int8_t>(std::min<size_t>(std::strlen(sub), 2)), &err);
    if (U_FAILURE(err)) {
        err = U_ZERO_ERROR;
        ucnv_setSubstChars(c, "?", 1, &err);
    }
    SubstContext ctx;
    err = U_ZERO_ERROR;
    ucnv_setFromUCallBack(c, SubstituteAndNote, &ctx, nullptr, nullptr, &err);
    // The ICU macro allows ten extra characters: 5 units at 2 bytes each give (5 + 10) * 2 = 30,
    // and 4 more make 34.
    out->resize(static_cast<size_t>(UCNV_GET_MAX_BYTES_FOR_STRING(in.size(), ucnv_getMaxCharSize(c))) + 4);
    err = U_ZERO_ERROR;
    int32_t len = ucnv_fromUChars(c, out->data(), static_cast<int32_t>(out->size()), in.data(),
                                  static_cast<int32_t>(in.size()), &err);
    ucnv_setFromUCallBack(c, UCNV_FROM_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &err);
    if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) {
        out->clear();
        return ERROR_INVALID_PARAMETER;
    }
    out->resize(static_cast<size_t>(len));
    if (usedDefault) *usedDefault = ctx.used;
    return ERROR_SUCCESS;
}

// Asks the converter itself instead of keeping lead-byte tables. Bytes below 0x80, UTF-8,
// single-byte pages and unknown pages answer false early.
bool IsLeadByte(UINT cp, BYTE b) {
    cp = ResolveCodePage(cp);
    if (cp == CP_UTF8 || b < 0x80) return false;
    UConverter* c = Converter(cp);
    if (!c) return false;
    UConverterType t = ucnv_getType(c);
    if (t == UCNV_SBCS || t == UCNV_LATIN_1 || t == UCNV_US_ASCII) return false;
    // A lead byte alone produces nothing until its trail byte comes.
    ucnv_reset(c);
    char byte = static_cast<char>(b);
    const char* src = &byte;
    UChar out[4];
    UChar* target = out;
    UErrorCode err = U_ZERO_ERROR;
    // With flush false the converter may hold an incomplete character without reporting an error.
    // In code page 932, 0x81 is held and target does not move, while 0xB1 is a whole katakana
    // character and yields a unit.
    ucnv_toUnicode(c, &target, out + 4, &src, src + 1, nullptr, false, &err);
    // Drops the held byte from the shared converter.
    ucnv_reset(c);
    return U_SUCCESS(err) && target == out;
}

}  // namespace qb::core

namespace qb {

// Lenient conversion. The error code is not passed on: an unknown code page gives an empty string,
// the same as empty input.
std::u16string AnsiToWide(std::string_view text, UINT codePage) {
    std::u16string out;
    core::ToWide(codePage, text, false, &out);
    return out;
}

// Lenient as well: characters the code page lacks become "?", and an unknown code page gives an
// empty string.
std::string WideToAnsi(std::u16string_view text, UINT codePage) {
    std::string out;
    core::ToMultiByte(codePage, text, false, nullptr, nullptr, &out);
    return out;
}

}  // namespace qb

extern "C" {

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR mb, int cbMultiByte, LPWSTR wide, int cchWide) {
    if (!mb || cbMultiByte == 0 || cchWide < 0 || (cchWide > 0 && !wide) ||
        (wide && static_cast<const void*>(wide) == static_cast<const void*>(mb))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    UINT cp = qb::core::ResolveCodePage(codePage);
    // UTF-8 accepts MB_ERR_INVALID_CHARS and no other flag. For other code pages the remaining
    // flags are accepted and have no effect.
    if (cp == CP_UTF8 && (flags & ~MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // A negative length means null-terminated input, and the terminator is converted and counted:
    // "abc" with -1 answers 4, with 3 it answers 3 and writes no terminator.
    size_t len = cbMultiByte < 0 ? std::strlen(mb) + 1 : static_cast<size_t>(cbMultiByte);
    std::u16string out;
    DWORD e = qb::core::ToWide(cp, std::string_view(mb, len), (flags & MB_ERR_INVALID_CHARS) != 0, &out);
    if (e) {
        SetLastError(e);
        return 0;
    }
    // A zero capacity is a size query: the whole conversion runs and only its length is returned.
    if (cchWide == 0) return static_cast<int>(out.size());
    // The size is checked before the copy, so a buffer that is too small is left untouched, not
    // partly filled.
    if (out.size() > static_cast<size_t>(cchWide)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(wide, out.data(), out.size() * sizeof(WCHAR));
    return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int cchWide, LPSTR mb, int cbMultiByte,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar) {
    if (!wide || cchWide == 0 || cbMultiByte < 0 || (cbMultiByte > 0 && !mb) ||
        (mb && static_cast<const void*>(wide) == static_cast<const void*>(mb))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    UINT cp = qb::core::ResolveCodePage(codePage);
    if (cp == CP_UTF8) {
        // UTF-8 can encode every character, so asking for a default character, or whether one was
        // used, is a parameter error.
        if (defaultChar || usedDefaultChar) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if ((flags & ~WC_ERR_INVALID_CHARS) != 0) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
    } else if (flags & WC_ERR_INVALID_CHARS) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    size_t len = cchWide < 0 ? qb::WLen(wide) + 1 : static_cast<size_t>(cchWide);
    std::string out;
    bool used = false;
    DWORD e = qb::core::ToMultiByte(cp, std::u16string_view(wide, len), (flags & WC_ERR_INVALID_CHARS) != 0,
                                    defaultChar, &used, &out);
    if (e) {
        SetLastError(e);
        return 0;
    }
    if (cbMultiByte == 0) {
        // A size query reports the substitution flag too, so a caller can test for loss without a
        // buffer.
        if (usedDefaultChar) *usedDefaultChar = used ? TRUE : FALSE;
        return static_cast<int>(out.size());
    }
    if (out.size() > static_cast<size_t>(cbMultiByte)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(mb, out.data(), out.size());
    if (usedDefaultChar) *usedDefaultChar = used ? TRUE : FALSE;
    return static_cast<int>(out.size());
}

UINT GetACP() { return qb::Current().AnsiCodePage(); }
UINT GetOEMCP() { return qb::core::OemCodePage(); }

BOOL IsValidCodePage(UINT codePage) {
    // The pseudo code pages must be refused here, since CodePageKnown would resolve them to real
    // numbers and accept them.
    if (codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_MACCP || codePage == CP_THREAD_ACP) return FALSE;
    return qb::core::CodePageKnown(codePage) ? TRUE : FALSE;
}

BOOL IsDBCSLeadByte(BYTE testChar) { return qb::core::IsLeadByte(CP_ACP, testChar) ? TRUE : FALSE; }
BOOL IsDBCSLeadByteEx(UINT codePage, BYTE testChar) {
    return qb::core::IsLeadByte(codePage, testChar) ? TRUE : FALSE;
}

LPSTR CharNextA(LPCSTR s) {
    // At the terminator the pointer stays put, so a loop must test for the null character and not
    // for a change of pointer.
    if (!s || !*s) return const_cast<LPSTR>(s);
    UINT cp = qb::core::ResolveCodePage(CP_ACP);
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    if (cp == CP_UTF8) {
        // Steps over the first byte, then over continuation bytes (10xxxxxx). The terminator is
        // not one of those, so the scan stops there at the latest.
        ++p;
        while ((*p & 0xC0) == 0x80) ++p;
        return reinterpret_cast<LPSTR>(const_cast<unsigned char*>(p));
    }
    // The trail byte must be present: a lead byte right before the terminator advances by one,
    // since two would jump past the end of the string.
    if (qb::core::IsLeadByte(cp, p[0]) && p[1]) return const_cast<LPSTR>(s + 2);
    return const_cast<LPSTR>(s + 1);
}

LPWSTR CharNextW(LPCWSTR s) {
    if (!s || !*s) return const_cast<LPWSTR>(s);
    // A high surrogate followed by a low one, such as 0xD83D 0xDE00, counts as one character; an
    // unpaired surrogate advances by one unit. Reading s[1] is fine because s[0] is not the
    // terminator.
    if (s[0] >= 0xD800 && s[0] <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) return const_cast<LPWSTR>(s + 2);
    return const_cast<LPWSTR>(s + 1);
}

}  // extern "C"
