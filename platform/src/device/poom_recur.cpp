/*
 * Expands a recurrence pattern by writing it as an iCalendar rule text, handing that to libical
 * and walking the starts it gives back. Rule writes the text, FirstStart gives the start it counts
 * from, and Walk joins the two, passing the starts to a callback until that answers false.
 * OccurrenceOnDay, OccurrencesUpToEnd and LastOccurrenceDay are built on Walk with callbacks of
 * their own. Nothing is kept between calls, so the rule is made and parsed anew for each walk.
 */
#include "device/poom_recur.h"

#include <win/automation.h>
#include <win/time.h>

#include <libical/ical.h>

#include <cmath>
#include <cstdio>

namespace qb::poomimpl {

namespace {

constexpr ULONGLONG kTicksPerSecond = 10000000ull;
constexpr ULONGLONG kSecondsPerDay = 86400ull;
// libical gives up on its own past the year 2582; this bounds the walk of a
// rule that libical would still follow.
constexpr int kMaxSteps = 1000000;

// The finite test keeps NaN and infinities out of the conversion. The lower year is where FILETIME
// begins, so a time accepted here can also go through ToTicks.
bool ToLocal(DATE date, SYSTEMTIME* st) {
    return std::isfinite(date) && VariantTimeToSystemTime(date, st) && st->wYear >= 1601 && st->wYear <= 9999;
}

bool ToDate(const SYSTEMTIME& st, DATE* date) {
    SYSTEMTIME copy = st;
    return SystemTimeToVariantTime(&copy, date) != FALSE;
}

bool ToTicks(const SYSTEMTIME& st, ULONGLONG* ticks) {
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft)) return false;
    *ticks = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return true;
}

bool FromTicks(ULONGLONG ticks, SYSTEMTIME* st) {
    // The first cast keeps the low 32 bits, the second the high ones. FileTimeToSystemTime can
    // give years past 9999, which a DATE cannot hold, hence the check on the year.
    FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    return FileTimeToSystemTime(&ft, st) && st->wYear <= 9999;
}

icaltimetype ToIcal(const SYSTEMTIME& st) {
    // The null time has no zone, so libical reckons in plain local time and a daylight saving
    // change does not shift an occurrence.
    icaltimetype t = icaltime_null_time();
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    return t;
}

SYSTEMTIME FromIcal(const icaltimetype& t) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(t.year);
    st.wMonth = static_cast<WORD>(t.month);
    st.wDay = static_cast<WORD>(t.day);
    st.wHour = static_cast<WORD>(t.hour);
    st.wMinute = static_cast<WORD>(t.minute);
    st.wSecond = static_cast<WORD>(t.second);
    return st;
}

// The digits run from year to day, so comparing two keys compares the days: 2024-03-09 gives
// 20240309, less than 20240310.
LONG KeyOf(int year, int month, int day) { return static_cast<LONG>(year * 10000 + month * 100 + day); }
LONG KeyOf(const icaltimetype& t) { return KeyOf(t.year, t.month, t.day); }

// The first occurrence's start: the pattern's first day at the start
// time's time of day (midnight for all-day appointments).
bool FirstStart(const Pattern& p, bool allDay, SYSTEMTIME* st) {
    SYSTEMTIME day, time;
    if (!ToLocal(p.patternStart, &day) || !ToLocal(p.startTime, &time)) return false;
    *st = day;
    st->wHour = allDay ? 0 : time.wHour;
    st->wMinute = allDay ? 0 : time.wMinute;
    st->wSecond = allDay ? 0 : time.wSecond;
    st->wMilliseconds = 0;
    return true;
}

// Seconds from the start time to the end time (0 when the end comes first);
// whole days, at least one, for all-day appointments.
ULONGLONG DurationSeconds(const Pattern& p, bool allDay) {
    SYSTEMTIME a, b;
    ULONGLONG ta = 0, tb = 0;
    ULONGLONG seconds = 0;
    if (ToLocal(p.startTime, &a) && ToLocal(p.endTime, &b) && ToTicks(a, &ta) && ToTicks(b, &tb) && tb > ta)
        seconds = (tb - ta) / kTicksPerSecond;
    if (allDay) {
        // Rounds up to whole days. From 09:00 to 10:30 the next day is 91800 seconds, and (91800 +
        // 86399) / 86400 gives 2 days. No duration gives 0, which the next line raises to 1.
        ULONGLONG days = (seconds + kSecondsPerDay - 1) / kSecondsPerDay;
        seconds = (days ? days : 1) * kSecondsPerDay;
    }
    return seconds;
}

// Bit 0 is Sunday, the same numbering as wDayOfWeek, which lets Rule make a mask from the first
// day. A mask of 0x2A (bits 1, 3 and 5) appends ";BYDAY=MO,WE,FR".
void AppendDays(std::string& rule, LONG mask) {
    static const char* const kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    rule += ";BYDAY=";
    bool first = true;
    for (int i = 0; i < 7; ++i) {
        if (!(mask & (1 << i))) continue;
        if (!first) rule += ',';
        rule += kDays[i];
        first = false;
    }
}

