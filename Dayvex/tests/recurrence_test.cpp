// Recurrence occurrences: IsOccurrenceDate and GetLastOccurrenceDate.
#include "Recurrence.h"
#include "TestSupport.h"

using namespace dvtest;

namespace {

constexpr int kSunday = 0, kMonday = 1;

// One owner appointment plus a pattern that refers to it by uid. The pattern is kept outside data
// and handed to each call directly, so a test can change its fields between checks and the next Is
// or Last works from the new rule.
struct CSeries {
    CCalendarData data;
    CRecurrencePattern pattern;

    CSeries(DATE start, LONG freq) {
        CAppointment owner;
        owner.uid = u"owner";
        owner.dtStart = start;
        // The map key has to equal pattern.uid, since the series start is found through the owner;
        // an unmatched uid gives no occurrences at all.
        data.masters.emplace(owner.uid, owner);
        pattern.uid = u"owner";
        pattern.freq = freq;
    }
    bool Is(DATE day, int weekStart = kMonday) const { return IsOccurrenceDate(pattern, day, data, weekStart); }
    DATE Last(int weekStart = kMonday) const { return GetLastOccurrenceDate(pattern, data, weekStart); }
};

}  // namespace

TEST(Recurrence, Daily) {
    CSeries s(Date(2009, 5, 1, 9, 30), FREQ_DAILY);
    s.pattern.interval = 2;
    // Days are compared without their time: the series starts at 9:30, yet midnight of May 3
    // matches (May 1, 3, 5 and so on).
    EXPECT_TRUE(s.Is(Date(2009, 5, 3)));
    EXPECT_FALSE(s.Is(Date(2009, 5, 4)));
    EXPECT_FALSE(s.Is(Date(2009, 4, 29)));
    // With neither count nor until the series is endless, and NO_DATE says so.
    EXPECT_EQ(s.Last(), NO_DATE);
    s.pattern.interval = 1;
    s.pattern.count = 5;
    // The start is occurrence number one, so five daily ones are May 1 to 5, and the result is a
    // bare date without the 9:30.
    EXPECT_DOUBLE_EQ(s.Last(), Date(2009, 5, 5));
    EXPECT_TRUE(s.Is(Date(2009, 5, 5)));
    EXPECT_FALSE(s.Is(Date(2009, 5, 6)));
}

TEST(Recurrence, DailyLastStepTestsTheDayTried) {
    // Every third day from May 1 until May 12: the last is May 10, found by
    // stepping back from the UNTIL date while the day tried is off the rule.
    CSeries s(Date(2009, 5, 1), FREQ_DAILY);
    s.pattern.interval = 3;
    s.pattern.until = Date(2009, 5, 12, 23);
    EXPECT_DOUBLE_EQ(s.Last(), Date(2009, 5, 10));
    s.pattern.until = Date(2009, 4, 20);  // before the first occurrence
    EXPECT_EQ(s.Last(), NO_DATE);
}

TEST(Recurrence, Weekly) {
    CSeries s(Date(2009, 5, 6), FREQ_WEEKLY);  // a Wednesday
    s.pattern.byDay = DAY_MO | DAY_WE;
    // The start's week is on, the week of May 11 is off and the week of May 18 is on again. Monday
    // May 4 precedes the start and is not counted, so a count of 3 gives May 6, 18 and 20.
    s.pattern.interval = 2;
    for (int weekStart : {kMonday, kSunday}) {
        EXPECT_TRUE(s.Is(Date(2009, 5, 6), weekStart));
        EXPECT_TRUE(s.Is(Date(2009, 5, 18), weekStart));
        EXPECT_TRUE(s.Is(Date(2009, 5, 20), weekStart));
        EXPECT_FALSE(s.Is(Date(2009, 5, 11), weekStart));
        EXPECT_FALSE(s.Is(Date(2009, 5, 13), weekStart));
    }
    s.pattern.count = 3;
    EXPECT_DOUBLE_EQ(s.Last(kMonday), Date(2009, 5, 20));
    EXPECT_DOUBLE_EQ(s.Last(kSunday), Date(2009, 5, 20));
    // June 1 is a Monday in an on week; the used-up count is what rules it out.
    EXPECT_FALSE(s.Is(Date(2009, 6, 1)));

    // The week start decides which weekend days share a week.
    CSeries w(Date(2009, 5, 3), FREQ_WEEKLY);  // a Sunday
    w.pattern.byDay = DAY_SU | DAY_SA;
    w.pattern.interval = 2;
    // With Sunday first, May 3 opens the week that ends on Saturday May 9. With Monday first, May
    // 3 closes its week, May 4 to 10 is skipped, and May 16 is the next Saturday that matches.
    EXPECT_TRUE(w.Is(Date(2009, 5, 9), kSunday));
    EXPECT_FALSE(w.Is(Date(2009, 5, 16), kSunday));
    EXPECT_FALSE(w.Is(Date(2009, 5, 9), kMonday));
    EXPECT_TRUE(w.Is(Date(2009, 5, 16), kMonday));
}

