// CRecurrencePattern: the RRULE of one recurring master, with the master's
// changed and deleted occurrences.
#pragma once

#include "AppException.h"
#include "Bstr.h"
#include "DateFunctions.h"
#include "KeyedMap.h"
#include "PropertyLine.h"

#include <vector>

using CExceptionMap = CKeyedMap<CAppException>;

// Values of CRecurrencePattern::freq.
enum : LONG {
    FREQ_NONE = -1,
    FREQ_DAILY = 0,
    FREQ_WEEKLY = 1,
    FREQ_MONTHLY = 2,    // on a day of the month
    FREQ_MONTHLY_NTH = 3,  // on the n-th weekday
    FREQ_YEARLY = 5,
};

// Bits of CRecurrencePattern::byDay.
enum : LONG {
    DAY_SU = 0x01, DAY_MO = 0x02, DAY_TU = 0x04, DAY_WE = 0x08,
    DAY_TH = 0x10, DAY_FR = 0x20, DAY_SA = 0x40,
};

class CRecurrencePattern {
public:
    CRecurrencePattern() = default;
    CRecurrencePattern(const CRecurrencePattern&) = default;
    CRecurrencePattern(CRecurrencePattern&&) noexcept = default;
    CRecurrencePattern& operator=(const CRecurrencePattern&) = default;
    CRecurrencePattern& operator=(CRecurrencePattern&&) noexcept = default;
    virtual ~CRecurrencePattern() = default;

    CBstr key;             // key in the pattern map (a NewUid); never written
    CBstr uid;             // UID of the owning master
    LONG freq = FREQ_NONE;
    DATE until = NO_DATE;  // setting it clears count, and the reverse
    LONG count = 0;        // 0 = none
    LONG interval = 1;
    LONG byDay = 0;        // DAY_* mask
    LONG byMonthDay = 0;   // first number of BYMONTHDAY; 0 = none
    LONG instance = 0;     // ordinal before a BYDAY day ("X-CV-INSTANCE")
    CExceptionMap exceptions;  // by DateKey of the occurrence
    std::vector<CPropertyLine> keptParts;  // uninterpreted rule parts

    // A rule read from a file that these fields cannot express (FREQ=HOURLY,
    // several ordinals, a yearly BYDAY, ...): its text as read, and the rule
    // that the fields gave when it was read. While the fields still give that
    // same rule (no client changed it), the writer writes the original text.
    // Neither enters the checksum.
    CBstr originalRule;
    CBstr ruleAsRead;
};
