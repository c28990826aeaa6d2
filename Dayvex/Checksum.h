// The change checksum that the item property "X-CV-CRC" reports: CRC-16
// (polynomial 0x1021, not reflected, no final XOR) over the item's fields in a
// fixed order. Computed on demand, never stored. Never throws.
#pragma once

#include "Appointment.h"
#include "CalendarData.h"
#include "RecurrencePattern.h"

WORD Crc16Step(BYTE b, WORD crc);
WORD Crc16(WORD start, const BYTE* data, size_t length);

// "X-CV-CRC" is ComputeItemCrc(item, 0, data).
WORD ComputeItemCrc(const CAppointment& appointment, WORD start, const CCalendarData& data);
WORD ComputePatternCrc(const CRecurrencePattern& pattern, WORD start, const CCalendarData& data);
