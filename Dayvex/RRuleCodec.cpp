#include "RRuleCodec.h"

#include "IcsSyntax.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// BYDAY ordinals beyond what a year holds (53 weeks) mean nothing; clamped,
// they can never overflow a date computation.
constexpr LONG kMaxOrdinal = 53;

void ParseByDay(WStrView value, CRecurrencePattern& pattern) {
    static const char16_t* const kNames[7] = {u"SU", u"MO", u"TU", u"WE", u"TH", u"FR", u"SA"};
    ForEachItem(value, u',', [&](WStrView item) {
        if (item.empty()) return;
        size_t letters = 0;
        if (item[0] == u'+' || item[0] == u'-' || (item[0] >= u'0' && item[0] <= u'9')) {
            while (letters < item.size() && !(AsciiUpper(item[letters]) >= u'A' && AsciiUpper(item[letters]) <= u'Z'))
                ++letters;
            pattern.instance = std::clamp(LeadingInt(item.substr(0, letters)), -kMaxOrdinal, kMaxOrdinal);
        }
        WStrView day = item.substr(letters);
        for (int d = 0; d < 7; ++d)
            if (StartsNoCase(day, kNames[d])) pattern.byDay |= 1 << d;
    });
}

}  // namespace

HRESULT ParseRRule(std::u16string_view value, CRecurrencePattern& pattern) {
    ForEachItem(value, u';', [&](WStrView part) {
        size_t eq = part.find(u'=');
        if (part.empty() || eq == WStrView::npos) return;
        WStrView name = part.substr(0, eq), v = part.substr(eq + 1);
        if (StartsNoCase(name, u"FREQ")) {
            if (StartsNoCase(v, u"DAILY")) pattern.freq = FREQ_DAILY;
            else if (StartsNoCase(v, u"WEEKLY")) pattern.freq = FREQ_WEEKLY;
            else if (StartsNoCase(v, u"MONTHLY")) pattern.freq = FREQ_MONTHLY;
            else if (StartsNoCase(v, u"YEARLY")) pattern.freq = FREQ_YEARLY;
        } else if (StartsNoCase(name, u"COUNT")) {
            pattern.count = LeadingInt(v);
            pattern.until = NO_DATE;
        } else if (StartsNoCase(name, u"UNTIL")) {
            DATE d;
            if (ScanDateTime(v, false, &d)) {
                pattern.until = d;
                pattern.count = 0;
            }
        } else if (StartsNoCase(name, u"INTERVAL")) {
            pattern.interval = LeadingInt(v);
        } else if (StartsNoCase(name, u"BYDAY")) {
            ParseByDay(v, pattern);
        } else if (StartsNoCase(name, u"BYMONTHDAY")) {
            pattern.byMonthDay = LeadingInt(v);
        } else {
            pattern.keptParts.emplace_back(name, v);
        }
    });
    if (pattern.freq == FREQ_MONTHLY && pattern.instance != 0) pattern.freq = FREQ_MONTHLY_NTH;
    return S_OK;
}

namespace {

// The FREQ of the fields, or null when they name none (-1, 4).
const char16_t* FrequencyName(LONG freq) {
    switch (freq) {
    case FREQ_DAILY: return u"DAILY";
    case FREQ_WEEKLY: return u"WEEKLY";
    case FREQ_MONTHLY: case FREQ_MONTHLY_NTH: return u"MONTHLY";
    case FREQ_YEARLY: return u"YEARLY";
    default: return nullptr;
    }
}

}  // namespace

bool WritesRule(const CRecurrencePattern& pattern) noexcept {
    // The fields give a rule exactly when they name a frequency; without one
    // the text as read is written while the fields still give none.
    return FrequencyName(pattern.freq) || (!pattern.originalRule.IsEmpty() && pattern.ruleAsRead.IsEmpty());
}

