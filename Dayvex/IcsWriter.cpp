#include "IcsWriter.h"

#include "DateFunctions.h"
#include "IcsSyntax.h"
#include "RRuleCodec.h"
#include "TimeZones.h"

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace {

using WString = std::u16string;

// A parameter value: quoted when it holds , ; or :. A double quote cannot
// stand inside a parameter value at all and is left out.
void AppendParamValue(WString& out, WStrView value) {
    bool quote = value.find_first_of(u",;:") != WStrView::npos;
    if (quote) out.push_back(u'"');
    for (char16_t c : value)
        if (c != u'"') out.push_back(c);
    if (quote) out.push_back(u'"');
}

// name [';' params] ':' escaped text
HRESULT WriteTextProperty(CContentWriter& file, WStrView name, const CBstr& params, const CBstr& text) {
    WString& line = file.Scratch();
    line.assign(name);
    if (!params.IsEmpty()) {
        line.push_back(u';');
        line += params.View();
    }
    line.push_back(u':');
    const size_t valueAt = line.size();
    AppendEscapedText(line, text.View());
    // A text of control characters alone (a lone CR read as text) escapes to
    // nothing: no line, as for an empty one, or it would read back as none.
    if (line.size() == valueAt && !text.IsEmpty()) return S_FALSE;
    return WriteContentLine(file, line);
}

HRESULT WriteLine(CContentWriter& file, const CPropertyLine& kept) {
    WString& line = file.Scratch();
    line.assign(kept.Name());
    line.push_back(kept.HasParams() ? u';' : u':');
    line += kept.Value();
    return WriteContentLine(file, line);
}

// The date forms of a property of an appointment: date only for all-day
// items, else local time in the TZID or the UTC form.
HRESULT WriteItemDate(CContentWriter& file, WStrView name, bool allDay, const CBstr& tzid, DATE date) {
    return allDay ? WriteDate(file, name, date) : WriteDateTimeTz(file, name, tzid.View(), date);
}

// The duration text of a trigger: "P0W" below one second, else the parts,
// with the sign of the offset ("-P15M" before the start, "P15M" after).
WString TriggerText(LONGLONG offset) {
    unsigned long long m = offset < 0 ? 0ULL - static_cast<unsigned long long>(offset) : static_cast<unsigned long long>(offset);
    WString text;
    if (m < static_cast<unsigned long long>(TICKS_PER_SECOND)) return u"P0W";
    if (offset < 0) text.push_back(u'-');
    text.push_back(u'P');
    // Weeks stand alone in a duration: a whole number of weeks is written as
    // weeks, anything else in days and time.
    const unsigned long long week = TICKS_PER_WEEK, day = TICKS_PER_DAY, hour = TICKS_PER_HOUR,
                             minute = TICKS_PER_MINUTE, second = TICKS_PER_SECOND;
    unsigned long long whole = m - m % second;
    if (whole % week == 0) {
        AppendDecimal(text, static_cast<long long>(whole / week), 0);
        text.push_back(u'W');
        return text;
    }
    unsigned long long days = m / day;
    m %= day;
    unsigned long long hours = m / hour;
    m %= hour;
    unsigned long long minutes = m / minute;
    m %= minute;
    unsigned long long seconds = m / second;
    if (days) {
        AppendDecimal(text, static_cast<long long>(days), 0);
        text.push_back(u'D');
    }
    bool timeStarted = false;
    if (hours) {
        text.push_back(u'T');
        timeStarted = true;
        AppendDecimal(text, static_cast<long long>(hours), 0);
        text.push_back(u'H');
    }
    if (minutes) {
        if (!timeStarted) text.push_back(u'T');
        timeStarted = true;
        AppendDecimal(text, static_cast<long long>(minutes), 0);
        text.push_back(u'M');
    }
    if (seconds) {
        if (!timeStarted) text.push_back(u'T');
        AppendDecimal(text, static_cast<long long>(seconds), 0);
        text.push_back(u'S');
    }
    return text;
}

// EXDATE of a master: each deleted occurrence at its own date and time, in
// its own zone (UTC, with Z, when it has none), one line per zone; dates for
// an all-day master and for occurrences read as dates. An occurrence keeps
// the instant it was read with, so that it still names the one the rule
// makes, whatever the master's own zone.
void WriteExDates(CContentWriter& file, const CAppointment& master, const CRecurrencePattern& pattern) {
    struct CGroup {
        bool dates;
        WString zone, elements;
    };
    std::vector<CGroup> groups;
    for (const auto& entry : pattern.exceptions) {
        const CAppException& e = entry.second;
        if (!e.deleted) continue;
        const bool asDate = master.allDay || e.dateOnly;
        WString element;
        if (!AppendDateText(element, e.recurrenceId, !asDate)) continue;
        WString zone;
        if (!asDate) {
            if (e.tzid.IsEmpty())
                element.push_back(u'Z');
            else
                zone = e.tzid.View();
        }
        auto group = groups.begin();
        while (group != groups.end() && (group->dates != asDate || group->zone != zone)) ++group;
        if (group == groups.end()) group = groups.insert(groups.end(), CGroup{asDate, zone, WString()});
        if (!group->elements.empty()) group->elements.push_back(u',');
        group->elements += element;
    }
    for (const CGroup& group : groups) {
        WString line(u"EXDATE");
        if (group.dates) {
            line += u";VALUE=DATE";
        } else if (!group.zone.empty()) {
            line += u";TZID=\"";
            for (char16_t c : group.zone)
                if (c != u'"') line.push_back(c);
            line.push_back(u'"');
        }
        line.push_back(u':');
        line += group.elements;
        WriteContentLine(file, line);
    }
}

void WriteKeptBlocks(CContentWriter& file, const CAppointment& a) {
    for (const CBstr& line : a.keptBlocks) WriteContentLine(file, line.View());
}

void WriteUid(CContentWriter& file, const CBstr& params, const CBstr& uid) {
    WString& line = file.Scratch();
    line.assign(u"UID");
    if (!params.IsEmpty()) {
        line.push_back(u';');
        line += params.View();
    }
    line.push_back(u':');
    line += uid.View();
    WriteContentLine(file, line);
}

void WriteUrl(CContentWriter& file, const CBstr& params, const CBstr& url) {
    WString& line = file.Scratch();
    line.assign(u"URL");
    if (!params.IsEmpty()) {
        line.push_back(u';');
        line += params.View();
    }
    line += u":\"";
    line += url.View();
    line.push_back(u'"');
    WriteContentLine(file, line);
}

// The lookups of one whole write. The maps' entries are indexed by the exact
// text of their keys (the maps' collation finds a key only by its very text,
// so the index answers as the maps would, without a sort key for each text
// looked for). The exception appointments that no rule holds are listed by
// master, in the order the file had them.
class CWriteLookups {
public:
    CWriteLookups(const CCalendarData& data, bool index) : m_data(data) {
        for (const auto& e : data.exceptions)
            if (e.second.unlinked != 0) m_unlinked.push_back(&e.second);
        std::sort(m_unlinked.begin(), m_unlinked.end(), [](const CAppointment* a, const CAppointment* b) {
            return Place(*a) < Place(*b);
        });
        for (const CAppointment* ex : m_unlinked) m_unlinkedOf[ex->masterUid.View()].push_back(ex);
        m_indexed = index;
        if (!index) return;
        m_patterns.reserve(data.patterns.size());
        for (const auto& e : data.patterns) m_patterns.emplace(e.first.View(), &e.second);
        m_exceptions.reserve(data.exceptions.size());
        for (const auto& e : data.exceptions) m_exceptions.emplace(e.first.View(), &e.second);
    }
    const CCalendarData& Data() const { return m_data; }

    const CRecurrencePattern* PatternOf(const CAppointment& a) const {
        if (!m_indexed) return m_data.PatternOf(a);
        if (a.isException || a.patternKey.IsEmpty()) return nullptr;
        auto it = m_patterns.find(a.patternKey.View());
        if (it == m_patterns.end()) return nullptr;
        if (it->second->uid != a.uid && !m_data.IsRecurring(a)) return nullptr;
        return it->second;
    }
    const CAppointment* FindException(const CBstr& uid) const {
        if (!m_indexed) return m_data.FindException(uid);
        auto it = m_exceptions.find(uid.View());
        return it != m_exceptions.end() ? it->second : nullptr;
    }
    // The unlinked exception appointments of a master.
    const std::vector<const CAppointment*>& UnlinkedOf(const CBstr& masterUid) const {
        static const std::vector<const CAppointment*> none;
        if (m_unlinkedOf.empty()) return none;
        auto it = m_unlinkedOf.find(masterUid.View());
        return it == m_unlinkedOf.end() ? none : it->second;
    }
    // Those read without a master that still have none: they go alone.
    template <class Fn>
    void ForEachWithoutMaster(Fn fn) const {
        for (const CAppointment* ex : m_unlinked)
            if (ex->unlinked > 0 && !m_data.FindMaster(ex->masterUid)) fn(*ex);
    }

private:
    static LONGLONG Place(const CAppointment& a) { return a.unlinked < 0 ? -a.unlinked : a.unlinked; }
    const CCalendarData& m_data;
    bool m_indexed = false;
    std::unordered_map<std::u16string_view, const CRecurrencePattern*> m_patterns;
    std::unordered_map<std::u16string_view, const CAppointment*> m_exceptions;
    std::vector<const CAppointment*> m_unlinked;
    std::unordered_map<std::u16string_view, std::vector<const CAppointment*>> m_unlinkedOf;
};

// The changed occurrences written just before a master (whose pattern is
// given, or null): those no rule holds first (read back, the linked one of a
// day, written later, is again the one linked), then those of its rule.
template <class Fn>
void ForEachExceptionOf(const CAppointment& master, const CRecurrencePattern* pattern, const CWriteLookups& data,
                        Fn fn) {
    if (master.isException) return;
    for (const CAppointment* ex : data.UnlinkedOf(master.uid))
        if (!ex->isTask) fn(*ex);
    if (!pattern) return;
    for (const auto& entry : pattern->exceptions) {
        const CAppointment* ex = data.FindException(entry.second.uid);
        if (ex && !ex->isTask && ex->unlinked == 0) fn(*ex);
    }
}

HRESULT WriteEvent(CContentWriter& file, const CAppointment& a, const CWriteLookups& data, bool nested) {
    if (a.isTask) return WriteVTodo(file, a);
    // A recurring master's changed occurrences come first, each complete.
    const CRecurrencePattern* pattern = data.PatternOf(a);
    bool wroteExceptions = false;
    if (!nested) {
        ForEachExceptionOf(a, pattern, data, [&](const CAppointment& ex) {
            WriteEvent(file, ex, data, true);
            wroteExceptions = true;
        });
    }
    WriteContentLine(file, u"BEGIN:VEVENT");
    for (const auto& entry : a.attendees) {
        const CAttendee& at = entry.second;
        WString& line = file.Scratch();
        line.assign(u"ATTENDEE");
        if (!at.cn.IsEmpty()) {
            // The reader takes a backslash in CN as making the next character
            // literal, so a backslash of the name is written doubled.
            std::u16string cn;
            for (char16_t c : at.cn.View()) {
                if (c == u'\\') cn.push_back(c);
                cn.push_back(c);
            }
            line += u";CN=";
            AppendParamValue(line, cn);
        }
        if (!at.params.IsEmpty()) {
            line.push_back(u';');
            line += at.params.View();
        }
        line += u":MAILTO:";
        line += at.mailto.View();
        WriteContentLine(file, line);
    }
    if (!a.description.IsEmpty()) WriteTextProperty(file, u"DESCRIPTION", a.descriptionParams, a.description);
    WriteUtcDateTime(file, u"DTSTAMP", a.dtStamp);
    if (a.dtStart != NO_DATE) WriteItemDate(file, u"DTSTART", a.allDay, a.tzStart, a.dtStart);
    if (a.dtEnd != NO_DATE) WriteItemDate(file, u"DTEND", a.allDay, a.tzEnd, a.dtEnd);
    // Deleted occurrences mean something only beside a rule.
    CBstr rule;
    if (pattern && SUCCEEDED(RuleToWrite(*pattern, rule))) {
        WriteExDates(file, a, *pattern);
        WriteProperty(file, u"RRULE", rule.View());
    }
    if (!a.location.IsEmpty()) WriteTextProperty(file, u"LOCATION", a.locationParams, a.location);
    if (a.isException) {
        // In the zone it was read in: a moved occurrence (another zone for
        // its start) still names the occurrence the rule makes.
        if (a.recurrenceId != NO_DATE)
            WriteItemDate(file, u"RECURRENCE-ID", a.allDay, a.tzRecurrenceId, a.recurrenceId);
        if (a.sequence != 0) WriteIntProperty(file, u"SEQUENCE", a.sequence);
    }
    if (wroteExceptions) WriteIntProperty(file, u"SEQUENCE", 0);
    if (!a.summary.IsEmpty()) WriteTextProperty(file, u"SUMMARY", a.summaryParams, a.summary);
    if (!a.url.IsEmpty()) WriteUrl(file, a.urlParams, a.url);
    for (const CPropertyLine& kept : a.keptLines) WriteLine(file, kept);
    WriteUid(file, a.uidParams, a.isException ? a.masterUid : a.uid);
    WriteVAlarm(file, a.alarm);
    WriteKeptBlocks(file, a);
    WriteContentLine(file, u"END:VEVENT");
    return S_OK;
}

void WriteTimeZoneBlock(CContentWriter& file, const CVTimeZone& zone) {
    WriteContentLine(file, u"BEGIN:VTIMEZONE");
    // The reader unescapes this TEXT value, so it is written escaped.
    WriteTextProperty(file, u"TZID", CBstr(), zone.tzid);
    for (const CBstr& line : zone.lines) WriteContentLine(file, line.View());
    WriteContentLine(file, u"END:VTIMEZONE");
}

// The zones that what is written names (its TZID parameters, as they are
// written: without '"'), and whether a rule is written.
struct CTextHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view s) const noexcept { return std::hash<std::u16string_view>()(s); }
};

