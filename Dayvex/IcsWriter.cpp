#include "IcsWriter.h"

#include "DateFunctions.h"
#include "IcsSyntax.h"
#include "RRuleCodec.h"
#include "TimeZones.h"

#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace {

// The text of a date, yyyymmdd or yyyymmddThhmmss, into out (15 characters
// at most); its length, or 0 when the date cannot be converted.
size_t DateChars(DATE date, bool withTime, char* out) {
    SYSTEMTIME st;
    if (!DateToSystemTime(date, &st)) return 0;
    auto put = [&](int at, unsigned value, int width) {
        for (int k = width - 1; k >= 0; --k) {
            out[at + k] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    put(0, st.wYear, 4);
    put(4, st.wMonth, 2);
    put(6, st.wDay, 2);
    if (!withTime) return 8;
    out[8] = 'T';
    put(9, st.wHour, 2);
    put(11, st.wMinute, 2);
    put(13, st.wSecond, 2);
    return 15;
}

// How a value is written; each has its set of ASCII characters that are
// copied as they are (the rest: control characters and the few each
// mode changes).
enum WriteMode { kText, kEscaped, kParam, kParamDoubling };
struct CPlainSet {
    std::uint64_t bits[2] = {0, 0};
    constexpr CPlainSet(const char* except) {
        for (unsigned c = 0x20; c < 0x7F; ++c) bits[c >> 6] |= std::uint64_t{1} << (c & 63);
        bits[0] |= std::uint64_t{1} << '\t';
        for (const char* e = except; *e; ++e) bits[*e >> 6] &= ~(std::uint64_t{1} << (*e & 63));
    }
    constexpr bool Has(char16_t u) const { return u < 0x80 && ((bits[u >> 6] >> (u & 63)) & 1); }
};
constexpr CPlainSet kPlain[4] = {CPlainSet(""), CPlainSet("\\;,"), CPlainSet("\""), CPlainSet("\"\\")};

// One content line as it is written: its pieces go to the file's buffer
// converted to UTF-8 and folded as they come, through the writer's line buffer,
// so that a line is never built in UTF-16 first. Control characters never
// reach the file (a CR or LF in a value would start a content line of its
// own); what is left of the text is converted as a whole, a surrogate pair
// split by a dropped control character included; a lone surrogate becomes
// U+FFFD. Folding: at most 75 octets a line (a continuation line's leading
// blank counted), never cutting a character.
class CLine {
public:
    explicit CLine(CContentWriter& file)
        : m_out(file.Buffer()), m_start(m_out.size()), m_buffer(file.LineBuffer()), m_p(m_buffer),
          m_full(m_buffer + CContentWriter::kLineBuffer - 16) {}
    CLine(const CLine&) = delete;
    CLine& operator=(const CLine&) = delete;

    // Plain ASCII written in the code (names, delimiters).
    CLine& Ascii(std::string_view text) {
        FlushHigh();
        PutAscii(text.data(), text.size());
        return *this;
    }
    CLine& Word(std::string_view text) { return Ascii(text); }
    CLine& Word(WStrView text) { return Text(text); }
    // A value as stored.
    CLine& Text(WStrView text) { return Put<kText>(text); }
    // TEXT escaping: backslash, ';' and ',' get a backslash, LF becomes
    // "\n", CR and the other control characters (TAB excepted) are dropped.
    CLine& Escaped(WStrView text) { return Put<kEscaped>(text); }
    // A parameter value: quoted when it holds , ; or : (or always). A double
    // quote cannot stand inside a parameter value at all and is left out.
    // doubleBackslash: for a value whose reader takes a backslash as making
    // the next character literal.
    CLine& Param(WStrView value, bool alwaysQuote = false, bool doubleBackslash = false) {
        bool quote = alwaysQuote;
        for (size_t i = 0; i < value.size() && !quote; ++i)
            quote = value[i] == u',' || value[i] == u';' || value[i] == u':';
        if (quote) Ascii("\"");
        doubleBackslash ? Put<kParamDoubling>(value) : Put<kParam>(value);
        if (quote) Ascii("\"");
        return *this;
    }
    // ';' and the parameters as stored, when there are any.
    CLine& Params(const CBstr& params) {
        if (!params.IsEmpty()) Ascii(";").Text(params.View());
        return *this;
    }
    // A date's text; false (the line is not to be ended) when the date
    // cannot be converted.
    bool Date(DATE date, bool withTime) {
        char text[16];
        size_t n = DateChars(date, withTime, text);
        if (n == 0) return false;
        Ascii(std::string_view(text, n));
        return true;
    }
    CLine& Decimal(long long value) {
        char text[24];
        size_t n = sizeof text;
        const bool negative = value < 0;
        unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
        do {
            text[--n] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        if (negative) text[--n] = '-';
        return Ascii(std::string_view(text + n, sizeof text - n));
    }
    // Code units taken into the line so far (those dropped not counted).
    size_t Taken() const noexcept { return m_taken; }

    HRESULT End() {
        FlushHigh();
        *m_p++ = '\r';
        *m_p++ = '\n';
        Flush();
        return S_OK;
    }
    // Nothing of the line goes to the file.
    void Abandon() {
        m_out.resize(m_start);
        m_p = m_buffer;
    }

private:
    // The text in one pass: runs of plain ASCII go straight into the buffer,
    // as far as the physical line and the buffer allow; every other unit is
    // taken on its own.
    template <WriteMode M>
    CLine& Put(WStrView text) {
        constexpr const CPlainSet& plain = kPlain[M];
        const char16_t* s = text.data();
        const char16_t* const end = s + text.size();
        while (s < end) {
            if (plain.Has(*s)) {
                FlushHigh();
                if (m_p >= m_full) Flush();
                if (m_lineLength >= 75) Fold();
                const size_t room = std::min<size_t>({75 - m_lineLength, static_cast<size_t>(end - s),
                                                      static_cast<size_t>(m_full - m_p)});
                size_t k = 0;
#if defined(__SSE2__)
                // Eight units at a time where the processor has the vectors
                // (a TAB, plain as it is, is left to the loop below).
                while (k + 8 <= room) {
                    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
                    __m128i other = _mm_or_si128(_mm_cmplt_epi16(x, _mm_set1_epi16(0x20)),
                                                 _mm_cmpgt_epi16(x, _mm_set1_epi16(0x7E)));
                    auto also = [&](char c) { other = _mm_or_si128(other, _mm_cmpeq_epi16(x, _mm_set1_epi16(c))); };
                    if constexpr (M == kEscaped) {
                        also('\\');
                        also(';');
                        also(',');
                    }
                    if constexpr (M == kParam || M == kParamDoubling) also('"');
                    if constexpr (M == kParamDoubling) also('\\');
                    if (_mm_movemask_epi8(other)) break;
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(m_p + k), _mm_packus_epi16(x, x));
                    k += 8;
                }
#endif
                while (k < room && plain.Has(s[k])) {
                    m_p[k] = static_cast<char>(s[k]);
                    ++k;
                }
                m_p += k;
                m_lineLength += k;
                m_taken += k;
                s += k;
                continue;
            }
            const char16_t u = *s++;
            if (u >= 0x80) {
                Unit(u);
            } else if (M == kEscaped && (u == u'\\' || u == u';' || u == u',' || u == u'\n')) {
                const char escaped[2] = {'\\', u == u'\n' ? 'n' : static_cast<char>(u)};
                Ascii(std::string_view(escaped, 2));
            } else if (M == kParamDoubling && u == u'\\') {
                Ascii("\\\\");
            }
            // Anything else (a control character, DEL, a double quote in a
            // parameter) is dropped.
        }
        return *this;
    }

    void Flush() {
        m_out.append(m_buffer, static_cast<size_t>(m_p - m_buffer));
        m_p = m_buffer;
    }
    void Fold() {
        *m_p++ = '\r';
        *m_p++ = '\n';
        *m_p++ = ' ';
        m_lineLength = 1;
    }
    // Plain ASCII (no control characters), in runs up to the end of the
    // physical line or of the buffer.
    template <class C>
    void PutAscii(const C* s, size_t n) {
        m_taken += n;
        while (n) {
            if (m_p >= m_full) Flush();
            if (m_lineLength >= 75) Fold();
            size_t room = std::min<size_t>({75 - m_lineLength, n, static_cast<size_t>(m_full - m_p)});
            for (size_t k = 0; k < room; ++k) m_p[k] = static_cast<char>(s[k]);
            m_p += room;
            m_lineLength += room;
            s += room;
            n -= room;
        }
    }
    // One code unit that is not plain ASCII.
    void Unit(char16_t u) {
        if (u < 0x80) return;  // a control character, or DEL: dropped
        ++m_taken;
        if (u >= 0xDC00 && u <= 0xDFFF && m_high) {
            Put(0x10000 + ((static_cast<char32_t>(m_high) - 0xD800) << 10) + (u - 0xDC00));
            m_high = 0;
            return;
        }
        FlushHigh();
        if (u >= 0xD800 && u <= 0xDBFF)
            m_high = u;
        else
            Put(u >= 0xDC00 && u <= 0xDFFF ? 0xFFFD : u);
    }
    void FlushHigh() {
        if (!m_high) return;
        m_high = 0;
        Put(0xFFFD);  // a lone high surrogate
    }
    void Put(char32_t c) {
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
        if (m_p >= m_full) Flush();
        if (m_lineLength + n > 75) Fold();
        for (size_t k = 0; k < n; ++k) *m_p++ = bytes[k];
        m_lineLength += n;
    }

    std::string& m_out;
    const size_t m_start;
    char* const m_buffer;
    char* m_p;
    char* const m_full;  // room for a fold, a character and CR LF after it
    size_t m_lineLength = 0;
    size_t m_taken = 0;
    char16_t m_high = 0;  // a high surrogate waiting for its other half
};

// name [';' params] ':' escaped text
HRESULT WriteTextProperty(CContentWriter& file, std::string_view name, const CBstr& params, const CBstr& text) {
    CLine line(file);
    line.Ascii(name).Params(params).Ascii(":");
    const size_t before = line.Taken();
    line.Escaped(text.View());
    // A text of control characters alone (a lone CR read as text) escapes to
    // nothing: no line, as for an empty one, or it would read back as none.
    if (line.Taken() == before && !text.IsEmpty()) {
        line.Abandon();
        return S_FALSE;
    }
    return line.End();
}

HRESULT WriteLine(CContentWriter& file, const CPropertyLine& kept) {
    return CLine(file).Text(kept.Name()).Ascii(kept.HasParams() ? ";" : ":").Text(kept.Value()).End();
}

// The date and number forms, for a name written in the code (ASCII) or
// given as UTF-16. A line whose date cannot be converted is left out.
HRESULT EndDated(CLine& line, bool dated, std::string_view tail) {
    if (!dated) {
        line.Abandon();
        return E_INVALIDARG;
    }
    return line.Ascii(tail).End();
}

template <class Name>
HRESULT WriteUtc(CContentWriter& file, Name name, DATE date) {
    CLine line(file);
    return EndDated(line, line.Word(name).Ascii(":").Date(date, true), "Z");
}

template <class Name>
HRESULT WriteDateOnly(CContentWriter& file, Name name, DATE date) {
    CLine line(file);
    return EndDated(line, line.Word(name).Ascii(";VALUE=DATE:").Date(date, false), "");
}

template <class Name>
HRESULT WriteZoned(CContentWriter& file, Name name, WStrView tzid, DATE date) {
    if (tzid.empty()) return WriteUtc(file, name, date);
    CLine line(file);
    return EndDated(line, line.Word(name).Ascii(";TZID=").Param(tzid).Ascii(":").Date(date, true), "");
}

template <class Name>
HRESULT WriteInt(CContentWriter& file, Name name, long long value) {
    return CLine(file).Word(name).Ascii(":").Decimal(value).End();
}

template <class Name>
HRESULT WriteValue(CContentWriter& file, Name name, WStrView value) {
    return CLine(file).Word(name).Ascii(":").Text(value).End();
}

// The date forms of a property of an appointment: date only for all-day
// items, else local time in the TZID or the UTC form.
HRESULT WriteItemDate(CContentWriter& file, std::string_view name, bool allDay, const CBstr& tzid, DATE date) {
    return allDay ? WriteDateOnly(file, name, date) : WriteZoned(file, name, tzid.View(), date);
}

// The duration text of a trigger: "P0W" below one second, else the parts,
// with the sign of the offset ("-P15M" before the start, "P15M" after).
std::string TriggerText(LONGLONG offset) {
    unsigned long long m = offset < 0 ? 0ULL - static_cast<unsigned long long>(offset) : static_cast<unsigned long long>(offset);
    std::string text;
    if (m < static_cast<unsigned long long>(TICKS_PER_SECOND)) return "P0W";
    if (offset < 0) text.push_back('-');
    text.push_back('P');
    // Weeks stand alone in a duration: a whole number of weeks is written as
    // weeks, anything else in days and time.
    const unsigned long long week = TICKS_PER_WEEK, day = TICKS_PER_DAY, hour = TICKS_PER_HOUR,
                             minute = TICKS_PER_MINUTE, second = TICKS_PER_SECOND;
    unsigned long long whole = m - m % second;
    if (whole % week == 0) {
        text += std::to_string(whole / week);
        text.push_back('W');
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
        text += std::to_string(days);
        text.push_back('D');
    }
    bool timeStarted = false;
    if (hours) {
        text.push_back('T');
        timeStarted = true;
        text += std::to_string(hours);
        text.push_back('H');
    }
    if (minutes) {
        if (!timeStarted) text.push_back('T');
        timeStarted = true;
        text += std::to_string(minutes);
        text.push_back('M');
    }
    if (seconds) {
        if (!timeStarted) text.push_back('T');
        text += std::to_string(seconds);
        text.push_back('S');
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
        WStrView zone;
        std::string elements;
    };
    std::vector<CGroup> groups;
    for (const auto& entry : pattern.exceptions) {
        const CAppException& e = entry.second;
        if (!e.deleted) continue;
        const bool asDate = master.allDay || e.dateOnly;
        char element[17];
        size_t n = DateChars(e.recurrenceId, !asDate, element);
        if (n == 0) continue;
        WStrView zone;
        if (!asDate) {
            if (e.tzid.IsEmpty())
                element[n++] = 'Z';
            else
                zone = e.tzid.View();
        }
        auto group = groups.begin();
        while (group != groups.end() && (group->dates != asDate || group->zone != zone)) ++group;
        if (group == groups.end()) group = groups.insert(groups.end(), CGroup{asDate, zone, std::string()});
        if (!group->elements.empty()) group->elements.push_back(',');
        group->elements.append(element, n);
    }
    for (const CGroup& group : groups) {
        CLine line(file);
        line.Ascii("EXDATE");
        if (group.dates)
            line.Ascii(";VALUE=DATE");
        else if (!group.zone.empty())
            line.Ascii(";TZID=").Param(group.zone, true);
        line.Ascii(":").Ascii(group.elements).End();
    }
}

void WriteKeptBlocks(CContentWriter& file, const CAppointment& a) {
    for (const CBstr& line : a.keptBlocks) WriteContentLine(file, line.View());
}

void WriteUid(CContentWriter& file, const CBstr& params, const CBstr& uid) {
    CLine(file).Ascii("UID").Params(params).Ascii(":").Text(uid.View()).End();
}

void WriteUrl(CContentWriter& file, const CBstr& params, const CBstr& url) {
    CLine(file).Ascii("URL").Params(params).Ascii(":\"").Text(url.View()).Ascii("\"").End();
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
    CLine(file).Ascii("BEGIN:VEVENT").End();
    for (const auto& entry : a.attendees) {
        const CAttendee& at = entry.second;
        CLine line(file);
        line.Ascii("ATTENDEE");
        // The reader takes a backslash in CN as making the next character
        // literal, so a backslash of the name is written doubled.
        if (!at.cn.IsEmpty()) line.Ascii(";CN=").Param(at.cn.View(), false, true);
        line.Params(at.params).Ascii(":MAILTO:").Text(at.mailto.View()).End();
    }
    if (!a.description.IsEmpty()) WriteTextProperty(file, "DESCRIPTION", a.descriptionParams, a.description);
    WriteUtc(file, std::string_view("DTSTAMP"), a.dtStamp);
    if (a.dtStart != NO_DATE) WriteItemDate(file, "DTSTART", a.allDay, a.tzStart, a.dtStart);
    if (a.dtEnd != NO_DATE) WriteItemDate(file, "DTEND", a.allDay, a.tzEnd, a.dtEnd);
    // Deleted occurrences mean something only beside a rule.
    CBstr rule;
    if (pattern && SUCCEEDED(RuleToWrite(*pattern, rule))) {
        WriteExDates(file, a, *pattern);
        WriteValue(file, std::string_view("RRULE"), rule.View());
    }
    if (!a.location.IsEmpty()) WriteTextProperty(file, "LOCATION", a.locationParams, a.location);
    if (a.isException) {
        // In the zone it was read in: a moved occurrence (another zone for
        // its start) still names the occurrence the rule makes.
        if (a.recurrenceId != NO_DATE)
            WriteItemDate(file, "RECURRENCE-ID", a.allDay, a.tzRecurrenceId, a.recurrenceId);
        if (a.sequence != 0) WriteInt(file, std::string_view("SEQUENCE"), a.sequence);
    }
    if (wroteExceptions) WriteInt(file, std::string_view("SEQUENCE"), 0);
    if (!a.summary.IsEmpty()) WriteTextProperty(file, "SUMMARY", a.summaryParams, a.summary);
    if (!a.url.IsEmpty()) WriteUrl(file, a.urlParams, a.url);
    for (const CPropertyLine& kept : a.keptLines) WriteLine(file, kept);
    WriteUid(file, a.uidParams, a.isException ? a.masterUid : a.uid);
    WriteVAlarm(file, a.alarm);
    WriteKeptBlocks(file, a);
    CLine(file).Ascii("END:VEVENT").End();
    return S_OK;
}

void WriteTimeZoneBlock(CContentWriter& file, const CVTimeZone& zone) {
    CLine(file).Ascii("BEGIN:VTIMEZONE").End();
    // The reader unescapes this TEXT value, so it is written escaped.
    WriteTextProperty(file, "TZID", CBstr(), zone.tzid);
    for (const CBstr& line : zone.lines) WriteContentLine(file, line.View());
    CLine(file).Ascii("END:VTIMEZONE").End();
}

// Which of the calendar's zones what is written names (by its TZID
// parameters, as they are written: without '"'), and whether a rule is
// written. The walk over the items ends as soon as both are known (every
// zone named, a rule met), which in most calendars is after a few items.
struct CTextHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view s) const noexcept { return std::hash<std::u16string_view>()(s); }
};

