// Time: FILETIME / SYSTEMTIME conversions and the machine's time zone.
#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/base.h>
#include <win/registry.h>
#include <win/time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The weekday, third in SYSTEMTIME, is left 0. SystemTimeToFileTime ignores it, so the dates below
// need not supply it.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
    return SYSTEMTIME{y, mo, 0, d, h, mi, s, ms};
}

// Leaves out the weekday, which is 0 in values built by St but filled in by the conversions.
// Comparing text also makes a failed check readable.
std::string Text(const SYSTEMTIME& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond, t.wMilliseconds);
    return buf;
}

ULONGLONG FileTimeOf(const SYSTEMTIME& st) {
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME Ft(ULONGLONG v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }

TEST(KernelTime, FileTimeAndSystemTimeRoundTrip) {
    struct Case {
        SYSTEMTIME st;
        ULONGLONG ticks;
        WORD dayOfWeek;
    };
    // Ticks count 100 ns steps from the start of 1601, so the first case is 0. In the leap-day
    // case 999 ms adds 999 * 10000 = 9990000 ticks. The last column counts weekdays from Sunday =
    // 0, so 1 January 1970, a Thursday, is 4.
    const Case cases[] = {
        {St(1601, 1, 1), 0, 1},
        {St(1970, 1, 1), 116444736000000000ULL, 4},
        {St(2009, 1, 1), 128752416000000000ULL, 4},
        {St(2008, 2, 29, 23, 59, 59, 999), 128488031999990000ULL, 5},
        {St(30827, 12, 31, 23, 59, 59, 999), 0x7FFF35F4F06C58F0ULL, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileTimeOf(c.st), c.ticks) << Text(c.st);
        FILETIME ft = Ft(c.ticks);
        SYSTEMTIME back;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(Text(back), Text(c.st));
        EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek) << Text(c.st);
    }
    // The top bit is set, one tick past the largest value that fits a signed 64-bit number.
    FILETIME tooLate = Ft(0x8000000000000000ULL);
    SYSTEMTIME st;
    SetLastError(0);
    EXPECT_FALSE(FileTimeToSystemTime(&tooLate, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Here a has the larger low half (5 against 0) and b the larger high half (1 against 0), so a
    // comparison that looked at the low halves first would give the wrong answer.
    FILETIME a = Ft(5), b = Ft(0x100000000ULL);
    EXPECT_EQ(CompareFileTime(&a, &b), -1);
    EXPECT_EQ(CompareFileTime(&b, &a), 1);
    EXPECT_EQ(CompareFileTime(&a, &a), 0);
}

TEST(KernelTime, InvalidSystemTimesAreRefused) {
    // Each entry breaks a single rule: the year range, month, day or a time field just out of
    // bounds. 1900 is no leap year, since a century must be divisible by 400.
    for (const SYSTEMTIME& bad : {St(1600, 12, 31), St(30828, 1, 1), St(2009, 0, 1), St(2009, 13, 1), St(2009, 4, 31),
                                  St(2009, 2, 29), St(1900, 2, 29), St(2009, 1, 0), St(2009, 1, 1, 24),
                                  St(2009, 1, 1, 0, 60), St(2009, 1, 1, 0, 0, 60), St(2009, 1, 1, 0, 0, 0, 1000)}) {
        // Recognisable start values, so the check below can tell that a refused conversion wrote
        // nothing to the output.
        FILETIME ft{1, 2};
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft)) << Text(bad);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(ft.dwLowDateTime, 1u);  // untouched
    }
    // The counterpart of 1900 above: 2000 is divisible by 400, so 29 February exists.
    SYSTEMTIME leap = St(2000, 2, 29);
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));
}

