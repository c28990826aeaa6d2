/*
 * Splits unfolded content lines into name, parameters and value, recognises block delimiters, and
 * converts text, numbers and dates between their iCalendar spelling and memory. SplitContentLine
 * cuts off the name, SplitParamsAndValue divides what follows, and CParamWalker then steps through
 * the parameters; the delimiter tests build on the same split. These pieces are views into the
 * caller's text, which must outlive them. Dates are read through ScanDateTime, which gets its
 * numbers from ScanDateTimeFields and leaves the calendar check to SystemTimeToDate. Between
 * calls, only the walker keeps state.
 */
#include "IcsSyntax.h"

#include "DateFunctions.h"

#include <climits>

// Cuts at the first ':' or ';', whichever comes first, without regard to quotes.
// "DTSTART;TZID=X:2024" gives the name DTSTART, the separator ';' and the rest "TZID=X:2024". With
// neither character the whole line is the name and the separator keeps its default, which the
// BEGIN and END tests compare with 0.
CLineParts SplitContentLine(WStrView line) noexcept {
    CLineParts parts;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == u':' || line[i] == u';') {
            parts.name = line.substr(0, i);
            parts.separator = line[i];
            parts.rest = line.substr(i + 1);
            return parts;
        }
    }
    parts.name = line;
    return parts;
}

// Each '"' toggles the quoted state, so an unclosed quote hides everything after it. A search for
// '"' itself finds nothing.
size_t FindUnquoted(WStrView text, char16_t ch) noexcept {
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'"')
            quoted = !quoted;
        else if (!quoted && text[i] == ch)
            return i;
    }
    return WStrView::npos;
}

// Text without an unquoted ':' is all value, which lets callers pass a bare value. The quote test
// keeps a ':' inside a quoted parameter from ending the parameters early.
void SplitParamsAndValue(WStrView text, WStrView* params, WStrView* value) noexcept {
    size_t colon = FindUnquoted(text, u':');
    if (colon == WStrView::npos) {
        *params = WStrView();
        *value = text;
    } else {
        *params = text.substr(0, colon);
        *value = text.substr(colon + 1);
    }
}

// Returns the next non-empty parameter; at the end it returns false and leaves the outputs
// untouched. hasEquals tells "X" from "X=", which both give an empty value. Quotes stay in the
// value.
bool CParamWalker::Next(WStrView* name, WStrView* value, bool* hasEquals) noexcept {
    while (m_pos < m_text.size()) {
        WStrView rest = m_text.substr(m_pos);
        size_t end = FindUnquoted(rest, u';');
        WStrView one = end == WStrView::npos ? rest : rest.substr(0, end);
        // The position moves past the ';' before the empty test, so ";;" is skipped without
        // looping on the same spot.
        m_pos += end == WStrView::npos ? rest.size() : end + 1;
        if (one.empty()) continue;
        m_raw = one;
        size_t eq = one.find(u'=');
        if (eq == WStrView::npos) {
            *name = one;
            *value = WStrView();
            if (hasEquals) *hasEquals = false;
        } else {
            *name = one.substr(0, eq);
            *value = one.substr(eq + 1);
            if (hasEquals) *hasEquals = true;
        }
        return true;
    }
    return false;
}

WStrView ComponentName(WStrView line) noexcept {
    CLineParts parts = SplitContentLine(line);
    // After ':' the rest is already the name. After ';' parameters come first, so
    // "BEGIN;X=1:VEVENT" still yields VEVENT.
    if (parts.separator == u':') return parts.rest;
    WStrView params, value;
    SplitParamsAndValue(parts.rest, &params, &value);
    return value;
}

// A line without ':' or ';' is no content line at all, whatever its text.
bool IsBeginLine(WStrView line) noexcept {
    CLineParts parts = SplitContentLine(line);
    return parts.separator != 0 && EqualsNoCase(parts.name, u"BEGIN");
}
bool IsEndLine(WStrView line) noexcept {
    CLineParts parts = SplitContentLine(line);
    return parts.separator != 0 && EqualsNoCase(parts.name, u"END");
}

bool IsCalendarDelimiter(WStrView line) noexcept {
    return (IsBeginLine(line) || IsEndLine(line)) && StartsNoCase(ComponentName(line), u"VCALENDAR");
}

