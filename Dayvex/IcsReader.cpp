#include "IcsReader.h"

#include "DateFunctions.h"
#include "IcsSyntax.h"
#include "RRuleCodec.h"
#include "TimeZones.h"

#include <algorithm>
#include <limits>
#include <new>

namespace {

// The parameters and the address of an ATTENDEE value. Parameters always
// hold '=', so "MAILTO:x" alone is all address.
void SplitAttendeeValue(WStrView value, WStrView* params, WStrView* address) {
    SplitParamsAndValue(value, params, address);
    if (params->find(u'=') == WStrView::npos) {
        *params = WStrView();
        *address = value;
    }
}

// Reads one line inside a block. S_OK with a line; S_FALSE at the end of the
// file (the block ends as if its END line had been read). Empty lines are
// skipped.
HRESULT NextLine(CContentReader& file, std::u16string& line) {
    for (;;) {
        if (SUCCEEDED(file.ReadLine(line))) return S_OK;
        if (file.AtEnd()) return S_FALSE;
    }
}

// A sub-component kept verbatim: the BEGIN line is already in lines; reads
// up to its END (nested components included). It stops without taking the
// line at the parent's END (parentEnd) or at a calendar-level line, and then
// closes what is open, so that what is written back stays well formed.
void CaptureComponent(CContentReader& file, WStrView parentEnd, std::vector<CBstr>& lines) {
    std::vector<std::u16string> open;
    open.emplace_back(ComponentName(lines.back().View()));
    std::u16string line;
    while (!open.empty()) {
        size_t mark = file.Position();
        if (NextLine(file, line) != S_OK) break;
        if ((!parentEnd.empty() && StartsNoCase(line, parentEnd)) || IsCalendarLevelLine(line)) {
            file.Seek(mark);
            break;
        }
        if (IsBeginLine(line)) {
            open.emplace_back(ComponentName(line));
        } else if (IsEndLine(line)) {
            if (EqualsNoCase(ComponentName(line), open.back())) {
                lines.emplace_back(line);
                open.pop_back();
            }
            // An END that closes nothing open is dropped.
            continue;
        }
        lines.emplace_back(line);
    }
    while (!open.empty()) {
        lines.emplace_back(u"END:" + open.back());
        open.pop_back();
    }
}

void AssignUnescaped(CBstr& field, WStrView text) {
    CBstr value;
    UnescapeText(text, value);
    field = std::move(value);
}

// A text property (SUMMARY, LOCATION, DESCRIPTION): parameters kept apart.
void ReadTextProperty(const CLineParts& parts, CBstr& field, CBstr& params) {
    if (parts.separator == u';') {
        WStrView p, v;
        SplitParamsAndValue(parts.rest, &p, &v);
        params = p;
        AssignUnescaped(field, v);
    } else {
        params.Empty();
        AssignUnescaped(field, parts.rest);
    }
}

// A value whose parameters are kept apart (UID, URL).
WStrView ValueOf(const CLineParts& parts, CBstr* params) {
    if (parts.separator != u';') {
        if (params) params->Empty();
        return parts.rest;
    }
    WStrView p, v;
    SplitParamsAndValue(parts.rest, &p, &v);
    if (params) *params = p;
    return v;
}

// The value of a date-time property without its parameters (DTSTAMP).
WStrView BareValue(const CLineParts& parts) { return ValueOf(parts, nullptr); }

// A date property into its fields; false (nothing changed) when no date
// could be read from it, and the caller keeps the line as it was read.
bool ReadDate(WStrView value, DATE* date, CBstr* tzid) {
    DATE d = std::numeric_limits<double>::quiet_NaN();
    CBstr zone;
    if (FAILED(ParseDateTimeValue(value, &d, zone)) || d != d) return false;
    *date = d;
    WStrView params, v;
    SplitParamsAndValue(value, &params, &v);
    CParamWalker walker(params);
    WStrView n, pv;
    bool hadZone = false;
    while (walker.Next(&n, &pv))
        if (EqualsNoCase(n, u"TZID")) hadZone = true;
    if (tzid && hadZone) *tzid = std::move(zone);
    return true;
}

bool HasDateValueType(WStrView value) {
    WStrView params, v;
    SplitParamsAndValue(value, &params, &v);
    CParamWalker walker(params);
    WStrView n, pv;
    while (walker.Next(&n, &pv))
        if (EqualsNoCase(n, u"VALUE") && EqualsNoCase(pv, u"DATE")) return true;
    return false;
}

// A UID for a component that has none, made from the component's bytes and
// where they stand in the file: loading the same file again gives the same
// UIDs, and two equal components get two. One lookup checks it against the
// UIDs stored so far (another salt only in the unlikely case of a clash), so
// that a file of thousands of such components loads in linear time.
CBstr MakeUid(const CContentReader& file, size_t begin, size_t end, const CCalendarData& data) {
    std::uint64_t a = 0xCBF29CE484222325ULL ^ begin, b = 0x84222325CBF29CE4ULL + end;
    for (size_t i = begin; i < end && i < file.Size(); ++i) {
        a = (a ^ file.Data()[i]) * 0x100000001B3ULL;
        b = (b ^ file.Data()[i]) * 0x100000001B3ULL;
    }
    for (std::uint64_t salt = 0;; ++salt) {
        std::uint64_t x = a ^ (salt * 0x9E3779B97F4A7C15ULL);
        std::uint64_t y = b + salt;
        x = (x ^ (x >> 29)) * 0xBF58476D1CE4E5B9ULL;
        y = (y ^ (y >> 31)) * 0x94D049BB133111EBULL;
        static const char16_t hex[] = u"0123456789ABCDEF";
        char16_t text[36];
        int pos = 0;
        for (int i = 0; i < 32; ++i) {
            if (i == 8 || i == 12 || i == 16 || i == 20) text[pos++] = u'-';
            std::uint64_t word = i < 16 ? x : y;
            text[pos++] = hex[(word >> (4 * (15 - i % 16))) & 0xF];
        }
        CBstr uid(text, 36);
        if (!data.FindItemByUid(uid)) return uid;
    }
}

// The parts of a block that the event and task parsers share.
struct CBlockState {
    CAppointment item;
    LONGLONG duration = 0;
    bool alarmHeld = false;
    bool hadUid = false;
};


// BEGIN:<anything else> inside an item: kept verbatim.
void ReadUnknownComponent(CContentReader& file, WStrView beginLine, WStrView parentEnd, CBlockState& state) {
    std::vector<CBstr> lines;
    lines.emplace_back(beginLine);
    CaptureComponent(file, parentEnd, lines);
    for (CBstr& l : lines) state.item.keptBlocks.push_back(std::move(l));
}

void AddKeptLine(std::vector<CPropertyLine>& lines, const CLineParts& parts) {
    if (lines.capacity() == 0) lines.reserve(8);  // items mostly keep a handful
    lines.emplace_back(CBstr(parts.name), CBstr(parts.rest), parts.separator == u';');
}

// The lines of a VALARM (between its BEGIN and END lines) into alarm.
void ParseAlarmLines(const std::vector<CBstr>& lines, size_t from, size_t to, CAlarm& alarm) {
    for (size_t i = from; i < to; ++i) {
        CLineParts parts = SplitContentLine(lines[i].View());
        if (!parts.separator) continue;
        if (StartsNoCase(parts.name, u"TRIGGER")) {
            WStrView params, value;
            if (parts.separator == u';')
                SplitParamsAndValue(parts.rest, &params, &value);
            else
                value = parts.rest;
            bool dateTime = false;
            std::u16string otherParams;
            CParamWalker walker(params);
            WStrView n, v;
            while (walker.Next(&n, &v)) {
                if (EqualsNoCase(n, u"VALUE") && EqualsNoCase(v, u"DATE-TIME")) {
                    dateTime = true;
                    continue;
                }
                if (EqualsNoCase(n, u"VALUE") && EqualsNoCase(v, u"DURATION")) continue;
                if (!otherParams.empty()) otherParams.push_back(u';');
                otherParams.append(walker.Raw());
            }
            if (dateTime) {
                DATE d;
                CBstr ignored;
                if (SUCCEEDED(ParseDateTimeValue(value, &d, ignored))) alarm.triggerTime = d;
            } else {
                LONGLONG ticks = 0;
                ParseDuration(value, &ticks);
                alarm.triggerOffset = ticks;
                alarm.triggerParams = otherParams;
            }
        } else if (StartsNoCase(parts.name, u"X-WR-ALARMUID")) {
            alarm.alarmUid = ValueOf(parts, nullptr);
        } else {
            AddKeptLine(alarm.keptLines, parts);
        }
    }
}

bool HasSubComponent(const std::vector<CBstr>& lines) {
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        if (IsBeginLine(lines[i].View())) return true;
    return false;
}

// BEGIN:VALARM: the first alarm that carries its own X-WR-ALARMUID becomes
// the item's alarm; any other (a further alarm, or one this model cannot
// name or hold) is kept verbatim and written back as it was read.
void ReadAlarm(CContentReader& file, WStrView beginLine, WStrView parentEnd, CBlockState& state) {
    std::vector<CBstr> raw;
    raw.emplace_back(beginLine);
    CaptureComponent(file, parentEnd, raw);
    // An alarm holding components of its own is more than the model holds.
    if (!state.alarmHeld && !HasSubComponent(raw)) {
        CAlarm alarm;
        ParseAlarmLines(raw, 1, raw.size() - 1, alarm);
        if (!alarm.alarmUid.IsEmpty()) {
            state.item.alarm = std::move(alarm);
            state.alarmHeld = true;
            return;
        }
    }
    for (CBstr& l : raw) state.item.keptBlocks.push_back(std::move(l));
}

// Lines of an event or task up to its END line. handle() interprets one
// property line and returns false to keep it verbatim.
template <class Handler>
void ReadBlock(CContentReader& file, WStrView endLine, CBlockState& state, Handler handle) {
    std::u16string line;
    for (;;) {
        size_t mark = file.Position();
        if (NextLine(file, line) != S_OK) break;
        if (StartsNoCase(line, endLine)) break;
        if (IsCalendarLevelLine(line)) {
            file.Seek(mark);
            break;
        }
        if (StartsNoCase(line, u"BEGIN:VALARM")) {
            ReadAlarm(file, line, endLine, state);
            continue;
        }
        CLineParts parts = SplitContentLine(line);
        if (!parts.separator) continue;
        if (EqualsNoCase(parts.name, u"BEGIN")) {
            ReadUnknownComponent(file, line, endLine, state);
            continue;
        }
        if (EqualsNoCase(parts.name, u"END")) continue;  // closes nothing that is open
        if (!handle(parts)) AddKeptLine(state.item.keptLines, parts);
    }
}

// The end of a block: DURATION gives the end when none was given.
void ApplyDuration(CBlockState& state) {
    CAppointment& a = state.item;
    if (state.duration != 0 && a.dtEnd == NO_DATE) {
        DATE end;
        if (SUCCEEDED(AddTicks(a.dtStart, state.duration, &end))) a.dtEnd = end;
    }
}

// A master into the map (one search), replacing one read earlier under the
// same UID, and with it the earlier one's rule, which nothing could reach any
// more.
void StoreMaster(CCalendarData& data, CAppointment&& a) {
    CCollatedKey key(a.uid);
    auto at = data.masters.lower_bound(key);
    if (at == data.masters.end() || at->first != key) {
        data.masters.emplace_hint(at, std::move(key), std::move(a));
        return;
    }
    if (!at->second.patternKey.IsEmpty() && at->second.patternKey != a.patternKey)
        data.patterns.erase(at->second.patternKey);
    at->second = std::move(a);
}

}  // namespace

