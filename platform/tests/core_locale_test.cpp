/*
 * Checks the first day of the week that GetLocaleInfoW reports, taken from a named locale, from
 * the machine's own locale or from a day fixed on the machine, and the errors of the call. The
 * test that changes the desktop's settings holds a guard that puts them back.
 */
#include <qb/locale.h>
#include <win/windows.h>

#include <qb/faults.h>
#include <qb/world.h>

#include <gtest/gtest.h>

namespace {

int FirstDay(LCID lcid = LOCALE_USER_DEFAULT) {
    WCHAR buf[4] = {};
    int n = GetLocaleInfoW(lcid, LOCALE_IFIRSTDAYOFWEEK, buf, 4);
    EXPECT_EQ(n, 2);
    return buf[0] - u'0';
}

// Runs its cleanup even when the test leaves early. The members initialise in declaration order,
// so m must stand before saved, which reads it.
struct LocaleGuard {
    qb::Machine& m = qb::Desktop();
    LCID saved = m.Locale();
    ~LocaleGuard() {
        m.SetLocale(saved);
        qb::SetFirstDayOfWeek(m, -1);
    }
};

TEST(Locale, FirstDayOfWeekFollowsTheMachineLocaleUnlessFixed) {
    LocaleGuard g;
    g.m.SetLocale(0x0409);  // en-US: Sunday
    EXPECT_EQ(FirstDay(), 6);
    g.m.SetLocale(0x0407);  // de-DE: Monday
    EXPECT_EQ(FirstDay(), 0);
    EXPECT_EQ(FirstDay(0x0409), 6);  // an explicit locale
    qb::SetFirstDayOfWeek(g.m, 2);
    EXPECT_EQ(FirstDay(), 2);
    WCHAR buf[4];
    EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_IFIRSTDAYOFWEEK | LOCALE_NOUSEROVERRIDE, buf, 4), 2);
    EXPECT_EQ(buf[0], u'0');  // the locale's own value
    // With LOCALE_RETURN_NUMBER the buffer receives a DWORD, yet its size is still counted in
    // WCHARs: four bytes are 2.
    DWORD number = 99;
    EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_IFIRSTDAYOFWEEK | LOCALE_RETURN_NUMBER,
                             reinterpret_cast<LPWSTR>(&number), 2),
              2);
    EXPECT_EQ(number, 2u);
    // The device has its own setting.
    qb::MachineScope device(qb::Device());
    EXPECT_EQ(FirstDay(), 6);
}

TEST(Locale, Failures) {
    WCHAR buf[4];
    EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_IFIRSTDAYOFWEEK, nullptr, 0), 2);  // size asked
    EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_IFIRSTDAYOFWEEK, buf, 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, 0x1001, buf, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
    qb::ScopedFault fault("GetLocaleInfo", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_IFIRSTDAYOFWEEK, buf, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

}  // namespace