HRESULT FormatRRule(const CRecurrencePattern& p, CBstr& rule) {
    static const char16_t* const kDays[7] = {u"SU", u"MO", u"TU", u"WE", u"TH", u"FR", u"SA"};
    const char16_t* freq = FrequencyName(p.freq);  // -1, and 4: no rule
    if (!freq) {
        rule.Empty();
        return S_FALSE;
    }
    std::u16string text;
    text.reserve(96);  // room for the usual rule
    text += u"FREQ=";
    text += freq;
    if (p.until == NO_DATE) {
        if (p.count > 0) {
            text += u";COUNT=";
            AppendDecimal(text, p.count, 0);
        }
    } else {
        text += u";UNTIL=";
        if (AppendDateText(text, p.until, true)) text.push_back(u'Z');
        else text.resize(text.size() - 7);
    }
    if (p.interval > 1) {
        text += u";INTERVAL=";
        AppendDecimal(text, p.interval, 0);
    }
    if ((p.freq == FREQ_WEEKLY || p.freq == FREQ_MONTHLY_NTH) && p.byDay > 0) {
        text += u";BYDAY=";
        bool first = true;
        for (int d = 0; d < 7; ++d) {
            if (!(p.byDay & (1 << d))) continue;
            if (!first) text.push_back(u',');
            if (first && p.freq == FREQ_MONTHLY_NTH && p.instance != 0) AppendDecimal(text, p.instance, 0);
            text += kDays[d];
            first = false;
        }
    }
    if (p.freq == FREQ_MONTHLY_NTH && p.byMonthDay < 0) {
        text += u";BYMONTHDAY=";
        AppendDecimal(text, p.byMonthDay, 0);
    }
    for (const CPropertyLine& part : p.keptParts) {
        text.push_back(u';');
        text += part.Name();
        text.push_back(u'=');
        text += part.Value();
    }
    rule = text;
    return S_OK;
}

namespace {

std::u16string Upper(WStrView text) {
    std::u16string out;
    for (char16_t c : text) out.push_back(AsciiUpper(c));
    return out;
}

// A plain decimal number ("05", "+3") in its shortest form; anything else
// (a list, a text) as it is.
std::u16string Number(std::u16string value) {
    bool digits = !value.empty();
    for (size_t i = 0; i < value.size(); ++i)
        if (!((value[i] >= u'0' && value[i] <= u'9') || (i == 0 && (value[i] == u'-' || value[i] == u'+'))))
            digits = false;
    if (!digits) return value;
    std::u16string out;
    AppendDecimal(out, LeadingInt(value), 0);
    return out;
}

// The parts of a rule in a form that compares equal for rules that say the
// same (see SameRule).
std::vector<std::u16string> NormalizedRuleParts(WStrView rule) {
    std::vector<std::u16string> parts;
    ForEachItem(rule, u';', [&](WStrView part) {
        if (part.empty()) return;
        std::u16string p = Upper(part);
        size_t eq = p.find(u'=');
        if (eq != std::u16string::npos) {
            std::u16string name = p.substr(0, eq);
            std::u16string value = p.substr(eq + 1);
            if (name == u"INTERVAL" || name == u"COUNT" || name == u"BYMONTHDAY") value = Number(value);
            if (name == u"INTERVAL" && value == u"1") return;
            if (name == u"BYDAY") {
                std::vector<std::u16string> items;
                ForEachItem(value, u',', [&](WStrView item) {
                    if (!item.empty() && item[0] == u'+') item.remove_prefix(1);
                    items.emplace_back(item);
                });
                std::sort(items.begin(), items.end());
                value.clear();
                for (size_t i = 0; i < items.size(); ++i) {
                    if (i) value.push_back(u',');
                    value += items[i];
                }
            }
            p = name + u"=" + value;
        }
        parts.push_back(std::move(p));
    });
    std::sort(parts.begin(), parts.end());
    return parts;
}

}  // namespace

bool SameRule(std::u16string_view a, std::u16string_view b) { return NormalizedRuleParts(a) == NormalizedRuleParts(b); }

void RememberRuleText(std::u16string_view ruleText, CRecurrencePattern& pattern) {
    CBstr written;
    FormatRRule(pattern, written);
    if (ruleText == written.View()) return;  // the writer's own form
    if (SameRule(ruleText, written.View())) return;
    pattern.originalRule = ruleText;
    pattern.ruleAsRead = std::move(written);
}

// The rule text to write: a rule these fields could not express goes back as
// it was read, for as long as nobody changed the fields it was read into.
// E_FAIL when there is no rule.
HRESULT RuleToWrite(const CRecurrencePattern& pattern, CBstr& rule) {
    FormatRRule(pattern, rule);
    if (!pattern.originalRule.IsEmpty() && rule == pattern.ruleAsRead) rule = pattern.originalRule;
    return rule.IsEmpty() ? E_FAIL : S_OK;
}

