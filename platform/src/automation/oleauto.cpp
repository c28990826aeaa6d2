// VARIANT conversion and BSTR comparison of the automation stand-in.
#include "core/collate.h"

#include <qb/oleauto.h>
#include <qb/text.h>
#include <win/base.h>
#include <win/oleauto.h>
#include <win/strings.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Converts VARIANT values from one type to another, and compares and joins BSTRs.
// VariantChangeTypeEx has Read flatten the source into a Val, lets Convert build a separate result
// through ToInteger, ToBool, AsNumber or ToText, and replaces the destination last, so a failed
// conversion leaves it as it was. Conversions between text and dates go through the two function
// pointers held here, which start out null; until SetDateTextConverters installs them, those
// conversions end in DISP_E_TYPEMISMATCH.
qb::DateFromTextFn gDateFromText = nullptr;
qb::TextFromDateFn gTextFromDate = nullptr;

// A source value in a neutral form.
struct Val {
    // kind says which field below holds the value; Date shares r with Real, and Dispatch shares
    // unk with Unknown.
    enum Kind { Empty, Null, Int, UInt, Real, Bool, Text, Date, Unknown, Dispatch, Error } kind = Empty;
    long long i = 0;
    unsigned long long u = 0;
    double r = 0;
    bool b = false;
    std::u16string text;
    // Borrowed from the source VARIANT without AddRef, so a result that keeps it has to take a
    // reference of its own.
    IUnknown* unk = nullptr;
    SCODE scode = 0;
};

// Fills a Val from a VARIANT that holds its value directly or by reference. It fails for arrays,
// for a by-reference type with a null pointer and for types outside the switch; the caller turns
// that into DISP_E_BADVARTYPE.
bool Read(const VARIANT* v, Val* out) {
    VARTYPE vt = v->vt;
    bool byref = (vt & VT_BYREF) != 0;
    if (vt & VT_ARRAY) return false;
    VARTYPE base = vt & ~VT_BYREF;
    if (byref && !v->byref) return false;
    // The value members of the union start at the same address, so the address of llVal serves for
    // whatever size get copies.
    const void* p = byref ? v->byref : static_cast<const void*>(&v->llVal);
    auto get = [&](auto sample) {
        decltype(sample) x;
        std::memcpy(&x, p, sizeof(x));
        return x;
    };
    switch (base) {
        case VT_EMPTY: out->kind = Val::Empty; return !byref;
        case VT_NULL: out->kind = Val::Null; return !byref;
        case VT_I1: out->kind = Val::Int; out->i = get(static_cast<signed char>(0)); return true;
        case VT_I2: out->kind = Val::Int; out->i = get(static_cast<SHORT>(0)); return true;
        case VT_I4: out->kind = Val::Int; out->i = get(static_cast<LONG>(0)); return true;
        case VT_INT: out->kind = Val::Int; out->i = get(static_cast<INT>(0)); return true;
        case VT_I8: out->kind = Val::Int; out->i = get(static_cast<LONGLONG>(0)); return true;
        case VT_UI1: out->kind = Val::UInt; out->u = get(static_cast<BYTE>(0)); return true;
        case VT_UI2: out->kind = Val::UInt; out->u = get(static_cast<USHORT>(0)); return true;
        case VT_UI4: out->kind = Val::UInt; out->u = get(static_cast<ULONG>(0)); return true;
        case VT_UINT: out->kind = Val::UInt; out->u = get(static_cast<UINT>(0)); return true;
        case VT_UI8: out->kind = Val::UInt; out->u = get(static_cast<ULONGLONG>(0)); return true;
        case VT_R4: out->kind = Val::Real; out->r = get(0.0f); return true;
        case VT_R8: out->kind = Val::Real; out->r = get(0.0); return true;
        case VT_DATE: out->kind = Val::Date; out->r = get(0.0); return true;
        case VT_BOOL: out->kind = Val::Bool; out->b = get(static_cast<VARIANT_BOOL>(0)) != 0; return true;
        case VT_ERROR: out->kind = Val::Error; out->scode = get(static_cast<SCODE>(0)); return true;
        case VT_BSTR: {
            BSTR s = get(static_cast<BSTR>(nullptr));
            out->kind = Val::Text;
            // The length comes from the BSTR itself, so embedded NULs survive; a null BSTR reads
            // as an empty string.
            out->text = s ? std::u16string(s, SysStringLen(s)) : std::u16string();
            return true;
        }
        case VT_UNKNOWN: out->kind = Val::Unknown; out->unk = get(static_cast<IUnknown*>(nullptr)); return true;
        case VT_DISPATCH:
            out->kind = Val::Dispatch;
            out->unk = reinterpret_cast<IUnknown*>(get(static_cast<IDispatch*>(nullptr)));
            return true;
        case VT_VARIANT:
            if (!byref) return false;
            return Read(static_cast<const VARIANT*>(v->byref), out);
        default:
            return false;
    }
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0xA0; }

