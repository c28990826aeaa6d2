// The calendar's file name and the formatting function.
#include "TestSupport.h"

TEST(CalendarFiles, NamesThatAreNoPlainFileName) {
    // The reserved device names count with an extension too, as nul.ics shows, while COMX is an
    // ordinary name because no digit follows COM. Windows drops a trailing dot or blank, so such a
    // name would open another file.
    struct { const char16_t* name; bool ok; } cases[] = {
        {u"Home", true}, {u"Home.old", true}, {u"My Calendar", true}, {u"Caf\u00E9", true},
        {u"", false}, {u".", false}, {u"..", false}, {u"..\\Other", false}, {u"a\\b", false}, {u"a/b", false},
        {u"C:x", false}, {u"x\r\n", false}, {u"a\x01", false}, {u"a*", false}, {u"a?", false}, {u"a|b", false},
        {u"a\"b", false}, {u"<a>", false}, {u"name.", false}, {u"name ", false}, {u"CON", false},
        {u"nul.ics", false}, {u"COM1", false}, {u"COMX", true},
    };
    for (auto c : cases) EXPECT_EQ(IsValidCalendarName(c.name), c.ok) << dvtest::Utf8(std::u16string_view(c.name));
    // 300 characters exceed the 255 that a Windows file name may have.
    EXPECT_FALSE(IsValidCalendarName(std::u16string(300, u'a')));
}

TEST(CalendarFiles, Path) {
    CBstr path;
    ASSERT_EQ(GetCalendarFilePath(u"Home", path), S_OK);
    std::string p = dvtest::Utf8(path);
    // Just the tail is compared, because what precedes it depends on the user's profile.
    const std::string tail = "\\Microsoft\\Windows Calendar\\Calendars\\Home.ics";
    ASSERT_GT(p.size(), tail.size());
    EXPECT_EQ(p.substr(p.size() - tail.size()), tail);
    ASSERT_EQ(GetCalendarFilePath(u"Home.old", path), S_OK);
    p = dvtest::Utf8(path);
    // A name that has an extension keeps it: Home became Home.ics, but Home.old gets nothing
    // added.
    EXPECT_EQ(p.substr(p.size() - 9), "\\Home.old");
    EXPECT_EQ(GetCalendarFilePath(u"..\\..\\Windows\\win", path), E_INVALIDARG);
}

TEST(CalendarFiles, FormatString) {
    CBstr out(u"before");
    // The result is the number of characters written, without a terminator: 22 of fixed text and 4
    // for Home.
    EXPECT_EQ(FormatString(out, u"//VCalendar[Name=\"'%s'\"]", u"Home"), 26);
    EXPECT_EQ(dvtest::Utf8(out), "//VCalendar[Name=\"'Home'\"]");
    // 4000000000 does not fit a signed 32-bit integer, so %u has to be read as unsigned.
    EXPECT_EQ(FormatString(out, u"%04d%02d%02d %d%% %u", 2009, 5, 7, -12, 4000000000u), 24);
    EXPECT_EQ(dvtest::Utf8(out), "20090507 -12% 4000000000");
    std::u16string big(3000, u'x');
    CBstr kept(u"kept");
    // A text that is too long gives 0 and leaves the output string untouched, rather than cutting
    // it off. An unsupported conversion such as %x gives 0 as well.
    EXPECT_EQ(FormatString(kept, u"%s", big.c_str()), 0);
    EXPECT_EQ(dvtest::Utf8(kept), "kept");
    EXPECT_EQ(FormatString(kept, u"%x", 5), 0);
}