class CWrittenZones {
public:
    explicit CWrittenZones(const CCalendarData& data) {
        for (const auto& entry : data.timeZones) m_named.emplace(Bare(entry.second.tzid.View()), false);
        m_left = m_named.size();
        m_rules = !data.patterns.empty();
    }
    bool anyRule = false;
    // (Without patterns no rule can be written.)
    bool Complete() const noexcept { return (anyRule || !m_rules) && m_left == 0; }
    bool Any() const noexcept { return m_left < m_named.size(); }
    void Name(std::u16string_view tzid) {
        auto it = Find(tzid);
        if (it != m_named.end() && !it->second) {
            it->second = true;
            --m_left;
        }
    }
    bool Names(std::u16string_view tzid) const {
        auto it = Find(tzid);
        return it != m_named.end() && it->second;
    }

private:
    using Map = std::unordered_map<std::u16string, bool, CTextHash, std::equal_to<>>;
    static std::u16string Bare(std::u16string_view tzid) {
        std::u16string bare(tzid);
        std::erase(bare, u'"');
        return bare;
    }
    Map::iterator Find(std::u16string_view tzid) {
        return tzid.find(u'"') == std::u16string_view::npos ? m_named.find(tzid) : m_named.find(Bare(tzid));
    }
    Map::const_iterator Find(std::u16string_view tzid) const {
        return tzid.find(u'"') == std::u16string_view::npos ? m_named.find(tzid) : m_named.find(Bare(tzid));
    }
    Map m_named;  // a zone's bare TZID: whether it is named
    size_t m_left = 0;
    bool m_rules = false;
};

