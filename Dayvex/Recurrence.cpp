#include "Recurrence.h"

#include "DateFunctions.h"

#include <algorithm>

namespace {

struct CYmd {
    LONG year = 0, month = 0, day = 0;
};

CYmd YmdOf(LONGLONG day) {
    SYSTEMTIME st{};
    DayToSystemTime(day, &st);
    return CYmd{st.wYear, st.wMonth, st.wDay};
}

// What every walk needs of a pattern: its start day S, its bounds and the
// effective interval and days (an interval below 1 counts as 1; weekly and
// n-th weekday rules without days use the start's weekday).
struct CWalk {
    LONGLONG start = 0;  // S
    CYmd startYmd;
    bool untilSet = false;
    LONGLONG until = 0;  // U
    bool countSet = false;
    LONGLONG count = 0;
    LONGLONG interval = 1;
    LONG days = 0;
    int weekStart = 0;  // first day of the week, 0 = Sunday

    // W(d): the first day of d's week.
    LONGLONG WeekOf(LONGLONG d) const { return d - ((WeekdayOfDay(d) - weekStart + 7) % 7); }
    bool InDays(LONGLONG d) const { return (days >> WeekdayOfDay(d)) & 1; }
};

bool MakeWalk(const CRecurrencePattern& p, const CCalendarData& data, int weekStart, CWalk* w) {
    const CAppointment* owner = data.FindItemByUid(p.uid);
    if (!owner || !DateToDay(owner->dtStart, &w->start)) return false;
    w->startYmd = YmdOf(w->start);
    w->untilSet = p.until != NO_DATE && DateToDay(p.until, &w->until);
    w->countSet = p.count > 0;
    w->count = p.count;
    w->interval = p.interval < 1 ? 1 : p.interval;
    w->days = p.byDay & 0x7F;
    if (!w->days) w->days = 1 << WeekdayOfDay(w->start);
    w->weekStart = ((weekStart % 7) + 7) % 7;
    return true;
}

// The month index (year * 12 + month - 1) n months after a day's month.
bool MonthAfter(const CYmd& from, LONGLONG n, LONG* year, LONG* month) {
    LONGLONG index = from.year * 12LL + (from.month - 1) + n;
    if (index < 0 || index / 12 > 9999) return false;
    *year = static_cast<LONG>(index / 12);
    *month = static_cast<LONG>(index % 12 + 1);
    return true;
}

// FREQ 2: the target day of a month: BYMONTHDAY (or S's day), shortened to
// the month's last day; negative counts from the end, at least day 1.
LONGLONG TargetDay(const CRecurrencePattern& p, const CWalk& w, LONG year, LONG month) {
    LONG m = DaysInMonth(month, year);
    LONG l = p.byMonthDay != 0 ? p.byMonthDay : w.startYmd.day;
    LONG d = l > 0 ? std::min(l, m) : std::max<LONG>(m + l + 1, 1);
    LONGLONG day = 0;
    CalendarDay(year, month, d, &day);
    return day;
}

// FREQ 3: the n-th weekday of a month (from day 1 for instance >= 0, from
// the last day for a negative one), for the first weekday in mask found.
// The result may leave the month.
LONGLONG NthWeekday(LONG instance, LONG mask, LONG year, LONG month) {
    LONGLONG first = 0, last = 0;
    CalendarDay(year, month, 1, &first);
    CalendarDay(year, month, DaysInMonth(month, year), &last);
    LONGLONG d = instance >= 0 ? first : last;
    for (int i = 0; i < 7 && !((mask >> WeekdayOfDay(d)) & 1); ++i) d += instance >= 0 ? 1 : -1;
    // In 64 bits: no ordinal, however large, overflows here.
    LONGLONG a = instance < 0 ? -static_cast<LONGLONG>(instance) : instance;
    if (a > 1) d += (instance > 0 ? 7LL : -7LL) * (a - 1);
    return d;
}

bool DailyIs(const CWalk& w, LONGLONG t) {
    if (w.untilSet ? t > w.until : w.countSet && t > w.start + (w.count - 1) * w.interval) return false;
    return (t - w.start) % w.interval == 0;
}

bool WeeklyIs(const CWalk& w, LONGLONG t) {
    if (!w.InDays(t)) return false;
    if (w.interval > 1 && ((w.WeekOf(t) - w.WeekOf(w.start)) / 7) % w.interval != 0) return false;
    if (!w.countSet && !w.untilSet) return true;
    LONGLONG weekFirst = w.WeekOf(w.start), d = weekFirst, i = 0;
    const int lastWeekday = (w.weekStart + 6) % 7;
    while (d <= t && d <= LAST_DAY) {
        if (w.untilSet && d > w.until) return false;
        if (d >= w.start && w.InDays(d)) {
            ++i;
            if (d == t) return true;
            if (w.countSet && i >= w.count) return false;
        }
        if (WeekdayOfDay(d) == lastWeekday) {
            weekFirst += 7 * w.interval;
            d = weekFirst;
        } else {
            ++d;
        }
    }
    return false;
}

// FREQ 2 and 3: walk from S, interval months at a time, onto each month's
// day (next(year, month)).
template <class Next>
bool MonthlyWalk(const CWalk& w, LONGLONG t, Next next) {
    LONGLONG walker = w.start, i = 0;
    while (walker != t) {
        if (walker >= t) return false;
        ++i;
        if (w.countSet && i >= w.count) return false;
        LONG year, month;
        if (!MonthAfter(YmdOf(walker), w.interval, &year, &month)) return false;
        walker = next(year, month);
        if (walker > LAST_DAY) return false;
        if (w.untilSet && walker > w.until) return false;
    }
    return true;
}

// The year of the next yearly occurrence: interval years, or for February 29
// 4 x interval years, and 4 x interval more until a leap year comes.
LONGLONG NextYear(const CWalk& w, LONGLONG year, bool feb29) {
    if (!feb29) return year + w.interval;
    do {
        year += 4 * w.interval;
    } while (year <= 9999 && !IsLeapYear(static_cast<LONG>(year)));
    return year;
}

bool YearlyIs(const CWalk& w, LONGLONG t) {
    CYmd ty = YmdOf(t), s = w.startYmd;
    if (ty.month != s.month || ty.day != s.day) return false;
    if ((ty.year - s.year) % w.interval != 0) return false;
    if (!w.countSet && !w.untilSet) return true;
    bool feb29 = s.month == 2 && s.day == 29;
    if (feb29 && !IsLeapYear(s.year)) return false;
    LONGLONG year = s.year, i = 0;
    while (year != ty.year) {
        if (year >= ty.year) return false;
        ++i;
        if (w.countSet && i >= w.count) return false;
        year = NextYear(w, year, feb29);
        LONGLONG day;
        if (year > 9999 || !CalendarDay(static_cast<LONG>(year), s.month, s.day, &day)) return false;
        if (w.untilSet && day > w.until) return false;
    }
    return true;
}

LONGLONG DailyLast(const CWalk& w) {
    if (w.countSet) {
        LONGLONG span = (w.count - 1) * w.interval;
        if (span > LAST_DAY - w.start) span = (LAST_DAY - w.start) / w.interval * w.interval;
        return w.start + span;
    }
    // The last day on the rule not after U: the day tried is the one tested.
    return w.until - (w.until - w.start) % w.interval;
}

LONGLONG WeeklyLast(const CWalk& w) {
    LONGLONG weekFirst = w.WeekOf(w.start), d = weekFirst, counted = 0, last = -1;
    const int lastWeekday = (w.weekStart + 6) % 7;
    while ((!w.untilSet || d <= w.until) && (!w.countSet || counted < w.count) && d <= LAST_DAY) {
        if (d >= w.start && w.InDays(d)) {
            ++counted;
            last = d;
        }
        if (WeekdayOfDay(d) == lastWeekday) {
            weekFirst += 7 * w.interval;
            d = weekFirst;
        } else {
            ++d;
        }
    }
    return last;
}

template <class Candidate>
LONGLONG MonthlyLast(const CWalk& w, Candidate candidate) {
    LONGLONG k;
    if (w.untilSet) {
        CYmd u = YmdOf(w.until);
        LONGLONG months = u.year > w.startYmd.year ? (u.year - w.startYmd.year) * 12LL + u.month - w.startYmd.month
                                                   : u.month - w.startYmd.month;
        k = months / w.interval;
    } else {
        k = w.count - 1;
    }
    // Nothing lies beyond December 9999.
    LONGLONG room = (9999LL * 12 + 11) - (w.startYmd.year * 12LL + w.startYmd.month - 1);
    if (k > room / w.interval) k = room / w.interval;
    for (; k >= 0; --k) {
        LONG year, month;
        if (!MonthAfter(w.startYmd, k * w.interval, &year, &month)) continue;
        LONGLONG c = candidate(year, month);
        if (c > LAST_DAY) continue;
        if (!w.untilSet || c <= w.until) return c;
    }
    return -1;
}

LONGLONG YearlyLast(const CWalk& w) {
    CYmd s = w.startYmd;
    bool feb29 = s.month == 2 && s.day == 29;
    LONGLONG year = s.year, last = -1, steps = 0;
    for (;;) {
        LONGLONG day;
        if (year > 9999 || !CalendarDay(static_cast<LONG>(year), s.month, s.day, &day)) break;
        if (w.untilSet && day > w.until) break;
        last = day;
        if (w.countSet && ++steps >= w.count) break;
        year = NextYear(w, year, feb29);
    }
    return last;
}

}  // namespace