// ---- Line readers and small parsers --------------------------------------------

HRESULT ReadContentLineUtf8(CContentReader& file, CBstr& line) {
    LONG saved = file.Encoding();
    file.SetEncoding(ENCODING_UTF8);
    std::u16string text;
    HRESULT hr = file.ReadLine(text);
    file.SetEncoding(saved);
    line = text;
    return hr;
}

HRESULT ReadContentLineUtf16(CContentReader& file, CBstr& line) {
    LONG saved = file.Encoding();
    file.SetEncoding(ENCODING_UTF16LE);
    std::u16string text;
    HRESULT hr = file.ReadLine(text);
    file.SetEncoding(saved);
    line = text;
    return hr;
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view word) noexcept { return StartsNoCase(text, word); }

HRESULT ValueAfterColon(std::u16string_view line, CBstr& value) {
    size_t colon = line.find(u':');
    if (colon == WStrView::npos) return E_FAIL;
    value = line.substr(colon + 1);
    return S_OK;
}

HRESULT ParseDuration(std::u16string_view text, LONGLONG* ticks) {
    if (!ticks) return E_POINTER;
    // Parameters in front of the value ("RELATED=END:-PT15M") are not part
    // of the duration: only what follows the first ':' outside quotes counts.
    size_t colon = FindUnquoted(text, u':');
    if (colon != WStrView::npos) text = text.substr(colon + 1);
    LONGLONG total = 0, number = 0;
    bool negative = false, seenP = false, digits = false;
    for (char16_t c : text) {
        LONGLONG unit = 0;
        switch (c) {
        case u'-': if (!seenP) negative = true; continue;
        case u'P': seenP = true; continue;
        case u'W': unit = TICKS_PER_WEEK; break;
        case u'D': unit = TICKS_PER_DAY; break;
        case u'H': unit = TICKS_PER_HOUR; break;
        case u'M': unit = TICKS_PER_MINUTE; break;
        case u'S': unit = TICKS_PER_SECOND; break;
        default:
            if (c >= u'0' && c <= u'9') {
                // Saturate far above any real duration instead of overflowing.
                number = number > 100000000000LL ? number : number * 10 + (c - u'0');
                digits = true;
            }
            continue;
        }
        if (digits) {
            LONGLONG add = number > INT64_MAX / unit ? INT64_MAX : number * unit;
            total = total > INT64_MAX - add ? INT64_MAX : total + add;
        }
        number = 0;
        digits = false;
    }
    *ticks = negative ? -total : total;
    return S_OK;
}

