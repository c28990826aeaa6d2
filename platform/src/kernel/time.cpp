// System time, FILETIME and SYSTEMTIME conversions, and the machine's time
// zone read from its registry.
#include "core/civil_date.h"
#include "kernel/kernel_internal.h"

#include <qb/text.h>
#include <win/registry.h>
#include <win/time.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace qb::kernel;

namespace {

// Ticks are FILETIME units of 100 nanoseconds counted from 1601-01-01: 60 s of 10,000,000 ticks
// make 600,000,000 a minute, and 1440 minutes make 864,000,000,000 a day.
constexpr LONGLONG kTicksPerMinute = 600000000LL;
constexpr LONGLONG kTicksPerDay = 864000000000LL;
// The largest tick count that is still non-negative as a signed LONGLONG, the type all the
// arithmetic here uses.
constexpr ULONGLONG kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

// Days from 1601-01-01 to y-m-d (proleptic Gregorian).
constexpr LONGLONG kDays1601To1970 = 134774;
// Day 0 is 1601-01-01, so 1970-01-01 gives 134774; CivilFromDays takes the same shift off again.
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) { return qb::DaysFromCivil(y, m, d) + kDays1601To1970; }

void CivilFromDays(LONGLONG days1601, LONGLONG* y, unsigned* m, unsigned* d) {
    long long year = 0;
    qb::CivilFromDays(days1601 - kDays1601To1970, &year, m, d);
    *y = year;
}