std::u16string Trim(std::u16string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && IsBlank(s[a])) ++a;
    while (b > a && IsBlank(s[b - 1])) --b;
    return std::u16string(s.substr(a, b - a));
}

// Invariant number text: blanks, sign, digits with thousands commas, a
// fraction, an exponent; or &H / &O integers.
bool ParseNumber(std::u16string_view in, long double* out) {
    std::u16string s = Trim(in);
    if (s.empty()) return false;
    // A bare &H is too short for this branch and fails on the decimal path for want of digits. The
    // signed reading below turns &HFFFF into -1 and &H8000 into -32768, while &H10000 is 65536 and
    // &HFFFFFFFF is -1 again.
    if (s.size() > 2 && s[0] == u'&' && (s[1] == u'H' || s[1] == u'h' || s[1] == u'O' || s[1] == u'o')) {
        int base = (s[1] == u'H' || s[1] == u'h') ? 16 : 8;
        unsigned long long v = 0;
        for (size_t i = 2; i < s.size(); ++i) {
            int d = -1;
            char16_t c = s[i];
            if (c >= u'0' && c <= u'9') d = c - u'0';
            else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
            else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
            if (d < 0 || d >= base) return false;
            // Checked before the multiplication: above this bound the top four bits are in use,
            // and another hexadecimal digit would push them out.
            if (v > (std::numeric_limits<unsigned long long>::max() >> 4)) return false;
            v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        }
        // As on the platform, a 16-bit or 32-bit hexadecimal pattern is signed.
        if (v <= 0xFFFF) *out = static_cast<short>(v);
        else if (v <= 0xFFFFFFFFull) *out = static_cast<int>(static_cast<unsigned>(v));
        else *out = static_cast<long double>(v);
        return true;
    }
    std::string ascii;
    size_t i = 0;
    if (s[i] == u'+' || s[i] == u'-') ascii.push_back(static_cast<char>(s[i++]));
    bool digits = false;
    // Commas are dropped once a digit has been seen, with no check of the grouping, so 1,234 gives
    // 1234 and 1,2 gives 12.
    while (i < s.size() && ((s[i] >= u'0' && s[i] <= u'9') || (s[i] == u',' && digits))) {
        if (s[i] != u',') {
            ascii.push_back(static_cast<char>(s[i]));
            digits = true;
        }
        ++i;
    }
    if (i < s.size() && s[i] == u'.') {
        ascii.push_back('.');
        ++i;
        while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
            ascii.push_back(static_cast<char>(s[i++]));
            digits = true;
        }
    }
    // One digit on either side of the point is enough, so .5 and 5. pass, while a lone sign or
    // point fails.
    if (!digits) return false;
    if (i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
        ascii.push_back('e');
        ++i;
        if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) ascii.push_back(static_cast<char>(s[i++]));
        bool expDigits = false;
        while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
            ascii.push_back(static_cast<char>(s[i++]));
            expDigits = true;
        }
        if (!expDigits) return false;
    }
    if (i != s.size()) return false;
    char* end = nullptr;
    *out = std::strtold(ascii.c_str(), &end);
    return end && *end == 0;
}

bool EqualsNoCase(std::u16string_view a, const char16_t* b) { return qb::EqualsNoCase(a, b); }

