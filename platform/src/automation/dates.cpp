// Automation dates <-> SYSTEMTIME.
#include <win/automation.h>

#include <cmath>

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, int* y, unsigned* m, unsigned* d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int>(yy + (*m <= 2));
}

const long long kOleEpoch = DaysFromCivil(1899, 12, 30);
const long long kFirstDay = DaysFromCivil(100, 1, 1) - kOleEpoch;   // -657434
const long long kLastDay = DaysFromCivil(9999, 12, 31) - kOleEpoch;  // 2958465

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned MonthDays(int y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

extern "C" QB_API INT VariantTimeToSystemTime(DATE vtime, LPSYSTEMTIME st) {
    if (!st || !std::isfinite(vtime)) return FALSE;
    // The calendar day is the whole part, toward zero; the time of day is the
    // magnitude of the fraction, so -1.25 and -1.75 both lie on 1899-12-29.
    double whole = std::trunc(vtime);
    if (whole < static_cast<double>(kFirstDay) || whole > static_cast<double>(kLastDay)) return FALSE;
    long long day = static_cast<long long>(whole);
    long long seconds = std::llround(std::fabs(vtime - whole) * 86400.0);
    if (seconds >= 86400) {  // rounding reached the next midnight
        seconds -= 86400;
        ++day;
        if (day > kLastDay) return FALSE;
    }
    int y;
    unsigned m, d;
    long long epochDay = day + kOleEpoch;
    CivilFromDays(epochDay, &y, &m, &d);
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    // 1970-01-01 was a Thursday.
    st->wDayOfWeek = static_cast<WORD>(((epochDay % 7) + 7 + 4) % 7);
    st->wHour = static_cast<WORD>(seconds / 3600);
    st->wMinute = static_cast<WORD>(seconds / 60 % 60);
    st->wSecond = static_cast<WORD>(seconds % 60);
    st->wMilliseconds = 0;
    return TRUE;
}

extern "C" QB_API INT SystemTimeToVariantTime(LPSYSTEMTIME st, DATE* vtime) {
    if (!st || !vtime) return FALSE;
    if (st->wYear < 100 || st->wYear > 9999 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
        st->wDay > MonthDays(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59)
        return FALSE;
    long long day = DaysFromCivil(st->wYear, st->wMonth, st->wDay) - kOleEpoch;
    double time = (st->wHour * 3600.0 + st->wMinute * 60.0 + st->wSecond) / 86400.0;
    *vtime = day >= 0 ? static_cast<double>(day) + time : static_cast<double>(day) - time;
    return TRUE;
}
