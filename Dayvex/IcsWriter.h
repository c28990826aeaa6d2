// The iCalendar writer: content lines (UTF-8, CR LF, folded at 75 octets
// without splitting a character), the date forms, and the VEVENT, VTODO,
// VALARM and RRULE writers. Values written "as stored" (UID, URL, TZIDs,
// attendee names and addresses, kept lines) never carry CR, LF or other
// control characters into the file. Functions below throw std::bad_alloc
// when out of memory unless they say otherwise.
#pragma once

#include "Alarm.h"
#include "Appointment.h"
#include "Bstr.h"
#include "CalendarData.h"
#include "ContentWriter.h"
#include "IcsSyntax.h"
#include "RRuleCodec.h"
#include "RecurrencePattern.h"

#include <string_view>

// Converts to UTF-8 (lone surrogates become U+FFFD) and appends the line with
// CR LF, folded: the first line takes at most 75 octets, each further one a
// SPACE and at most 74 octets; a multi-byte character is never split. S_OK.
HRESULT WriteContentLine(CContentWriter& file, std::u16string_view text);
// name ':' value, the value as stored (control characters dropped).
HRESULT WriteProperty(CContentWriter& file, std::u16string_view name, std::u16string_view value);
// name ':' yyyymmddThhmmssZ (the stored value, no zone conversion).
HRESULT WriteUtcDateTime(CContentWriter& file, std::u16string_view name, DATE date);
// name ";VALUE=DATE:" yyyymmdd.
HRESULT WriteDate(CContentWriter& file, std::u16string_view name, DATE date);
// name ";TZID=" tzid ':' yyyymmddThhmmss (TZID quoted when it holds , ; : ),
// or the UTC form when tzid is empty.
HRESULT WriteDateTimeTz(CContentWriter& file, std::u16string_view name, std::u16string_view tzid, DATE date);
// name ':' decimal value.
HRESULT WriteIntProperty(CContentWriter& file, std::u16string_view name, LONG value);

// "RRULE:" and the rule: the original text of a rule these fields cannot
// express while the fields are unchanged, else FormatRRule. E_FAIL (nothing
// written) when there is no rule.
HRESULT WriteRRule(CContentWriter& file, const CRecurrencePattern& pattern);
// The VALARM block; E_FAIL (nothing written) when alarmUid is empty.
HRESULT WriteVAlarm(CContentWriter& file, const CAlarm& alarm);
// A task as a VTODO block.
HRESULT WriteVTodo(CContentWriter& file, const CAppointment& task);
// An appointment as a VEVENT (a task as a VTODO); a recurring master's
// exception appointments are written just before it.
HRESULT WriteVEvent(CContentWriter& file, const CAppointment& appointment, const CCalendarData& data);

// The whole calendar: BEGIN:VCALENDAR, the header values, the kept calendar
// lines, one VTIMEZONE block when any rule exists (the machine zone's block
// from the map, else the map's first, else one generated for the machine
// zone), every other block an item names, every master in key order (its
// changed occurrences first), the changed occurrences read without a master,
// END:VCALENDAR. Appends to file (a sink of file has it all at the end).
// S_OK, E_OUTOFMEMORY or the sink's failure. Never throws.
HRESULT WriteCalendar(const CCalendarData& data, CContentWriter& file) noexcept;

// True when a calendar name can become a file name: one plain, non-empty
// path component (no '\' or '/', no drive, not "." or "..", no control
// characters or characters Windows file names cannot hold) that fits.
bool IsValidCalendarName(std::u16string_view name) noexcept;
// The calendar's file: <local application data> "Microsoft\Windows Calendar
// \Calendars" <name>[.ics]. S_OK; E_INVALIDARG for a name IsValidCalendarName
// refuses, or when the path does not fit in MAX_PATH.
HRESULT GetCalendarFilePath(std::u16string_view name, CBstr& path);

// printf-style formatting into at most 2,047 characters: %s (const WCHAR*),
// %d and %u (32-bit), %%, with optional '0' flag and width. Replaces out and
// returns the length, or 0 (out unchanged) when the result does not fit or
// the format is not understood.
int FormatString(CBstr& out, const WCHAR* format, ...);