bool IsCalendarLevelLine(WStrView line) noexcept {
    // A cheap rejection before the name comparisons; it also guarantees that line[0] exists.
    if (line.size() < 9) return false;
    char16_t first = AsciiUpper(line[0]);
    if (first != u'E' && first != u'B') return false;
    return IsCalendarDelimiter(line) || StartsNoCase(line, u"BEGIN:VEVENT") || StartsNoCase(line, u"BEGIN:VTODO") ||
           StartsNoCase(line, u"BEGIN:VTIMEZONE") || StartsNoCase(line, u"BEGIN:VJOURNAL") ||
           StartsNoCase(line, u"BEGIN:VFREEBUSY");
}

// The size test keeps a lone '"' from counting as both the opening and the closing quote.
WStrView Unquote(WStrView value) noexcept {
    if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"') return value.substr(1, value.size() - 2);
    return value;
}

CBstr WithoutCr(WStrView text) {
    if (text.find(u'\r') == WStrView::npos) return CBstr(text);
    std::u16string out(text);
    std::erase(out, u'\r');
    return CBstr(out);
}

// Turns \n and \N into CR LF and drops the backslash before any other character: the seven units
// a\nb\,c become a, CR, LF, b, comma, c. Empty text empties the result and returns S_FALSE.
HRESULT UnescapeText(std::u16string_view text, CBstr& result) {
    if (text.empty()) {
        result.Empty();
        return S_FALSE;
    }
    if (text.find(u'\\') == WStrView::npos) {
        result = text;
        return S_OK;
    }
    // Twice over the text: its length, then the text itself, written where
    // it is kept.
    auto unescape = [&](auto put) {
        for (size_t i = 0; i < text.size(); ++i) {
            char16_t c = text[i];
            if (c != u'\\') {
                put(c);
                continue;
            }
            if (++i >= text.size()) break;  // a backslash at the very end is dropped
            if (text[i] == u'n' || text[i] == u'N') {
                put(u'\r');
                put(u'\n');
            } else {
                put(text[i]);
            }
        }
    };
    // Both passes run the same lambda, so the length counted here is exactly the number of units
    // written below.
    size_t length = 0;
    unescape([&](char16_t) { ++length; });
    CBstr out;
    WCHAR* o = out.Allocate(length);
    unescape([&](char16_t c) { *o++ = c; });
    // The result is replaced only once the new text is complete, so an exception in Allocate
    // leaves it as it was.
    result = std::move(out);
    return S_OK;
}

// Appends to out without clearing it. LF has its own case ahead of the control test and so
// survives as \n, while other units that IsControlUnit reports are dropped.
void AppendEscapedText(std::u16string& out, WStrView text) {
    for (char16_t c : text) {
        switch (c) {
        case u'\\': case u';': case u',':
            out.push_back(u'\\');
            out.push_back(c);
            break;
        case u'\n':
            out += u"\\n";
            break;
        default:
            if (!IsControlUnit(c)) out.push_back(c);
        }
    }
}


HRESULT EscapeText(std::u16string_view text, CBstr& escaped) {
    if (text.empty()) {
        escaped.Empty();
        return S_FALSE;
    }
    std::u16string out;
    out.reserve(text.size() + 8);
    AppendEscapedText(out, text);
    escaped = out;
    return S_OK;
}

// The name goes in unescaped. An empty value still gives "NAME:" and S_OK, unlike EscapeText,
// which reports S_FALSE.
HRESULT FormatEscapedProperty(std::u16string_view name, std::u16string_view value, CBstr& line) {
    std::u16string text(name);
    text.push_back(u':');
    AppendEscapedText(text, value);
    line = text;
    return S_OK;
}

