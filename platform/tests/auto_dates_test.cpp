/*
 * Checks the conversions between a DATE (days since 1899-12-30 as a double), a SYSTEMTIME and
 * text. The first tests turn numbers into calendar fields and back, then probe rounding and the
 * limits of the range. The last one reaches the same values through VariantChangeType, parsing
 * text to VT_DATE and printing VT_DATE as text. The tests share no state, so they can run in any
 * order.
 */
#include <win/windows.h>

#include <qb/text.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// dow comes last here, while SYSTEMTIME keeps the day of the week third, so the two layouts can't
// be copied over each other. 0 is Sunday.
struct DateCase {
    DATE date;
    WORD y, m, d, h, min, s, dow;
};

// Both directions, negative dates included: before 1899-12-30 the whole part
// counts days back while the fraction still counts forward from midnight.
TEST(AutomationDates, ConvertBothWays) {
    // Example: -1.75 goes one whole day back to December 29, then 0.75 forward to 18:00. The rows
    // for years 100 and 9999 sit at the two ends of the accepted range.
    const DateCase cases[] = {
        {0.0, 1899, 12, 30, 0, 0, 0, 6},        {1.0, 1899, 12, 31, 0, 0, 0, 0},
        {2.25, 1900, 1, 1, 6, 0, 0, 1},         {-1.25, 1899, 12, 29, 6, 0, 0, 5},
        {-1.75, 1899, 12, 29, 18, 0, 0, 5},     {-36522.0, 1800, 1, 1, 0, 0, 0, 3},
        {39945.5, 2009, 5, 12, 12, 0, 0, 2},    {949998.0, 4501, 1, 1, 0, 0, 0, 6},
        {-657434.0, 100, 1, 1, 0, 0, 0, 5},     {2958465.0 + 86399.0 / 86400, 9999, 12, 31, 23, 59, 59, 5},
        {36585.0, 2000, 2, 29, 0, 0, 0, 2},
    };
    for (const DateCase& c : cases) {
        SYSTEMTIME st{};
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &st)) << c.date;
        EXPECT_EQ(st.wYear, c.y) << c.date;
        EXPECT_EQ(st.wMonth, c.m) << c.date;
        EXPECT_EQ(st.wDay, c.d) << c.date;
        EXPECT_EQ(st.wHour, c.h) << c.date;
        EXPECT_EQ(st.wMinute, c.min) << c.date;
        EXPECT_EQ(st.wSecond, c.s) << c.date;
        EXPECT_EQ(st.wDayOfWeek, c.dow) << c.date;
        DATE back = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&st, &back));
        // The tolerance of 1e-9 day is about 0.09 milliseconds, so an error of one second would
        // show.
        EXPECT_NEAR(back, c.date, 1e-9) << c.date;
    }
}

TEST(AutomationDates, RoundsToWholeSecondsAcrossMidnight) {
    SYSTEMTIME st{};
    ASSERT_TRUE(VariantTimeToSystemTime(1.0 - 0.4 / 86400, &st));  // 23:59:59.6 rounds to the next day
    EXPECT_EQ(st.wDay, 31);
    EXPECT_EQ(st.wHour, 0);
    // This is just above -2.0. Rounding the number itself would give -2.0, which is December 28;
    // rounding the time of day carries forward to December 30.
    ASSERT_TRUE(VariantTimeToSystemTime(-1.0 - (86399.6 / 86400), &st));  // 1899-12-29 23:59:59.6
    EXPECT_EQ(st.wDay, 30);
    EXPECT_EQ(st.wMonth, 12);
    EXPECT_EQ(st.wYear, 1899);
    EXPECT_EQ(st.wHour, 0);
    // The day of the week is 0 although this was a Tuesday, so the conversion must not insist on
    // it. Counting the 999 ms would shift the result by about 1.2e-5 day, far beyond the
    // tolerance.
    st = SYSTEMTIME{2009, 5, 0, 12, 10, 30, 15, 999};  // milliseconds are not read
    DATE d;
    ASSERT_TRUE(SystemTimeToVariantTime(&st, &d));
    EXPECT_NEAR(d, 39945.0 + (10 * 3600 + 30 * 60 + 15) / 86400.0, 1e-9);
}