// The value as a number (booleans are -1 and 0).
HRESULT AsNumber(const Val& v, long double* out) {
    switch (v.kind) {
        case Val::Empty: *out = 0; return S_OK;
        case Val::Int: *out = static_cast<long double>(v.i); return S_OK;
        case Val::UInt: *out = static_cast<long double>(v.u); return S_OK;
        case Val::Real:
        case Val::Date: *out = v.r; return S_OK;
        case Val::Bool: *out = v.b ? -1 : 0; return S_OK;
        case Val::Text: return ParseNumber(v.text, out) ? S_OK : DISP_E_TYPEMISMATCH;
        default: return DISP_E_TYPEMISMATCH;
    }
}

// Delivers an integer between lo and hi in both signed and unsigned form, so the caller takes the
// one that suits its target. Int and UInt sources skip the rounding path below and keep their
// value exactly.
HRESULT ToInteger(const Val& v, long double lo, long double hi, long long* out, unsigned long long* uout) {
    if (v.kind == Val::Int) {
        if (static_cast<long double>(v.i) < lo || static_cast<long double>(v.i) > hi) return DISP_E_OVERFLOW;
        *out = v.i;
        *uout = static_cast<unsigned long long>(v.i);
        return S_OK;
    }
    if (v.kind == Val::UInt) {
        // There is no test against lo, so callers must pass a lo of zero or less.
        if (static_cast<long double>(v.u) > hi) return DISP_E_OVERFLOW;
        *out = static_cast<long long>(v.u);
        *uout = v.u;
        return S_OK;
    }
    long double n = 0;
    HRESULT hr = AsNumber(v, &n);
    if (FAILED(hr)) return hr;
    // NaN compares false with any bound, so the range test below would let it through to a cast
    // with no defined result.
    if (std::isnan(n)) return DISP_E_OVERFLOW;
    n = std::nearbyintl(n);  // half to even, the platform's rounding
    // Tested after rounding: with a limit of 255, 255.4 becomes 255 and fits, while 255.5 becomes
    // 256 and overflows.
    if (n < lo || n > hi) return DISP_E_OVERFLOW;
    // Converting a negative floating value to unsigned, or one above the signed range to signed,
    // is undefined in C++, so each sign goes first through the type that can hold it.
    if (n < 0) {
        *out = static_cast<long long>(n);
        *uout = static_cast<unsigned long long>(*out);
    } else {
        *uout = static_cast<unsigned long long>(n);
        *out = static_cast<long long>(*uout);
    }
    return S_OK;
}

// Text is matched against the words for true and false first and read as a number after that, so
// "0" is false, "-3" is true and other words end in DISP_E_TYPEMISMATCH.
HRESULT ToBool(const Val& v, bool* out) {
    if (v.kind == Val::Bool) {
        *out = v.b;
        return S_OK;
    }
    if (v.kind == Val::Text) {
        std::u16string t = Trim(v.text);
        if (EqualsNoCase(t, u"true") || EqualsNoCase(t, u"#TRUE#")) {
            *out = true;
            return S_OK;
        }
        if (EqualsNoCase(t, u"false") || EqualsNoCase(t, u"#FALSE#")) {
            *out = false;
            return S_OK;
        }
    }
    long double n = 0;
    HRESULT hr = AsNumber(v, &n);
    if (FAILED(hr)) return hr;
    *out = n != 0;
    return S_OK;
}

std::u16string Ascii(const char* s) {
    std::u16string out;
    for (; *s; ++s) out.push_back(static_cast<char16_t>(*s));
    return out;
}