struct CWrittenZones {
    std::unordered_set<std::u16string, CTextHash, std::equal_to<>> named;
    bool anyRule = false;
    bool Names(std::u16string_view tzid) const {
        if (tzid.find(u'"') == std::u16string_view::npos) return named.find(tzid) != named.end();
        std::u16string bare(tzid);
        std::erase(bare, u'"');
        return named.count(bare) != 0;
    }
};

CWrittenZones ZonesWritten(const CCalendarData& data, const CWriteLookups& lookups) {
    CWrittenZones zones;
    std::u16string_view last;  // items in a row mostly name one zone
    auto name = [&](const CBstr& tzid) {
        if (tzid.IsEmpty() || tzid.View() == last) return;
        last = tzid.View();
        if (zones.Names(last)) return;
        std::u16string bare(tzid.View());
        std::erase(bare, u'"');
        zones.named.insert(std::move(bare));
    };
    // As WriteEvent writes an item: dates only when it lasts all day.
    auto item = [&](const CAppointment& a) {
        if (a.allDay) return;
        if (a.dtStart != NO_DATE) name(a.tzStart);
        if (a.dtEnd != NO_DATE) name(a.tzEnd);
        if (a.isException && a.recurrenceId != NO_DATE) name(a.tzRecurrenceId);
    };
    for (const auto& entry : data.masters) {
        const CAppointment& a = entry.second;
        if (a.isTask) continue;  // tasks are written with dates only
        const CRecurrencePattern* pattern = lookups.PatternOf(a);
        ForEachExceptionOf(a, pattern, lookups, item);
        item(a);
        if (!pattern || !WritesRule(*pattern)) continue;
        zones.anyRule = true;
        if (a.allDay) continue;
        for (const auto& e : pattern->exceptions)
            if (e.second.deleted && !e.second.dateOnly) name(e.second.tzid);
    }
    lookups.ForEachWithoutMaster([&](const CAppointment& ex) {
        if (!ex.isTask) item(ex);
    });
    return zones;
}