HRESULT ParseDateTimeValue(std::u16string_view value, DATE* date, CBstr& tzid) {
    if (!date) return E_POINTER;
    WStrView params, text;
    SplitParamsAndValue(value, &params, &text);
    bool dateOnly = false, haveZone = false;
    WStrView zone;
    CParamWalker walker(params);
    WStrView n, v;
    bool hasEquals;
    while (walker.Next(&n, &v, &hasEquals)) {
        if (EqualsNoCase(n, u"TZID")) {
            if (!hasEquals) return E_FAIL;
            zone = Unquote(v);
            haveZone = true;
        } else if (EqualsNoCase(n, u"VALUE")) {
            if (EqualsNoCase(v, u"DATE"))
                dateOnly = true;
            else if (!EqualsNoCase(v, u"DATE-TIME"))
                return S_OK;  // PERIOD and the like: nothing is read
        } else if (!hasEquals) {
            return E_FAIL;
        }
    }
    DATE d;
    if (!ScanDateTime(text, dateOnly, &d)) return E_FAIL;
    if (haveZone) tzid = zone;
    *date = d;
    return S_OK;
}

HRESULT ParseDateList(std::u16string_view value, std::vector<DATE>& dates, CBstr& tzid) {
    dates.clear();
    WStrView params, list;
    SplitParamsAndValue(value, &params, &list);
    bool dateOnly = false;
    CParamWalker walker(params);
    WStrView n, v;
    while (walker.Next(&n, &v)) {
        if (EqualsNoCase(n, u"TZID")) tzid = Unquote(v);
        if (EqualsNoCase(n, u"VALUE") && EqualsNoCase(v, u"DATE")) dateOnly = true;
    }
    ForEachItem(list, u',', [&](WStrView item) {
        DATE d;
        if (!item.empty() && ScanDateTime(item, dateOnly, &d)) dates.push_back(d);
    });
    return dates.empty() ? E_FAIL : S_OK;
}

