// Small pieces of iCalendar syntax shared by the reader, the writer and the
// time-zone code: splitting a content line, parameter lists, TEXT escaping,
// leading integers and the fixed-width date scans. All work on UTF-16 views
// and never allocate, except where they return a string (those throw
// std::bad_alloc when out of memory).
#pragma once

#include "Bstr.h"

#include <win/windows.h>

#include <string>
#include <string_view>

using WStrView = std::u16string_view;

inline char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }
// (Inline: every line is tested against a dozen words.)
inline bool EqualsNoCase(WStrView a, WStrView b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char16_t x = a[i], y = b[i];
        if (x == y) continue;  // the usual case: names are written in capitals
        // Otherwise equal only as the two cases of one ASCII letter, which
        // differ in the bit 0x20 alone.
        const char16_t lower = x | 0x20;
        if (lower != (y | 0x20) || lower < u'a' || lower > u'z') return false;
    }
    return true;
}
inline bool StartsNoCase(WStrView text, WStrView word) noexcept {
    return text.size() >= word.size() && EqualsNoCase(text.substr(0, word.size()), word);
}
// The same for a word written in the code: its length is known without a
// scan (the readers test every line against a dozen of them).
template <size_t N>
bool EqualsNoCase(WStrView a, const char16_t (&word)[N]) noexcept {
    return EqualsNoCase(a, WStrView(word, N - 1));
}
template <size_t N>
bool StartsNoCase(WStrView text, const char16_t (&word)[N]) noexcept {
    return text.size() >= N - 1 && EqualsNoCase(text.substr(0, N - 1), WStrView(word, N - 1));
}

// A content line split at its first ':' or ';': name, the separator (0 when
// the line holds neither) and everything after it.
struct CLineParts {
    WStrView name;
    char16_t separator = 0;
    WStrView rest;
};
CLineParts SplitContentLine(WStrView line) noexcept;

// The position of the first ch outside double quotes, or npos.
size_t FindUnquoted(WStrView text, char16_t ch) noexcept;

// Parameters and value of what follows a property name and ';': the text up
// to the first ':' outside quotes, and the rest. When there is no such ':'
// the parameters are empty and the value is the whole text.
void SplitParamsAndValue(WStrView text, WStrView* params, WStrView* value) noexcept;

// Walks the parameters "A=1;B="x;y";C=2": each call gives the next one;
// false at the end. A parameter without '=' gives an empty value and
// *hasEquals false.
class CParamWalker {
public:
    explicit CParamWalker(WStrView params) noexcept : m_text(params) {}
    bool Next(WStrView* name, WStrView* value, bool* hasEquals = nullptr) noexcept;
    // The raw text of the parameter that Next gave last.
    WStrView Raw() const noexcept { return m_raw; }

private:
    WStrView m_text;
    size_t m_pos = 0;
    WStrView m_raw;
};
// The index of the first of the words (upper case) that name begins with,
// tested in order as the parsers test property names, or -1.
template <size_t N>
int FirstPrefix(WStrView name, const WStrView (&words)[N]) noexcept {
    if (name.empty()) return -1;
    const char16_t first = AsciiUpper(name[0]);
    for (size_t i = 0; i < N; ++i)
        if (words[i][0] == first && StartsNoCase(name, words[i])) return static_cast<int>(i);
    return -1;
}

// Calls fn(item) for each piece of text cut at sep, empty pieces included
// (a text of n separators gives n + 1 pieces).
template <class Fn>
void ForEachItem(WStrView text, char16_t sep, Fn fn) {
    size_t pos = 0;
    for (;;) {
        size_t end = text.find(sep, pos);
        if (end == WStrView::npos) {
            fn(text.substr(pos));
            return;
        }
        fn(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

// BEGIN and END lines: the component a line opens or closes ("BEGIN:X-FOO"
// and "BEGIN;P=1:X-FOO" give X-FOO). "BEGIN" alone is neither.
bool IsBeginLine(WStrView line) noexcept;
bool IsEndLine(WStrView line) noexcept;
WStrView ComponentName(WStrView line) noexcept;
// A BEGIN or END line of a VCALENDAR, in whatever form.
bool IsCalendarDelimiter(WStrView line) noexcept;
// Lines that no component inside a calendar can hold (a calendar's
// delimiters, the start of an event, task, zone, journal or free-busy
// block): when one turns up inside such a block, the block was not
// terminated and the line belongs to the calendar level.
bool IsCalendarLevelLine(WStrView line) noexcept;

// Control characters other than TAB: no content line may carry them.
inline bool IsControlUnit(char16_t c) { return (c < 0x20 && c != u'\t') || c == 0x7F; }

// The text without CR (the parameters of a text value, whose lone CR is
// text only in the value itself).
CBstr WithoutCr(WStrView text);

// iCalendar TEXT unescaping: "\n" and "\N" become CR LF, any other escaped
// character stands for itself, a backslash at the very end is dropped.
// S_FALSE (and an empty result) for empty text, else S_OK.
HRESULT UnescapeText(std::u16string_view text, CBstr& result);
// iCalendar TEXT escaping appended to out: backslash, ';' and ',' get a
// backslash, LF becomes "\n", CR and other control characters (TAB
// excepted) are dropped.
void AppendEscapedText(std::u16string& out, WStrView text);
// The same into a string: S_FALSE (and an empty result) for empty text.
HRESULT EscapeText(std::u16string_view text, CBstr& escaped);
// name ':' and the escaped value, not written.
HRESULT FormatEscapedProperty(std::u16string_view name, std::u16string_view value, CBstr& line);

// A parameter value without one pair of surrounding double quotes.
WStrView Unquote(WStrView value) noexcept;

// A number in decimal, '-' first when negative, zero-padded to width digits.
void AppendDecimal(std::u16string& out, long long value, int width);
// yyyymmdd, or yyyymmddThhmmss, of a date; false (nothing appended) when the
// date cannot be converted.
bool AppendDateText(std::u16string& out, DATE date, bool withTime);

// A decimal number with an optional sign after leading blanks, up to the
// first other character; 0 when there is none. Saturates at the 32-bit range.
LONG LeadingInt(WStrView text) noexcept;

// "%4d%2d%2dT%2d%2d%2d" as sscanf reads it: fields that are not there stay 0,
// and a trailing zone letter is ignored. Returns the number of fields read.
int ScanDateTimeFields(WStrView text, bool dateOnly, int fields[6]) noexcept;
// The scanned fields as a DATE; false when they are no valid date.
bool ScanDateTime(WStrView text, bool dateOnly, DATE* date) noexcept;