// Every other block of the calendar that what is written names: a TZID
// without its definition is one that other programs' readers can only
// guess, and they guess wrong by hours.
void WriteNamedZones(const CCalendarData& data, const CWrittenZones& zones, CContentWriter& file,
                     const CVTimeZone* written) {
    if (zones.named.empty()) return;
    for (const auto& entry : data.timeZones)
        if (&entry.second != written && zones.Names(entry.second.tzid.View()))
            WriteTimeZoneBlock(file, entry.second);
}

}  // namespace

HRESULT WriteContentLine(CContentWriter& file, std::u16string_view text) {
    // Converted and folded in one pass, in pieces through a buffer on the
    // stack: at most 75 octets a line (a continuation line's leading blank
    // counted), never cutting a character. Control characters never reach
    // the file: a CR or LF in a value would start a content line of its own.
    std::string& out = file.Buffer();
    char buffer[1024];
    char* p = buffer;
    char* const full = buffer + sizeof buffer - 16;  // room for a fold and a character
    size_t lineLength = 0;
    const size_t size = text.size();
    for (size_t i = 0; i < size; ++i) {
        if (p >= full) {
            out.append(buffer, static_cast<size_t>(p - buffer));
            p = buffer;
        }
        char32_t c = text[i];
        if (c < 0x80) {
            // A run of plain ASCII up to the end of the physical line.
            if (lineLength >= 75) {
                *p++ = '\r';
                *p++ = '\n';
                *p++ = ' ';
                lineLength = 1;
            }
            size_t room = std::min<size_t>({75 - lineLength, size - i, static_cast<size_t>(full - p)});
            size_t k = 0;
            for (; k < room; ++k) {
                char16_t u = text[i + k];
                if (u >= 0x7F || (u < 0x20 && u != u'\t')) break;
                p[k] = static_cast<char>(u);
            }
            p += k;
            lineLength += k;
            i += k;
            if (k == room) {
                --i;  // the loop steps on
                continue;
            }
            c = text[i];
            if (c < 0x80) continue;  // a control character, or DEL: dropped
        }
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < size && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // a lone surrogate
        }
        char bytes[4];
        size_t n;
        if (c < 0x800) {
            bytes[0] = static_cast<char>(0xC0 | (c >> 6));
            bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
            n = 2;
        } else if (c < 0x10000) {
            bytes[0] = static_cast<char>(0xE0 | (c >> 12));
            bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
            n = 3;
        } else {
            bytes[0] = static_cast<char>(0xF0 | (c >> 18));
            bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
            n = 4;
        }
        if (lineLength + n > 75) {
            *p++ = '\r';
            *p++ = '\n';
            *p++ = ' ';
            lineLength = 1;
        }
        for (size_t k = 0; k < n; ++k) *p++ = bytes[k];
        lineLength += n;
    }
    *p++ = '\r';
    *p++ = '\n';
    out.append(buffer, static_cast<size_t>(p - buffer));
    return S_OK;
}

