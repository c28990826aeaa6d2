/*
 * Checks the Win32 string calls: conversion between code pages and UTF-16, the lstr family,
 * comparison and sort keys. The conversion tests share a fixture because some of them change the
 * desktop machine's ANSI code page, which calls such as GetACP and IsDBCSLeadByte then read. The
 * other tests leave that setting alone and use no fixture. The sort key test takes its
 * expectations from CompareStringW, so a change to the collation has to keep both functions in
 * step.
 */
#include <qb/text.h>
#include <qb/world.h>
#include <win/windows.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The ANSI code page belongs to the desktop machine and outlives a single test, so TearDown puts
// back 65001 (UTF-8) whatever a test set. SetUp makes the desktop current because the calls under
// test take no machine argument.
class CodePageTest : public ::testing::Test {
protected:
    void SetUp() override { qb::SetCurrent(qb::Desktop()); }
    void TearDown() override { qb::Desktop().SetAnsiCodePage(65001); }
};

TEST_F(CodePageTest, Windows1252RoundTripsEveryMappedByte) {
    std::string all;
    // The counter is an int so that it can reach 0x100 and end the loop. The range holds 224
    // values, and the five left out have no character in Windows-1252, so 219 bytes remain.
    for (int b = 0x20; b < 0x100; ++b)
        if (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D) all.push_back(static_cast<char>(b));
    // Every byte of this page becomes one UTF-16 unit, and the explicit length means no terminator
    // is counted, so n must equal the byte count.
    int n = MultiByteToWideChar(1252, 0, all.data(), static_cast<int>(all.size()), nullptr, 0);
    ASSERT_EQ(n, static_cast<int>(all.size()));
    std::u16string w(static_cast<size_t>(n), u'\0');
    ASSERT_EQ(MultiByteToWideChar(1252, 0, all.data(), static_cast<int>(all.size()), w.data(), n), n);
    // The list starts at 0x20 and the first gap is at 0x81, so byte 0x80 still sits at its plain
    // offset, 0x60.
    EXPECT_EQ(w[0x80 - 0x20], u'\u20AC');  // the euro sign
    std::string back(all.size(), '\0');
    // Starts as TRUE so that the later EXPECT_FALSE can pass only if the call wrote to it.
    BOOL usedDefault = TRUE;
    ASSERT_EQ(WideCharToMultiByte(1252, 0, w.data(), n, back.data(), static_cast<int>(back.size()), nullptr,
                                  &usedDefault),
              n);
    EXPECT_EQ(back, all);
    EXPECT_FALSE(usedDefault);

    // A character 1252 lacks becomes the default character and says so.
    char out[8] = {};
    // The length of 3 leaves out the terminator, so the call writes three bytes and the zero fill
    // of out ends the string for EXPECT_STREQ.
    ASSERT_EQ(WideCharToMultiByte(1252, 0, u"a\u4E2Db", 3, out, 8, nullptr, &usedDefault), 3);
    EXPECT_STREQ(out, "a?b");
    EXPECT_TRUE(usedDefault);
    ASSERT_EQ(WideCharToMultiByte(1252, 0, u"\u4E2D", 1, out, 8, "*", &usedDefault), 1);
    EXPECT_EQ(out[0], '*');

    // CP_ACP follows the machine.
    qb::Desktop().SetAnsiCodePage(1252);
    EXPECT_EQ(GetACP(), 1252u);
    WCHAR euro[2];
    // A length of -1 takes in the terminator: the byte 0x80 and the NUL make two units, which fill
    // euro exactly.
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "\x80", -1, euro, 2), 2);
    EXPECT_EQ(euro[0], u'\u20AC');
    EXPECT_EQ(euro[1], 0);
}

