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

// A lone CR read inside a line is text in a text value (SUMMARY, LOCATION,
// DESCRIPTION), whose writer drops it: nowhere else may it stay, or a name,
// a date or a component that it made unreadable would read otherwise once
// written without it.
bool IsTextProperty(WStrView name) {
    return StartsNoCase(name, u"SUMMARY") || StartsNoCase(name, u"LOCATION") || StartsNoCase(name, u"DESCRIPTION");
}

void DropCr(std::u16string& line, bool keepInText) {
    size_t cr = line.find(u'\r');
    if (cr == std::u16string::npos) return;
    if (keepInText) {
        size_t value = line.find_first_of(u":;");
        if (value != std::u16string::npos && cr > value) {
            if (IsTextProperty(WStrView(line).substr(0, value))) return;
        } else {
            // The name holds one: without it, the name may be a text's.
            std::u16string name = line.substr(0, value);
            std::erase(name, u'\r');
            if (IsTextProperty(name)) {
                line.replace(0, value == std::u16string::npos ? line.size() : value, name);
                return;
            }
        }
    }
    std::erase(line, u'\r');
}

// Reads one line inside a block. S_OK with a line; S_FALSE at the end of the
// file (the block ends as if its END line had been read). Empty lines are
// skipped. Only the lines of an item's own text values (keepInText) keep a
// lone CR.
HRESULT NextLine(CContentReader& file, std::u16string& line, bool keepInText = false) {
    for (;;) {
        if (SUCCEEDED(file.ReadLine(line))) {
            if (file.LineMayHoldCr()) DropCr(line, keepInText);
            if (line.empty()) continue;
            return S_OK;
        }
        if (file.AtEnd()) return S_FALSE;
    }
}

// A sub-component after its BEGIN line (beginLine, already read): reads up
// to its END (nested components included). It stops without taking the line
// at the parent's END (parentEnd) or at a calendar-level line, and then
// closes what is open, so that what is written back stays well formed. fn
// gets every line of it in order (outer: the component's own BEGIN or END).
template <class Fn>
void ReadComponent(CContentReader& file, WStrView beginLine, WStrView parentEnd, Fn fn) {
    std::vector<std::u16string> open;
    open.emplace_back(ComponentName(beginLine));
    fn(beginLine, true);
    std::u16string& line = file.ComponentLine();
    while (!open.empty()) {
        size_t mark = file.Position();
        if (NextLine(file, line) != S_OK) break;
        if ((!parentEnd.empty() && StartsNoCase(line, parentEnd)) || IsCalendarLevelLine(line)) {
            file.Seek(mark);
            break;
        }
        // Only a line whose name starts B or E can open or close one.
        const char16_t first = AsciiUpper(line[0]);
        if (first == u'B' && IsBeginLine(line)) {
            open.emplace_back(ComponentName(line));
        } else if (first == u'E' && IsEndLine(line)) {
            // An END that closes nothing open is dropped.
            if (EqualsNoCase(ComponentName(line), open.back())) {
                open.pop_back();
                fn(WStrView(line), open.empty());
            }
            continue;
        }
        fn(WStrView(line), false);
    }
    while (!open.empty()) {
        std::u16string end = u"END:" + open.back();
        open.pop_back();
        fn(WStrView(end), open.empty());
    }
}