HRESULT WriteProperty(CContentWriter& file, std::u16string_view name, std::u16string_view value) {
    WString& line = file.Scratch();
    line.assign(name);
    line.push_back(u':');
    line += value;
    return WriteContentLine(file, line);
}

HRESULT WriteUtcDateTime(CContentWriter& file, std::u16string_view name, DATE date) {
    WString& line = file.Scratch();
    line.assign(name);
    line.push_back(u':');
    if (!AppendDateText(line, date, true)) return E_INVALIDARG;
    line.push_back(u'Z');
    return WriteContentLine(file, line);
}

HRESULT WriteDate(CContentWriter& file, std::u16string_view name, DATE date) {
    WString& line = file.Scratch();
    line.assign(name);
    line += u";VALUE=DATE:";
    if (!AppendDateText(line, date, false)) return E_INVALIDARG;
    return WriteContentLine(file, line);
}

HRESULT WriteDateTimeTz(CContentWriter& file, std::u16string_view name, std::u16string_view tzid, DATE date) {
    if (tzid.empty()) return WriteUtcDateTime(file, name, date);
    WString& line = file.Scratch();
    line.assign(name);
    line += u";TZID=";
    AppendParamValue(line, tzid);
    line.push_back(u':');
    if (!AppendDateText(line, date, true)) return E_INVALIDARG;
    return WriteContentLine(file, line);
}

