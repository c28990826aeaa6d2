// Automation dates <-> SYSTEMTIME.
#include "core/civil_date.h"

#include <qb/oleauto.h>
#include <win/automation.h>

#include <qb/text.h>
#include <win/oleauto.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

using qb::CivilFromDays;
using qb::DaysFromCivil;

// Converts between day-count dates, SYSTEMTIME fields and text. A DATE counts days from
// 1899-12-30, with the time of day as the size of its fraction even when the day is negative. Text
// is parsed into SYSTEMTIME fields and then turned into a DATE, and formatting runs the other way,
// so the two SYSTEMTIME functions hold the range checks for both. A static object registers the
// text converters when it is constructed. The day limits below are derived from this epoch, so it
// must stay defined first.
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
    // The range is tested on the double, since casting one too large for long long is undefined.
    if (whole < static_cast<double>(kFirstDay) || whole > static_cast<double>(kLastDay)) return FALSE;
    long long day = static_cast<long long>(whole);
    long long seconds = std::llround(std::fabs(vtime - whole) * 86400.0);
    if (seconds >= 86400) {  // rounding reached the next midnight
        seconds -= 86400;
        // For example 1.999999 gives 86399.91 seconds, which rounds to 86400 and becomes day 2 at
        // 0:00:00.
        ++day;
        if (day > kLastDay) return FALSE;
    }
    long long y;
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
    // The order of the tests matters: the month is known to be 1 to 12 before MonthDays uses it as
    // an index.
    if (st->wYear < 100 || st->wYear > 9999 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
        st->wDay > MonthDays(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59)
        return FALSE;
    long long day = DaysFromCivil(st->wYear, st->wMonth, st->wDay) - kOleEpoch;
    // The time is applied away from zero: 1899-12-29 6:00 is day -1 with 0.25, stored as -1.25,
    // which the reverse function reads back as the same moment. Milliseconds are ignored.
    double time = (st->wHour * 3600.0 + st->wMinute * 60.0 + st->wSecond) / 86400.0;
    *vtime = day >= 0 ? static_cast<double>(day) + time : static_cast<double>(day) - time;
    return TRUE;
}

// ---- Dates as text, for VariantChangeType -------------------------------------
//
// Text is the invariant form: "M/D/YYYY h:mm:ss AM" (the date alone when the
// time is midnight, the time alone on 1899-12-30). Reading also takes ISO
// 8601 ("2009-05-12", "2009-05-12T10:30:00", "2009-05-12 10:30").
namespace {

// Reads an unsigned number of 1 to maxDigits digits.
bool Number(const std::string& s, size_t* i, int maxDigits, int* out) {
    int n = 0, digits = 0;
    while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9' && digits < maxDigits) {
        n = n * 10 + (s[*i] - '0');
        ++*i;
        ++digits;
    }
    // A digit beyond maxDigits is an error, not the start of the next field, so 20091 does not
    // pass as a four-digit year. On failure *i may have moved, and a caller trying another form
    // must rewind it.
    if (digits == 0 || (*i < s.size() && s[*i] >= '0' && s[*i] <= '9')) return false;
    *out = n;
    return true;
}

bool Literal(const std::string& s, size_t* i, char c) {
    if (*i < s.size() && s[*i] == c) {
        ++*i;
        return true;
    }
    return false;
}

void Blanks(const std::string& s, size_t* i) {
    while (*i < s.size() && (s[*i] == ' ' || s[*i] == '\t')) ++*i;
}

// "h:mm[:ss] [AM|PM]" at *i.
bool Time(const std::string& s, size_t* i, SYSTEMTIME* st) {
    int h, m, sec = 0;
    if (!Number(s, i, 2, &h) || !Literal(s, i, ':') || !Number(s, i, 2, &m)) return false;
    if (Literal(s, i, ':') && !Number(s, i, 2, &sec)) return false;
    Blanks(s, i);
    if (*i + 1 < s.size() && (s[*i + 1] == 'M' || s[*i + 1] == 'm')) {
        char ap = s[*i];
        if (ap != 'A' && ap != 'a' && ap != 'P' && ap != 'p') return false;
        if (h < 1 || h > 12) return false;
        // The remainder turns 12 into 0 before the PM offset: 12 AM gives 0, 12 PM gives 12 and 3
        // PM gives 15.
        h = h % 12 + ((ap == 'P' || ap == 'p') ? 12 : 0);
        *i += 2;
    }
    st->wHour = static_cast<WORD>(h);
    st->wMinute = static_cast<WORD>(m);
    st->wSecond = static_cast<WORD>(sec);
    // The 24-hour form gets its range check only here, after the fields are stored; callers drop
    // st on false.
    return h < 24 && m < 60 && sec < 60;
}

