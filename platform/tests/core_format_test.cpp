/*
 * Checks text building: FormatMessage templates, the bounded StringCch and StringCb functions, and
 * environment variables. The point in most cases is the returned count or code as well as the
 * text, since these calls differ in whether a length includes the terminator and in what they
 * leave behind when the buffer is too small. Template cases go through FormatA, which turns a
 * failure into text so that results and errors can be compared alike. The environment test makes
 * the desktop current first and ends on the device, whose variables are separate.
 */
#include <qb/text.h>
#include <qb/world.h>
#include <win/windows.h>

#include <gtest/gtest.h>

#include <cstdarg>

namespace {

// Returns the formatted text, or "<failed N>" with the last error when there is neither a length
// nor a block. The extra arguments reach FormatMessageA as a va_list, so their types must match
// the template's conversions.
std::string FormatA(DWORD flags, const char* tmpl, ...) {
    va_list ap;
    va_start(ap, tmpl);
    char* out = nullptr;
    // With ALLOCATE_BUFFER the buffer argument is really the address of a pointer to fill in,
    // hence the cast, and the size of 1 is a minimum allocation. The block must be freed with
    // LocalFree.
    DWORD n = FormatMessageA(flags | FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, tmpl, 0, 0,
                             reinterpret_cast<LPSTR>(&out), 1, &ap);
    va_end(ap);
    if (!n && !out) return "<failed " + std::to_string(GetLastError()) + ">";
    std::string s(out, n);
    EXPECT_EQ(LocalFree(out), nullptr);
    return s;
}

TEST(FormatMessage, InsertsEscapesAndConversions) {
    EXPECT_EQ(FormatA(0, "%1 and %2", "a", "b"), "a and b");
    EXPECT_EQ(FormatA(0, "%2 before %1", "a", "b"), "b before a");
    // An insert's own text is never expanded again.
    EXPECT_EQ(FormatA(0, "<%1>", "%2 %1 %n"), "<%2 %1 %n>");
    // Width and flags follow printf: 42 is padded to five places, ff is left-aligned in four, and
    // BEEF is zero-filled to eight.
    EXPECT_EQ(FormatA(0, "%1!d! items, %2!5u!|%3!-4x!|%4!08X!", -3, 42u, 255u, 0xBEEFu),
              "-3 items,    42|ff  |0000BEEF");
    // In the ANSI call a capital S means a wide string.
    EXPECT_EQ(FormatA(0, "%1!S!", u"wide"), "wide");
    EXPECT_EQ(FormatA(0, "%1!.2s!", "abcdef"), "ab");
    // %0 ends the message at once, so the text after it is dropped.
    EXPECT_EQ(FormatA(0, "100%% done%.%!%0 ignored"), "100% done.!");
    EXPECT_EQ(FormatA(0, "a%nb%tc%rd"), "a\r\nb\tc\rd");
    EXPECT_EQ(FormatA(0, "line\r\nbreak"), "line\r\nbreak");
    // Breaks in the template itself turn into a space, while %n still gives a hard break.
    EXPECT_EQ(FormatA(FORMAT_MESSAGE_MAX_WIDTH_MASK, "line\r\nbreak%nhard"), "line break\r\nhard");
    // Inserts stay as written, but the escape %% is still reduced to one percent sign.
    EXPECT_EQ(FormatA(FORMAT_MESSAGE_IGNORE_INSERTS, "keep %1 and %2!d! %%"), "keep %1 and %2!d! %");
    EXPECT_EQ(FormatA(0, "%1!d!", 1), "1");
    // 87 is ERROR_INVALID_PARAMETER, given for an unknown conversion and, further down, for one
    // without its closing exclamation mark.
    EXPECT_EQ(FormatA(0, "bad %1!q!", 1), "<failed 87>");
    EXPECT_EQ(FormatA(0, "%0never"), "<failed 0>");  // an empty text hands out no block
    EXPECT_EQ(FormatA(0, "open %1!d", 1), "<failed 87>");
}

TEST(FormatMessage, ArrayBuffersAndSystemMessages) {
    // With ARGUMENT_ARRAY each insert takes one pointer-sized slot, whether it holds a string's
    // address or a number.
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(u"\u00E9t\u00E9"), 7};
    WCHAR buf[32];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, u"%1 #%2!u!", 0, 0, buf, 32,
                             reinterpret_cast<va_list*>(args));
    ASSERT_EQ(n, 6u);
    EXPECT_EQ(std::u16string(buf), u"\u00E9t\u00E9 #7");
    // The text has six characters, so a buffer of six has no room for the terminator and the call
    // fails.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, u"%1 #%2!u!", 0, 0, buf, 6,
                             reinterpret_cast<va_list*>(args)),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    // ALLOCATE_BUFFER allocates at least the minimum size.
    char* out = nullptr;
    ASSERT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, "x", 0, 0,
                             reinterpret_cast<LPSTR>(&out), 64, nullptr),
              1u);
    EXPECT_GE(LocalSize(out), 64u);
    LocalFree(out);

    ASSERT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_ACCESS_DENIED, 0,
                             buf, 32, nullptr),
              0u);
    EXPECT_EQ(std::u16string(buf), u"Access is denied.\r\n");
    // This HRESULT wraps the Win32 access-denied code, and the lookup finds the same message for
    // both.
    ASSERT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(E_ACCESSDENIED), 0, buf, 32,
                             nullptr),
              0u);
    EXPECT_EQ(std::u16string(buf), u"Access is denied.\r\n");
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345, 0, buf, 32, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
}

