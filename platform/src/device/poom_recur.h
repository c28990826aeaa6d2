// Pocket Outlook's recurrence: the pattern an appointment keeps, checked as
// it is put, and its occurrences, expanded by libical from a recurrence rule
// made of the pattern (the days in local time, without a zone).
#pragma once

#include <device/poom.h>

#include <string>

namespace qb::poomimpl {

// A recurrence pattern as stored. Dates are automation DATEs in local time.
struct Pattern {
    LONG type = olRecursDaily;
    LONG interval = 1;
    LONG instance = 1;
    LONG dayOfWeekMask = 0;
    LONG dayOfMonth = 1;
    LONG monthOfYear = 1;
    bool noEndDate = true;
    LONG occurrences = 0;   // > 0: the pattern ends after that many (noEndDate false)
    DATE patternStart = 0;  // a day (midnight)
    DATE patternEnd = 0;    // a day: the last one, when it ends by date
    DATE startTime = 0;     // as put: its time of day, and with endTime the duration
    DATE endTime = 0;

    bool operator==(const Pattern&) const = default;
};

// The pattern fields a setter may put.
enum class PatternField {
    Type, Interval, Instance, DayOfWeekMask, DayOfMonth, MonthOfYear, Occurrences
};
// Whether a value is in range for the field (see IRecurrencePattern).
bool ValidPatternValue(PatternField field, LONG value);
// Whether a date can be a pattern date: a local time of the years 1601..9999.
bool ValidPatternDate(DATE date);
// The day of a date (its midnight), when the date is valid.
bool DayOf(DATE date, DATE* day);
// Local days are named yyyymmdd; 0 for an invalid date.
LONG DayKey(DATE date);
DATE DateOfDayKey(LONG key);

// The pattern a non-recurring appointment gets when asked for one: daily
// from the day of its start, at its start and end, without end.
Pattern DefaultPattern(DATE start, DATE end);

// The start and end (local) of the pattern's occurrence on a day, when it
// has one. All-day appointments start at midnight and last whole days.
bool OccurrenceOnDay(const Pattern& pattern, bool allDay, LONG dayKey, DATE* start, DATE* end);
// The number of occurrences up to the pattern's end date (0 for a pattern
// without end), and the day of its last occurrence when it ends after a
// number of them (false when there is none).
LONG OccurrencesUpToEnd(const Pattern& pattern);
bool LastOccurrenceDay(const Pattern& pattern, DATE* day);
// The start of the occurrence of a day as the pattern gives it.
DATE OriginalStart(const Pattern& pattern, bool allDay, LONG dayKey);

// The recurrence rule libical expands (for tests and debugger output).
std::string RuleText(const Pattern& pattern);

}  // namespace qb::poomimpl