TEST_F(CodePageTest, Utf8SizesErrorsAndTerminators) {
    struct Case {
        const char* in;
        int len;
        DWORD flags;
        int expect;  // characters, or 0 for failure
        DWORD error;
    } cases[] = {
        {"abc", -1, 0, 4, 0},                                             // NUL counted
        {"abc", 3, 0, 3, 0},                                              // no NUL
        {"\xC3\xA9t\xC3\xA9", -1, 0, 4, 0},                               // é t é NUL
        {"\xF0\x9F\x98\x80", 4, 0, 2, 0},                                 // surrogate pair
        {"a\xFF" "b", 3, 0, 3, 0},                                        // replaced by U+FFFD
        {"a\xFF" "b", 3, MB_ERR_INVALID_CHARS, 0, ERROR_NO_UNICODE_TRANSLATION},
        {"\xC3", 1, MB_ERR_INVALID_CHARS, 0, ERROR_NO_UNICODE_TRANSLATION},  // truncated sequence
        {"abc", 0, 0, 0, ERROR_INVALID_PARAMETER},
        {"abc", 3, MB_PRECOMPOSED, 0, ERROR_INVALID_FLAGS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Neighbouring rows can expect the same error code, as the two for
        // ERROR_NO_UNICODE_TRANSLATION do. Without the reset, a code left by the row before could
        // pass for this one's.
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, c.flags, c.in, c.len, nullptr, 0), c.expect);
        if (!c.expect) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    WCHAR w[4];
    // With its terminator "abcd" needs five units and w has four. The call must fail with 0 and
    // not report a shortened result.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcd", -1, w, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    WCHAR replaced[3];
    // The literal is split because a hex escape runs on through every hex digit, and b is one:
    // "\xFFb" would be read as a single escape.
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF" "b", 3, replaced, 3), 3);
    EXPECT_EQ(replaced[1], 0xFFFD);

    // UTF-16 to UTF-8: lone surrogates.
    const WCHAR lone[] = {u'a', 0xD800, u'b', 0};
    char buf[16];
    // The lone surrogate is replaced by U+FFFD, which takes three bytes in UTF-8: 1 for a, 3 for
    // the replacement, 1 for b and 1 for the terminator make 6.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, nullptr, 0, nullptr, nullptr), 6);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, buf, 16, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    BOOL used;
    // UTF-8 can encode every character, so it has no default character to report. A non-null
    // used-default pointer is refused here, while code page 1252 above accepts it.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, buf, 16, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Each é takes two bytes, so four are needed and the stated size of 3 would cut the second one
    // in half.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E9\u00E9", 2, buf, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(MultiByteToWideChar(12345, 0, "a", 1, w, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(CodePageTest, DoubleByteCodePages) {
    EXPECT_TRUE(IsValidCodePage(932));
    EXPECT_TRUE(IsDBCSLeadByteEx(932, 0x82));
    EXPECT_FALSE(IsDBCSLeadByteEx(932, 'A'));
    EXPECT_FALSE(IsDBCSLeadByteEx(1252, 0xE9));
    // 0xC3 does start a two-byte sequence in UTF-8, but lead bytes are a notion of the double-byte
    // code pages only, so the answer is still false.
    EXPECT_FALSE(IsDBCSLeadByteEx(CP_UTF8, 0xC3));
    // Hiragana "a" in Shift-JIS.
    WCHAR w[2];
    ASSERT_EQ(MultiByteToWideChar(932, 0, "\x82\xA0", 2, w, 2), 1);
    EXPECT_EQ(w[0], u'\u3042');
    qb::Desktop().SetAnsiCodePage(932);
    // This form takes no code page and goes by the ANSI page just set, as CharNextA does below: it
    // must step over both bytes of the pair and land on the x.
    EXPECT_TRUE(IsDBCSLeadByte(0x82));
    const char* s = "\x82\xA0x";
    EXPECT_EQ(CharNextA(s), s + 2);
}