HRESULT ParseAttendee(std::u16string_view value, CAttendee& attendee) {
    attendee.cn.Empty();
    attendee.mailto.Empty();
    attendee.params.Empty();
    WStrView params, address;
    SplitAttendeeValue(value, &params, &address);
    std::u16string others;
    CParamWalker walker(params);
    WStrView n, v;
    while (walker.Next(&n, &v)) {
        if (EqualsNoCase(n, u"CN")) {
            // Quotes are skipped and a backslash makes the next character literal.
            std::u16string cn;
            for (size_t i = 0; i < v.size(); ++i) {
                if (v[i] == u'"') continue;
                if (v[i] == u'\\') {
                    if (++i >= v.size()) break;
                }
                cn.push_back(v[i]);
            }
            attendee.cn = cn;
            continue;
        }
        if (!others.empty()) others.push_back(u';');
        others.append(walker.Raw());
    }
    attendee.params = others;
    if (StartsNoCase(address, u"MAILTO:")) {
        WStrView rest = address.substr(7);
        size_t end = rest.find_first_of(u":;");
        attendee.mailto = rest.substr(0, end == WStrView::npos ? rest.size() : end);
    }
    return attendee.cn.IsEmpty() && attendee.mailto.IsEmpty() ? E_FAIL : S_OK;
}