TEST(AutomationDates, OutOfRangeFails) {
    SYSTEMTIME st{};
    // The first two values lie one day outside the limits. NaN compares false with both limits, so
    // a plain "below or above" test would let it through.
    for (DATE bad : {-657435.0, 2958466.0, double(NAN), double(INFINITY), -double(INFINITY), 1e300})
        EXPECT_FALSE(VariantTimeToSystemTime(bad, &st)) << bad;
    const SYSTEMTIME badTimes[] = {{99, 12, 0, 31, 0, 0, 0, 0},   {10000, 1, 0, 1, 0, 0, 0, 0},
                                   {2009, 0, 0, 1, 0, 0, 0, 0},   {2009, 13, 0, 1, 0, 0, 0, 0},
                                   {2009, 2, 0, 29, 0, 0, 0, 0},  {2009, 4, 0, 31, 0, 0, 0, 0},
                                   {2009, 1, 0, 0, 0, 0, 0, 0},   {2009, 1, 0, 1, 24, 0, 0, 0},
                                   {2009, 1, 0, 1, 0, 60, 0, 0},  {2009, 1, 0, 1, 0, 0, 60, 0}};
    for (SYSTEMTIME t : badTimes) {
        // The 123.0 is a marker: a failed conversion must leave the output as it was.
        DATE d = 123.0;
        EXPECT_FALSE(SystemTimeToVariantTime(&t, &d)) << t.wYear << "-" << t.wMonth << "-" << t.wDay;
        EXPECT_EQ(d, 123.0);
    }
    EXPECT_FALSE(VariantTimeToSystemTime(0.0, nullptr));
}

// Dates as text, both ways, through VariantChangeType.
TEST(AutomationDates, TextThroughVariantChangeType) {
    struct TextCase {
        const char16_t* text;
        bool ok;
        DATE date;
    };
    // A time alone falls on day zero, so midnight is 0.0. In slashed dates the month comes first,
    // and 13/1/2009 is refused rather than read day first.
    const TextCase cases[] = {
        {u"2009-05-12", true, 39945.0},
        {u"2009-05-12T10:30:00", true, 39945.0 + 10.5 / 24},
        {u" 2009-05-12 10:30 ", true, 39945.0 + 10.5 / 24},
        {u"5/12/2009", true, 39945.0},
        {u"5/12/2009 10:30:00 PM", true, 39945.0 + 22.5 / 24},
        {u"12:00:00 AM", true, 0.0},
        {u"2009-02-30", false, 0},
        {u"13/1/2009", false, 0},
        {u"tomorrow", false, 0},
        {u"2009-05-12 25:00", false, 0},
        {u"", false, 0},
    };
    for (const TextCase& c : cases) {
        VARIANT in, out;
        VariantInit(&in);
        VariantInit(&out);
        in.vt = VT_BSTR;
        in.bstrVal = SysAllocString(c.text);
        HRESULT hr = VariantChangeType(&out, &in, 0, VT_DATE);
        if (c.ok) {
            ASSERT_EQ(hr, S_OK) << qb::ToUtf8(c.text);
            EXPECT_NEAR(out.date, c.date, 1e-9) << qb::ToUtf8(c.text);
        } else {
            EXPECT_EQ(hr, DISP_E_TYPEMISMATCH) << qb::ToUtf8(c.text);
        }
        VariantClear(&in);
        VariantClear(&out);
    }
    // A date at midnight prints without a time, and a time on day zero prints without a date.
    const struct {
        DATE date;
        const char16_t* text;
    } out[] = {{39945.0, u"5/12/2009"}, {39945.0 + 22.5 / 24, u"5/12/2009 10:30:00 PM"}, {0.5, u"12:00:00 PM"}};
    for (const auto& c : out) {
        VARIANT in, res;
        VariantInit(&in);
        VariantInit(&res);
        in.vt = VT_DATE;
        in.date = c.date;
        ASSERT_EQ(VariantChangeType(&res, &in, 0, VT_BSTR), S_OK);
        EXPECT_EQ(std::u16string(res.bstrVal), c.text);
        VariantClear(&res);
    }
}

}  // namespace