HRESULT WriteIntProperty(CContentWriter& file, std::u16string_view name, LONG value) {
    WString& line = file.Scratch();
    line.assign(name);
    line.push_back(u':');
    AppendDecimal(line, value, 0);
    return WriteContentLine(file, line);
}

HRESULT WriteRRule(CContentWriter& file, const CRecurrencePattern& pattern) {
    CBstr rule;
    if (FAILED(RuleToWrite(pattern, rule))) return E_FAIL;
    return WriteProperty(file, u"RRULE", rule.View());
}

HRESULT WriteVAlarm(CContentWriter& file, const CAlarm& alarm) {
    if (!alarm.blocksAsRead.empty()) {
        for (const CBstr& line : alarm.blocksAsRead) WriteContentLine(file, line.View());
        return S_OK;
    }
    if (alarm.alarmUid.IsEmpty()) return E_FAIL;
    WriteContentLine(file, u"BEGIN:VALARM");
    if (!alarm.keptLines.empty()) {
        for (const CPropertyLine& kept : alarm.keptLines) WriteLine(file, kept);
    } else {
        WriteContentLine(file, u"ACTION:DISPLAY");
        WriteContentLine(file, u"DESCRIPTION:Reminder");
    }
    if (alarm.triggerTime != NO_DATE) {
        WriteUtcDateTime(file, u"TRIGGER;VALUE=DATE-TIME", alarm.triggerTime);
    } else {
        WString line(u"TRIGGER");
        if (!alarm.triggerParams.IsEmpty()) {
            line.push_back(u';');
            line += alarm.triggerParams.View();
        }
        line.push_back(u':');
        line += TriggerText(alarm.triggerOffset);
        WriteContentLine(file, line);
    }
    WriteProperty(file, u"X-WR-ALARMUID", alarm.alarmUid.View());
    WriteContentLine(file, u"END:VALARM");
    return S_OK;
}