// Zones written into the machine's registry as the platform keeps them.
class KernelTimeZone : public ::testing::Test {
protected:
    // Builds the registry's binary zone value: three 32-bit biases (the standard one is 0), then
    // the two change dates of eight 16-bit fields each, 12 + 32 = 44 bytes. The standard date
    // comes before the daylight date.
    static std::vector<BYTE> Tzi(LONG bias, LONG daylightBias, SYSTEMTIME standardDate, SYSTEMTIME daylightDate) {
        std::vector<BYTE> out;
        auto put32 = [&](LONG v) {
            // Low byte first. The cast to DWORD gives negative biases their two's complement
            // bytes: -60 is 0xFFFFFFC4 and is stored as C4 FF FF FF.
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(static_cast<DWORD>(v) >> (8 * i)));
        };
        auto putSt = [&](const SYSTEMTIME& t) {
            // The order is that of SYSTEMTIME in memory, with the weekday before the day.
            for (WORD w : {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds}) {
                out.push_back(static_cast<BYTE>(w));
                out.push_back(static_cast<BYTE>(w >> 8));
            }
        };
        put32(bias);
        put32(0);
        put32(daylightBias);
        putSt(standardDate);
        putSt(daylightDate);
        return out;
    }
    // Rules in the form the registry keeps: month, weekday, week (5 = last), hour.
    static SYSTEMTIME Rule(WORD month, WORD week, WORD hour) { return SYSTEMTIME{0, month, 0, week, hour, 0, 0, 0}; }

    // A bias is the number of minutes to add to local time to get UTC, so zones west of Greenwich
    // are positive. Quill Eastern has 300 in standard time and 300 - 60 = 240 in daylight time,
    // which is UTC-5 and UTC-4.
    void SetUp() override {
        qb::Machine& m = qb::Desktop();
        const std::u16string base = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\";
        // Second Sunday of March to the first Sunday of November, UTC-5.
        qb::RegSetBinary(m, HKEY_LOCAL_MACHINE, base + u"Quill Eastern", u"TZI", Tzi(300, -60, Rule(11, 1, 2), Rule(3, 2, 2)));
        qb::RegSetString(m, HKEY_LOCAL_MACHINE, base + u"Quill Eastern", u"Dlt", u"Quill Eastern Daylight");
        // Last Sunday of March 02:00 to the last Sunday of October 03:00, UTC+1.
        qb::RegSetBinary(m, HKEY_LOCAL_MACHINE, base + u"Quill Central", u"TZI", Tzi(-60, -60, Rule(10, 5, 3), Rule(3, 5, 2)));
        // Southern: daylight from the first Sunday of October to the first Sunday of April, UTC+10.
        qb::RegSetBinary(m, HKEY_LOCAL_MACHINE, base + u"Quill Southern", u"TZI", Tzi(-600, -60, Rule(4, 1, 3), Rule(10, 1, 2)));
    }
    void TearDown() override {
        // The desktop machine outlives the fixture, so its zone and clock are put back, or later
        // tests would run with the ones set here.
        qb::Desktop().SetTimeZoneKey(u"UTC");
        qb::Desktop().FollowHostClock();
    }
};

