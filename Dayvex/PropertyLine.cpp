/*
 * Joins name and value without a separator; the stored name length marks the boundary.
 */
#include "PropertyLine.h"

#include <string>

CPropertyLine::CPropertyLine(std::u16string_view name, std::u16string_view value, bool hasParams)
    : m_nameLength(static_cast<UINT>(name.size())), m_hasParams(hasParams) {
    std::u16string text;
    // Room for both parts, so neither append reallocates.
    text.reserve(name.size() + value.size());
    text.append(name);
    text.append(value);
    m_text = text;
}
