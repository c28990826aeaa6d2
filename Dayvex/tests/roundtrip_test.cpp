// Round trips over the fixtures, with libical as the outside reader: what
// the writer produces parses without errors, its lines are well formed, a
// second write is byte for byte the first, the checksums survive a write and
// a reload, and every rule the model holds expands as the rule read.
#include "Checksum.h"
#include "TestSupport.h"

#include <qb/world.h>

#include <libical/ical.h>

#include <map>
#include <vector>

using namespace dvtest;

namespace {

struct CFixture {
    const char* name;
    // The model holds every item fully (the shape the desktop calendar
    // writes), so the checksums survive a write and a reload.
    bool heldFully;
};

const CFixture kFixtures[] = {
    {"windows_calendar.ics", true},    {"rfc5545_components.ics", false}, {"rfc5545_attendees.ics", true},
    {"rfc5545_alarms.ics", false},     {"rfc5545_rrules.ics", true},      {"rfc5545_exceptions.ics", true},
};

// Errors libical records in a parsed component (X-LIC-ERROR properties).
std::vector<std::string> LibicalErrors(icalcomponent* c) {
    std::vector<std::string> out;
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_XLICERROR_PROPERTY); p;
         p = icalcomponent_get_next_property(c, ICAL_XLICERROR_PROPERTY))
        out.emplace_back(icalproperty_get_xlicerror(p));
    for (icalcomponent* s = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT); s;
         s = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT)) {
        auto more = LibicalErrors(s);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

bool ValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (!n || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

void ExpectWellFormedLines(const std::string& text, const char* name) {
    ASSERT_GE(text.size(), 2u);
    ASSERT_EQ(text.substr(text.size() - 2), "\r\n") << name;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << name;
        std::string line = text.substr(pos, end - pos);
        EXPECT_LE(line.size(), 75u) << name << ": " << line;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << name << ": " << line;
        EXPECT_TRUE(ValidUtf8(line)) << name << ": " << line;
        pos = end + 2;
    }
}

// Master UID -> checksum, over every master.
std::map<std::string, WORD> Checksums(const CCalendarData& data) {
    std::map<std::string, WORD> out;
    for (const auto& m : data.masters) out[Utf8(m.first)] = ComputeItemCrc(m.second, 0, data);
    return out;
}

struct CRuleOf {
    icalrecurrencetype rule;
    icaltimetype start;
};

// UID -> rule and start of each recurring master in a calendar text.
std::map<std::string, CRuleOf> Rules(icalcomponent* cal) {
    std::map<std::string, CRuleOf> out;
    for (icalcomponent* e = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); e;
         e = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
        icalproperty* r = icalcomponent_get_first_property(e, ICAL_RRULE_PROPERTY);
        if (!r || icalcomponent_get_first_property(e, ICAL_RECURRENCEID_PROPERTY)) continue;
        out[icalcomponent_get_uid(e)] = CRuleOf{icalproperty_get_rrule(r), icalcomponent_get_dtstart(e)};
    }
    return out;
}

std::vector<std::string> Expand(const icalrecurrencetype& rule, icaltimetype start) {
    std::vector<std::string> out;
    icalrecur_iterator* it = icalrecur_iterator_new(rule, start);
    if (!it) return {"<no iterator>"};
    for (int i = 0; i < 200; ++i) {
        icaltimetype t = icalrecur_iterator_next(it);
        if (icaltime_is_null_time(t)) break;
        out.emplace_back(icaltime_as_ical_string(t));
    }
    icalrecur_iterator_free(it);
    return out;
}

}  // namespace