TEST(Lstr, CopyConcatAndCompare) {
    WCHAR buf[8];
    // The count includes the terminator, so 5 leaves room for four characters. The narrow call
    // below with a count of 2 keeps just "x" in the same way.
    EXPECT_EQ(lstrcpynW(buf, u"abcdefghij", 5), buf);
    EXPECT_EQ(std::u16string(buf), u"abcd");
    lstrcpyW(buf, u"ab");
    lstrcatW(buf, u"cd");
    EXPECT_EQ(lstrlenW(buf), 4);
    EXPECT_EQ(lstrlenW(nullptr), 0);
    char a[8];
    lstrcpynA(a, "xyz", 2);
    EXPECT_STREQ(a, "x");

    EXPECT_EQ(lstrcmpiW(u"Message", u"MESSAGE"), 0);
    EXPECT_LT(lstrcmpW(u"a", u"B"), 0);  // locale order, not code units
    EXPECT_LT(lstrcmpW(u"a", u"A"), 0);  // lower case first, as the platform sorts
    EXPECT_NE(lstrcmpA("abc", "ABC"), 0);
    EXPECT_EQ(_wcsicmp(u"Path", u"pATH"), 0);
    // Two characters are compared, so c against D is not reached. With a count of 3, in the next
    // check, that pair makes the strings differ.
    EXPECT_EQ(_wcsnicmp(u"abc/PATH", u"ABD", 2), 0);
    EXPECT_NE(_wcsnicmp(u"abc", u"ABD", 3), 0);
    EXPECT_EQ(_mbsicmp(reinterpret_cast<const unsigned char*>("Message"),
                       reinterpret_cast<const unsigned char*>("message")),
              0);
    EXPECT_NE(_mbsicmp(reinterpret_cast<const unsigned char*>("Message"),
                       reinterpret_cast<const unsigned char*>("Messages")),
              0);

    WCHAR up[] = u"stra\u00DFe \u00E9t\u00E9";
    CharUpperW(up);
    EXPECT_EQ(std::u16string(up), u"STRA\u00DFE \u00C9T\u00C9");  // one-to-one mapping keeps the sharp s
    // A value with nothing above its low 16 bits is taken as a character and not as an address.
    // The lowered character comes back in the same form, and no memory is read or written.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(CharLowerW(reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(u'Q')))),
              static_cast<ULONG_PTR>(u'q'));
}

TEST(CompareString, CollationAndFlags) {
    struct Case {
        const char16_t* a;
        const char16_t* b;
        DWORD flags;
        int expect;
    } cases[] = {
        {u"apple", u"Banana", 0, CSTR_LESS_THAN},
        {u"a", u"A", 0, CSTR_LESS_THAN},
        {u"a", u"A", NORM_IGNORECASE, CSTR_EQUAL},
        {u"\u00E9", u"e", NORM_IGNORENONSPACE, CSTR_EQUAL},
        {u"\u00E9", u"E", NORM_IGNORENONSPACE, CSTR_LESS_THAN},  // case still counts
        {u"\u00C9", u"e", NORM_IGNORENONSPACE | NORM_IGNORECASE, CSTR_EQUAL},
        {u"co-op", u"coop", NORM_IGNORESYMBOLS, CSTR_EQUAL},
        {u"\uFF21", u"A", NORM_IGNOREWIDTH, CSTR_EQUAL},
        {u"", u"a", 0, CSTR_LESS_THAN},
        {u"abc", u"abc", 0, CSTR_EQUAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(qb::ToUtf8(c.a) + " / " + qb::ToUtf8(c.b));
        // Results are CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN, which are 1, 2 and 3. That
        // leaves 0 for failure, as the invalid flag and the null string below show.
        EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, c.flags, c.a, -1, c.b, -1), c.expect);
    }
    // Swedish sorts "ö" after "z", English beside "o".
    EXPECT_EQ(CompareStringW(0x041D, 0, u"\u00F6", -1, u"z", -1), CSTR_GREATER_THAN);
    EXPECT_EQ(CompareStringW(0x0409, 0, u"\u00F6", -1, u"z", -1), CSTR_LESS_THAN);
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0x40000000, u"a", -1, u"b", -1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0, nullptr, -1, u"b", -1), 0);
    // Counts of 3 limit the comparison to "Add" and "ADD", which are equal once case is ignored,
    // though the full strings are not.
    EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, "Address", 3, "ADDX", 3), CSTR_EQUAL);
    // Ordinal comparison goes by code units: a is 0x61 and B is 0x42, so a is greater, the reverse
    // of the collation's order.
    EXPECT_EQ(CompareStringOrdinal(u"a", -1, u"B", -1, FALSE), CSTR_GREATER_THAN);
    EXPECT_EQ(CompareStringOrdinal(u"abc", -1, u"ABC", -1, TRUE), CSTR_EQUAL);
}