HRESULT ToText(const Val& v, LCID lcid, USHORT flags, bool single, BSTR* out) {
    std::u16string text;
    char buf[64];
    switch (v.kind) {
        case Val::Empty: break;
        case Val::Int: std::snprintf(buf, sizeof(buf), "%lld", v.i); text = Ascii(buf); break;
        case Val::UInt: std::snprintf(buf, sizeof(buf), "%llu", v.u); text = Ascii(buf); break;
        case Val::Real:
            // A float widened to double shows digits it never had: 0.1f prints as
            // 0.100000001490116 with 15 digits and as 0.1 with 7.
            std::snprintf(buf, sizeof(buf), single ? "%.7G" : "%.15G", v.r);
            text = Ascii(buf);
            break;
        case Val::Bool:
            // Both flags give the same English words, whatever lcid is; without them the text is
            // the numeric value, -1 or 0.
            if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) text = v.b ? u"True" : u"False";
            else text = v.b ? u"-1" : u"0";
            break;
        case Val::Text: text = v.text; break;
        case Val::Date:
            if (!gTextFromDate) return DISP_E_TYPEMISMATCH;
            return gTextFromDate(v.r, lcid, flags, out);
        default: return DISP_E_TYPEMISMATCH;
    }
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Builds the target value in r, whose vt stays VT_EMPTY until the last step, so on failure the
// caller can drop r without clearing it.
HRESULT Convert(const Val& v, LCID lcid, USHORT flags, VARTYPE vt, bool single, VARIANT* r) {
    VariantInit(r);
    long long i = 0;
    unsigned long long u = 0;
    HRESULT hr = S_OK;
    // When ToInteger fails, i and u stay 0; the casts in the cases below still run, and the hr
    // test after the switch discards their result.
    auto integer = [&](long double lo, long double hi) { return ToInteger(v, lo, hi, &i, &u); };
    if (v.kind == Val::Null && vt != VT_NULL && vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
    if ((v.kind == Val::Unknown || v.kind == Val::Dispatch || v.kind == Val::Error) && vt != VT_EMPTY)
        return DISP_E_TYPEMISMATCH;
    switch (vt) {
        case VT_EMPTY: break;
        case VT_NULL:
            if (v.kind != Val::Null) return DISP_E_TYPEMISMATCH;
            break;
        case VT_I1: hr = integer(-128, 127); r->cVal = static_cast<char>(i); break;
        case VT_UI1:
            // True counts as -1 in AsNumber and would fail the range test, so it is set here to
            // all bits on, 0xFF. The 16-bit and 32-bit unsigned cases do the same at their width.
            hr = v.kind == Val::Bool ? (u = v.b ? 0xFF : 0, S_OK) : integer(0, 255);
            r->bVal = static_cast<BYTE>(u);
            break;
        case VT_I2: hr = integer(-32768, 32767); r->iVal = static_cast<SHORT>(i); break;
        case VT_UI2:
            hr = v.kind == Val::Bool ? (u = v.b ? 0xFFFF : 0, S_OK) : integer(0, 65535);
            r->uiVal = static_cast<USHORT>(u);
            break;
        case VT_I4:
        case VT_INT: hr = integer(-2147483648.0L, 2147483647.0L); r->lVal = static_cast<LONG>(i); break;
        case VT_UI4:
        case VT_UINT:
            hr = v.kind == Val::Bool ? (u = v.b ? 0xFFFFFFFFu : 0, S_OK) : integer(0, 4294967295.0L);
            r->ulVal = static_cast<ULONG>(u);
            break;
        case VT_I8: hr = integer(-9223372036854775808.0L, 9223372036854775807.0L); r->llVal = i; break;
        case VT_UI8: hr = integer(0, 18446744073709551615.0L); r->ullVal = u; break;
        case VT_R4:
        case VT_R8:
        case VT_DATE: {
            long double n = 0;
            if (v.kind == Val::Text && vt == VT_DATE) {
                if (!gDateFromText) return DISP_E_TYPEMISMATCH;
                std::u16string t = v.text;
                hr = gDateFromText(t.c_str(), lcid, flags, &r->date);
                break;
            }
            hr = AsNumber(v, &n);
            if (FAILED(hr)) break;
            if (vt == VT_R4) {
                if (std::isfinite(n) && std::fabs(n) > FLT_MAX) return DISP_E_OVERFLOW;
                r->fltVal = static_cast<float>(n);
            } else if (vt == VT_R8) {
                // Text too large for strtold arrives here as infinity and is reported as overflow,
                // as is an infinite source value.
                if (std::isinf(n) || (std::isfinite(n) && std::fabs(n) > DBL_MAX)) return DISP_E_OVERFLOW;
                r->dblVal = static_cast<double>(n);
            } else {
                // Automation dates run from year 100 to year 9999.
                if (!(n >= -657434.0L && n < 2958466.0L)) return DISP_E_OVERFLOW;
                // The negated range test also turns away NaN, which fails both comparisons. Its
                // upper bound is open, so 2958465.75, six in the evening of the last day, is still
                // accepted.
                r->date = static_cast<double>(n);
            }
            break;
        }
        case VT_BOOL: {
            bool b = false;
            hr = ToBool(v, &b);
            r->boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        }
        case VT_BSTR: hr = ToText(v, lcid, flags, single, &r->bstrVal); break;
        default:
            return DISP_E_TYPEMISMATCH;
    }
    if (FAILED(hr)) return hr;
    r->vt = vt;
    return S_OK;
}

}  // namespace