TEST(RoundTrip, Fixtures) {
    for (const CFixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        std::string original = Fixture(f.name);
        CCalendarData first = Load(original);
        std::string written = Write(first);
        ExpectWellFormedLines(written, f.name);

        icalcomponent* parsed = icalparser_parse_string(written.c_str());
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(LibicalErrors(parsed), std::vector<std::string>()) << written;

        CCalendarData second = Load(written);
        EXPECT_EQ(Write(second), written);
        if (f.heldFully) {
            EXPECT_EQ(Checksums(second), Checksums(first));
        }
        EXPECT_EQ(second.masters.size(), first.masters.size());
        EXPECT_EQ(second.exceptions.size(), first.exceptions.size());

        // Every rule the model represents expands as the rule that was read.
        icalcomponent* source = icalparser_parse_string(original.c_str());
        ASSERT_NE(source, nullptr);
        auto before = Rules(source);
        auto after = Rules(parsed);
        int compared = 0;
        for (const auto& m : first.masters) {
            const CRecurrencePattern* p = first.PatternOf(m.second);
            if (!p || !p->originalRule.IsEmpty()) continue;
            std::string uid = Utf8(m.first);
            ASSERT_TRUE(before.count(uid) && after.count(uid)) << uid;
            EXPECT_EQ(Expand(after[uid].rule, before[uid].start), Expand(before[uid].rule, before[uid].start)) << uid;
            ++compared;
        }
        if (std::string(f.name) == "rfc5545_rrules.ics") {
            EXPECT_GE(compared, 20);
        }
        icalcomponent_free(source);
        icalcomponent_free(parsed);
    }
}

// A file broken in many ways (what the reader fuzzer found): whatever is read
// is written in well-formed lines that libical parses, and what is written
// once reads back to the same text.
TEST(RoundTrip, BrokenInputIsStableAfterOneWrite) {
    CCalendarData first = Load(Fixture("broken_input.ics"));
    std::string once = Write(first);
    ExpectWellFormedLines(once, "broken_input.ics");
    EXPECT_EQ(Write(Load(once)), once);
    EXPECT_EQ(first.masters.size(), 2u);  // a, and the task that replaced b
    EXPECT_TRUE(first.masters.find(CBstr(u"b"))->second.isTask);
    // a's and the changed occurrence's own (which is not written); b's went
    // with it.
    EXPECT_EQ(first.patterns.size(), 2u);
    EXPECT_EQ(once.find("END:VCALENDAR"), once.size() - 15);  // one calendar, one end
    EXPECT_EQ(once.find("\r\n\t"), std::string::npos);
}

TEST(RoundTrip, EncodingsAndLineEndsGiveTheSameModel) {
    std::string utf8 = Fixture("windows_calendar.ics");
    std::string expected = Write(Load(utf8));
    // UTF-16LE with its byte-order mark.
    std::u16string wide;
    {
        std::u16string out;
        size_t i = 0;
        while (i < utf8.size()) {
            unsigned char b = static_cast<unsigned char>(utf8[i]);
            char32_t c;
            size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
            c = n == 1 ? b : b & (0xFF >> (n + 1));
            for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
            i += n;
            if (c >= 0x10000) {
                out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
                out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
            } else {
                out.push_back(static_cast<char16_t>(c));
            }
        }
        wide = out;
    }
    std::string bytes = "\xFF\xFE";
    for (char16_t c : wide) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    CCalendarData fromWide;
    ASSERT_EQ(ReadCalendar(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(), fromWide), S_OK);
    EXPECT_EQ(Write(fromWide), expected);
    // LF-only line ends.
    std::string lf;
    for (size_t i = 0; i < utf8.size(); ++i)
        if (!(utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n')) lf += utf8[i];
    EXPECT_EQ(Write(Load(lf)), expected);
}

TEST(RoundTrip, WrittenRulesKeepTheirMeaning) {
    // The writer's own rules (from fields a client set) parse and expand in
    // libical as the model means them.
    CCalendarData data;
    CAppointment a;
    a.uid = u"x";
    a.dtStart = Date(2009, 5, 5, 9, 30);
    a.patternKey = u"k";
    CRecurrencePattern p;
    p.key = u"k";
    p.uid = u"x";
    p.freq = FREQ_MONTHLY_NTH;
    p.instance = -1;
    p.byDay = DAY_FR;
    p.count = 3;
    data.masters.emplace(a.uid, a);
    data.patterns.emplace(p.key, p);
    std::string text = Write(data);
    icalcomponent* cal = icalparser_parse_string(text.c_str());
    ASSERT_NE(cal, nullptr);
    EXPECT_TRUE(LibicalErrors(cal).empty());
    auto rules = Rules(cal);
    ASSERT_EQ(rules.count("x"), 1u);
    EXPECT_EQ(Expand(rules["x"].rule, rules["x"].start),
              (std::vector<std::string>{"20090529T093000Z", "20090626T093000Z", "20090731T093000Z"}));
    icalcomponent_free(cal);
}
