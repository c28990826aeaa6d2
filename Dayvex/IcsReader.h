// The iCalendar reader: content lines, value parsers and the block parsers
// that turn VEVENT, VTODO and VALARM blocks into the calendar records.
//
// The reader is tolerant: it never rejects a file. What it does not
// interpret is kept verbatim and written back; a value it cannot read leaves
// its field at the default. Functions below throw std::bad_alloc when out of
// memory unless they say otherwise.
#pragma once

#include "Alarm.h"
#include "Attendee.h"
#include "Bstr.h"
#include "CalendarData.h"
#include "ContentReader.h"
#include "IcsSyntax.h"
#include "RRuleCodec.h"
#include "RecurrencePattern.h"

#include <string_view>
#include <vector>

// One unfolded line (UTF-8 or UTF-16LE file). UTF-8: CR LF or a lone LF ends
// a line, and a line break followed by SPACE or TAB is a fold (the break and
// that one blank are dropped); a lone CR is text. UTF-16LE: CR or LF end a
// line; a run of breaks and blanks ending in a blank is a fold. S_OK, or
// E_FAIL with no line at the end of the file or for an empty line.
HRESULT ReadContentLineUtf8(CContentReader& file, CBstr& line);
HRESULT ReadContentLineUtf16(CContentReader& file, CBstr& line);

bool StartsWithNoCase(std::u16string_view text, std::u16string_view word) noexcept;
// The text after the first ':' of the line; E_FAIL when it has none.
HRESULT ValueAfterColon(std::u16string_view line, CBstr& value);

// DURATION to signed 100 ns ticks. Only the value counts: parameters in front
// of the first ':' outside quotes are skipped. S_OK.
HRESULT ParseDuration(std::u16string_view text, LONGLONG* ticks);
// A DATE or DATE-TIME value as it follows the property name (parameters, ':'
// and the value, or the value alone). TZID and VALUE are taken from the
// parameters; a trailing Z/z is ignored (no conversion). S_OK with *date set
// (and tzid when a TZID parameter was given); E_FAIL with nothing set when
// the value is not a valid date, or a TZID parameter has no value.
HRESULT ParseDateTimeValue(std::u16string_view value, DATE* date, CBstr& tzid);
// EXDATE: a comma-separated list with optional TZID (and VALUE) parameters.
// S_OK with the valid dates in list order; E_FAIL when none. *dateOnly, when
// asked, tells a list of dates (VALUE=DATE, or no time of day in any).
HRESULT ParseDateList(std::u16string_view value, std::vector<DATE>& dates, CBstr& tzid, bool* dateOnly = nullptr);
// ATTENDEE: fills cn, mailto and the other parameters. S_OK when cn or mailto
// is not empty, else E_FAIL.
HRESULT ParseAttendee(std::u16string_view value, CAttendee& attendee);

// The block parsers: the file is positioned after the BEGIN line; they read
// up to and including the matching END line. An unterminated block ends at
// its parent's END (or at a line no such block can hold), which is left for
// the parent. ParseVEvent and ParseVTodo store what they built in the maps.
HRESULT ParseVAlarm(CContentReader& file, CAlarm& alarm);
HRESULT ParseVEvent(CContentReader& file, CCalendarData& data);
HRESULT ParseVTodo(CContentReader& file, CCalendarData& data);

// A whole calendar file in memory: detects the encoding from the byte-order
// mark (EF BB BF: UTF-8 after it; FF FE: UTF-16LE after it; else UTF-8 from
// byte 0), sets data.encoding, reads the VCALENDAR level (header values, kept
// lines, VTIMEZONE, VEVENT and VTODO blocks) and links the exceptions.
// data is not cleared first (call data.Clear()). S_OK when the content is a
// calendar (begins with BEGIN:VCALENDAR), S_FALSE when it is not (nothing is
// stored), E_OUTOFMEMORY (data then holds part of the file; clear it).
// Never throws.
HRESULT ReadCalendar(const BYTE* bytes, size_t size, CCalendarData& data) noexcept;