// The width counts digits only, without the sign: -5 with width 2 gives "-05". Longer numbers are
// not cut.
void AppendDecimal(std::u16string& out, long long value, int width) {
    char buffer[24];
    int n = 0;
    bool negative = value < 0;
    // Negating in unsigned arithmetic keeps the smallest long long from overflowing.
    unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        buffer[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (negative) out.push_back(u'-');
    for (int i = n; i < width; ++i) out.push_back(u'0');
    while (n) out.push_back(static_cast<char16_t>(buffer[--n]));
}

bool AppendDateText(std::u16string& out, DATE date, bool withTime) {
    SYSTEMTIME st;
    // Nothing has been appended yet, so a date that cannot be converted leaves out unchanged.
    if (!DateToSystemTime(date, &st)) return false;
    // Fixed widths, written digit by digit (dates are most of a calendar's numbers).
    char16_t text[15];
    // Fills from the right and pads with zeros: month 3 at position 4 becomes "03".
    auto put = [&](int at, unsigned value, int width) {
        for (int k = width - 1; k >= 0; --k) {
            text[at + k] = static_cast<char16_t>(u'0' + value % 10);
            value /= 10;
        }
    };
    put(0, st.wYear, 4);
    put(4, st.wMonth, 2);
    put(6, st.wDay, 2);
    if (!withTime) {
        out.append(text, 8);
        return true;
    }
    text[8] = u'T';
    put(9, st.wHour, 2);
    put(11, st.wMinute, 2);
    put(13, st.wSecond, 2);
    out.append(text, 15);
    return true;
}

// Reads an optionally signed number after blanks and ignores what follows it; without digits the
// result is 0. Values out of range stick at the nearest limit.
LONG LeadingInt(WStrView text) noexcept {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    long long v = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        v = v * 10 + (text[i] - u'0');
        // Capping at INT_MAX + 1 stops long digit runs from overflowing, yet still lets
        // -2147483648 through; a positive value is brought down to INT_MAX below.
        if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return static_cast<LONG>(v);
}

namespace {

// One "%<width>d" of sscanf: blanks skipped, then at most width characters
// of an optionally signed number. False (nothing read) when no digit comes.
bool ScanInt(WStrView text, size_t* pos, int width, int* out) noexcept {
    size_t i = *pos;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\r' || text[i] == u'\n')) ++i;
    // Taken before the sign, so the sign uses up width: "-123" with width 2 reads as -1.
    size_t start = i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    int v = 0;
    size_t digits = 0;
    while (i < text.size() && i - start < static_cast<size_t>(width) && text[i] >= u'0' && text[i] <= u'9') {
        v = v * 10 + (text[i] - u'0');
        ++i;
        ++digits;
    }
    if (!digits) return false;
    *out = negative ? -v : v;
    *pos = i;
    return true;
}

}  // namespace

// Returns how many fields were read; the others are 0. "20240305T0930" is too short for the fast
// path and gives 5, with the seconds left at 0.
int ScanDateTimeFields(WStrView text, bool dateOnly, int fields[6]) noexcept {
    static const int widths[6] = {4, 2, 2, 2, 2, 2};
    // The form files use, yyyymmdd[Thhmmss], at once; anything else (blanks,
    // signs, short fields) as sscanf reads it.
    auto digit = [&](size_t i) { return static_cast<unsigned>(text[i] - u'0') < 10; };
    auto number = [&](size_t at, size_t width) {
        int v = 0;
        for (size_t k = 0; k < width; ++k) v = v * 10 + (text[at + k] - u'0');
        return v;
    };
    // The size is tested before any digit, so the indexes up to 7, or 14 with a time, stay inside
    // the text.
    const size_t needed = dateOnly ? 8 : 15;
    if (text.size() >= needed && digit(0) && digit(1) && digit(2) && digit(3) && digit(4) && digit(5) && digit(6) &&
        digit(7) && (dateOnly || (text[8] == u'T' && digit(9) && digit(10) && digit(11) && digit(12) && digit(13) &&
                                  digit(14)))) {
        // As sscanf, a further digit does not belong to the last field.
        fields[0] = number(0, 4);
        fields[1] = number(4, 2);
        fields[2] = number(6, 2);
        fields[3] = dateOnly ? 0 : number(9, 2);
        fields[4] = dateOnly ? 0 : number(11, 2);
        fields[5] = dateOnly ? 0 : number(13, 2);
        return dateOnly ? 3 : 6;
    }
    for (int i = 0; i < 6; ++i) fields[i] = 0;
    size_t pos = 0;
    int count = 0;
    for (int i = 0; i < (dateOnly ? 3 : 6); ++i) {
        if (i == 3) {
            // The 'T' must directly follow the day and be upper case; otherwise reading ends with
            // the date alone.
            if (pos >= text.size() || text[pos] != u'T') break;
            ++pos;
        }
        if (!ScanInt(text, &pos, widths[i], &fields[i])) break;
        ++count;
    }
    return count;
}

// The field count is ignored: a missing time means midnight, while a missing month or day reaches
// SystemTimeToDate as 0.
bool ScanDateTime(WStrView text, bool dateOnly, DATE* date) noexcept {
    int f[6];
    ScanDateTimeFields(text, dateOnly, f);
    // Tested before the casts, since -1 would turn into 65535 as a WORD.
    if (f[0] < 0 || f[1] < 0 || f[2] < 0 || f[3] < 0 || f[4] < 0 || f[5] < 0) return false;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(f[0]);
    st.wMonth = static_cast<WORD>(f[1]);
    st.wDay = static_cast<WORD>(f[2]);
    st.wHour = static_cast<WORD>(f[3]);
    st.wMinute = static_cast<WORD>(f[4]);
    st.wSecond = static_cast<WORD>(f[5]);
    return SystemTimeToDate(st, date);
}
