/*
 * Converts between OLE dates, SYSTEMTIME values, ticks and whole day numbers, and makes date keys
 * and UIDs. Most conversions pass through SYSTEMTIME, while DaysFromCivil and CivilFromDays do the
 * calendar arithmetic on days counted from 1970-01-01 and the two epoch constants shift that
 * count. FillSystemTime and ValidSystemTime enforce the year range, so the conversions built on
 * them report failure for a date outside it. The functions share only constants.
 */
#include "DateFunctions.h"

#include <cmath>

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date, and back.
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
    // Years are counted from 1 March, so that a leap day falls at the end of its year and shifts
    // no later month.
    y -= m <= 2;
    const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 here and February 11: 1 March gives day 0, 1 January (153 * 10 + 2) / 5 =
    // 306. For months after February the unsigned sum wraps back to m - 3.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}

void CivilFromDays(LONGLONG z, LONGLONG* year, unsigned* month, unsigned* day) {
    z += 719468;
    const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days before dividing. On the last day of an era, 146096,
    // they give 146096 - 100 + 4 - 1 = 145999, hence year 399; without the last term it would be
    // year 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const LONGLONG y = static_cast<LONGLONG>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = y + (*month <= 2);
}

// Day numbers relative to the OLE epoch 1899-12-30 and to 1601-01-01.
constexpr LONGLONG kOleEpoch = -25569;     // DaysFromCivil(1899, 12, 30)
constexpr LONGLONG kFileTimeEpoch = -134774;  // DaysFromCivil(1601, 1, 1)
constexpr LONG kMinYear = 100;
constexpr LONG kMaxYear = 9999;
constexpr double kMinDate = -657434.0;        // 0100-01-01
constexpr double kMaxDate = 2958466.0;        // 10000-01-01 (exclusive)

