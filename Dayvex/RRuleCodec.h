// The RRULE codec: a rule's text into the fields of a recurrence pattern and
// back. The reader, the writer and the item properties share it. Functions
// below throw std::bad_alloc when out of memory.
#pragma once

#include "Bstr.h"
#include "RecurrencePattern.h"

#include <string_view>

// RRULE: fills the rule fields; parts it does not interpret go to keptParts.
// Always S_OK.
HRESULT ParseRRule(std::u16string_view value, CRecurrencePattern& pattern);
// The rule value ("FREQ=...;...") of the pattern's fields; empty (S_FALSE)
// for freq -1 and for 4, which names no frequency.
HRESULT FormatRRule(const CRecurrencePattern& pattern, CBstr& rule);
// Whether two rule texts say the same: their parts compared without regard
// to order, letter case, a leading '+', INTERVAL=1 or leading zeros.
bool SameRule(std::u16string_view a, std::u16string_view b);
// After ParseRRule of ruleText: when the fields cannot say what the text
// says, the pattern remembers the text (originalRule) and what the fields
// give (ruleAsRead), so that the rule is written as read while nobody
// changes it.
void RememberRuleText(std::u16string_view ruleText, CRecurrencePattern& pattern);
// The rule text to write: the text as read while the fields are unchanged,
// else FormatRRule. E_FAIL when there is no rule.
HRESULT RuleToWrite(const CRecurrencePattern& pattern, CBstr& rule);
// Whether RuleToWrite gives a rule, without making its text.
bool WritesRule(const CRecurrencePattern& pattern) noexcept;