extern "C" {

HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID locale, USHORT flags, VARTYPE vt) {
    if (!dest || !src) return E_INVALIDARG;
    if ((vt & (VT_BYREF | VT_ARRAY)) != 0) return DISP_E_BADVARTYPE;
    if (src->vt == vt) {
        if (dest == src) return S_OK;
        return VariantCopy(dest, src);
    }
    Val v;
    if (!Read(src, &v)) return DISP_E_BADVARTYPE;
    VARIANT result;
    HRESULT hr;
    // Object pointers are handled here because Convert turns them down for targets other than
    // VT_EMPTY.
    if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && (v.kind == Val::Unknown || v.kind == Val::Dispatch)) {
        VariantInit(&result);
        if (vt == VT_UNKNOWN) {
            result.punkVal = v.unk;
            // Read only borrowed the pointer, so the result needs its own reference; on the
            // VT_DISPATCH path a successful QueryInterface supplies it.
            if (v.unk) v.unk->AddRef();
            hr = S_OK;
        } else {
            // {00020400-0000-0000-C000-000000000046}: IDispatch.
            static const IID kIidDispatch = {0x00020400, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
            hr = v.unk ? v.unk->QueryInterface(kIidDispatch, reinterpret_cast<void**>(&result.pdispVal)) : S_OK;
        }
        if (SUCCEEDED(hr)) result.vt = vt;
    } else {
        // A single-precision source prints with single precision.
        hr = Convert(v, locale, flags, vt, (src->vt & ~VT_BYREF) == VT_R4, &result);
    }
    if (FAILED(hr)) return hr;
    // dest may be src, so it is cleared only now that v is no longer needed. The assignment at the
    // end hands over whatever result owns, which is why result is cleared only when that step is
    // not reached.
    hr = VariantClear(dest);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    *dest = result;
    return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) {
    return VariantChangeTypeEx(dest, src, LOCALE_USER_DEFAULT, flags, vt);
}

// A null BSTR compares as an empty one, and embedded NULs take part. The answer is a VARCMP code,
// where VARCMP_LT is 0 and VARCMP_EQ is 1, so a result equal to S_OK means less, not equal.
HRESULT VarBstrCmp(BSTR left, BSTR right, LCID locale, ULONG flags) {
    std::u16string_view a(left ? left : u"", left ? SysStringLen(left) : 0);
    std::u16string_view b(right ? right : u"", right ? SysStringLen(right) : 0);
    int r = 0;
    DWORD e = 0;
    if (!qb::core::Collate(locale, flags, a, b, &r, &e)) return E_INVALIDARG;
    return r < 0 ? VARCMP_LT : (r > 0 ? VARCMP_GT : VARCMP_EQ);
}

HRESULT VarBstrCat(BSTR left, BSTR right, BSTR* result) {
    if (!result) return E_INVALIDARG;
    // Lengths are counted in bytes, so a BSTR with an odd byte count or embedded NULs is joined
    // whole. Two null inputs give an empty BSTR, not null.
    UINT a = SysStringByteLen(left), b = SysStringByteLen(right);
    std::string bytes;
    bytes.reserve(a + b);
    if (left) bytes.append(reinterpret_cast<const char*>(left), a);
    if (right) bytes.append(reinterpret_cast<const char*>(right), b);
    *result = SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
    return *result ? S_OK : E_OUTOFMEMORY;
}

}  // extern "C"

namespace qb {

// Replaces both converters together; a null switches that direction off. They are plain globals
// without a lock, so set them before other threads convert.
void SetDateTextConverters(DateFromTextFn fromText, TextFromDateFn toText) {
    gDateFromText = fromText;
    gTextFromDate = toText;
}

}  // namespace qb
