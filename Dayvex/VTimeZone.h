// CVTimeZone: one VTIMEZONE block of the calendar, kept by TZID.
#pragma once

#include "Bstr.h"

#include <win/windows.h>

#include <vector>

class CVTimeZone {
public:
    CVTimeZone();
    CVTimeZone(const CVTimeZone&) = default;
    CVTimeZone(CVTimeZone&&) noexcept = default;
    CVTimeZone& operator=(const CVTimeZone&) = default;
    CVTimeZone& operator=(CVTimeZone&&) noexcept = default;
    virtual ~CVTimeZone() = default;

    CBstr tzid;
    TIME_ZONE_INFORMATION tzi;  // all zero; not used by the calendar code
    // The inner lines of the block (everything between BEGIN:VTIMEZONE and
    // END:VTIMEZONE except the TZID line), each whole, as read or generated.
    std::vector<CBstr> lines;
};
