/*
 * Exercises the automation value helpers: VariantChangeType between text, numbers, booleans and
 * dates, then VarBstrCmp and VarBstrCat on BSTRs. The conversion tests hold their values in a
 * small owning wrapper, so a failed assertion still frees them. The string tests allocate and free
 * BSTRs by hand, because they need exact lengths and null pointers.
 */
#include <qb/text.h>
#include <qb/world.h>
#include <win/windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// A VARIANT that owns its value.
struct Var {
    VARIANT v;
    // The type must be set before anything else, since both the destructor and VariantChangeType
    // clear what the variant holds.
    Var() { VariantInit(&v); }
    ~Var() { VariantClear(&v); }
    static Var Text(const char16_t* s) {
        Var r;
        r.v.vt = VT_BSTR;
        r.v.bstrVal = SysAllocString(s);
        return r;
    }
    // The source becomes VT_EMPTY, otherwise both destructors would free the same BSTR. Declaring
    // this move also rules out copying.
    Var(Var&& o) noexcept : v(o.v) { VariantInit(&o.v); }
};

// Takes the length from the BSTR rather than stopping at the first zero, so embedded zeros
// survive.
std::u16string TextOf(const VARIANT& v) { return std::u16string(v.bstrVal, SysStringLen(v.bstrVal)); }