HRESULT ParseVAlarm(CContentReader& file, CAlarm& alarm) {
    std::vector<CBstr> raw;
    raw.emplace_back(u"BEGIN:VALARM");
    CaptureComponent(file, WStrView(), raw);
    ParseAlarmLines(raw, 1, raw.size() - 1, alarm);
    return S_OK;
}

HRESULT ParseVEvent(CContentReader& file, CCalendarData& data) {
    const size_t begin = file.Position();
    CBlockState state;
    CAppointment& a = state.item;
    CRecurrencePattern pattern;
    bool hasRule = false;
    std::vector<DATE> dates;
    // RRULE and EXDATE as read, with the place among the kept lines where
    // they stood.
    std::vector<std::pair<size_t, CPropertyLine>> ruleLines;
    ReadBlock(file, u"END:VEVENT", state, [&](const CLineParts& p) {
        WStrView name = p.name;
        if (StartsNoCase(name, u"SUMMARY")) {
            ReadTextProperty(p, a.summary, a.summaryParams);
        } else if (StartsNoCase(name, u"LOCATION")) {
            ReadTextProperty(p, a.location, a.locationParams);
        } else if (StartsNoCase(name, u"UID")) {
            a.uid = ValueOf(p, &a.uidParams);
            state.hadUid = true;
        } else if (StartsNoCase(name, u"URL")) {
            a.url = Unquote(ValueOf(p, &a.urlParams));
        } else if (StartsNoCase(name, u"ATTENDEE")) {
            // An address other than MAILTO:, or parameters that are none,
            // cannot be held: the line is kept.
            WStrView params, address;
            SplitAttendeeValue(p.rest, &params, &address);
            if (!address.empty() && !StartsNoCase(address, u"MAILTO:")) return false;
            CParamWalker walker(params);
            WStrView pn, pv;
            bool hasEquals = true;
            while (hasEquals && walker.Next(&pn, &pv, &hasEquals)) {
            }
            if (!hasEquals) return false;
            CAttendee attendee;
            if (SUCCEEDED(ParseAttendee(p.rest, attendee)))
                a.attendees.insert_or_assign(attendee.mailto, std::move(attendee));
        } else if (StartsNoCase(name, u"DTSTAMP")) {
            DATE d;
            if (!ScanDateTime(BareValue(p), false, &d)) return false;
            a.dtStamp = d;
        } else if (StartsNoCase(name, u"DTSTART")) {
            if (!ReadDate(p.rest, &a.dtStart, &a.tzStart)) return false;
            a.allDay = HasDateValueType(p.rest) ? VARIANT_TRUE : VARIANT_FALSE;
        } else if (StartsNoCase(name, u"DTEND")) {
            return ReadDate(p.rest, &a.dtEnd, &a.tzEnd);
        } else if (StartsNoCase(name, u"RRULE")) {
            if (hasRule) return false;  // a second rule cannot be held: kept as read
            if (SameRule(BareValue(p), u"")) return false;  // no rule at all: kept as read
            ruleLines.emplace_back(a.keptLines.size(), CPropertyLine(CBstr(p.name), CBstr(p.rest), p.separator == u';'));
            WStrView rule = BareValue(p);
            ParseRRule(rule, pattern);
            RememberRuleText(rule, pattern);
            hasRule = true;
        } else if (StartsNoCase(name, u"DESCRIPTION")) {
            ReadTextProperty(p, a.description, a.descriptionParams);
        } else if (StartsNoCase(name, u"RECURRENCE-ID")) {
            a.isException = VARIANT_TRUE;
            return ReadDate(p.rest, &a.recurrenceId, &a.tzRecurrenceId);
        } else if (StartsNoCase(name, u"SEQUENCE")) {
            a.sequence = LeadingInt(BareValue(p));
        } else if (StartsNoCase(name, u"DURATION")) {
            ParseDuration(p.rest, &state.duration);
        } else if (StartsNoCase(name, u"EXDATE")) {
            ruleLines.emplace_back(a.keptLines.size(), CPropertyLine(CBstr(p.name), CBstr(p.rest), p.separator == u';'));
            CBstr tzid;
            if (SUCCEEDED(ParseDateList(p.rest, dates, tzid))) {
                for (DATE d : dates) {
                    CAppException e;
                    e.deleted = VARIANT_TRUE;
                    e.recurrenceId = d;
                    e.tzid = tzid;
                    NewUid(e.uid);
                    pattern.exceptions.insert_or_assign(DateKey(d), std::move(e));
                }
            }
        } else {
            return false;
        }
        return true;
    });
    ApplyDuration(state);
    if (a.isException && hasRule) {
        // A changed occurrence has no rule of its own in this model: its
        // RRULE and EXDATE lines stay with it as they were read.
        hasRule = false;
        for (auto it = ruleLines.rbegin(); it != ruleLines.rend(); ++it)
            a.keptLines.insert(a.keptLines.begin() + static_cast<std::ptrdiff_t>(it->first), std::move(it->second));
    }
    if (!state.hadUid && !a.isException) a.uid = MakeUid(file, begin, file.Position(), data);
    if (a.isException) {
        a.masterUid = a.uid;
        NewUid(a.uid);
    }
    for (auto& entry : a.attendees) entry.second.ownerUid = a.uid;
    if (hasRule) {
        NewUid(a.patternKey);
        pattern.key = a.patternKey;
        pattern.uid = a.uid;
        for (auto& entry : pattern.exceptions) entry.second.masterUid = a.uid;
        CBstr key = pattern.key;
        data.patterns.insert_or_assign(std::move(key), std::move(pattern));
    }
    if (a.isException) {
        CBstr key = a.uid;
        data.exceptions.insert_or_assign(std::move(key), std::move(a));
    } else {
        StoreMaster(data, std::move(a));
    }
    return S_OK;
}

