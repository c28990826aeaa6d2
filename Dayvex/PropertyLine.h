// CPropertyLine: a content line (or a recurrence-rule part) that the reader
// keeps without interpreting, written back as it was read. Its name and value
// share one string (items keep several such lines each).
#pragma once

#include "Bstr.h"

#include <string_view>

class CPropertyLine {
public:
    CPropertyLine() = default;
    CPropertyLine(std::u16string_view name, std::u16string_view value, bool hasParams = false);
    CPropertyLine(const CPropertyLine&) = default;
    CPropertyLine(CPropertyLine&&) noexcept = default;
    CPropertyLine& operator=(const CPropertyLine&) = default;
    CPropertyLine& operator=(CPropertyLine&&) noexcept = default;
    virtual ~CPropertyLine() = default;

    // The text before the first ':' or ';' of the line (before '=' for a
    // rule part).
    std::u16string_view Name() const noexcept { return m_text.View().substr(0, m_nameLength); }
    // Everything after that character, unchanged (not unescaped).
    std::u16string_view Value() const noexcept { return m_text.View().substr(m_nameLength); }
    // The name was followed by ';' (the value starts with parameters), so the
    // line is written back as name ';' value. Not part of the checksum.
    bool HasParams() const noexcept { return m_hasParams; }

private:
    CBstr m_text;  // the name, then the value
    UINT m_nameLength = 0;
    bool m_hasParams = false;
};
