// Appointments as packets: what the device adds to SerializeItem's part
// (its time zone, the recurrence and the exceptions), and the reader that
// applies a packet to an appointment.
//
// The device writes a changed occurrence's properties inline in its
// exception's nested packet (PKT_ITEM_KIND 1, the appointment table less
// PIMPR_CATEGORIES, the attendees); it reads a changed occurrence only from
// PKT_EXCEPTION_ITEM, the form the desktop writes.
#pragma once

#include "PimPacket.h"

#include <win/time.h>

#include <string>

// Pocket Outlook's "no date" (1 January 4501), for a start or end that a
// packet lacks or that has no local time.
constexpr DATE POOM_NO_DATE = 949998.0;
// The reminder options an appointment gets when a packet sets its reminder.
constexpr long APPT_REMINDER_OPTIONS = 28;
// The 32-bit platform's TIME_ZONE_INFORMATION, as PKT_TIMEZONE carries it.
constexpr UINT TIME_ZONE_RECORD_SIZE = 172;

// The zone record, little-endian field by field.
void WriteTimeZoneRecord(const TIME_ZONE_INFORMATION& zone, BYTE (&record)[TIME_ZONE_RECORD_SIZE]);
// PKT_TIMEZONE_ID and PKT_TIMEZONE, when the device's zone has daylight
// saving (GetTimeZoneInformation answers other than 0).
void AppendTimeZone(CPacketBuffer* pPacket);
// The recurrence properties, PKT_EXCEPTION_COUNT and the exceptions of a
// recurring appointment; a part that cannot be read only shortens the
// packet. A recurrence the packet has no room for whole is noted in
// *pOmitted (when given) by PKT_EXCEPTION_COUNT.
void AppendRecurrence(IAppointment* pAppointment, CPacketBuffer* pPacket, COmittedProps* pOmitted = nullptr);

// Applies an appointment packet to an appointment (or, with isException, to
// an occurrence) and saves it; the result is that of the final save. The
// reader stands after PKT_ITEM_KIND. What the packet names as left out, and
// what the device's own packet leaves out of the appointment (or the
// occurrence) as stored, stays as it is (a recurrence left out stays
// whole, attendees left out stay all). `categories`, when given, are set as
// they are (an exception takes its appointment's merged categories).
// *pEchoCount receives the number of Pocket Outlook change notifications
// the call causes: every save that stores something (one that comes after
// puts), every occurrence deleted, and those of each changed occurrence.
// A start or end that the packet carries as the device's own packet carries
// the stored one stays as stored (a local time the spring change skips has
// no UTC of its own: written back it would read an hour later).
// Without `categories`, the packet's categories merge with the
// appointment's as *pCategories says (none given: a merge, no report).
HRESULT ParseAppointment(IAppointment* pAppointment, CPacketReader* pReader, const std::u16string* categories,
                         BOOL isException, DWORD* pEchoCount, CATEGORYMERGE* pCategories = nullptr);