// A sub-component kept verbatim, every line whole.
void CaptureComponent(CContentReader& file, WStrView beginLine, WStrView parentEnd, std::vector<CBstr>& lines) {
    if (lines.capacity() == 0) lines.reserve(8);  // a block is a handful of lines
    ReadComponent(file, beginLine, parentEnd, [&](WStrView line, bool) { lines.emplace_back(line); });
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
        params = WithoutCr(p);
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

// A DATE or DATE-TIME value as it follows the property name: S_OK with the
// date, its zone (when a TZID parameter gave one) and whether it is of the
// DATE type; S_FALSE for a value of another type (PERIOD), which holds no
// date; E_FAIL when it does not read.
struct CDateValue {
    DATE date = 0;
    WStrView zone;
    bool hasZone = false;
    bool dateType = false;
};

HRESULT ScanDateValue(WStrView value, CDateValue* out) {
    WStrView params, text;
    SplitParamsAndValue(value, &params, &text);
    CParamWalker walker(params);
    WStrView n, v;
    bool hasEquals;
    while (walker.Next(&n, &v, &hasEquals)) {
        if (EqualsNoCase(n, u"TZID")) {
            if (!hasEquals) return E_FAIL;
            out->zone = Unquote(v);
            out->hasZone = true;
        } else if (EqualsNoCase(n, u"VALUE")) {
            if (EqualsNoCase(v, u"DATE"))
                out->dateType = true;
            else if (!EqualsNoCase(v, u"DATE-TIME"))
                return S_FALSE;  // PERIOD and the like: nothing is read
        } else if (!hasEquals) {
            return E_FAIL;
        }
    }
    return ScanDateTime(text, out->dateType, &out->date) ? S_OK : E_FAIL;
}

// A date property into its fields; false (nothing changed) when no date
// could be read from it, and the caller keeps the line as it was read.
bool ReadDate(WStrView value, DATE* date, CBstr* tzid, VARIANT_BOOL* dateType = nullptr) {
    CDateValue d;
    if (ScanDateValue(value, &d) != S_OK) return false;
    *date = d.date;
    if (tzid && d.hasZone) *tzid = d.zone;
    if (dateType) *dateType = d.dateType ? VARIANT_TRUE : VARIANT_FALSE;
    return true;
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
    bool hadUid = false;
    std::vector<size_t> alarmStarts;  // where each VALARM block began
};

// BEGIN:<anything else> inside an item: kept verbatim.
void ReadUnknownComponent(CContentReader& file, WStrView beginLine, WStrView parentEnd, CBlockState& state) {
    CaptureComponent(file, beginLine, parentEnd, state.item.keptBlocks);
}

void AddKeptLine(std::vector<CPropertyLine>& lines, const CLineParts& parts) {
    lines.emplace_back(parts.name, parts.rest, parts.separator == u';');
}

// One line of a VALARM into alarm: a later trigger or UID replaces an
// earlier one, other lines gather.
void ParseAlarmLine(WStrView line, CAlarm& alarm) {
    CLineParts parts = SplitContentLine(line);
    if (!parts.separator) return;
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
        if (alarm.keptLines.capacity() == 0) alarm.keptLines.reserve(4);  // ACTION, DESCRIPTION, ...
        AddKeptLine(alarm.keptLines, parts);
    }
}

// The lines inside a VALARM (its own BEGIN and END excluded) into alarm.
template <class Reader>
void ParseAlarm(Reader read, CAlarm& alarm) {
    read([&](WStrView line, bool outer) {
        if (!outer) ParseAlarmLine(line, alarm);
    });
}

// BEGIN:VALARM (read at mark): every alarm of an item goes into its one
// CAlarm, a second one adding to the first. Where each began is kept, to
// read them again as they are should the CAlarm not hold them (EndAlarms).
void ReadAlarm(CContentReader& file, size_t mark, WStrView beginLine, WStrView parentEnd, CBlockState& state) {
    ParseAlarm([&](auto fn) { ReadComponent(file, beginLine, parentEnd, fn); }, state.item.alarm);
    state.alarmStarts.push_back(mark);
}