bool IsOccurrenceDate(const CRecurrencePattern& pattern, DATE day, const CCalendarData& data, int weekStart) noexcept {
    CWalk w;
    LONGLONG t;
    if (!MakeWalk(pattern, data, weekStart, &w) || !DateToDay(day, &t)) return false;
    if (t < w.start || (w.untilSet && t > w.until)) return false;
    CYmd ty = YmdOf(t);
    switch (pattern.freq) {
    case FREQ_DAILY:
        return DailyIs(w, t);
    case FREQ_WEEKLY:
        return WeeklyIs(w, t);
    case FREQ_MONTHLY:
        if (TargetDay(pattern, w, ty.year, ty.month) != t) return false;
        return MonthlyWalk(w, t, [&](LONG y, LONG m) { return TargetDay(pattern, w, y, m); });
    case FREQ_MONTHLY_NTH: {
        if (!w.InDays(t)) return false;
        LONG mask = 1 << WeekdayOfDay(t);
        if (NthWeekday(pattern.instance, mask, ty.year, ty.month) != t) return false;
        return MonthlyWalk(w, t, [&](LONG y, LONG m) { return NthWeekday(pattern.instance, mask, y, m); });
    }
    case FREQ_YEARLY:
        return YearlyIs(w, t);
    default:
        return false;
    }
}