CWrittenZones ZonesWritten(const CCalendarData& data, const CWriteLookups& lookups) {
    CWrittenZones zones(data);
    std::u16string_view last;  // items in a row mostly name one zone
    auto name = [&](const CBstr& tzid) {
        if (tzid.IsEmpty() || tzid.View() == last) return;
        last = tzid.View();
        zones.Name(last);
    };
    // As WriteEvent writes an item: dates only when it lasts all day.
    auto item = [&](const CAppointment& a) {
        if (a.allDay) return;
        if (a.dtStart != NO_DATE) name(a.tzStart);
        if (a.dtEnd != NO_DATE) name(a.tzEnd);
        if (a.isException && a.recurrenceId != NO_DATE) name(a.tzRecurrenceId);
    };
    for (const auto& entry : data.masters) {
        if (zones.Complete()) return zones;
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
    if (!zones.Any()) return;
    for (const auto& entry : data.timeZones)
        if (&entry.second != written && zones.Names(entry.second.tzid.View()))
            WriteTimeZoneBlock(file, entry.second);
}

}  // namespace

HRESULT WriteContentLine(CContentWriter& file, std::u16string_view text) {
    return CLine(file).Text(text).End();
}

HRESULT WriteProperty(CContentWriter& file, std::u16string_view name, std::u16string_view value) {
    return WriteValue(file, name, value);
}