HRESULT DateFromText(const OLECHAR* text, LCID, ULONG, DATE* out) {
    if (!text || !out) return E_INVALIDARG;
    std::string s = qb::ToUtf8(qb::WView(text));
    SYSTEMTIME st{};
    size_t i = 0;
    Blanks(s, &i);
    size_t start = i;
    int a, b, c;
    bool haveDate = false;
    // Forms are told apart by the first separator. Four digits are allowed here for an ISO year;
    // when no dash follows, i goes back to start and the next form is tried.
    if (Number(s, &i, 4, &a) && Literal(s, &i, '-')) {
        // ISO 8601.
        if (!Number(s, &i, 2, &b) || !Literal(s, &i, '-') || !Number(s, &i, 2, &c)) return DISP_E_TYPEMISMATCH;
        st.wYear = static_cast<WORD>(a);
        st.wMonth = static_cast<WORD>(b);
        st.wDay = static_cast<WORD>(c);
        haveDate = true;
        if (Literal(s, &i, 'T') || Literal(s, &i, ' ')) {
            Blanks(s, &i);
            if (i < s.size() && !Time(s, &i, &st)) return DISP_E_TYPEMISMATCH;
        }
    } else {
        i = start;
        if (Number(s, &i, 2, &a) && Literal(s, &i, '/')) {
            if (!Number(s, &i, 2, &b) || !Literal(s, &i, '/') || !Number(s, &i, 4, &c)) return DISP_E_TYPEMISMATCH;
            st.wMonth = static_cast<WORD>(a);
            st.wDay = static_cast<WORD>(b);
            st.wYear = static_cast<WORD>(c);
            haveDate = true;
            Blanks(s, &i);
            if (i < s.size() && !Time(s, &i, &st)) return DISP_E_TYPEMISMATCH;
        } else {
            i = start;
            if (!Time(s, &i, &st)) return DISP_E_TYPEMISMATCH;
        }
    }
    Blanks(s, &i);
    if (i != s.size()) return DISP_E_TYPEMISMATCH;
    // A time alone takes day zero, so the result is the bare fraction: 6:00 PM gives 0.75.
    if (!haveDate) {
        st.wYear = 1899;
        st.wMonth = 12;
        st.wDay = 30;
    }
    // Calendar checks are left to this call: 2/30/2009 parses but is refused here, as is a year
    // below 100.
    return SystemTimeToVariantTime(&st, out) ? S_OK : DISP_E_TYPEMISMATCH;
}

HRESULT TextFromDate(DATE value, LCID, ULONG, BSTR* out) {
    if (!out) return E_INVALIDARG;
    SYSTEMTIME st;
    if (!VariantTimeToSystemTime(value, &st)) return DISP_E_OVERFLOW;
    char buf[64];
    const bool dayZero = st.wYear == 1899 && st.wMonth == 12 && st.wDay == 30;
    const bool midnight = st.wHour == 0 && st.wMinute == 0 && st.wSecond == 0;
    // Hours 0 and 12 both print as 12; 15 prints as 3.
    int h12 = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
    const char* ampm = st.wHour < 12 ? "AM" : "PM";
    // Day zero at midnight takes the date branch and prints 12/30/1899.
    if (dayZero && !midnight)
        std::snprintf(buf, sizeof buf, "%d:%02d:%02d %s", h12, st.wMinute, st.wSecond, ampm);
    else if (midnight)
        std::snprintf(buf, sizeof buf, "%d/%d/%d", st.wMonth, st.wDay, st.wYear);
    else
        std::snprintf(buf, sizeof buf, "%d/%d/%d %d:%02d:%02d %s", st.wMonth, st.wDay, st.wYear, h12, st.wMinute,
                      st.wSecond, ampm);
    std::u16string w = qb::ToUtf16(buf);
    *out = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

struct InstallDateText {
    InstallDateText() { qb::SetDateTextConverters(DateFromText, TextFromDate); }
} g_installDateText;

}  // namespace