// After the block: several alarms, or an alarm without X-WR-ALARMUID (which
// the CAlarm counts as none), would be lost or merged if written from the
// CAlarm, so they go back as they were read while no client changes the
// alarm.
void EndAlarms(CContentReader& file, WStrView parentEnd, CBlockState& state) {
    const size_t alarms = state.alarmStarts.size();
    if (alarms == 0 || (alarms == 1 && !state.item.alarm.alarmUid.IsEmpty())) return;
    const size_t resume = file.Position();
    std::u16string begin;
    for (size_t start : state.alarmStarts) {
        file.Seek(start);
        if (NextLine(file, begin, true) != S_OK) break;
        CaptureComponent(file, begin, parentEnd, state.item.alarm.blocksAsRead);
    }
    file.Seek(resume);
}

// Lines of an event or task up to its END line. handle() interprets one
// property line and returns false to keep it verbatim.
template <class Handler>
void ReadBlock(CContentReader& file, WStrView endLine, CBlockState& state, Handler handle) {
    std::u16string& line = file.BlockLine();
    // Kept lines gather here first, so that the item's own list is made once
    // at its size.
    std::vector<CPropertyLine>& kept = file.KeptLines();
    kept.clear();
    for (;;) {
        size_t mark = file.Position();
        if (NextLine(file, line, true) != S_OK) break;
        if (StartsNoCase(line, endLine)) break;
        if (IsCalendarLevelLine(line)) {
            file.Seek(mark);
            break;
        }
        if (StartsNoCase(line, u"BEGIN:VALARM")) {
            ReadAlarm(file, mark, line, endLine, state);
            continue;
        }
        CLineParts parts = SplitContentLine(line);
        if (!parts.separator) continue;
        const char16_t first = parts.name.empty() ? u'\0' : AsciiUpper(parts.name[0]);
        if (first == u'B' && EqualsNoCase(parts.name, u"BEGIN")) {
            ReadUnknownComponent(file, line, endLine, state);
            continue;
        }
        if (first == u'E' && EqualsNoCase(parts.name, u"END")) continue;  // closes nothing that is open
        if (!handle(parts)) AddKeptLine(kept, parts);
    }
    EndAlarms(file, endLine, state);
    state.item.keptLines.reserve(kept.size());
    for (CPropertyLine& l : kept) state.item.keptLines.push_back(std::move(l));
    kept.clear();
}

// The end of a block: DURATION gives the end when none was given.
// The end of an event lies in the zone of its start: a local end time
// without its zone would be taken for UTC and move by the zone's offset.
void ApplyDuration(CBlockState& state) {
    CAppointment& a = state.item;
    if (state.duration != 0 && a.dtEnd == NO_DATE) {
        DATE end;
        if (SUCCEEDED(AddTicks(a.dtStart, state.duration, &end))) {
            a.dtEnd = end;
            if (!a.isTask) a.tzEnd = a.tzStart;
        }
    }
}

// A master into the map (one search), replacing one read earlier under the
// same UID, and with it the earlier one's rule, which nothing could reach any
// more.
void StoreMaster(CCalendarData& data, CAppointment&& a) {
    CCollatedKey key = data.masters.KeyFor(a.uid.View());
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
    CDateValue d;
    HRESULT hr = ScanDateValue(value, &d);
    if (hr == S_FALSE) return S_OK;  // a type that holds no date: nothing is set
    if (FAILED(hr)) return hr;
    if (d.hasZone) tzid = d.zone;
    *date = d.date;
    return S_OK;
}

HRESULT ParseDateList(std::u16string_view value, std::vector<DATE>& dates, CBstr& tzid, bool* dateOnlyList) {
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
    bool allDates = true;  // a list without any time of day is one of dates
    ForEachItem(list, u',', [&](WStrView item) {
        DATE d;
        if (!item.empty() && ScanDateTime(item, dateOnly, &d)) {
            dates.push_back(d);
            if (item.find(u'T') != WStrView::npos) allDates = false;
        }
    });
    if (dateOnlyList) *dateOnlyList = dateOnly || (allDates && !dates.empty());
    return dates.empty() ? E_FAIL : S_OK;
}