std::string Rule(const Pattern& p, const SYSTEMTIME& first) {
    // Indexed by the pattern's type, so the type must have passed ValidPatternValue. The empty
    // entry holds the place of 4, which is no type.
    static const char* const kFreq[] = {"DAILY", "WEEKLY", "MONTHLY", "MONTHLY", "", "YEARLY", "YEARLY"};
    std::string rule = "FREQ=";
    rule += kFreq[p.type];
    rule += ";INTERVAL=" + std::to_string(p.interval);
    // The nth weekday of a month needs a weekday: the first day's when the
    // mask names none.
    const LONG mask = p.dayOfWeekMask ? p.dayOfWeekMask : 1L << first.wDayOfWeek;
    switch (p.type) {
    case olRecursDaily:
    case olRecursWeekly:
        // Tests the pattern's own mask, not the fallback: without BYDAY a weekly rule takes its
        // weekday from the first start, and a daily rule keeps to its interval on all weekdays.
        if (p.dayOfWeekMask) AppendDays(rule, p.dayOfWeekMask);
        break;
    case olRecursMonthly:
        rule += ";BYMONTHDAY=" + std::to_string(p.dayOfMonth);
        break;
    case olRecursMonthNth:
        AppendDays(rule, mask);
        // BYSETPOS picks one day out of those BYDAY matches in the month. Instance 5 means the
        // last, so it counts from the back: Tuesday (mask 4) with instance 5 gives
        // ";BYDAY=TU;BYSETPOS=-1", right for months with four Tuesdays or five.
        rule += ";BYSETPOS=" + std::to_string(p.instance == 5 ? -1 : p.instance);
        break;
    case olRecursYearly:
        rule += ";BYMONTH=" + std::to_string(p.monthOfYear) + ";BYMONTHDAY=" + std::to_string(p.dayOfMonth);
        break;
    case olRecursYearNth:
        rule += ";BYMONTH=" + std::to_string(p.monthOfYear);
        AppendDays(rule, mask);
        rule += ";BYSETPOS=" + std::to_string(p.instance == 5 ? -1 : p.instance);
        break;
    default:
        break;
    }
    // A count wins over an end date when both are set; the rule never carries COUNT and UNTIL
    // together.
    if (!p.noEndDate && p.occurrences > 0) {
        rule += ";COUNT=" + std::to_string(p.occurrences);
    } else if (!p.noEndDate) {
        SYSTEMTIME end;
        char until[32];
        if (ToLocal(p.patternEnd, &end)) {
            // UNTIL is the last second of the end day, so an occurrence at any time on that day
            // still belongs: 2024-03-31 gives ";UNTIL=20240331T235959".
            std::snprintf(until, sizeof until, ";UNTIL=%04u%02u%02uT235959", end.wYear, end.wMonth, end.wDay);
            rule += until;
        }
    }
    return rule;
}

// Walks the pattern's occurrence starts from `from` (a local midnight; the
// first occurrence when null) while `visit` answers true.
template <class Visit>
void Walk(const Pattern& p, bool allDay, const SYSTEMTIME* from, Visit visit) {
    SYSTEMTIME first;
    if (!FirstStart(p, allDay, &first)) return;
    // A pattern that ends by date before it starts has no occurrence.
    if (!p.noEndDate && p.occurrences <= 0) {
        SYSTEMTIME end;
        // An end date that cannot be read stops the walk too. Rule alone would leave UNTIL out and
        // the pattern would run on.
        if (!ToLocal(p.patternEnd, &end) || KeyOf(end.wYear, end.wMonth, end.wDay) < KeyOf(first.wYear, first.wMonth, first.wDay))
            return;
    }
    icalrecurrencetype rule = icalrecurrencetype_from_string(Rule(p, first).c_str());
    if (rule.freq == ICAL_NO_RECURRENCE) return;
    icalrecur_iterator* it = icalrecur_iterator_new(rule, ToIcal(first));
    if (!it) return;
    // A rule with a count must be walked from its start to count its
    // occurrences; any other starts where asked.
    if (from && !(rule.count > 0) && KeyOf(from->wYear, from->wMonth, from->wDay) > KeyOf(first.wYear, first.wMonth, first.wDay))
        icalrecur_iterator_set_start(it, ToIcal(*from));
    for (int step = 0; step < kMaxSteps; ++step) {
        icaltimetype t = icalrecur_iterator_next(it);
        // A null time is libical's sign that the rule has run out. Leave the loop by break, not
        // return, so that the iterator is freed below.
        if (icaltime_is_null_time(t) || !visit(t)) break;
    }
    icalrecur_iterator_free(it);
}

}  // namespace

bool ValidPatternValue(PatternField field, LONG value) {
    switch (field) {
    case PatternField::Type:
        // The types run from 0 to 6 with a hole at 4, matching the empty entry in Rule's frequency
        // table.
        return value >= olRecursDaily && value <= olRecursYearNth && value != 4;
    case PatternField::Interval:
        return value >= 1 && value <= 32767;
    case PatternField::Instance:
        return value >= 1 && value <= 5;
    case PatternField::DayOfWeekMask:
        return value >= 0 && value <= 0x7F;
    case PatternField::DayOfMonth:
        return value >= 1 && value <= 31;
    case PatternField::MonthOfYear:
        return value >= 1 && value <= 12;
    case PatternField::Occurrences:
        // Zero is refused because a stored count of 0 means that the pattern does not end by
        // count.
        return value >= 1;
    }
    return false;
}