bool IsLeap(LONGLONG y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table unchecked; callers test the month first.
unsigned DaysInMonth(LONGLONG y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Refuses any field out of range and leaves *ticks alone then; wDayOfWeek is not looked at. The
// month test stands before DaysInMonth because that call indexes by month. The year limit also
// keeps the sum below within 63 bits. Example: 1601-01-02 00:01 gives 864,000,000,000 +
// 600,000,000 = 864,600,000,000.
bool ToTicks(const SYSTEMTIME& st, LONGLONG* ticks) {
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
        st.wMilliseconds > 999)
        return false;
    LONGLONG days = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
    *ticks = days * kTicksPerDay + st.wHour * 36000000000LL + st.wMinute * kTicksPerMinute + st.wSecond * 10000000LL +
             st.wMilliseconds * 10000LL;
    return true;
}

// The inverse of ToTicks, by whole days and the rest of the day. Negative ticks are refused with
// *st untouched. The year is not capped at 30827 here, so a caller that needs ToTicks' range must
// check it.
bool FromTicks(LONGLONG ticks, SYSTEMTIME* st) {
    if (ticks < 0) return false;
    LONGLONG days = ticks / kTicksPerDay;
    LONGLONG rest = ticks % kTicksPerDay;
    LONGLONG y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    st->wHour = static_cast<WORD>(rest / 36000000000LL);
    // Dividing gives minutes since midnight and the remainder drops the whole hours: 13:45 is
    // minute 825, and 825 % 60 = 45. Seconds and milliseconds work the same way.
    st->wMinute = static_cast<WORD>(rest / kTicksPerMinute % 60);
    st->wSecond = static_cast<WORD>(rest / 10000000LL % 60);
    st->wMilliseconds = static_cast<WORD>(rest / 10000LL % 1000);
    return true;
}

// The high half is widened before the shift, as a 32-bit value can't be shifted by 32. A FILETIME
// with its top bit set comes out negative, which callers test for.
LONGLONG Ticks(const FILETIME& ft) {
    return static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
FILETIME FileTime(LONGLONG ticks) {
    auto v = static_cast<ULONGLONG>(ticks);
    return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

// ---- Zone rules ------------------------------------------------------------------

bool HasDaylight(const TIME_ZONE_INFORMATION& z) { return z.DaylightDate.wMonth != 0 && z.StandardDate.wMonth != 0; }

// UTC = local + bias, so callers subtract this to reach local time and add it to reach UTC. With
// Bias -60 and DaylightBias -60, daylight time gives -120 minutes, or -72,000,000,000 ticks. The
// cast makes the sum 64-bit.
LONGLONG BiasTicks(const TIME_ZONE_INFORMATION& z, bool daylight) {
    return (static_cast<LONGLONG>(z.Bias) + (daylight ? z.DaylightBias : z.StandardBias)) * kTicksPerMinute;
}

// Biases beyond two days are no zone's: such a record (from a packet, say) is
// refused rather than let to carry times out of range.
bool SaneZone(const TIME_ZONE_INFORMATION& z) {
    // Each bias is tested by itself, so the total of two can still reach four days.
    auto ok = [](LONG minutes) { return minutes >= -2880 && minutes <= 2880; };
    return ok(z.Bias) && ok(z.StandardBias) && ok(z.DaylightBias);
}

// The local instant of a transition in a year: the wDay-th (5 = last)
// wDayOfWeek of wMonth at the given time; or, with wYear set, that one date.
bool TransitionIn(const SYSTEMTIME& rule, LONGLONG year, LONGLONG* ticks) {
    // Also guards DaysInMonth below, which indexes by month.
    if (rule.wMonth < 1 || rule.wMonth > 12) return false;
    SYSTEMTIME at = rule;
    if (rule.wYear != 0) {
        // A dated rule holds in its own year only; in other years the callers then report no
        // daylight time.
        if (rule.wYear != year) return false;
    } else {
        if (rule.wDayOfWeek > 6 || rule.wDay < 1 || rule.wDay > 5) return false;
        // Weekday of the 1st with Sunday as 0; the + 1 is there because day 0 was a Monday.
        unsigned firstDow = static_cast<unsigned>((DaysFromCivil(year, rule.wMonth, 1) + 1) % 7);
        // First matching weekday, then whole weeks on; the loop steps back when the fifth one does
        // not exist. Last Sunday (0, wDay 5) of October 2024: the 1st is a Tuesday (2), so 1 + 5 +
        // 28 = 34, which becomes 27.
        unsigned day = 1 + (rule.wDayOfWeek + 7 - firstDow) % 7 + (rule.wDay - 1u) * 7;
        while (day > DaysInMonth(year, rule.wMonth)) day -= 7;
        at.wYear = static_cast<WORD>(year);
        at.wDay = static_cast<WORD>(day);
    }
    // Clamped because ToTicks would refuse the whole rule otherwise: hour 24 is read as 23.
    at.wHour = std::min<WORD>(at.wHour, 23);
    at.wMinute = std::min<WORD>(at.wMinute, 59);
    at.wSecond = std::min<WORD>(at.wSecond, 59);
    at.wMilliseconds = std::min<WORD>(at.wMilliseconds, 999);
    return ToTicks(at, ticks);
}

// A time that a bias has carried below zero counts as 1601, since the clamp keeps FromTicks from
// refusing it.
LONGLONG YearOf(LONGLONG ticks) {
    SYSTEMTIME st;
    if (!FromTicks(std::max<LONGLONG>(ticks, 0), &st)) return 1601;
    return st.wYear;
}

// The start is inside, the end outside. When start is after end the window runs over New Year, as
// in southern zones: with October to April, January is inside by t < end and July is outside.
// Equal bounds take the second branch and cover every time.
bool InWindow(LONGLONG t, LONGLONG start, LONGLONG end) {
    return start < end ? (t >= start && t < end) : (t >= start || t < end);
}

// Whether daylight time is in force at a UTC instant.
bool DaylightAtUtc(const TIME_ZONE_INFORMATION& z, LONGLONG utc) {
    if (!HasDaylight(z)) return false;
    // The rules are per local year, so the year is taken from the standard local time, not from
    // UTC.
    LONGLONG year = YearOf(utc - BiasTicks(z, false));
    LONGLONG start, end;
    // The change to daylight time is given in standard time, the change back in daylight time.
    if (!TransitionIn(z.DaylightDate, year, &start) || !TransitionIn(z.StandardDate, year, &end)) return false;
    // Both transitions are moved to UTC before comparing. With standard bias -60 and daylight bias
    // -120, a start at 02:00 and an end at 03:00 both become 01:00 UTC.
    start += BiasTicks(z, false);
    end += BiasTicks(z, true);
    return InWindow(utc, start, end);
}

// Whether a local time reads as daylight time; a time that occurs twice is
// taken as daylight time, one that never occurs too.
bool DaylightAtLocal(const TIME_ZONE_INFORMATION& z, LONGLONG local) {
    if (!HasDaylight(z)) return false;
    LONGLONG year = YearOf(local);
    LONGLONG start, end;
    if (!TransitionIn(z.DaylightDate, year, &start) || !TransitionIn(z.StandardDate, year, &end)) return false;
    // Compared without any bias. If clocks go from 02:00 to 03:00 in spring, the skipped 02:30 is
    // already past start; if they go back from 03:00 to 02:00 in autumn, the repeated 02:30 is
    // still before end.
    return InWindow(local, start, end);
}

// Copies at most 31 characters of the 32, so the zero fill leaves a terminator; longer names are
// cut.
void CopyName(std::u16string_view name, WCHAR (&out)[32]) {
    std::memset(out, 0, sizeof out);
    std::memcpy(out, name.data(), std::min<size_t>(name.size(), 31) * sizeof(WCHAR));
}

// Little-endian, built byte by byte so that neither alignment nor host order matters.
LONG ReadLong(const BYTE* p) {
    return static_cast<LONG>(static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
                             static_cast<DWORD>(p[3]) << 24);
}

// The eight little-endian words are in SYSTEMTIME order, where the weekday comes third, before the
// day.
SYSTEMTIME ReadSystemTime(const BYTE* p) {
    WORD w[8];
    for (int i = 0; i < 8; ++i) w[i] = static_cast<WORD>(p[2 * i] | p[2 * i + 1] << 8);
    return SYSTEMTIME{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]};
}

// The machine's zone: its key's "TZI" and "Dlt" values, or UTC without
// daylight saving when the key or a whole TZI is missing.
TIME_ZONE_INFORMATION MachineZone() {
    // Zeroed biases and months already mean UTC without daylight time, so every early way out
    // returns a usable zone.
    TIME_ZONE_INFORMATION z{};
    std::u16string key = qb::Current().TimeZoneKey();
    CopyName(key, z.StandardName);
    CopyName(key, z.DaylightName);
    std::u16string path = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\" + key;
    HKEY h = nullptr;
    if (key.empty() || RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return z;
    // Three 4-byte biases and two 16-byte dates: 12 + 32 = 44, hence the offsets 12 and 28 below.
    BYTE tzi[44];
    DWORD type = 0, size = sizeof tzi;
    if (RegQueryValueExW(h, u"TZI", nullptr, &type, tzi, &size) == ERROR_SUCCESS && type == REG_BINARY &&
        size == sizeof tzi) {
        z.Bias = ReadLong(tzi);
        z.StandardBias = ReadLong(tzi + 4);
        z.DaylightBias = ReadLong(tzi + 8);
        z.StandardDate = ReadSystemTime(tzi + 12);
        z.DaylightDate = ReadSystemTime(tzi + 28);
        // A refused record is cleared whole, dates too, so that HasDaylight answers false.
        if (!SaneZone(z)) {
            z.Bias = z.StandardBias = z.DaylightBias = 0;
            z.StandardDate = z.DaylightDate = SYSTEMTIME{};
        }
    }
    WCHAR dlt[64] = {};
    // One character is held back, so the zero-filled buffer stays terminated even if the stored
    // string is not.
    size = sizeof dlt - sizeof(WCHAR);
    if (RegQueryValueExW(h, u"Dlt", nullptr, &type, reinterpret_cast<BYTE*>(dlt), &size) == ERROR_SUCCESS &&
        type == REG_SZ)
        CopyName(qb::WView(dlt), z.DaylightName);
    RegCloseKey(h);
    return z;
}

// Current bias of the machine's zone (daylight saving as in force now).
LONGLONG CurrentBias() {
    TIME_ZONE_INFORMATION z = MachineZone();
    return BiasTicks(z, DaylightAtUtc(z, static_cast<LONGLONG>(qb::Current().NowFileTime())));
}

// Daylight time is judged at the instant given, not now. The input is turned into ticks before
// *local is written, so both pointers may name the same structure. A result before 1601 fails.
BOOL ToLocal(const TIME_ZONE_INFORMATION& z, const SYSTEMTIME* utc, SYSTEMTIME* local) {
    LONGLONG t;
    if (!utc || !local || !SaneZone(z) || !ToTicks(*utc, &t)) return Fail(ERROR_INVALID_PARAMETER);
    if (!FromTicks(t - BiasTicks(z, DaylightAtUtc(z, t)), local)) return Fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

}  // namespace

extern "C" {

QB_API void GetSystemTime(LPSYSTEMTIME time) {
    if (time) FromTicks(static_cast<LONGLONG>(qb::Current().NowFileTime()), time);
}

QB_API void GetSystemTimeAsFileTime(LPFILETIME time) {
    if (time) *time = FileTime(static_cast<LONGLONG>(qb::Current().NowFileTime()));
}

QB_API void GetLocalTime(LPSYSTEMTIME time) {
    if (!time) return;
    SYSTEMTIME utc;
    GetSystemTime(&utc);
    ToLocal(MachineZone(), &utc, time);
}

QB_API BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
    if (Injected("FileTimeToSystemTime")) return FALSE;
    // Range check on the unsigned value, before it is used as a signed one.
    if (!fileTime || !systemTime || static_cast<ULONGLONG>(Ticks(*fileTime)) > kMaxFileTime)
        return Fail(ERROR_INVALID_PARAMETER);
    SYSTEMTIME st;
    // The highest tick counts fall in year 30828, which ToTicks would refuse. Working in st keeps
    // the caller's structure untouched on failure.
    if (!FromTicks(Ticks(*fileTime), &st) || st.wYear > 30827) return Fail(ERROR_INVALID_PARAMETER);
    *systemTime = st;
    return TRUE;
}

QB_API BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime) {
    if (Injected("SystemTimeToFileTime")) return FALSE;
    LONGLONG t;
    if (!systemTime || !fileTime || !ToTicks(*systemTime, &t)) return Fail(ERROR_INVALID_PARAMETER);
    *fileTime = FileTime(t);
    return TRUE;
}

// Compared unsigned, so a value with the top bit set sorts last rather than first. Neither pointer
// may be null.
QB_API LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
    ULONGLONG x = static_cast<ULONGLONG>(Ticks(*a)), y = static_cast<ULONGLONG>(Ticks(*b));
    return x < y ? -1 : x > y ? 1 : 0;
}

// Uses the bias in force now, whatever the date converted: in summer a January time gets the
// summer bias too. SystemTimeToTzSpecificLocalTime judges the date itself.
QB_API BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local) {
    if (Injected("FileTimeToLocalFileTime")) return FALSE;
    if (!utc || !local) return Fail(ERROR_INVALID_PARAMETER);
    // A time at either end of the range has no local time (never wraps).
    LONGLONG t = 0;
    // Bias 300 takes tick 0 below zero, and a negative bias can overflow near the top; both are
    // refused.
    if (Ticks(*utc) < 0 || __builtin_sub_overflow(Ticks(*utc), CurrentBias(), &t) || t < 0)
        return Fail(ERROR_INVALID_PARAMETER);
    *local = FileTime(t);
    return TRUE;
}

