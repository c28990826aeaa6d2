// Small date functions shared by the reader, the writer, the time zones and
// the recurrence walks, and the making of new UIDs.
//
// Dates are OLE Automation DATEs (days since 1899-12-30, the fraction is the
// time of day; for negative dates the fraction still counts forward from
// midnight). Conversions keep whole seconds, rounding to the nearest one, and
// accept 0100-01-01 to 9999-12-31 23:59:59; anything else fails.
#pragma once

#include "Bstr.h"

#include <win/windows.h>

// "No date": 4501-01-01 00:00:00. Every date field starts at this value.
constexpr DATE NO_DATE = 949998.0;

// 100 ns units (FILETIME ticks).
constexpr LONGLONG TICKS_PER_SECOND = 10000000LL;
constexpr LONGLONG TICKS_PER_MINUTE = 60 * TICKS_PER_SECOND;
constexpr LONGLONG TICKS_PER_HOUR = 60 * TICKS_PER_MINUTE;
constexpr LONGLONG TICKS_PER_DAY = 24 * TICKS_PER_HOUR;
constexpr LONGLONG TICKS_PER_WEEK = 7 * TICKS_PER_DAY;

bool IsLeapYear(LONG year);
// 28/29 for February, 30 for April, June, September, November; 31 for every
// other value, months outside 1..12 included.
LONG DaysInMonth(LONG month, LONG year);

// DATE <-> SYSTEMTIME (wDayOfWeek filled, milliseconds 0). False when out of
// range or (SYSTEMTIME) when a field is not a valid calendar value.
bool DateToSystemTime(DATE date, SYSTEMTIME* st);
bool SystemTimeToDate(const SYSTEMTIME& st, DATE* date);
// SYSTEMTIME <-> FILETIME ticks since 1601-01-01 (milliseconds kept).
bool SystemTimeToTicks(const SYSTEMTIME& st, LONGLONG* ticks);
bool TicksToSystemTime(LONGLONG ticks, SYSTEMTIME* st);
// DATE <-> ticks through a SYSTEMTIME (whole seconds).
bool DateToTicks(DATE date, LONGLONG* ticks);
bool TicksToDate(LONGLONG ticks, DATE* date);
// A date with its time of day dropped (00:00:00).
DATE DateOnly(DATE date);

// Whole days counted from 1601-01-01 (day 0, a Monday); the time of day is
// dropped. The supported days run from 0100-01-01 to LAST_DAY (9999-12-31).
bool DateToDay(DATE date, LONGLONG* day);
bool DayToDate(LONGLONG day, DATE* date);
bool DayToSystemTime(LONGLONG day, SYSTEMTIME* st);
bool CalendarDay(LONG year, LONG month, LONG dayOfMonth, LONGLONG* day);
// 0 = Sunday ... 6 = Saturday.
int WeekdayOfDay(LONGLONG day);
extern const LONGLONG LAST_DAY;

// "%04d%02d%02d" of the date (year, month, day): the key of the exceptions
// map. An unconvertible date gives "00000000".
CBstr DateKey(DATE date);

// start + ticks, through SYSTEMTIME and FILETIME (whole seconds).
// S_OK; E_INVALIDARG when the start or the result is out of range (*result
// is then untouched).
HRESULT AddTicks(DATE start, LONGLONG ticks, DATE* result);

// (DateKey and NewUid throw std::bad_alloc when out of memory.)
// A new UID: a new GUID in registry form without its braces, 36 characters
// (8-4-4-4-12 upper-case hexadecimal digits). Replaces uid. S_OK, or the
// failure of CoCreateGuid. Throws std::bad_alloc when out of memory.
HRESULT NewUid(CBstr& uid);
