// CAppException: one changed or deleted occurrence of a recurring master.
#pragma once

#include "Bstr.h"
#include "DateFunctions.h"

class CAppException {
public:
    CAppException() = default;
    CAppException(const CAppException&) = default;
    CAppException(CAppException&&) noexcept = default;
    CAppException& operator=(const CAppException&) = default;
    CAppException& operator=(CAppException&&) noexcept = default;
    virtual ~CAppException() = default;

    CBstr masterUid;           // UID of the master ("X-CV-EXCEPTIONOFID")
    VARIANT_BOOL deleted = VARIANT_TRUE;  // EXDATE (true) or replaced (false)
    DATE recurrenceId = NO_DATE;  // when the rule schedules the occurrence
    CBstr tzid;                // TZID of recurrenceId ("X-CV-TZEXDATE")
    CBstr uid;                 // UID of the replacing exception appointment
    // A deleted occurrence read as a date (EXDATE;VALUE=DATE) is written as
    // one. Not in the checksum.
    bool dateOnly = false;
};