// Expects secondsOfDay in 0..86399. The year is tested before the first write, so *st is untouched
// on failure.
bool FillSystemTime(LONGLONG dayNumber, LONGLONG secondsOfDay, WORD ms, SYSTEMTIME* st) {
    LONGLONG y;
    unsigned m, d;
    CivilFromDays(dayNumber, &y, &m, &d);
    if (y < kMinYear || y > kMaxYear) return false;
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    // The remainder lies in -6..6 for days before 1970 too; adding 11 makes it positive and puts
    // day 0 on 4, Thursday.
    st->wDayOfWeek = static_cast<WORD>(((dayNumber % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    st->wHour = static_cast<WORD>(secondsOfDay / 3600);
    st->wMinute = static_cast<WORD>(secondsOfDay / 60 % 60);
    st->wSecond = static_cast<WORD>(secondsOfDay % 60);
    st->wMilliseconds = ms;
    return true;
}

// wDayOfWeek is not looked at, so callers may leave it unset.
bool ValidSystemTime(const SYSTEMTIME& st) {
    return st.wYear >= kMinYear && st.wYear <= kMaxYear && st.wMonth >= 1 && st.wMonth <= 12 &&
           st.wDay >= 1 && st.wDay <= DaysInMonth(st.wMonth, st.wYear) && st.wHour < 24 &&
           st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

}  // namespace

bool IsLeapYear(LONG year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

LONG DaysInMonth(LONG month, LONG year) {
    switch (month) {
    case 2: return IsLeapYear(year) ? 29 : 28;
    case 4: case 6: case 9: case 11: return 30;
    default: return 31;
    }
}

bool DateToSystemTime(DATE date, SYSTEMTIME* st) {
    // Written as a negated range so that a NaN, which fails both comparisons, is rejected as well.
    if (!st || !(date >= kMinDate && date < kMaxDate)) return false;
    // The whole part counts days; the fraction is the time of day, counted
    // forward from midnight for negative dates as well.
    double whole = std::trunc(date);
    LONGLONG days = static_cast<LONGLONG>(whole);
    LONGLONG seconds = std::llround(std::fabs(date - whole) * 86400.0);
    // Rounding can reach midnight: 1.999999 gives 86400 seconds and becomes day 2 at 00:00:00. On
    // the last supported day this carry leads to year 10000, which FillSystemTime refuses.
    if (seconds >= 86400) {
        seconds -= 86400;
        days += 1;
    }
    return FillSystemTime(days + kOleEpoch, seconds, 0, st);
}

bool SystemTimeToDate(const SYSTEMTIME& st, DATE* date) {
    if (!date || !ValidSystemTime(st)) return false;
    // Before the epoch the fraction is subtracted, since its size alone is the time of day:
    // 1899-12-29 06:00 is day -1 and becomes -1.25, not -0.75. Milliseconds are left out.
    LONGLONG days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kOleEpoch;
    double fraction = (st.wHour * 3600.0 + st.wMinute * 60.0 + st.wSecond) / 86400.0;
    *date = days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
    return true;
}

bool SystemTimeToTicks(const SYSTEMTIME& st, LONGLONG* ticks) {
    if (!ticks || !ValidSystemTime(st)) return false;
    LONGLONG days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kFileTimeEpoch;
    *ticks = days * TICKS_PER_DAY + (st.wHour * 3600LL + st.wMinute * 60LL + st.wSecond) * TICKS_PER_SECOND +
             st.wMilliseconds * 10000LL;
    return true;
}

bool TicksToSystemTime(LONGLONG ticks, SYSTEMTIME* st) {
    if (!st) return false;
    // Keep far from overflow: the supported years span about 3.1e17 ticks.
    if (ticks < -600000000000000000LL || ticks > 600000000000000000LL) return false;
    LONGLONG days = ticks / TICKS_PER_DAY;
    LONGLONG rest = ticks % TICKS_PER_DAY;
    // Division truncates toward zero, so times before 1601 need a borrow: tick -1 becomes day -1
    // with the rest one tick short of a full day, 1600-12-31 23:59:59.999.
    if (rest < 0) {
        rest += TICKS_PER_DAY;
        days -= 1;
    }
    return FillSystemTime(days + kFileTimeEpoch, rest / TICKS_PER_SECOND,
                          static_cast<WORD>(rest % TICKS_PER_SECOND / 10000), st);
}

bool DateToTicks(DATE date, LONGLONG* ticks) {
    SYSTEMTIME st;
    return DateToSystemTime(date, &st) && SystemTimeToTicks(st, ticks);
}

bool TicksToDate(LONGLONG ticks, DATE* date) {
    SYSTEMTIME st;
    if (!TicksToSystemTime(ticks, &st)) return false;
    st.wMilliseconds = 0;
    return SystemTimeToDate(st, date);
}

// Goes through SYSTEMTIME because truncating the number would miss the rounding to whole seconds.
// A date out of range comes back unchanged.
DATE DateOnly(DATE date) {
    SYSTEMTIME st;
    if (!DateToSystemTime(date, &st)) return date;
    st.wHour = st.wMinute = st.wSecond = 0;
    DATE result = date;
    SystemTimeToDate(st, &result);
    return result;
}

// The initializer calls a function that is not constexpr, so static initializers in other source
// files must not count on this value being set.
const LONGLONG LAST_DAY = DaysFromCivil(9999, 12, 31) - kFileTimeEpoch;

bool DateToDay(DATE date, LONGLONG* day) {
    SYSTEMTIME st;
    if (!day || !DateToSystemTime(date, &st)) return false;
    *day = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kFileTimeEpoch;
    return true;
}

bool DayToSystemTime(LONGLONG day, SYSTEMTIME* st) {
    if (!st) return false;
    return FillSystemTime(day + kFileTimeEpoch, 0, 0, st);
}

bool DayToDate(LONGLONG day, DATE* date) {
    SYSTEMTIME st;
    return DayToSystemTime(day, &st) && SystemTimeToDate(st, date);
}

// The month is checked before DaysInMonth, which answers 31 for an invalid one, and all the checks
// come before the casts to unsigned.
bool CalendarDay(LONG year, LONG month, LONG dayOfMonth, LONGLONG* day) {
    if (!day || year < kMinYear || year > kMaxYear || month < 1 || month > 12 || dayOfMonth < 1 ||
        dayOfMonth > DaysInMonth(month, year))
        return false;
    *day = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(dayOfMonth)) - kFileTimeEpoch;
    return true;
}

// Day 0 gives 8 % 7 = 1, Monday; day -1 gives 7 % 7 = 0, Sunday.
int WeekdayOfDay(LONGLONG day) { return static_cast<int>(((day % 7) + 7 + 1) % 7); }

// The time of day does not enter the key, so two dates on one day share it. Digits are filled from
// the right to keep leading zeros: 5 March 2024 gives "20240305".
CBstr DateKey(DATE date) {
    SYSTEMTIME st{};
    if (!DateToSystemTime(date, &st)) st = SYSTEMTIME{};
    WCHAR text[8];
    unsigned v[3] = {st.wYear, st.wMonth, st.wDay};
    int widths[3] = {4, 2, 2};
    int pos = 0;
    for (int i = 0; i < 3; ++i) {
        unsigned n = v[i];
        for (int k = widths[i] - 1; k >= 0; --k) {
            text[pos + k] = static_cast<WCHAR>(u'0' + n % 10);
            n /= 10;
        }
        pos += widths[i];
    }
    return CBstr(text, 8);
}

HRESULT AddTicks(DATE start, LONGLONG ticks, DATE* result) {
    if (!result) return E_POINTER;
    LONGLONG base;
    if (!DateToTicks(start, &base)) return E_INVALIDARG;
    // Testing the sign of ticks first keeps the subtraction itself from overflowing.
    if ((ticks > 0 && base > INT64_MAX - ticks) || (ticks < 0 && base < INT64_MIN - ticks)) return E_INVALIDARG;
    DATE sum;
    if (!TicksToDate(base + ticks, &sum)) return E_INVALIDARG;
    *result = sum;
    return S_OK;
}

HRESULT NewUid(CBstr& uid) {
    GUID guid;
    HRESULT hr = CoCreateGuid(&guid);
    if (FAILED(hr)) return hr;
    OLECHAR text[40];
    int n = StringFromGUID2(guid, text, 40);  // "{...}" and the terminator: 39
    if (n != 39) return E_FAIL;
    // Skips the opening brace and stops before the closing one; uid is changed only once both
    // calls have succeeded.
    uid.Assign(text + 1, 36);
    return S_OK;
}