// Hexadecimal text is taken as a bit pattern: &HFFFF fills 16 bits and becomes -1 as VT_I2,
// whereas decimal 32768 overflows the same type.
TEST(VariantChangeType, TextToNumbersAndFlags) {
    struct Case {
        const char16_t* text;
        VARTYPE vt;
        HRESULT hr;
        long long value;  // integer value, or boolean as 0 / -1
    } cases[] = {
        {u"42", VT_I4, S_OK, 42},
        {u"  -7 ", VT_I4, S_OK, -7},
        {u"1,234", VT_I4, S_OK, 1234},
        {u"2.5", VT_I4, S_OK, 2},  // half to even
        {u"3.5", VT_I4, S_OK, 4},
        {u"&H1F", VT_I4, S_OK, 31},
        {u"&HFFFF", VT_I2, S_OK, -1},
        {u"1e3", VT_I4, S_OK, 1000},
        {u"2147483648", VT_I4, DISP_E_OVERFLOW, 0},
        {u"65535", VT_UI2, S_OK, 65535},
        {u"65536", VT_UI2, DISP_E_OVERFLOW, 0},
        {u"-1", VT_UI4, DISP_E_OVERFLOW, 0},
        {u"32768", VT_I2, DISP_E_OVERFLOW, 0},
        {u"abc", VT_I4, DISP_E_TYPEMISMATCH, 0},
        {u"", VT_I4, DISP_E_TYPEMISMATCH, 0},
        {u"12abc", VT_I4, DISP_E_TYPEMISMATCH, 0},
        {u"1", VT_BOOL, S_OK, -1},
        {u"-1", VT_BOOL, S_OK, -1},
        {u"0", VT_BOOL, S_OK, 0},
        {u"TRUE", VT_BOOL, S_OK, -1},
        {u"false", VT_BOOL, S_OK, 0},
        {u"#TRUE#", VT_BOOL, S_OK, -1},
        {u"#false#", VT_BOOL, S_OK, 0},
        {u"yes", VT_BOOL, DISP_E_TYPEMISMATCH, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(qb::ToUtf8(c.text) + " -> " + std::to_string(c.vt));
        Var src = Var::Text(c.text);
        Var dst;
        ASSERT_EQ(VariantChangeType(&dst.v, &src.v, 0, c.vt), c.hr);
        // A failed conversion must leave the fresh destination empty, so there is no value to
        // compare.
        if (FAILED(c.hr)) {
            EXPECT_EQ(dst.v.vt, VT_EMPTY);
            continue;
        }
        EXPECT_EQ(dst.v.vt, c.vt);
        // The member read must match the type, since a wider one would take in bytes that were not
        // written. VT_UI4 has no branch because its one case fails and has already moved on.
        switch (c.vt) {
            case VT_I4: EXPECT_EQ(dst.v.lVal, c.value); break;
            case VT_I2: EXPECT_EQ(dst.v.iVal, c.value); break;
            case VT_UI2: EXPECT_EQ(dst.v.uiVal, c.value); break;
            case VT_BOOL: EXPECT_EQ(dst.v.boolVal, c.value); break;
            default: break;
        }
    }
}

TEST(VariantChangeType, NumbersBooleansAndText) {
    Var v;
    v.v.vt = VT_I4;
    v.v.lVal = 70000;
    // d is the target of many conversions in a row; each call has to release the text left by the
    // one before.
    Var d;
    EXPECT_EQ(VariantChangeType(&d.v, &v.v, 0, VT_I2), DISP_E_OVERFLOW);
    EXPECT_EQ(VariantChangeType(&d.v, &v.v, 0, VT_R8), S_OK);
    EXPECT_EQ(d.v.dblVal, 70000.0);
    EXPECT_EQ(VariantChangeType(&d.v, &v.v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(TextOf(d.v), u"70000");
    EXPECT_EQ(VariantChangeType(&d.v, &v.v, 0, VT_BOOL), S_OK);
    EXPECT_EQ(d.v.boolVal, VARIANT_TRUE);

    Var b;
    b.v.vt = VT_BOOL;
    b.v.boolVal = VARIANT_TRUE;
    EXPECT_EQ(VariantChangeType(&d.v, &b.v, 0, VT_I4), S_OK);
    // VARIANT_TRUE is -1 in 16 bits and keeps its sign when widened, so its plain text is "-1"
    // too. VARIANT_ALPHABOOL asks for the word instead.
    EXPECT_EQ(d.v.lVal, -1);
    EXPECT_EQ(VariantChangeType(&d.v, &b.v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(TextOf(d.v), u"-1");
    EXPECT_EQ(VariantChangeType(&d.v, &b.v, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_EQ(TextOf(d.v), u"True");

    Var r;
    r.v.vt = VT_R8;
    r.v.dblVal = 0.1;
    EXPECT_EQ(VariantChangeType(&d.v, &r.v, 0, VT_BSTR), S_OK);
    // The text is a short form of the double, not its full expansion 0.1000000000000000055.
    EXPECT_EQ(TextOf(d.v), u"0.1");
    r.v.dblVal = -2.5;
    EXPECT_EQ(VariantChangeType(&d.v, &r.v, 0, VT_I4), S_OK);
    EXPECT_EQ(d.v.lVal, -2);
    r.v.dblVal = 1e300;
    // 1e300 lies far above the largest float, about 3.4e38, and also above the last valid date,
    // 2958465.
    EXPECT_EQ(VariantChangeType(&d.v, &r.v, 0, VT_R4), DISP_E_OVERFLOW);
    EXPECT_EQ(VariantChangeType(&d.v, &r.v, 0, VT_DATE), DISP_E_OVERFLOW);

    // In place, as callers convert a node value they own.
    Var t = Var::Text(u"1");
    // Source and target are the same variant, so the text must be read before the target is
    // cleared.
    EXPECT_EQ(VariantChangeType(&t.v, &t.v, 0, VT_BOOL), S_OK);
    EXPECT_EQ(t.v.vt, VT_BOOL);
    EXPECT_EQ(t.v.boolVal, VARIANT_TRUE);

    // The two differ: an empty variant becomes empty text, but a null one has no value to convert
    // and is refused.
    Var empty, null;
    null.v.vt = VT_NULL;
    EXPECT_EQ(VariantChangeType(&d.v, &empty.v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(TextOf(d.v), u"");
    EXPECT_EQ(VariantChangeType(&d.v, &null.v, 0, VT_I4), DISP_E_TYPEMISMATCH);

    // Text to a date goes through the installed date converters; a number is a date already.
    Var date = Var::Text(u"2024-01-01");
    EXPECT_EQ(VariantChangeType(&d.v, &date.v, 0, VT_DATE), S_OK);
    EXPECT_EQ(d.v.date, 45292.0);
    v.v.lVal = 45000;
    EXPECT_EQ(VariantChangeType(&d.v, &v.v, 0, VT_DATE), S_OK);
    EXPECT_EQ(d.v.date, 45000.0);

    // By reference.
    LONG value = 12;
    Var ref;
    ref.v.vt = VT_I4 | VT_BYREF;
    ref.v.plVal = &value;
    EXPECT_EQ(VariantChangeType(&d.v, &ref.v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(TextOf(d.v), u"12");
    // The variant only borrows value, so emptying it leaves the destructor nothing to handle.
    ref.v.vt = VT_EMPTY;
}

TEST(VarBstrCmp, CollationWithDistinctStringsNeverEqual) {
    using namespace std::string_literals;
    // Case decides only between otherwise equal letters: abc sorts before ABC, yet apple sorts
    // before Banana. The s suffix keeps the zero inside "a\0", making it two units long.
    struct Case {
        std::u16string a;
        std::u16string b;
        ULONG flags;
        HRESULT expect;
    } cases[] = {
        {u"abc", u"abc", 0, VARCMP_EQ},
        {u"abc", u"ABC", 0, VARCMP_LT},
        {u"ABC", u"abc", 0, VARCMP_GT},
        {u"abc", u"ABC", NORM_IGNORECASE, VARCMP_EQ},
        {u"apple", u"Banana", 0, VARCMP_LT},
        {u"\u00E9", u"e", 0, VARCMP_GT},
        {u"\u00E9", u"e", NORM_IGNORENONSPACE, VARCMP_EQ},
        {u"{C901BAA6-3A79-4d75}", u"{c901baa6-3a79-4D75}", NORM_IGNORECASE, VARCMP_EQ},
        {u"", u"a", 0, VARCMP_LT},
        // Strings ICU takes as equal still differ without flags.
        {u"a\0"s, u"a", 0, VARCMP_GT},
        {u"\u0041\u030A", u"\u00C5", 0, VARCMP_LT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(qb::ToUtf8(c.a) + " / " + qb::ToUtf8(c.b));
        // The length is passed explicitly because SysAllocString would stop at the embedded zero
        // and make "a\0" equal to "a".
        BSTR a = SysAllocStringLen(c.a.data(), static_cast<UINT>(c.a.size()));
        BSTR b = SysAllocStringLen(c.b.data(), static_cast<UINT>(c.b.size()));
        EXPECT_EQ(VarBstrCmp(a, b, LOCALE_USER_DEFAULT, c.flags), c.expect);
        // VARCMP_LT, VARCMP_EQ and VARCMP_GT are 0, 1 and 2, so 2 - x is the answer with the
        // operands swapped: 0 becomes 2 and 1 stays 1.
        EXPECT_EQ(VarBstrCmp(b, a, LOCALE_USER_DEFAULT, c.flags), 2 - c.expect);
        SysFreeString(a);
        SysFreeString(b);
    }
    BSTR empty = SysAllocString(u"");
    // A null BSTR counts as empty text, both here and as the right side of the concatenation
    // below.
    EXPECT_EQ(VarBstrCmp(nullptr, empty, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
    SysFreeString(empty);
    BSTR cat = nullptr;
    BSTR left = SysAllocString(u"ab");
    ASSERT_EQ(VarBstrCat(left, nullptr, &cat), S_OK);
    EXPECT_EQ(std::u16string(cat), u"ab");
    SysFreeString(cat);
    SysFreeString(left);
}

}  // namespace