HRESULT ParseAttendee(std::u16string_view value, CAttendee& attendee) {
    attendee.cn.Empty();
    attendee.mailto.Empty();
    attendee.params.Empty();
    // The name: after the first "CN=" (case-sensitive, anywhere), up to a ':'
    // or ';' outside quotes; quotes are skipped and a backslash makes the
    // next character literal.
    // (Each text is walked twice, for its length and then for itself, and
    // is written where it is kept.)
    size_t at = value.find(u"CN=");
    if (at != WStrView::npos) {
        auto name = [&](auto put) {
            bool quoted = false;
            for (size_t i = at + 3; i < value.size(); ++i) {
                char16_t c = value[i];
                if (c == u'"') {
                    quoted = !quoted;
                    continue;
                }
                if (!quoted && (c == u':' || c == u';')) break;
                if (c == u'\\' && ++i >= value.size()) break;
                put(value[i]);
            }
        };
        size_t length = 0;
        name([&](char16_t) { ++length; });
        WCHAR* o = attendee.cn.Allocate(length);
        name([&](char16_t c) { *o++ = c; });
    }
    // The address: after the last ':' when "MAILTO:" ends there, up to a ';'.
    size_t colon = value.rfind(u':');
    if (colon != WStrView::npos && colon >= 6 && EqualsNoCase(value.substr(colon - 6, 7), u"MAILTO:")) {
        WStrView rest = value.substr(colon + 1);
        attendee.mailto = rest.substr(0, std::min(rest.find(u';'), rest.size()));
    }
    // The other parameters go back out with the attendee.
    WStrView params, address;
    SplitAttendeeValue(value, &params, &address);
    auto others = [&](auto put) {
        CParamWalker walker(params);
        WStrView n, v;
        bool first = true;
        while (walker.Next(&n, &v)) {
            if (n == u"CN") continue;  // the name found above
            put(walker.Raw(), first);
            first = false;
        }
    };
    size_t length = 0;
    others([&](WStrView raw, bool first) { length += raw.size() + (first ? 0 : 1); });
    WCHAR* o = attendee.params.Allocate(length);
    others([&](WStrView raw, bool first) {
        if (!first) *o++ = u';';
        o = std::copy(raw.begin(), raw.end(), o);
    });
    return attendee.cn.IsEmpty() && attendee.mailto.IsEmpty() ? E_FAIL : S_OK;
}

HRESULT ParseVAlarm(CContentReader& file, CAlarm& alarm) {
    ParseAlarm([&](auto fn) { ReadComponent(file, u"BEGIN:VALARM", WStrView(), fn); }, alarm);
    return S_OK;
}

