// Recurrence occurrences: whole-day walks over a pattern, from the start day
// of its owning appointment (found by the pattern's uid). Every walk ends: an
// interval below 1 counts as 1, a weekly rule without days uses the start's
// weekday, and no walk goes past 9999-12-31. Never throw.
#pragma once

#include "CalendarData.h"
#include "RecurrencePattern.h"

// The user's first day of the week in SYSTEMTIME numbering (0 = Sunday),
// from GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_IFIRSTDAYOFWEEK).
int GetUserWeekStart() noexcept;

// Whether day is an occurrence day of the pattern.
bool IsOccurrenceDate(const CRecurrencePattern& pattern, DATE day, const CCalendarData& data) noexcept;
bool IsOccurrenceDate(const CRecurrencePattern& pattern, DATE day, const CCalendarData& data, int weekStart) noexcept;
// The day (00:00) of the last occurrence of a bounded pattern; NO_DATE when
// it has neither count nor until, its owner is missing, or it has no
// occurrence at all.
DATE GetLastOccurrenceDate(const CRecurrencePattern& pattern, const CCalendarData& data) noexcept;
DATE GetLastOccurrenceDate(const CRecurrencePattern& pattern, const CCalendarData& data, int weekStart) noexcept;