TEST(Recurrence, MonthlyOnADay) {
    CSeries s(Date(2009, 1, 31), FREQ_MONTHLY);
    // A month too short for day 31 uses its last day rather than being skipped, so four
    // occurrences are January 31, February 28, March 31 and April 30.
    EXPECT_TRUE(s.Is(Date(2009, 4, 30)));
    EXPECT_FALSE(s.Is(Date(2009, 4, 29)));
    s.pattern.count = 4;
    EXPECT_DOUBLE_EQ(s.Last(), Date(2009, 4, 30));
    CSeries last(Date(2009, 1, 31), FREQ_MONTHLY);
    last.pattern.byMonthDay = -1;
    last.pattern.count = 2;
    EXPECT_DOUBLE_EQ(last.Last(), Date(2009, 2, 28));
    CSeries nov(Date(2009, 11, 15), FREQ_MONTHLY);
    // Fourteen months from November 2009 cross two year ends, which checks the carry from December
    // to January.
    nov.pattern.count = 14;
    EXPECT_DOUBLE_EQ(nov.Last(), Date(2010, 12, 15));
    EXPECT_TRUE(nov.Is(Date(2010, 12, 15)));
    EXPECT_FALSE(nov.Is(Date(2011, 1, 15)));
}

TEST(Recurrence, MonthlyOnTheNthWeekday) {
    CSeries third(Date(2009, 5, 19), FREQ_MONTHLY_NTH);
    third.pattern.instance = 3;
    third.pattern.byDay = DAY_TU;
    third.pattern.count = 2;
    EXPECT_TRUE(third.Is(Date(2009, 6, 16)));
    EXPECT_DOUBLE_EQ(third.Last(), Date(2009, 6, 16));
    // July 21 is a third Tuesday too, but the count of 2 ended with June 16.
    EXPECT_FALSE(third.Is(Date(2009, 7, 21)));
    CSeries lastFriday(Date(2009, 5, 29), FREQ_MONTHLY_NTH);
    lastFriday.pattern.instance = -1;
    lastFriday.pattern.byDay = DAY_FR;
    EXPECT_TRUE(lastFriday.Is(Date(2009, 6, 26)));
    EXPECT_FALSE(lastFriday.Is(Date(2009, 6, 19)));
}

TEST(Recurrence, Yearly) {
    CSeries leap(Date(2008, 2, 29), FREQ_YEARLY);
    // Unlike short months, years without a February 29 are skipped and use up no count: 2008,
    // 2012, 2016.
    leap.pattern.count = 3;
    EXPECT_DOUBLE_EQ(leap.Last(), Date(2016, 2, 29));
    EXPECT_FALSE(leap.Is(Date(2009, 2, 28)));
    leap.pattern.count = 1;
    EXPECT_FALSE(leap.Is(Date(2012, 2, 29)));
    CSeries century(Date(2000, 2, 29), FREQ_YEARLY);
    // The walk takes sixteen steps of 25 years to its second hit, so it must not give up after a
    // few empty years.
    century.pattern.interval = 25;  // 2100, 2200 and 2300 have no February 29
    century.pattern.count = 2;
    EXPECT_DOUBLE_EQ(century.Last(), Date(2400, 2, 29));
    EXPECT_TRUE(century.Is(Date(2400, 2, 29)));
    CSeries june(Date(2009, 6, 10), FREQ_YEARLY);
    june.pattern.until = Date(2011, 8, 1);
    EXPECT_DOUBLE_EQ(june.Last(), Date(2011, 6, 10));
    // The until date now falls before June 10 of its own year, so the last occurrence moves back
    // to 2010.
    june.pattern.until = Date(2011, 3, 20);
    EXPECT_DOUBLE_EQ(june.Last(), Date(2010, 6, 10));
    EXPECT_TRUE(june.Is(Date(2010, 6, 10)));
    EXPECT_FALSE(june.Is(Date(2011, 6, 10)));
}