HRESULT ParseVEvent(CContentReader& file, CCalendarData& data) {
    const size_t begin = file.Position();
    CBlockState state;
    CAppointment& a = state.item;
    CRecurrencePattern pattern;
    int rules = 0;
    std::vector<DATE> dates;
    ReadBlock(file, u"END:VEVENT", state, [&](const CLineParts& p) {
        // In the order the names are tested: the first a name begins with decides.
        enum { SUMMARY, LOCATION, UID, URL, ATTENDEE, DTSTAMP, DTSTART, DTEND, RRULE, DESCRIPTION, RECURRENCE_ID,
               SEQUENCE, DURATION, EXDATE };
        static constexpr WStrView kNames[] = {u"SUMMARY", u"LOCATION", u"UID", u"URL", u"ATTENDEE", u"DTSTAMP",
                                              u"DTSTART", u"DTEND", u"RRULE", u"DESCRIPTION", u"RECURRENCE-ID",
                                              u"SEQUENCE", u"DURATION", u"EXDATE"};
        switch (FirstPrefix(p.name, kNames)) {
        case SUMMARY:
            ReadTextProperty(p, a.summary, a.summaryParams);
            return true;
        case LOCATION:
            ReadTextProperty(p, a.location, a.locationParams);
            return true;
        case UID:
            a.uid = ValueOf(p, &a.uidParams);
            state.hadUid = true;
            return true;
        case URL:
            a.url = Unquote(ValueOf(p, &a.urlParams));
            return true;
        case ATTENDEE: {
            CAttendee attendee;
            if (SUCCEEDED(ParseAttendee(p.rest, attendee)))
                a.attendees.insert_or_assign(attendee.mailto, std::move(attendee));
            return true;
        }
        case DTSTAMP: {
            DATE d;
            if (!ScanDateTime(BareValue(p), false, &d)) return false;
            a.dtStamp = d;
            return true;
        }
        case DTSTART:
            return ReadDate(p.rest, &a.dtStart, &a.tzStart, &a.allDay);
        case DTEND:
            return ReadDate(p.rest, &a.dtEnd, &a.tzEnd);
        case RRULE: {
            // A second rule adds its parts to the first.
            WStrView rule = BareValue(p);
            ParseRRule(rule, pattern);
            if (++rules == 1) RememberRuleText(rule, pattern);
            return true;
        }
        case DESCRIPTION:
            ReadTextProperty(p, a.description, a.descriptionParams);
            return true;
        case RECURRENCE_ID:
            a.isException = VARIANT_TRUE;
            return ReadDate(p.rest, &a.recurrenceId, &a.tzRecurrenceId);
        case SEQUENCE:
            a.sequence = LeadingInt(BareValue(p));
            return true;
        case DURATION:
            ParseDuration(p.rest, &state.duration);
            return true;
        case EXDATE: {
            CBstr tzid;
            bool dateOnly = false;
            if (SUCCEEDED(ParseDateList(p.rest, dates, tzid, &dateOnly))) {
                for (DATE d : dates) {
                    CAppException e;
                    e.deleted = VARIANT_TRUE;
                    e.recurrenceId = d;
                    e.tzid = tzid;
                    e.dateOnly = dateOnly;
                    NewUid(e.uid);
                    pattern.exceptions.insert_or_assign(DateKey(d), std::move(e));
                }
            }
            return true;
        }
        default:
            return false;
        }
    });
    ApplyDuration(state);
    // Parts of a second rule make a rule that no text read says.
    if (rules > 1) {
        pattern.originalRule.Empty();
        pattern.ruleAsRead.Empty();
    }
    if (!state.hadUid && !a.isException) a.uid = MakeUid(file, begin, file.Position(), data);
    if (a.isException) {
        a.masterUid = a.uid;
        NewUid(a.uid);
        a.unlinked = static_cast<LONGLONG>(begin) + 1;  // until LinkExceptions decides
    }
    for (auto& entry : a.attendees) entry.second.ownerUid = a.uid;
    if (rules > 0) {
        NewUid(a.patternKey);
        pattern.key = a.patternKey;
        pattern.uid = a.uid;
        for (auto& entry : pattern.exceptions) entry.second.masterUid = a.uid;
        data.patterns.insert_or_assign(pattern.key, std::move(pattern));  // (the key is taken first)
    }
    if (a.isException) {
        data.exceptions.insert_or_assign(a.uid, std::move(a));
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
        enum { SUMMARY, UID, DTSTAMP, DTSTART, URL, DESCRIPTION, DURATION, DUE, PRIORITY, COMPLETED };
        static constexpr WStrView kNames[] = {u"SUMMARY", u"UID",      u"DTSTAMP", u"DTSTART",  u"URL",
                                              u"DESCRIPTION", u"DURATION", u"DUE", u"PRIORITY", u"COMPLETED"};
        switch (FirstPrefix(p.name, kNames)) {
        case SUMMARY:
            ReadTextProperty(p, t.summary, t.summaryParams);
            return true;
        case UID:
            t.uid = ValueOf(p, &t.uidParams);
            state.hadUid = true;
            return true;
        case DTSTAMP: {
            DATE d;
            if (!ScanDateTime(BareValue(p), false, &d)) return false;
            t.dtStamp = d;
            return true;
        }
        case DTSTART:
            return ReadDate(p.rest, &t.dtStart, &t.tzStart);
        case URL:
            t.url = Unquote(ValueOf(p, &t.urlParams));
            return true;
        case DESCRIPTION:
            ReadTextProperty(p, t.description, t.descriptionParams);
            return true;
        case DURATION:
            ParseDuration(p.rest, &state.duration);
            return true;
        case DUE:
            return ReadDate(p.rest, &t.dtEnd, &t.tzEnd);
        case PRIORITY: {
            WStrView v = BareValue(p);
            char16_t c = v.empty() ? u'0' : v[0];
            if (c >= u'1' && c <= u'4') t.priority = PRIORITY_HIGH;
            else if (c == u'5') t.priority = PRIORITY_NORMAL;
            else if (c >= u'6' && c <= u'9') t.priority = PRIORITY_LOW;
            return true;
        }
        case COMPLETED:
            return ReadDate(p.rest, &t.recurrenceId, nullptr);
        default:
            return false;
        }
    });
    ApplyDuration(state);
    if (!state.hadUid) t.uid = MakeUid(file, begin, file.Position(), data);
    StoreMaster(data, std::move(t));
    return S_OK;
}

