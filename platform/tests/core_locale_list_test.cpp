// The list separator (LOCALE_SLIST): the locale's own, the machine's
// setting over it, and the 8-bit form's buffer rules.
#include <qb/locale.h>
#include <qb/worldtest.h>

#include <win/base.h>
#include <win/locale.h>

namespace {

class LocaleListTest : public qb::WorldTest {};

std::string Separator(LCID lcid, LCTYPE type = LOCALE_SLIST) {
    char text[5] = {};
    return GetLocaleInfoA(lcid, type, text, sizeof text) ? text : "<failed>";
}

TEST_F(LocaleListTest, TheLocalesSeparatorFollowsItsDecimalMarkAndTheMachineSettingWins) {
    struct Case {
        LCID lcid;
        const char* separator;
    };
    for (const Case& c : {Case{0x0409, ","}, Case{0x0407, ";"}, Case{0x040C, ";"}, Case{0x0411, ","}})
        EXPECT_EQ(Separator(c.lcid), c.separator) << std::hex << c.lcid;

    qb::Desktop().SetLocale(0x0407);
    EXPECT_EQ(Separator(LOCALE_USER_DEFAULT), ";");
    qb::SetListSeparator(qb::Desktop(), u"|");
    EXPECT_EQ(Separator(LOCALE_USER_DEFAULT), "|");
    EXPECT_EQ(Separator(LOCALE_USER_DEFAULT, LOCALE_SLIST | LOCALE_NOUSEROVERRIDE), ";");

    // Too long for the caller's five bytes: nothing is cut, the call fails.
    qb::SetListSeparator(qb::Desktop(), u"abcdef");
    EXPECT_EQ(Separator(LOCALE_USER_DEFAULT), "<failed>");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SLIST, nullptr, 0), 7);
    qb::SetListSeparator(qb::Desktop(), u"");
    EXPECT_EQ(Separator(LOCALE_USER_DEFAULT), ";");
}

}  // namespace
