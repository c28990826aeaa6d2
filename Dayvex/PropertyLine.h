// CPropertyLine: a content line (or a recurrence-rule part) that the reader
// keeps without interpreting, written back as it was read.
#pragma once

#include "Bstr.h"

class CPropertyLine {
public:
    CPropertyLine() = default;
    CPropertyLine(CBstr name, CBstr value, bool hasParams = false)
        : name(std::move(name)), value(std::move(value)), hasParams(hasParams) {}
    CPropertyLine(const CPropertyLine&) = default;
    CPropertyLine(CPropertyLine&&) noexcept = default;
    CPropertyLine& operator=(const CPropertyLine&) = default;
    CPropertyLine& operator=(CPropertyLine&&) noexcept = default;
    virtual ~CPropertyLine() = default;

    // The text before the first ':' or ';' of the line (before '=' for a
    // rule part).
    CBstr name;
    // Everything after that character, unchanged (not unescaped).
    CBstr value;
    // The name was followed by ';' (the value starts with parameters), so the
    // line is written back as name ';' value. Not part of the checksum.
    bool hasParams = false;
};
