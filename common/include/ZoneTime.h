// A calendar's local time as UTC, for the two ends of the appointment
// packets (the device provider and a desktop calendar's side): both must
// read a local time the same way, or an item moves on its way back.
#pragma once

#include <win/time.h>

// A local time of `zone` as UTC, by the zone's rule on the time's own date.
// A local time that occurs twice (the hour the clocks go back) is summer
// time, as the platform takes it. A local time that never occurs (the hour
// the clocks skip in spring) is taken with the offset in force before the
// change: it stands for the same time of day moved forward by the change,
// as iCalendar (RFC 5545) reads it. So an appointment from 01:30 to 02:30 on
// the change day lasts an hour, and ends at 03:30 summer time; the platform
// alone takes such a time as summer time, which moves it back by the
// change (the appointment would end as it starts). FALSE when the time
// cannot be converted.
inline BOOL ZoneLocalTimeToUtc(const TIME_ZONE_INFORMATION& zone, const SYSTEMTIME& local, SYSTEMTIME* utc) {
    SYSTEMTIME out{}, back{};
    if (!TzSpecificLocalTimeToSystemTime(&zone, &local, &out)) return FALSE;
    FILETIME asked{}, read{};
    if (!SystemTimeToTzSpecificLocalTime(&zone, &out, &back) || !SystemTimeToFileTime(&local, &asked) ||
        !SystemTimeToFileTime(&back, &read))
        return FALSE;
    if (CompareFileTime(&asked, &read) == 0) {
        *utc = out;
        return TRUE;
    }
    // Skipped: the offset before the change is the larger of the two (the
    // clocks go forward when the offset from UTC grows).
    const LONG before = zone.Bias + (zone.StandardBias > zone.DaylightBias ? zone.StandardBias : zone.DaylightBias);
    const LONGLONG ticks = static_cast<LONGLONG>(static_cast<ULONGLONG>(asked.dwHighDateTime) << 32 |
                                                 asked.dwLowDateTime) +
                           static_cast<LONGLONG>(before) * 600000000LL;
    if (ticks < 0) return FALSE;
    const FILETIME moved{static_cast<DWORD>(static_cast<ULONGLONG>(ticks)),
                         static_cast<DWORD>(static_cast<ULONGLONG>(ticks) >> 32)};
    return FileTimeToSystemTime(&moved, utc);
}