bool ValidPatternDate(DATE date) {
    SYSTEMTIME st;
    return ToLocal(date, &st);
}

bool DayOf(DATE date, DATE* day) {
    SYSTEMTIME st;
    if (!ToLocal(date, &st)) return false;
    st.wHour = st.wMinute = st.wSecond = st.wMilliseconds = 0;
    return ToDate(st, day);
}

LONG DayKey(DATE date) {
    SYSTEMTIME st;
    // Zero cannot be mistaken for a day, as the smallest valid key is 16010101.
    return ToLocal(date, &st) ? KeyOf(st.wYear, st.wMonth, st.wDay) : 0;
}

DATE DateOfDayKey(LONG key) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(key / 10000);
    st.wMonth = static_cast<WORD>(key / 100 % 100);
    st.wDay = static_cast<WORD>(key % 100);
    DATE d = 0;
    ToDate(st, &d);
    return d;
}

Pattern DefaultPattern(DATE start, DATE end) {
    Pattern p;
    SYSTEMTIME st;
    if (ToLocal(start, &st)) {
        DayOf(start, &p.patternStart);
        // Day and month follow the start, so a pattern later switched to monthly or yearly falls
        // on the appointment's own date.
        p.dayOfMonth = st.wDay;
        p.monthOfYear = st.wMonth;
    }
    p.patternEnd = p.patternStart;
    p.startTime = start;
    p.endTime = end;
    return p;
}

bool OccurrenceOnDay(const Pattern& pattern, bool allDay, LONG dayKey, DATE* start, DATE* end) {
    SYSTEMTIME day{};
    day.wYear = static_cast<WORD>(dayKey / 10000);
    day.wMonth = static_cast<WORD>(dayKey / 100 % 100);
    day.wDay = static_cast<WORD>(dayKey % 100);
    bool found = false;
    SYSTEMTIME at{};
    Walk(pattern, allDay, &day, [&](const icaltimetype& t) {
        const LONG key = KeyOf(t);
        // A rule with a count is walked from its first occurrence, so earlier days have to be
        // passed over here.
        if (key < dayKey) return true;
        if (key == dayKey) {
            found = true;
            at = FromIcal(t);
        }
        // Starts come in ascending order, so a later day proves that the wanted one has no
        // occurrence.
        return false;
    });
    ULONGLONG ticks = 0;
    SYSTEMTIME endSt;
    if (!found || !ToTicks(at, &ticks) || !ToDate(at, start)) return false;
    // The end is reckoned in ticks, which carries it over midnight, month and year. When it would
    // fall past the year 9999, the occurrence gets its start as its end.
    if (!FromTicks(ticks + DurationSeconds(pattern, allDay) * kTicksPerSecond, &endSt) || !ToDate(endSt, end))
        *end = *start;
    return true;
}

LONG OccurrencesUpToEnd(const Pattern& pattern) {
    if (pattern.noEndDate) return 0;
    if (pattern.occurrences > 0) return pattern.occurrences;
    LONG n = 0;
    // The time of day does not matter to the count, as UNTIL covers the whole last day, so the
    // walk is made as for a timed appointment.
    Walk(pattern, false, nullptr, [&](const icaltimetype&) { return ++n < 0x7FFFFFFF; });
    return n;
}

bool LastOccurrenceDay(const Pattern& pattern, DATE* day) {
    bool any = false;
    icaltimetype last = icaltime_null_time();
    // The whole pattern is walked and the latest start kept. Every second day from 2024-03-01 with
    // a count of 3 gives the 1st, 3rd and 5th, so the answer is March 5.
    Walk(pattern, false, nullptr, [&](const icaltimetype& t) {
        last = t;
        any = true;
        return true;
    });
    if (!any) return false;
    SYSTEMTIME st = FromIcal(last);
    st.wHour = st.wMinute = st.wSecond = 0;
    return ToDate(st, day);
}

// Does not check that the pattern falls on the day; it joins the day with the pattern's time of
// day, or with midnight when the first start cannot be made.
DATE OriginalStart(const Pattern& pattern, bool allDay, LONG dayKey) {
    SYSTEMTIME first;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(dayKey / 10000);
    st.wMonth = static_cast<WORD>(dayKey / 100 % 100);
    st.wDay = static_cast<WORD>(dayKey % 100);
    if (FirstStart(pattern, allDay, &first)) {
        st.wHour = first.wHour;
        st.wMinute = first.wMinute;
        st.wSecond = first.wSecond;
    }
    DATE d = 0;
    ToDate(st, &d);
    return d;
}

std::string RuleText(const Pattern& pattern) {
    SYSTEMTIME first;
    return FirstStart(pattern, false, &first) ? Rule(pattern, first) : std::string();
}

}  // namespace qb::poomimpl
