// CAlarm: the VALARM of an appointment or task (part of CAppointment).
#pragma once

#include "Bstr.h"
#include "DateFunctions.h"
#include "PropertyLine.h"

#include <vector>

class CAlarm {
public:
    CAlarm() = default;
    CAlarm(const CAlarm&) = default;
    CAlarm(CAlarm&&) noexcept = default;
    CAlarm& operator=(const CAlarm&) = default;
    CAlarm& operator=(CAlarm&&) noexcept = default;
    virtual ~CAlarm() = default;

    // "X-WR-ALARMUID"; empty means no alarm (no VALARM is written).
    CBstr alarmUid;
    // Relative "TRIGGER" in 100 ns units, signed as read (negative = before).
    LONGLONG triggerOffset = 0;
    // Absolute "TRIGGER;VALUE=DATE-TIME"; when set it wins over the offset.
    DATE triggerTime = NO_DATE;
    // Every other line of the VALARM block, in file order.
    std::vector<CPropertyLine> keptLines;
    // Parameters of a relative TRIGGER other than VALUE (RELATED=END), kept
    // so that the trigger keeps its meaning when written. Not in the checksum.
    CBstr triggerParams;
    // The VALARM blocks of the item as read, each line whole, when the fields
    // above cannot write them back (several alarms, or one without
    // X-WR-ALARMUID, which counts as no alarm): written instead of the fields
    // until a client changes the alarm (its puts empty this). Not in the
    // checksum.
    std::vector<CBstr> blocksAsRead;
};
