// CCalendarData: everything the manager holds of one calendar file (the
// records' maps, the calendar-level kept lines and the VCALENDAR header), with
// the lookups that the checksum, the writer, the recurrence walks and the
// items need. The manager owns one of these; the reader fills it, the writer
// turns it back into text.
#pragma once

#include "Appointment.h"
#include "Bstr.h"
#include "RecurrencePattern.h"
#include "VTimeZone.h"

#include <map>
#include <vector>

using CAppointmentMap = std::map<CBstr, CAppointment, CBstrLess>;
using CPatternMap = std::map<CBstr, CRecurrencePattern, CBstrLess>;
using CTimeZoneMap = std::map<CBstr, CVTimeZone, CBstrLess>;

// Encodings of a calendar file (the byte-order mark decides).
enum : LONG { ENCODING_UTF8 = 0, ENCODING_UTF16LE = 1 };

class CCalendarData {
public:
    CCalendarData() = default;
    CCalendarData(const CCalendarData&) = default;
    CCalendarData(CCalendarData&&) noexcept = default;
    CCalendarData& operator=(const CCalendarData&) = default;
    CCalendarData& operator=(CCalendarData&&) noexcept = default;
    virtual ~CCalendarData() = default;

    CAppointmentMap masters;     // appointments and tasks, by UID
    CAppointmentMap exceptions;  // exception appointments, by their own UID
    CPatternMap patterns;        // recurrence rules, by key
    CTimeZoneMap timeZones;      // VTIMEZONE blocks, by TZID
    std::vector<CBstr> keptLines;  // calendar-level lines, whole, in order
    CBstr version, prodId, calScale, method;
    LONG encoding = ENCODING_UTF8;

    // Empties the four maps and the kept lines (the header values stay).
    void Clear() noexcept;
    // VERSION "2.0", PRODID "-//Microsoft Corporation//Windows Calendar 1.0//EN",
    // CALSCALE "GREGORIAN", METHOD "PUBLISH"; empties the kept lines.
    void SetDefaultHeader();

    // The appointment under uid in the master map, else the exception map;
    // null when neither holds it.
    const CAppointment* FindItemByUid(const CBstr& uid) const;
    CAppointment* FindItemByUid(const CBstr& uid);
    const CAppointment* FindMaster(const CBstr& uid) const;
    CAppointment* FindMaster(const CBstr& uid);
    const CAppointment* FindException(const CBstr& uid) const;
    const CRecurrencePattern* FindPattern(const CBstr& key) const;
    CRecurrencePattern* FindPattern(const CBstr& key);
    // The pattern of a master: the one under its patternKey, when the master
    // counts as recurring (IsRecurring) and that key is in the map.
    const CRecurrencePattern* PatternOf(const CAppointment& master) const;
    // An appointment is recurring when some pattern's uid equals its uid.
    bool IsRecurring(const CAppointment& appointment) const;

    // End of a load: links every exception appointment to its master (the
    // master's SEQUENCE becomes the larger one, and the master's pattern gets
    // a not-deleted exception record under DateKey of the RECURRENCE-ID).
    void LinkExceptions();
};