// Adds the same current bias, so it undoes FileTimeToLocalFileTime as long as that bias has not
// changed in between.
QB_API BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME utc) {
    if (Injected("LocalFileTimeToFileTime")) return FALSE;
    if (!utc || !local) return Fail(ERROR_INVALID_PARAMETER);
    LONGLONG t = 0;
    if (Ticks(*local) < 0 || __builtin_add_overflow(Ticks(*local), CurrentBias(), &t) || t < 0)
        return Fail(ERROR_INVALID_PARAMETER);
    *utc = FileTime(t);
    return TRUE;
}

QB_API BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* utc,
                                            LPSYSTEMTIME local) {
    if (Injected("SystemTimeToTzSpecificLocalTime")) return FALSE;
    return ToLocal(zone ? *zone : MachineZone(), utc, local);
}

QB_API BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* local,
                                            LPSYSTEMTIME utc) {
    if (Injected("TzSpecificLocalTimeToSystemTime")) return FALSE;
    LONGLONG t;
    if (!local || !utc || !ToTicks(*local, &t)) return Fail(ERROR_INVALID_PARAMETER);
    TIME_ZONE_INFORMATION z = zone ? *zone : MachineZone();
    if (!SaneZone(z)) return Fail(ERROR_INVALID_PARAMETER);
    // With a total bias of -120 minutes, 12:00 local becomes 10:00 UTC.
    if (!FromTicks(t + BiasTicks(z, DaylightAtLocal(z, t)), utc)) return Fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

QB_API DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION zone) {
    if (Injected("GetTimeZoneInformation")) return TIME_ZONE_ID_INVALID;
    if (!zone) return FailWith(ERROR_INVALID_PARAMETER, TIME_ZONE_ID_INVALID);
    *zone = MachineZone();
    // The structure is filled in even when the answer is UNKNOWN; the return value tells the
    // caller which of the two extra biases applies.
    if (!HasDaylight(*zone)) return TIME_ZONE_ID_UNKNOWN;
    return DaylightAtUtc(*zone, static_cast<LONGLONG>(qb::Current().NowFileTime())) ? TIME_ZONE_ID_DAYLIGHT
                                                                                  : TIME_ZONE_ID_STANDARD;
}

}  // extern "C"