HRESULT WriteUtcDateTime(CContentWriter& file, std::u16string_view name, DATE date) {
    return WriteUtc(file, name, date);
}

HRESULT WriteDate(CContentWriter& file, std::u16string_view name, DATE date) {
    return WriteDateOnly(file, name, date);
}

HRESULT WriteDateTimeTz(CContentWriter& file, std::u16string_view name, std::u16string_view tzid, DATE date) {
    return WriteZoned(file, name, tzid, date);
}

HRESULT WriteIntProperty(CContentWriter& file, std::u16string_view name, LONG value) {
    return WriteInt(file, name, value);
}

HRESULT WriteRRule(CContentWriter& file, const CRecurrencePattern& pattern) {
    CBstr rule;
    if (FAILED(RuleToWrite(pattern, rule))) return E_FAIL;
    return WriteValue(file, std::string_view("RRULE"), rule.View());
}

HRESULT WriteVAlarm(CContentWriter& file, const CAlarm& alarm) {
    if (!alarm.blocksAsRead.empty()) {
        for (const CBstr& line : alarm.blocksAsRead) WriteContentLine(file, line.View());
        return S_OK;
    }
    if (alarm.alarmUid.IsEmpty()) return E_FAIL;
    CLine(file).Ascii("BEGIN:VALARM").End();
    if (!alarm.keptLines.empty()) {
        for (const CPropertyLine& kept : alarm.keptLines) WriteLine(file, kept);
    } else {
        CLine(file).Ascii("ACTION:DISPLAY").End();
        CLine(file).Ascii("DESCRIPTION:Reminder").End();
    }
    if (alarm.triggerTime != NO_DATE)
        WriteUtc(file, std::string_view("TRIGGER;VALUE=DATE-TIME"), alarm.triggerTime);
    else
        CLine(file).Ascii("TRIGGER").Params(alarm.triggerParams).Ascii(":").Ascii(TriggerText(alarm.triggerOffset)).End();
    WriteValue(file, std::string_view("X-WR-ALARMUID"), alarm.alarmUid.View());
    CLine(file).Ascii("END:VALARM").End();
    return S_OK;
}