DATE GetLastOccurrenceDate(const CRecurrencePattern& pattern, const CCalendarData& data, int weekStart) noexcept {
    CWalk w;
    if (!MakeWalk(pattern, data, weekStart, &w)) return NO_DATE;
    if (!w.countSet && !w.untilSet) return NO_DATE;
    if (w.untilSet && w.until < w.start) return NO_DATE;
    LONGLONG last = -1;
    switch (pattern.freq) {
    case FREQ_DAILY: last = DailyLast(w); break;
    case FREQ_WEEKLY: last = WeeklyLast(w); break;
    case FREQ_MONTHLY:
        last = MonthlyLast(w, [&](LONG y, LONG m) { return TargetDay(pattern, w, y, m); });
        break;
    case FREQ_MONTHLY_NTH:
        last = MonthlyLast(w, [&](LONG y, LONG m) { return NthWeekday(pattern.instance, w.days, y, m); });
        break;
    case FREQ_YEARLY: last = YearlyLast(w); break;
    default: break;
    }
    DATE result;
    if (last < 0 || !DayToDate(last, &result)) return NO_DATE;
    return result;
}

bool IsOccurrenceDate(const CRecurrencePattern& pattern, DATE day, const CCalendarData& data) noexcept {
    return IsOccurrenceDate(pattern, day, data, GetUserWeekStart());
}

DATE GetLastOccurrenceDate(const CRecurrencePattern& pattern, const CCalendarData& data) noexcept {
    return GetLastOccurrenceDate(pattern, data, GetUserWeekStart());
}