TEST(BoundedPrintf, TruncatesAndReportsInsufficientBuffer) {
    char a[8];
    EXPECT_EQ(StringCchPrintfA(a, 8, "%s-%d", "ab", 42), S_OK);
    EXPECT_STREQ(a, "ab-42");
    // Seven characters and the terminator fill the buffer: truncated text is still written and
    // terminated.
    EXPECT_EQ(StringCchPrintfA(a, 8, "%s", "0123456789"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(static_cast<DWORD>(STRSAFE_E_INSUFFICIENT_BUFFER), 0x8007007Au);
    EXPECT_STREQ(a, "0123456");
    EXPECT_EQ(StringCbPrintfA(a, 0, "x"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(StringCchPrintfA(a, 8, "%n", nullptr), STRSAFE_E_INVALID_PARAMETER);

    WCHAR w[48];
    EXPECT_EQ(StringCchPrintfW(w, 48, u"//parm[@name='%s']/@value", u"Conflict\u00E9"), S_OK);
    EXPECT_EQ(std::u16string(w), u"//parm[@name='Conflict\u00E9']/@value");
    // In a wide format %S takes a narrow string. 2.25 is an exact tie and rounds to the even
    // digit, giving 2.2.
    EXPECT_EQ(StringCchPrintfW(w, 48, u"%S|%c|%5.1f|%-3d|%04x|%I64u|%ls", "narrow", u'Z', 2.25, 7, 255u,
                               18446744073709551615ULL, u"w"),
              S_OK);
    EXPECT_EQ(std::u16string(w), u"narrow|Z|  2.2|7  |00ff|18446744073709551615|w");
    // The Cb form counts bytes: 8 bytes are four wide characters, so three letters and the
    // terminator fit.
    EXPECT_EQ(StringCbPrintfW(w, 8, u"%s", u"abcdef"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(w), u"abc");
    EXPECT_EQ(StringCchPrintfA(a, 8, "%S", u"wi"), S_OK);
    EXPECT_STREQ(a, "wi");

    EXPECT_EQ(StringCchCopyW(w, 4, u"abcdef"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(w), u"abc");
    // The size is that of the whole buffer, not the space left. With "abc" in place, six leaves
    // room for two more letters.
    EXPECT_EQ(StringCchCatW(w, 6, u"xyz"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(w), u"abcxy");
    size_t len = 99;
    EXPECT_EQ(StringCchLengthW(w, 48, &len), S_OK);
    EXPECT_EQ(len, 5u);
    // The five letters fill the permitted range, so no terminator is found within it.
    EXPECT_EQ(StringCchLengthW(w, 5, &len), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(StringCchCopyNA(a, 8, "abcdef", 2), S_OK);
    EXPECT_STREQ(a, "ab");
}

TEST(Environment, ExpandGetAndSetPerMachine) {
    qb::SetCurrent(qb::Desktop());
    WCHAR buf[128];
    // Names match in any case. Unknown names and a lone percent sign stay as they are, and the
    // result counts the terminator.
    DWORD n = ExpandEnvironmentStringsW(u"%SystemRoot%\\x;%unknown%;%temp%;50%", buf, 128);
    std::u16string expect = u"C:\\Windows\\x;%unknown%;C:\\Users\\user\\AppData\\Local\\Temp;50%";
    EXPECT_EQ(n, expect.size() + 1);
    EXPECT_EQ(std::u16string(buf), expect);
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%windir%", buf, 3), 11u);  // the size needed
    char a[64];
    EXPECT_EQ(ExpandEnvironmentStringsA("%ProgramFiles%", a, 64), 17u);
    EXPECT_STREQ(a, "C:\\Program Files");

    EXPECT_TRUE(SetEnvironmentVariableW(u"QbVar", u"one"));
    EXPECT_EQ(GetEnvironmentVariableW(u"QBVAR", buf, 128), 3u);
    // A successful read returns the length without the terminator (3); a buffer that is too small
    // gets the size needed with it (4).
    EXPECT_EQ(GetEnvironmentVariableW(u"qbvar", buf, 3), 4u);
    EXPECT_EQ(GetEnvironmentVariableA("QbVar", a, 64), 3u);
    // A null value deletes the variable.
    EXPECT_TRUE(SetEnvironmentVariableA("QbVar", nullptr));
    EXPECT_EQ(GetEnvironmentVariableW(u"QbVar", buf, 128), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
    EXPECT_FALSE(SetEnvironmentVariableW(u"a=b", u"x"));

    qb::MachineScope scope(qb::Device());
    EXPECT_EQ(GetEnvironmentVariableW(u"SystemRoot", buf, 128), 0u);
    // The device has no such variable, so the twelve characters stay unexpanded and the count is
    // 13.
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%SystemRoot%", buf, 128), 13u);
}

}  // namespace