HRESULT ParseVTodo(CContentReader& file, CCalendarData& data) {
    const size_t begin = file.Position();
    CBlockState state;
    CAppointment& t = state.item;
    t.isTask = VARIANT_TRUE;
    ReadBlock(file, u"END:VTODO", state, [&](const CLineParts& p) {
        WStrView name = p.name;
        if (StartsNoCase(name, u"SUMMARY")) {
            ReadTextProperty(p, t.summary, t.summaryParams);
        } else if (StartsNoCase(name, u"UID")) {
            t.uid = ValueOf(p, &t.uidParams);
            state.hadUid = true;
        } else if (StartsNoCase(name, u"DTSTAMP")) {
            DATE d;
            if (!ScanDateTime(BareValue(p), false, &d)) return false;
            t.dtStamp = d;
        } else if (StartsNoCase(name, u"DTSTART")) {
            return ReadDate(p.rest, &t.dtStart, &t.tzStart);
        } else if (StartsNoCase(name, u"URL")) {
            t.url = Unquote(ValueOf(p, &t.urlParams));
        } else if (StartsNoCase(name, u"DESCRIPTION")) {
            ReadTextProperty(p, t.description, t.descriptionParams);
        } else if (StartsNoCase(name, u"DURATION")) {
            ParseDuration(p.rest, &state.duration);
        } else if (StartsNoCase(name, u"DUE")) {
            return ReadDate(p.rest, &t.dtEnd, &t.tzEnd);
        } else if (StartsNoCase(name, u"PRIORITY")) {
            WStrView v = BareValue(p);
            char16_t c = v.empty() ? u'0' : v[0];
            if (c >= u'1' && c <= u'4') t.priority = PRIORITY_HIGH;
            else if (c == u'5') t.priority = PRIORITY_NORMAL;
            else if (c >= u'6' && c <= u'9') t.priority = PRIORITY_LOW;
        } else if (StartsNoCase(name, u"COMPLETED")) {
            return ReadDate(p.rest, &t.recurrenceId, nullptr);
        } else {
            return false;
        }
        return true;
    });
    ApplyDuration(state);
    if (!state.hadUid) t.uid = MakeUid(file, begin, file.Position(), data);
    StoreMaster(data, std::move(t));
    return S_OK;
}