TEST(Recurrence, OwnerMissingOrNoRule) {
    CSeries s(Date(2009, 5, 1), FREQ_DAILY);
    s.pattern.count = 3;
    CRecurrencePattern orphan = s.pattern;
    orphan.uid = u"nobody";
    EXPECT_FALSE(IsOccurrenceDate(orphan, Date(2009, 5, 1), s.data, kMonday));
    EXPECT_EQ(GetLastOccurrenceDate(orphan, s.data, kMonday), NO_DATE);
    // The owner is found again here, yet with this frequency not even the start day counts as an
    // occurrence.
    s.pattern.freq = 4;
    EXPECT_FALSE(s.Is(Date(2009, 5, 1)));
    EXPECT_EQ(s.Last(), NO_DATE);
}

// Patterns a client can make that a walk must survive.
TEST(Recurrence, WalksAlwaysEnd) {
    CSeries zero(Date(2009, 5, 1), FREQ_DAILY);
    zero.pattern.interval = 0;  // counts as 1
    zero.pattern.count = 3;
    EXPECT_DOUBLE_EQ(zero.Last(), Date(2009, 5, 3));
    CSeries negative(Date(2009, 5, 6), FREQ_WEEKLY);
    // A negative interval also counts as 1: the second occurrence is one week after May 6, not
    // four.
    negative.pattern.interval = -4;
    negative.pattern.count = 2;  // no days: the start's weekday
    EXPECT_DOUBLE_EQ(negative.Last(), Date(2009, 5, 13));
    EXPECT_TRUE(negative.Is(Date(2009, 5, 13)));
    CSeries huge(Date(2009, 5, 6), FREQ_WEEKLY);
    huge.pattern.byDay = DAY_WE;
    huge.pattern.count = 0x7FFFFFFF;  // ends at 9999-12-31
    // December 31, 9999 is a Friday, so the last Wednesday is the 29th.
    EXPECT_DOUBLE_EQ(huge.Last(), Date(9999, 12, 29));
    EXPECT_FALSE(huge.Is(Date(9999, 12, 30)));
    CSeries daily(Date(2009, 5, 1), FREQ_DAILY);
    daily.pattern.count = 0x7FFFFFFF;
    // A single step of this many days already passes the year 9999, leaving the start as the last
    // occurrence.
    daily.pattern.interval = 0x7FFFFFFF;
    EXPECT_DOUBLE_EQ(daily.Last(), Date(2009, 5, 1));
    CSeries monthly(Date(2009, 5, 15), FREQ_MONTHLY);
    monthly.pattern.count = 0x7FFFFFFF;
    EXPECT_DOUBLE_EQ(monthly.Last(), Date(9999, 12, 15));
    CSeries nth(Date(2009, 5, 15), FREQ_MONTHLY_NTH);
    nth.pattern.instance = 5;  // a fifth Friday the month may lack
    nth.pattern.count = 1000;
    // No date is checked; the call just has to return.
    nth.Last();
    CSeries yearly(Date(2008, 2, 29), FREQ_YEARLY);
    yearly.pattern.count = 0x7FFFFFFF;
    yearly.pattern.interval = 100;
    yearly.Last();
    SUCCEED();
}

// An ordinal as far out as a rule's text can say (once negated INT_MIN in the
// last-occurrence walk): the reader keeps it within what a year holds, and
// the walks take any value without overflow.
TEST(Recurrence, OrdinalsAtTheLimitsOfTheirType) {
    CSeries read(Date(2009, 5, 29), FREQ_NONE);
    ParseRRule(u"FREQ=MONTHLY;BYDAY=-2147483648FR;COUNT=3", read.pattern);
    // No year holds more than 53 of one weekday, hence the limit in both directions.
    EXPECT_EQ(read.pattern.instance, -53);
    ParseRRule(u"FREQ=MONTHLY;BYDAY=+2147483647FR", read.pattern);
    EXPECT_EQ(read.pattern.instance, 53);
    for (LONG instance : {LONG(INT32_MIN), LONG(INT32_MAX)}) {
        CSeries s(Date(2009, 5, 29), FREQ_MONTHLY_NTH);
        s.pattern.byDay = DAY_FR;
        // Setting the field directly bypasses the reader's limit, so the walks meet the raw
        // extremes.
        s.pattern.instance = instance;
        s.pattern.count = 3;
        s.Last();  // the address and undefined-behaviour sanitizers watch this one
        // June 26 is the month's last Friday, so this would fail if a huge ordinal were treated as
        // -1.
        EXPECT_FALSE(s.Is(Date(2009, 6, 26))) << instance;
    }
}