// ---- The calendar level ------------------------------------------------------

namespace {

// One VCALENDAR block, after its BEGIN line, up to and including its END.
// Only the first block sets the header values; a later block's calendar
// properties are kept unless the same line is kept already (each block names
// the calendar again), its components whole (a component's BEGIN or END
// left out would leave the other one unmatched).
void ReadOneCalendar(CContentReader& file, CCalendarData& data, bool first) {
    std::u16string line;
    // Components kept whole at this level are tracked, so that a stray END
    // is not written back and an unterminated one is closed.
    std::vector<std::u16string> open;
    auto keep = [&](WStrView text, bool property) {
        if (property && !first && open.empty() &&
            std::any_of(data.keptLines.begin(), data.keptLines.end(), [&](const CBstr& k) { return k.View() == text; }))
            return;
        data.keptLines.emplace_back(text);
    };
    auto header = [&](CBstr& value) {
        if (first && FAILED(ValueAfterColon(line, value))) value.Empty();
    };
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
            header(data.version);
        } else if (open.empty() && StartsNoCase(line, u"PRODID")) {
            header(data.prodId);
        } else if (open.empty() && StartsNoCase(line, u"CALSCALE")) {
            header(data.calScale);
        } else if (open.empty() && StartsNoCase(line, u"METHOD")) {
            header(data.method);
        } else if (IsBeginLine(line)) {
            keep(line, false);
            open.emplace_back(ComponentName(line));
        } else if (IsEndLine(line)) {
            if (!open.empty() && EqualsNoCase(ComponentName(line), open.back())) {
                open.pop_back();
                keep(line, false);
            }
        } else {
            keep(line, true);
        }
    }
    while (!open.empty()) {
        data.keptLines.emplace_back(u"END:" + open.back());
        open.pop_back();
    }
}

// Past the end of a calendar: whether another one begins further on (lines
// between two calendars belong to neither).
bool NextCalendar(CContentReader& file) {
    std::u16string line;
    while (NextLine(file, line) == S_OK)
        if (StartsNoCase(line, u"BEGIN:VCALENDAR")) return true;
    return false;
}

HRESULT ReadCalendarLevel(CContentReader& file, CCalendarData& data) {
    std::u16string line;
    if (FAILED(file.ReadLine(line)) || !StartsNoCase(line, u"BEGIN:VCALENDAR")) return S_FALSE;
    // Programs that put several calendars into one file write a block for
    // each: the items of all of them are the calendar's.
    bool first = true;
    do {
        ReadOneCalendar(file, data, first);
        first = false;
    } while (NextCalendar(file));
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