// ---- The calendar level ------------------------------------------------------

namespace {

HRESULT ReadCalendarLevel(CContentReader& file, CCalendarData& data) {
    std::u16string line;
    if (FAILED(file.ReadLine(line)) || !StartsNoCase(line, u"BEGIN:VCALENDAR")) return S_FALSE;
    // Components kept whole at this level are tracked, so that a stray END
    // is not written back and an unterminated one is closed.
    std::vector<std::u16string> open;
    for (;;) {
        if (NextLine(file, line) != S_OK) break;
        if (StartsNoCase(line, u"END:VCALENDAR")) break;
        if (IsCalendarDelimiter(line)) continue;  // a calendar inside a calendar: nothing to keep
        if (StartsNoCase(line, u"BEGIN:VTIMEZONE")) {
            ParseVTimeZone(file, data);
        } else if (StartsNoCase(line, u"BEGIN:VEVENT")) {
            ParseVEvent(file, data);
        } else if (StartsNoCase(line, u"BEGIN:VTODO")) {
            ParseVTodo(file, data);
        } else if (open.empty() && StartsNoCase(line, u"VERSION")) {
            if (FAILED(ValueAfterColon(line, data.version))) data.version.Empty();
        } else if (open.empty() && StartsNoCase(line, u"PRODID")) {
            if (FAILED(ValueAfterColon(line, data.prodId))) data.prodId.Empty();
        } else if (open.empty() && StartsNoCase(line, u"CALSCALE")) {
            if (FAILED(ValueAfterColon(line, data.calScale))) data.calScale.Empty();
        } else if (open.empty() && StartsNoCase(line, u"METHOD")) {
            if (FAILED(ValueAfterColon(line, data.method))) data.method.Empty();
        } else if (IsBeginLine(line)) {
            open.emplace_back(ComponentName(line));
            data.keptLines.emplace_back(line);
        } else if (IsEndLine(line)) {
            if (!open.empty() && EqualsNoCase(ComponentName(line), open.back())) {
                open.pop_back();
                data.keptLines.emplace_back(line);
            }
        } else {
            data.keptLines.emplace_back(line);
        }
    }
    while (!open.empty()) {
        data.keptLines.emplace_back(u"END:" + open.back());
        open.pop_back();
    }
    if (!data.exceptions.empty()) data.LinkExceptions();
    return S_OK;
}

}  // namespace

HRESULT ReadCalendar(const BYTE* bytes, size_t size, CCalendarData& data) noexcept {
    try {
        size_t start = 0;
        LONG encoding = ENCODING_UTF8;
        if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
            start = 3;
        } else if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
            start = 2;
            encoding = ENCODING_UTF16LE;
        }
        data.encoding = encoding;
        CContentReader file(bytes, size, encoding);
        file.Seek(start);
        return ReadCalendarLevel(file, data);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