HRESULT WriteVTodo(CContentWriter& file, const CAppointment& t) {
    CLine(file).Ascii("BEGIN:VTODO").End();
    if (t.recurrenceId != NO_DATE) WriteUtc(file, std::string_view("COMPLETED"), t.recurrenceId);
    if (!t.description.IsEmpty()) WriteTextProperty(file, "DESCRIPTION", t.descriptionParams, t.description);
    WriteUtc(file, std::string_view("DTSTAMP"), t.dtStamp);
    if (t.dtStart != NO_DATE) WriteDateOnly(file, std::string_view("DTSTART"), t.dtStart);
    if (t.dtEnd != NO_DATE) WriteDateOnly(file, std::string_view("DUE"), t.dtEnd);
    if (t.priority != PRIORITY_NONE)
        WriteInt(file, std::string_view("PRIORITY"), t.priority == PRIORITY_LOW ? 6 : t.priority == PRIORITY_HIGH ? 1 : 5);
    if (!t.summary.IsEmpty()) WriteTextProperty(file, "SUMMARY", t.summaryParams, t.summary);
    if (!t.url.IsEmpty()) WriteUrl(file, t.urlParams, t.url);
    for (const CPropertyLine& kept : t.keptLines) WriteLine(file, kept);
    WriteUid(file, t.uidParams, t.uid);
    WriteVAlarm(file, t.alarm);
    WriteKeptBlocks(file, t);
    CLine(file).Ascii("END:VTODO").End();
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
        CLine(file).Ascii("BEGIN:VCALENDAR").End();
        if (!data.version.IsEmpty()) WriteValue(file, std::string_view("VERSION"), data.version.View());
        if (!data.prodId.IsEmpty()) WriteValue(file, std::string_view("PRODID"), data.prodId.View());
        if (!data.calScale.IsEmpty()) WriteValue(file, std::string_view("CALSCALE"), data.calScale.View());
        if (!data.method.IsEmpty()) WriteValue(file, std::string_view("METHOD"), data.method.View());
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
                // (The only block is the one written whichever zone the
                // machine is in: no need to ask.)
                auto it = data.timeZones.begin();
                if (data.timeZones.size() > 1) {
                    it = data.timeZones.find(GetMachineTimeZoneId());
                    if (it == data.timeZones.end()) it = data.timeZones.begin();
                }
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
        CLine(file).Ascii("END:VCALENDAR").End();
        return file.Drain(true);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
