// Helpers of the calendar model's tests: loading text into a model, writing
// it back, fixtures and small date builders.
#pragma once

#include "CalendarData.h"
#include "ContentWriter.h"
#include "DateFunctions.h"
#include "IcsReader.h"
#include "IcsWriter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace dvtest {

// S_FALSE from the reader counts as a failure here, so a test that expects a refused text has to
// call ReadCalendar itself. The model is returned either way, since EXPECT does not stop the test.
inline CCalendarData Load(const std::string& text) {
    CCalendarData data;
    HRESULT hr = ReadCalendar(reinterpret_cast<const BYTE*>(text.data()), text.size(), data);
    EXPECT_EQ(hr, S_OK);
    return data;
}

inline std::string Write(const CCalendarData& data) {
    CContentWriter writer;
    EXPECT_EQ(WriteCalendar(data, writer), S_OK);
    return writer.Bytes();
}

// Lines joined with CR LF (and a final CR LF).
inline std::string Ics(std::initializer_list<const char*> lines) {
    // The text is built up line by line: {"A", "B"} gives "A\r\nB\r\n", and an empty list gives an
    // empty text.
    std::string s;
    for (const char* l : lines) {
        s += l;
        s += "\r\n";
    }
    return s;
}

inline std::string Fixture(const std::string& name) {
    // Binary mode keeps line ends and byte-order marks as they are in the file, which the reader's
    // results depend on. A file that cannot be opened fails the test under its name and yields an
    // empty text.
    std::ifstream in(std::string(DAYVEX_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The day of the week stays zero. Fields that form no date fail the test.
inline DATE Date(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(hh);
    st.wMinute = static_cast<WORD>(mm);
    st.wSecond = static_cast<WORD>(ss);
    DATE date = 0;
    EXPECT_TRUE(SystemTimeToDate(st, &date));
    return date;
}

inline std::string Utf8(std::u16string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // A surrogate pair becomes one code point before encoding: D83D DE00 gives 0x10000 +
        // 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80. A high surrogate at the very end has
        // no partner to read and is left as it is.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size()) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (c < 0x80) out += static_cast<char>(c);
        else if (c < 0x800) { out += static_cast<char>(0xC0 | (c >> 6)); out += static_cast<char>(0x80 | (c & 0x3F)); }
        else if (c < 0x10000) { out += static_cast<char>(0xE0 | (c >> 12)); out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)); out += static_cast<char>(0x80 | (c & 0x3F)); }
        else { out += static_cast<char>(0xF0 | (c >> 18)); out += static_cast<char>(0x80 | ((c >> 12) & 0x3F)); out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)); out += static_cast<char>(0x80 | (c & 0x3F)); }
    }
    return out;
}

inline std::string Utf8(const CBstr& s) { return Utf8(s.View()); }

// The only master of a model (the test fails when there is not exactly one).
inline const CAppointment& Only(const CCalendarData& data) {
    // The result refers into the model, so the model must be a named variable that outlives it,
    // not a temporary straight from Load.
    EXPECT_EQ(data.masters.size(), 1u);
    return data.masters.begin()->second;
}

}  // namespace dvtest
