// CAppointment: one VEVENT (appointment) or VTODO (task). The records of the
// calendar model are plain values: copies are deep and independent.
#pragma once

#include "Alarm.h"
#include "Attendee.h"
#include "Bstr.h"
#include "DateFunctions.h"
#include "KeyedMap.h"
#include "PropertyLine.h"

#include <vector>

using CAttendeeMap = CKeyedMap<CAttendee>;

// Values of CAppointment::priority (tasks).
enum : LONG { PRIORITY_NONE = -1, PRIORITY_LOW = 0, PRIORITY_NORMAL = 1, PRIORITY_HIGH = 2 };

class CAppointment {
public:
    CAppointment() = default;
    CAppointment(const CAppointment&) = default;
    CAppointment(CAppointment&&) noexcept = default;
    CAppointment& operator=(const CAppointment&) = default;
    CAppointment& operator=(CAppointment&&) noexcept = default;
    virtual ~CAppointment() = default;

    CBstr uid;            // "UID"; for an exception appointment a UID of our own
    CBstr summary;        // "SUMMARY", unescaped
    CBstr location;       // "LOCATION", unescaped (events)
    CBstr description;    // "DESCRIPTION", unescaped; line breaks as CR LF
    CBstr url;            // "URL", without surrounding quotes
    CBstr masterUid;      // exception appointments: the master's UID
    DATE dtStart = NO_DATE;
    DATE dtEnd = NO_DATE;       // DTEND of an event, DUE of a task
    DATE dtStamp = NO_DATE;     // UTC
    DATE recurrenceId = NO_DATE;  // RECURRENCE-ID of an exception; COMPLETED of a task
    CBstr tzStart;        // TZID of dtStart ("X-CV-TZSTART")
    CBstr tzEnd;          // TZID of dtEnd ("X-CV-TZEND")
    CBstr tzRecurrenceId; // TZID read with RECURRENCE-ID ("X-CV-TZEXDATE")
    LONG sequence = 0;
    VARIANT_BOOL isTask = VARIANT_FALSE;
    VARIANT_BOOL isException = VARIANT_FALSE;
    VARIANT_BOOL allDay = VARIANT_FALSE;
    LONG priority = PRIORITY_NONE;
    CAlarm alarm;
    CBstr patternKey;     // key of this master's pattern; empty without one
    CAttendeeMap attendees;  // by mailto
    std::vector<CPropertyLine> keptLines;  // uninterpreted properties, in order

    // Parameters read with SUMMARY, LOCATION, DESCRIPTION, URL and UID
    // ("LANGUAGE=en-us"), written back with them. Not in the checksum.
    CBstr summaryParams;
    CBstr locationParams;
    CBstr descriptionParams;
    CBstr urlParams;
    CBstr uidParams;
    // An exception appointment that a load could not hang on its master's
    // rule (its master missing, or without a rule, as one that recurs by
    // RDATE only, or its occurrence taken by another one), which the writer
    // still writes back: beside its master, or alone when the file had no
    // master. The place of its block in the file gives the order: +(place +
    // 1) when the master was missing, -(place + 1) when it was there. 0 for
    // every other appointment. Not in the checksum.
    LONGLONG unlinked = 0;
    // Sub-components the model does not hold (a second and later VALARM, any
    // unknown component), each line whole, in file order; written back after
    // the alarm exactly as read. Enter the checksum only when present.
    std::vector<CBstr> keptBlocks;
};