// A sort key orders strings as CompareStringW does; strings with equal keys
// are the collation's ties, which CompareStringW orders by their code units.
TEST(LCMapString, SortKeysCompareAsTheStrings) {
    // Asks for the size, then fetches the key. For a sort key the size counts bytes, not
    // characters, hence the byte string behind a cast pointer. std::string compares its characters
    // as unsigned bytes, which is the order sort keys are meant for.
    auto key = [](LCID lcid, DWORD flags, const char16_t* s) {
        int n = LCMapStringW(lcid, LCMAP_SORTKEY | flags, s, -1, nullptr, 0);
        EXPECT_GT(n, 0);
        std::string bytes(static_cast<size_t>(n), '\0');
        EXPECT_EQ(LCMapStringW(lcid, LCMAP_SORTKEY | flags, s, -1, reinterpret_cast<LPWSTR>(bytes.data()), n), n);
        return bytes;
    };
    // The strings are passed with length -1, so the entry with an embedded NUL ends there and acts
    // as a second "a". The pairs below also match each word with itself, which covers equal
    // strings.
    const char16_t* words[] = {u"apple", u"Banana", u"a", u"A", u"", u"\u00E9", u"e", u"E", u"co-op", u"coop",
                               u"\uFF21", u"abc", u"ab", u"a\u0000b", u"1C0E7F2A-0001", u"1c0e7f2a-0001",
                               u"20090512", u"2009051", u"z", u"\u00F6"};
    for (LCID lcid : {LCID(LOCALE_USER_DEFAULT), LCID(0x041D)}) {
        for (DWORD flags : {DWORD(0), DWORD(NORM_IGNORECASE), DWORD(NORM_IGNORENONSPACE | NORM_IGNORECASE),
                            DWORD(NORM_IGNORESYMBOLS), DWORD(NORM_IGNOREWIDTH)}) {
            for (const char16_t* a : words) {
                for (const char16_t* b : words) {
                    SCOPED_TRACE(qb::ToUtf8(a) + " / " + qb::ToUtf8(b) + " flags " + std::to_string(flags));
                    std::string ka = key(lcid, flags, a), kb = key(lcid, flags, b);
                    int expected = CompareStringW(lcid, flags, a, -1, b, -1);
                    if (ka != kb) {
                        EXPECT_EQ(ka < kb ? CSTR_LESS_THAN : CSTR_GREATER_THAN, expected);
                    } else if (flags == 0) {
                        // Equal keys with no flags leave the order to the code units, so the
                        // expected result is worked out from them directly.
                        int ordinal = std::u16string_view(a).compare(b);
                        EXPECT_EQ(ordinal < 0 ? CSTR_LESS_THAN : ordinal > 0 ? CSTR_GREATER_THAN : CSTR_EQUAL, expected);
                    } else {
                        // Under the ignoring flags, equal keys do not settle which result is right
                        // here. Only a successful call is required.
                        EXPECT_NE(expected, 0);
                    }
                }
            }
        }
    }
    // Lengths count, embedded NULs included.
    EXPECT_NE(LCMapStringW(LOCALE_USER_DEFAULT, LCMAP_SORTKEY, u"a\u0000b", 3, nullptr, 0),
              LCMapStringW(LOCALE_USER_DEFAULT, LCMAP_SORTKEY, u"a\u0000b", -1, nullptr, 0));
    // A tie of the collation: a control character counts for nothing.
    EXPECT_EQ(key(LOCALE_USER_DEFAULT, 0, u"ab"), key(LOCALE_USER_DEFAULT, 0, u"a\u0001b"));
    // At the second unit b (0x62) meets the control character (0x01), so "ab" is the greater
    // although both keys are equal.
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0, u"ab", -1, u"a\u0001b", -1), CSTR_GREATER_THAN);
    BYTE small[2];
    EXPECT_EQ(LCMapStringW(LOCALE_USER_DEFAULT, LCMAP_SORTKEY, u"abc", -1, reinterpret_cast<LPWSTR>(small), 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // Without LCMAP_SORTKEY or another mapping flag there is nothing to do, and that counts as a
    // flags error, just like the unknown bit below.
    EXPECT_EQ(LCMapStringW(LOCALE_USER_DEFAULT, 0, u"abc", -1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
    EXPECT_EQ(LCMapStringW(LOCALE_USER_DEFAULT, LCMAP_SORTKEY | 0x40000000, u"abc", -1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
    EXPECT_EQ(LCMapStringW(LOCALE_USER_DEFAULT, LCMAP_SORTKEY, nullptr, -1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
