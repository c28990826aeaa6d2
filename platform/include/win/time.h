// Time of the stand-in. The clock is the current machine's
// (qb::Machine::NowFileTime, UTC); the time zone is the one the machine's
// zone key names in its registry, under HKEY_LOCAL_MACHINE
// "SOFTWARE\Microsoft\Windows NT\CurrentVersion\Time Zones" (values "TZI"
// and "Dlt" of the key's subkey). Without that subkey the machine runs on
// UTC without daylight saving.
//
// As on the platform, FileTimeToLocalFileTime and LocalFileTimeToFileTime
// apply the bias in force now (daylight saving included when it is in force
// now), whatever the date converted; GetLocalTime and the
// ...TzSpecific... conversions apply the rule in force at the date converted.
#pragma once

#include <win/types.h>

struct TIME_ZONE_INFORMATION {
    LONG Bias;  // minutes; UTC = local time + Bias
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;  // change to standard time, in local daylight time
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;  // change to daylight time, in local standard time
    LONG DaylightBias;
};
// The platform's record is 172 bytes; the time-zone packet property carries
// it byte for byte.
static_assert(sizeof(TIME_ZONE_INFORMATION) == 172, "TIME_ZONE_INFORMATION is 172 bytes");
using LPTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;
using PTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;

#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu

extern "C" {

QB_API void GetSystemTime(LPSYSTEMTIME time);
QB_API void GetSystemTimeAsFileTime(LPFILETIME time);
QB_API void GetLocalTime(LPSYSTEMTIME time);
// Fails with ERROR_INVALID_PARAMETER for times past year 30827.
QB_API BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
// Fails with ERROR_INVALID_PARAMETER when a field is out of range (year
// 1601..30827, month 1..12, the day within the month, hour < 24,
// minute < 60, second < 60, milliseconds < 1000); wDayOfWeek is ignored.
QB_API BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);
// -1, 0 or 1.
QB_API LONG CompareFileTime(const FILETIME* a, const FILETIME* b);
QB_API BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local);
QB_API BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME utc);
// zone NULL: the machine's zone.
QB_API BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* utc,
                                            LPSYSTEMTIME local);
// A local time that occurs twice (the hour before the change back to
// standard time) is taken as daylight time.
QB_API BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* local,
                                            LPSYSTEMTIME utc);
// StandardName is the zone's key name, DaylightName its "Dlt" value.
// Answers TIME_ZONE_ID_UNKNOWN for a zone without daylight saving, else
// whether daylight saving is in force at the machine clock's time.
QB_API DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION zone);

}  // extern "C"