TEST_F(KernelTimeZone, ConversionsFollowTheZonesRulesAtTheDateConverted) {
    struct Case {
        const char16_t* zone;
        SYSTEMTIME utc;
        SYSTEMTIME local;
        bool twice = false;  // a local time of the repeated hour: reads back as daylight time
    };
    // A change hour is in the local time in force before the change. Eastern's spring change at
    // 02:00 standard is 07:00 UTC: 06:59 gives 01:59 and 07:00 gives 03:00. In autumn 02:00
    // daylight is 06:00 UTC, where the clock falls back to 01:00. The southern zone has daylight
    // time across the new year, so January is UTC+11.
    const Case cases[] = {
        {u"Quill Eastern", St(2009, 1, 15, 12), St(2009, 1, 15, 7)},
        {u"Quill Eastern", St(2009, 7, 1, 12), St(2009, 7, 1, 8)},
        {u"Quill Eastern", St(2009, 3, 8, 6, 59), St(2009, 3, 8, 1, 59)},  // just before the spring change
        {u"Quill Eastern", St(2009, 3, 8, 7, 0), St(2009, 3, 8, 3, 0)},
        {u"Quill Eastern", St(2009, 11, 1, 5, 59), St(2009, 11, 1, 1, 59)},  // last minute of daylight time
        {u"Quill Eastern", St(2009, 11, 1, 6, 0), St(2009, 11, 1, 1, 0), true},
        {u"Quill Central", St(2009, 3, 29, 0, 59), St(2009, 3, 29, 1, 59)},  // last Sunday of March
        {u"Quill Central", St(2009, 3, 29, 1, 0), St(2009, 3, 29, 3, 0)},
        {u"Quill Central", St(2009, 10, 25, 0, 59), St(2009, 10, 25, 2, 59)},
        {u"Quill Central", St(2009, 10, 25, 1, 0), St(2009, 10, 25, 2, 0), true},
        {u"Quill Southern", St(2009, 1, 15, 0), St(2009, 1, 15, 11)},
        {u"Quill Southern", St(2009, 7, 1, 0), St(2009, 7, 1, 10)},
        {u"No Such Zone", St(2009, 7, 1, 0), St(2009, 7, 1, 0)},
    };
    for (const Case& c : cases) {
        qb::Desktop().SetTimeZoneKey(c.zone);
        SYSTEMTIME local, utc;
        // A null zone means the machine's current one, set just above. The way back passes the
        // zone explicitly, so both forms are covered.
        ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &c.utc, &local));
        EXPECT_EQ(Text(local), Text(c.local)) << qb::ToUtf8(c.zone) << " " << Text(c.utc);
        TIME_ZONE_INFORMATION zone;
        GetTimeZoneInformation(&zone);
        ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(&zone, &c.local, &utc));
        // In the repeated hour a local time fits two UTC times, and the way back picks daylight
        // time. Eastern 01:00 on 1 November gives 05:00 UTC, not the 06:00 it came from.
        if (!c.twice) {
            EXPECT_EQ(Text(utc), Text(c.utc)) << qb::ToUtf8(c.zone) << " " << Text(c.local);
        }
    }
    qb::Desktop().SetTimeZoneKey(u"Quill Eastern");
    // 01:30 occurs twice on this day. Read as daylight time it is 01:30 + 4 h = 05:30 UTC;
    // standard time would give 06:30.
    SYSTEMTIME twice = St(2009, 11, 1, 1, 30), utc;
    ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &twice, &utc));
    EXPECT_EQ(Text(utc), Text(St(2009, 11, 1, 5, 30)));
    SYSTEMTIME bad = St(2009, 2, 30), out;
    EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(nullptr, &bad, &out));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(KernelTimeZone, ZoneInformationAndTheCurrentBias) {
    qb::Machine& m = qb::Desktop();
    m.SetTimeZoneKey(u"Quill Eastern");
    // Whether daylight time is in force depends on the machine's clock, so it is fixed to a summer
    // date first.
    m.SetClock(FileTimeOf(St(2009, 7, 1, 12)));
    TIME_ZONE_INFORMATION zone;
    EXPECT_EQ(GetTimeZoneInformation(&zone), TIME_ZONE_ID_DAYLIGHT);
    EXPECT_EQ(zone.Bias, 300);
    EXPECT_EQ(zone.DaylightBias, -60);
    // The fixture stores a daylight name for this zone but no standard name, and the key's own
    // name is expected in its place.
    EXPECT_EQ(std::u16string(zone.StandardName), u"Quill Eastern");
    EXPECT_EQ(std::u16string(zone.DaylightName), u"Quill Eastern Daylight");
    EXPECT_EQ(zone.DaylightDate.wMonth, 3);
    EXPECT_EQ(zone.DaylightDate.wDay, 2);
    SYSTEMTIME now;
    GetLocalTime(&now);
    EXPECT_EQ(Text(now), Text(St(2009, 7, 1, 8)));

    // As on the platform, the file-time conversions use the bias in force now,
    // even for a winter date.
    FILETIME winter = Ft(FileTimeOf(St(2009, 1, 15, 12))), local, back;
    ASSERT_TRUE(FileTimeToLocalFileTime(&winter, &local));
    SYSTEMTIME shown;
    FileTimeToSystemTime(&local, &shown);
    // 12:00 less the summer bias of 240 minutes is 08:00, although the zone's rules would give
    // 07:00 for a January date.
    EXPECT_EQ(Text(shown), Text(St(2009, 1, 15, 8)));
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(CompareFileTime(&back, &winter), 0);

    // Only the clock changes. The same winter file time now converts with 300 minutes and gives
    // 07:00.
    m.SetClock(FileTimeOf(St(2009, 1, 15, 12)));
    EXPECT_EQ(GetTimeZoneInformation(&zone), TIME_ZONE_ID_STANDARD);
    ASSERT_TRUE(FileTimeToLocalFileTime(&winter, &local));
    FileTimeToSystemTime(&local, &shown);
    EXPECT_EQ(Text(shown), Text(St(2009, 1, 15, 7)));
    // A time at an end of the range that the bias would carry past it is
    // refused, never wrapped.
    const FILETIME last{0xFFFFFFFF, 0x7FFFFFFF}, first{0, 0};
    // The bias is 300 here, so going to UTC adds five hours and overruns the last value, while
    // going to local time subtracts them and falls below zero.
    EXPECT_FALSE(LocalFileTimeToFileTime(&last, &back));
    EXPECT_FALSE(FileTimeToLocalFileTime(&first, &local));

    // An unknown zone behaves as UTC with no daylight rules but keeps the name it was given.
    m.SetTimeZoneKey(u"No Such Zone");
    EXPECT_EQ(GetTimeZoneInformation(&zone), TIME_ZONE_ID_UNKNOWN);
    EXPECT_EQ(zone.Bias, 0);
    EXPECT_EQ(std::u16string(zone.StandardName), u"No Such Zone");
    // The clock set above still stands: system time does not depend on the zone.
    GetSystemTime(&now);
    EXPECT_EQ(Text(now), Text(St(2009, 1, 15, 12)));
}

}  // namespace