HRESULT WriteVTodo(CContentWriter& file, const CAppointment& t) {
    WriteContentLine(file, u"BEGIN:VTODO");
    if (t.recurrenceId != NO_DATE) WriteUtcDateTime(file, u"COMPLETED", t.recurrenceId);
    if (!t.description.IsEmpty()) WriteTextProperty(file, u"DESCRIPTION", t.descriptionParams, t.description);
    WriteUtcDateTime(file, u"DTSTAMP", t.dtStamp);
    if (t.dtStart != NO_DATE) WriteDate(file, u"DTSTART", t.dtStart);
    if (t.dtEnd != NO_DATE) WriteDate(file, u"DUE", t.dtEnd);
    if (t.priority != PRIORITY_NONE)
        WriteIntProperty(file, u"PRIORITY", t.priority == PRIORITY_LOW ? 6 : t.priority == PRIORITY_HIGH ? 1 : 5);
    if (!t.summary.IsEmpty()) WriteTextProperty(file, u"SUMMARY", t.summaryParams, t.summary);
    if (!t.url.IsEmpty()) WriteUrl(file, t.urlParams, t.url);
    for (const CPropertyLine& kept : t.keptLines) WriteLine(file, kept);
    WriteUid(file, t.uidParams, t.uid);
    WriteVAlarm(file, t.alarm);
    WriteKeptBlocks(file, t);
    WriteContentLine(file, u"END:VTODO");
    return S_OK;
}

HRESULT WriteVEvent(CContentWriter& file, const CAppointment& appointment, const CCalendarData& data) {
    return WriteEvent(file, appointment, CWriteLookups(data, false), false);
}

HRESULT WriteCalendar(const CCalendarData& data, CContentWriter& file) noexcept {
    try {
        // Room for a typical item, so that the buffer is not copied over and
        // over (with a sink, for one block).
        file.Buffer().reserve(file.Size() + 4096 +
                              (file.HasSink() ? CContentWriter::kBlock : data.masters.size() * 640));
        WriteContentLine(file, u"BEGIN:VCALENDAR");
        if (!data.version.IsEmpty()) WriteProperty(file, u"VERSION", data.version.View());
        if (!data.prodId.IsEmpty()) WriteProperty(file, u"PRODID", data.prodId.View());
        if (!data.calScale.IsEmpty()) WriteProperty(file, u"CALSCALE", data.calScale.View());
        if (!data.method.IsEmpty()) WriteProperty(file, u"METHOD", data.method.View());
        for (const CBstr& line : data.keptLines) WriteContentLine(file, line.View());
        CWriteLookups lookups(data, true);
        const CWrittenZones zones = ZonesWritten(data, lookups);
        const CVTimeZone* written = nullptr;
        // With a rule to write, one block: the machine zone's, else the first
        // known; a block is generated for the machine zone when none is
        // known. (A rule that no master writes, as one of a deleted master,
        // would write a block that the next load no longer writes.)
        if (zones.anyRule) {
            if (!data.timeZones.empty()) {
                auto it = data.timeZones.find(GetMachineTimeZoneId());
                if (it == data.timeZones.end()) it = data.timeZones.begin();
                WriteTimeZoneBlock(file, it->second);
                written = &it->second;
            } else {
                CVTimeZone generated;
                if (SUCCEEDED(BuildMachineVTimeZone(generated))) WriteTimeZoneBlock(file, generated);
            }
        }
        WriteNamedZones(data, zones, file, written);
        for (const auto& entry : data.masters) {
            WriteEvent(file, entry.second, lookups, false);
            HRESULT hr = file.Drain(false);
            if (FAILED(hr)) return hr;
        }
        lookups.ForEachWithoutMaster([&](const CAppointment& ex) {
            if (!ex.isTask) WriteEvent(file, ex, lookups, true);
        });
        WriteContentLine(file, u"END:VCALENDAR");
        return file.Drain(true);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
