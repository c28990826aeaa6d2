// CAttendee: one ATTENDEE of an appointment.
#pragma once

#include "Bstr.h"

class CAttendee {
public:
    CAttendee() = default;
    CAttendee(const CAttendee&) = default;
    CAttendee(CAttendee&&) noexcept = default;
    CAttendee& operator=(const CAttendee&) = default;
    CAttendee& operator=(CAttendee&&) noexcept = default;
    virtual ~CAttendee() = default;

    CBstr ownerUid;  // UID of the appointment the attendee belongs to
    CBstr cn;        // the CN= parameter, without quotes and backslashes
    CBstr mailto;    // the address after "MAILTO:"
    // The line's other parameters (ROLE=...;PARTSTAT=...), as read, so that
    // they are written back; empty for attendees made by a client. Not part
    // of the checksum.
    CBstr params;
};
