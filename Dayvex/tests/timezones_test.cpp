// Time zones: the registry database, the Olson-name map, VTIMEZONE blocks.
#include "OlsonMap.h"
#include "TestSupport.h"
#include "TimeZones.h"

#include <qb/registry.h>
#include <qb/world.h>
#include <win/registry.h>

#include <cstring>
#include <vector>

using namespace dvtest;

namespace {

// Checks zone lookup, block generation and id resolution against the registry of the current qb
// machine, where AddZone plants further zones beside the built-in ones. A zone goes by three names
// here: its registry key, its TZID (the display name after the first closing bracket) and its
// Olson name, and the tests pin down which function accepts which. Offsets change sign on the way:
// registry biases are minutes to add to local time to get UTC, while VTIMEZONE offsets run east of
// UTC. The machine's zone is shared state, so the tests that change it set it to UTC as their last
// step.
const char16_t kZones[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones";

// Converts a block's lines to UTF-8 so that a whole block can be compared, order included, with a
// list of plain literals.
std::vector<std::string> Lines(const CVTimeZone& z) {
    std::vector<std::string> out;
    for (auto& l : z.lines) out.push_back(Utf8(l));
    return out;
}

// Biases are in minutes and follow UTC = local + bias, so 300 is five hours west and -540 nine
// hours east. DaylightBias is added to Bias, not used in its place. The two name fields stay
// empty; AddZone writes names from its own arguments.
TIME_ZONE_INFORMATION Tzi(LONG bias, LONG stdBias, LONG dltBias, SYSTEMTIME stdDate, SYSTEMTIME dltDate) {
    TIME_ZONE_INFORMATION t{};
    t.Bias = bias;
    t.StandardBias = stdBias;
    t.DaylightBias = dltBias;
    t.StandardDate = stdDate;
    t.DaylightDate = dltDate;
    return t;
}

// A zone of our own in the registry, with the TZI given.
void AddZone(const std::u16string& key, const std::u16string& display, const TIME_ZONE_INFORMATION& t) {
    qb::Machine& m = qb::Current();
    std::u16string path = std::u16string(kZones) + u"\\" + key;
    qb::RegSetString(m, HKEY_LOCAL_MACHINE, path, u"Display", display);
    qb::RegSetString(m, HKEY_LOCAL_MACHINE, path, u"Std", key);
    qb::RegSetString(m, HKEY_LOCAL_MACHINE, path, u"Dlt", u"Test Daylight");
    // The registry's TZI value is 44 bytes: three LONGs at 0, 4 and 8, then two 16-byte
    // SYSTEMTIMEs at 12 and 28. TIME_ZONE_INFORMATION has its name arrays between these fields and
    // another order, so the fields are copied one by one and not as a block.
    std::vector<BYTE> raw(44);
    std::memcpy(&raw[0], &t.Bias, 4);
    std::memcpy(&raw[4], &t.StandardBias, 4);
    std::memcpy(&raw[8], &t.DaylightBias, 4);
    std::memcpy(&raw[12], &t.StandardDate, 16);
    std::memcpy(&raw[28], &t.DaylightDate, 16);
    qb::RegSetBinary(m, HKEY_LOCAL_MACHINE, path, u"TZI", raw);
}

}  // namespace

TEST(TimeZones, DisplayNamesAndKeys) {
    CBstr tzid, key;
    // The TZID drops the leading offset in brackets. The name itself ends with a bracket, so the
    // cut must come at the first one, not the last.
    ASSERT_EQ(GetTimeZoneDisplayName(u"Eastern Standard Time", tzid), S_OK);
    EXPECT_EQ(Utf8(tzid), "Eastern Time (US & Canada)");
    ASSERT_EQ(FindTimeZoneKey(u"eastern time (us & canada)", key), S_OK);
    EXPECT_EQ(Utf8(key), "Eastern Standard Time");
    EXPECT_EQ(GetTimeZoneDisplayName(u"No Such Zone", tzid), E_INVALIDARG);
    // An empty TZID must fail rather than match some zone, and an Olson name is no TZID: it has to
    // go through LookupOlsonName.
    EXPECT_EQ(FindTimeZoneKey(u"", key), E_INVALIDARG);
    EXPECT_EQ(FindTimeZoneKey(u"America/New_York", key), E_INVALIDARG);
    // A display name without ')' is the TZID as it stands.
    AddZone(u"Plain Zone", u"Plain Display", TIME_ZONE_INFORMATION{});
    ASSERT_EQ(GetTimeZoneDisplayName(u"Plain Zone", tzid), S_OK);
    EXPECT_EQ(Utf8(tzid), "Plain Display");
}

// A TZID found once is remembered with its key, and the key's display name
// is read again each time: a zone renamed since is not found under its old
// name, and is found under its new one.
TEST(TimeZones, AFoundKeyIsRememberedWhileItsDisplayNameHolds) {
    CBstr key;
    AddZone(u"Remembered Zone", u"(UTC+01:00) Remembered Display", TIME_ZONE_INFORMATION{});
    ASSERT_EQ(FindTimeZoneKey(u"remembered display", key), S_OK);
    EXPECT_EQ(Utf8(key), "Remembered Zone");
    // The same name in other letter case, now that the key has been found once, must give the same
    // key.
    ASSERT_EQ(FindTimeZoneKey(u"Remembered Display", key), S_OK);
    EXPECT_EQ(Utf8(key), "Remembered Zone");
    // Only the display value changes; the key stays, so a remembered key alone would still look
    // valid.
    qb::RegSetString(qb::Current(), HKEY_LOCAL_MACHINE, std::u16string(kZones) + u"\\Remembered Zone", u"Display",
                     u"(UTC+01:00) Renamed Display");
    EXPECT_EQ(FindTimeZoneKey(u"Remembered Display", key), E_INVALIDARG);
    ASSERT_EQ(FindTimeZoneKey(u"Renamed Display", key), S_OK);
    EXPECT_EQ(Utf8(key), "Remembered Zone");
    // The old name now belongs to another key. What was remembered for it must neither hide the
    // new zone nor bring back the old key.
    AddZone(u"Newer Zone", u"Remembered Display", TIME_ZONE_INFORMATION{});
    ASSERT_EQ(FindTimeZoneKey(u"Remembered Display", key), S_OK);
    EXPECT_EQ(Utf8(key), "Newer Zone");
}

TEST(TimeZones, OlsonMap) {
    // The map is read as bytes because its size is counted in bytes. It starts with the UTF-16
    // little-endian byte order mark, FF FE, and four bytes are the least that hold the mark and
    // one more character.
    const BYTE* map = reinterpret_cast<const BYTE*>(g_szOlsonMap);
    ASSERT_GE(g_cbOlsonMap, 4u);
    EXPECT_EQ(map[0], 0xFF);
    EXPECT_EQ(map[1], 0xFE);
    struct { const char16_t* olson; const char* key; } rows[] = {
        {u"America/New_York", "Eastern Standard Time"},   {u"Europe/London", "GMT Standard Time"},
        {u"Asia/Kolkata", "India Standard Time"},         {u"America/St_Johns", "Newfoundland Standard Time"},
        {u"Australia/Sydney", "AUS Eastern Standard Time"}, {u"america/new_york", "Eastern Standard Time"},
    };
    // The last row repeats New York in lower case: the lookup ignores case.
    for (auto r : rows) {
        CBstr key;
        ASSERT_EQ(LookupOlsonName(map, g_cbOlsonMap, r.olson, key), S_OK) << r.key;
        EXPECT_EQ(Utf8(key), r.key);
    }
    CBstr key;
    EXPECT_EQ(LookupOlsonName(map, g_cbOlsonMap, u"Asia/Calcutta", key), E_INVALIDARG);  // old names are not kept
    EXPECT_EQ(LookupOlsonName(map, g_cbOlsonMap, u"Etc/GMT+5", key), E_INVALIDARG);
    EXPECT_EQ(LookupOlsonName(map, 2, u"X", key), E_INVALIDARG);  // the mark alone
    // A field longer than 259 characters is malformed.
    std::u16string longField = u"\uFEFF" + std::u16string(300, u'a') + u"\tK\r\n";
    // After the mark, a record is the Olson name, a tab, the registry key and a line end. The
    // length passed is in bytes, hence twice the number of characters.
    EXPECT_EQ(LookupOlsonName(reinterpret_cast<const BYTE*>(longField.data()),
                              static_cast<DWORD>(longField.size() * 2), u"a", key),
              E_INVALIDARG);
}

TEST(TimeZones, TransitionStarts) {
    // SYSTEMTIME fields run year, month, weekday, day, hour, minute, second, millisecond. With
    // year 0 the day is a week number and the rule is placed in 2000: November 2000 began on a
    // Wednesday, so its first Sunday is the 5th. Month 0 gives January 1 with the time kept. A
    // given year replaces 2000, and the day still counts weeks: the second Sunday of March 2007 is
    // the 11th. Weekday 7, month 13 and hour 24 are just past their ranges.
    struct { SYSTEMTIME t; HRESULT hr; const char* text; } cases[] = {
        {{0, 11, 0, 1, 2, 0, 0, 0}, S_OK, "20001105T020000"},
        {{0, 3, 0, 2, 2, 0, 0, 0}, S_OK, "20000312T020000"},
        {{0, 10, 0, 5, 3, 0, 0, 0}, S_OK, "20001029T030000"},
        {{0, 12, 5, 5, 0, 0, 0, 0}, S_OK, "20001229T000000"},  // week 5 of a month with four Fridays
        {{0, 0, 0, 0, 1, 30, 0, 0}, S_OK, "20000101T013000"},
        {{2007, 3, 0, 2, 2, 0, 0, 0}, S_OK, "20070311T020000"},
        {{0, 3, 7, 2, 2, 0, 0, 0}, E_INVALIDARG, ""},
        {{0, 13, 0, 2, 2, 0, 0, 0}, E_INVALIDARG, ""},
        {{0, 3, 0, 2, 24, 0, 0, 0}, E_INVALIDARG, ""},
    };
    for (auto c : cases) {
        CBstr text;
        EXPECT_EQ(FormatTransitionStart(c.t, text), c.hr) << c.text;
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ(Utf8(text), c.text);
        }
    }
    // The argument is minutes east of UTC, the negated bias. Hours and minutes come from the
    // magnitude and the sign is set once: -210 is 3 hours 30, so -0330.
    EXPECT_EQ(Utf8(FormatUtcOffset(-300)), "-0500");
    EXPECT_EQ(Utf8(FormatUtcOffset(330)), "+0530");
    EXPECT_EQ(Utf8(FormatUtcOffset(0)), "+0000");
    EXPECT_EQ(Utf8(FormatUtcOffset(765)), "+1245");
    EXPECT_EQ(Utf8(FormatUtcOffset(-210)), "-0330");
}

TEST(TimeZones, GeneratedBlocks) {
    CVTimeZone eastern;
    ASSERT_EQ(BuildVTimeZone(u"Eastern Time (US & Canada)", eastern), S_OK);
    EXPECT_EQ(Utf8(eastern.tzid), "Eastern Time (US & Canada)");
    // Standard time is -(300 + 0) = -300 minutes, -0500; daylight time is -(300 - 60) = -240,
    // -0400. Each part's TZOFFSETFROM is the other part's TZOFFSETTO, and DTSTART is the first
    // date in 2000 that its RRULE yields. The order of lines matters to this comparison.
    EXPECT_EQ(Lines(eastern), (std::vector<std::string>{
                                  "BEGIN:STANDARD", "DTSTART:20001105T020000", "RRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=11",
                                  "TZNAME:Eastern Standard Time", "TZOFFSETFROM:-0400", "TZOFFSETTO:-0500",
                                  "END:STANDARD", "BEGIN:DAYLIGHT", "DTSTART:20000312T020000",
                                  "RRULE:FREQ=YEARLY;BYDAY=2SU;BYMONTH=3", "TZNAME:Eastern Daylight Time",
                                  "TZOFFSETFROM:-0500", "TZOFFSETTO:-0400", "END:DAYLIGHT"}));
    CVTimeZone none;
    EXPECT_EQ(BuildVTimeZone(u"Nowhere", none), E_INVALIDARG);
    // A failed build leaves no partial block behind.
    EXPECT_TRUE(none.lines.empty());
}

TEST(TimeZones, ZonesWithoutDaylightSavingGetNoTransition) {
    // A zone without daylight saving, but with the DaylightBias the registry
    // often carries, and zones whose transition dates are not valid.
    SYSTEMTIME none{}, nov{0, 11, 0, 1, 2, 0, 0, 0}, badWeekday{0, 3, 9, 2, 2, 0, 0, 0};
    // T1 has neither date, T2 only the standard one, and T3 a daylight date with weekday 9. One
    // usable date is not enough: without both, the zone must be treated as having a fixed offset.
    struct { const char16_t* key; TIME_ZONE_INFORMATION tzi; } zones[] = {
        {u"T1", Tzi(-540, 0, -60, none, none)},
        {u"T2", Tzi(-330, 0, -60, nov, none)},
        {u"T3", Tzi(300, 0, -60, nov, badWeekday)},
    };
    for (auto& z : zones) {
        AddZone(z.key, u"(UTC) Test " + std::u16string(z.key), z.tzi);
        CVTimeZone block;
        ASSERT_EQ(BuildVTimeZone(u"Test " + std::u16string(z.key), block), S_OK);
        std::vector<std::string> lines = Lines(block);
        // Six lines are a STANDARD part alone, without an RRULE: BEGIN, DTSTART, TZNAME,
        // TZOFFSETFROM, TZOFFSETTO, END. The indexes below rely on this order, and the substr
        // calls cut off the property names, 13 and 11 characters long.
        ASSERT_EQ(lines.size(), 6u) << Utf8(z.key);
        EXPECT_EQ(lines[1], "DTSTART:20000101T000000");
        // From and to are the same offset: no false transition.
        EXPECT_EQ(lines[3].substr(13), lines[4].substr(11)) << Utf8(z.key);
        // The DaylightBias of -60 must not leak in: T1 with bias -540 gives +0900, not +1000.
        EXPECT_EQ(lines[4], "TZOFFSETTO:" + Utf8(FormatUtcOffset(-z.tzi.Bias)));
    }
}

TEST(TimeZones, ParseAndRegister) {
    std::string text = Ics({
        "BEGIN:VCALENDAR", "BEGIN:VTIMEZONE", "TZID;X-A=1:My\\,Zone", "X-LIC:1", "BEGIN:STANDARD",
        "DTSTART:20000101T000000", "TZOFFSETTO:+0100", "END:STANDARD", "END:VTIMEZONE",
        "BEGIN:VTIMEZONE", "TZID:Open", "BEGIN:DAYLIGHT", "BEGIN:VEVENT", "UID:e", "END:VEVENT", "END:VCALENDAR",
    });
    CCalendarData data = Load(text);
    ASSERT_EQ(data.timeZones.size(), 2u);
    // The zone is stored under its unescaped TZID, with the parameter dropped. The TZID line and
    // the outer BEGIN and END are not among the kept lines.
    const CVTimeZone& z = data.timeZones.find(CBstr(u"My,Zone"))->second;
    EXPECT_EQ(Lines(z), (std::vector<std::string>{"X-LIC:1", "BEGIN:STANDARD", "DTSTART:20000101T000000",
                                                  "TZOFFSETTO:+0100", "END:STANDARD"}));
    // An unterminated block ends where the calendar level goes on, closed.
    EXPECT_EQ(Lines(data.timeZones.find(CBstr(u"Open"))->second),
              (std::vector<std::string>{"BEGIN:DAYLIGHT", "END:DAYLIGHT"}));
    // The event inside the unclosed zone block is still read as an event.
    EXPECT_EQ(data.masters.size(), 1u);

    EXPECT_EQ(RegisterTimeZone(data, u"Eastern Time (US & Canada)"), S_OK);
    // Registering a known zone again succeeds and adds nothing, so the count goes from two to
    // three only. The failed calls below leave it there.
    EXPECT_EQ(RegisterTimeZone(data, u"Eastern Time (US & Canada)"), S_OK);
    EXPECT_EQ(data.timeZones.size(), 3u);
    EXPECT_EQ(RegisterTimeZone(data, u""), E_INVALIDARG);
    EXPECT_EQ(RegisterTimeZone(data, u"America/New_York"), E_INVALIDARG);
    EXPECT_EQ(data.timeZones.size(), 3u);
}

TEST(TimeZones, MachineZoneAndCalendarBlock) {
    qb::Current().SetTimeZoneKey(u"Eastern Standard Time");
    EXPECT_EQ(Utf8(GetMachineTimeZoneId()), "Eastern Time (US & Canada)");
    // The machine's block, found by its key, is the one its TZID names.
    CVTimeZone byKey, byTzid;
    ASSERT_EQ(BuildMachineVTimeZone(byKey), S_OK);
    ASSERT_EQ(BuildVTimeZone(u"Eastern Time (US & Canada)", byTzid), S_OK);
    EXPECT_EQ(byKey.tzid, byTzid.tzid);
    EXPECT_EQ(byKey.lines, byTzid.lines);
    // A calendar with a rule and no known block gets the machine zone's.
    CCalendarData data = Load(Ics({"BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:a", "DTSTART:20090505T093000Z",
                                   "RRULE:FREQ=DAILY", "END:VEVENT", "END:VCALENDAR"}));
    // The event's start is in UTC, so it is the rule that calls for a zone block here.
    std::string out = Write(data);
    EXPECT_NE(out.find("BEGIN:VTIMEZONE\r\nTZID:Eastern Time (US & Canada)\r\nBEGIN:STANDARD\r\n"), std::string::npos);
    // With known blocks, the machine zone's when there is one, else the first.
    RegisterTimeZone(data, u"GMT Standard Time");  // no such TZID: nothing
    data.timeZones.clear();
    ASSERT_EQ(RegisterTimeZone(data, u"Dublin, Edinburgh, Lisbon, London"), S_OK);
    // The machine is still on Eastern time, which is not among the known blocks, so the only known
    // one is written.
    std::string dublin = Write(data);
    // Commas in the TZID are escaped on writing and unescaped on reading. If either side missed
    // this, the reread name or the second writing would differ.
    EXPECT_NE(dublin.find("TZID:Dublin\\, Edinburgh\\, Lisbon\\, London\r\n"), std::string::npos);
    CCalendarData reread = Load(dublin);
    ASSERT_EQ(reread.timeZones.size(), 1u);
    EXPECT_EQ(Utf8(reread.timeZones.begin()->first), "Dublin, Edinburgh, Lisbon, London");
    EXPECT_EQ(Write(reread), dublin);
    ASSERT_EQ(RegisterTimeZone(data, u"Eastern Time (US & Canada)"), S_OK);
    EXPECT_NE(Write(data).find("TZID:Eastern Time (US & Canada)\r\n"), std::string::npos);
    qb::Current().SetTimeZoneKey(u"UTC");
}

TEST(TimeZones, ZoneFromId) {
    const BYTE* map = reinterpret_cast<const BYTE*>(g_szOlsonMap);
    // A TZID and an Olson name, the latter in two letter cases, must lead to the same zone, with
    // its names filled in as well as its rules.
    for (const char16_t* id : {u"Eastern Time (US & Canada)", u"America/New_York", u"america/new_york"}) {
        TIME_ZONE_INFORMATION tzi{};
        ASSERT_EQ(GetTimeZoneFromId(map, g_cbOlsonMap, id, &tzi), S_OK) << Utf8(std::u16string_view(id));
        EXPECT_EQ(tzi.Bias, 300);
        EXPECT_EQ(tzi.DaylightBias, -60);
        EXPECT_EQ(tzi.DaylightDate.wMonth, 3);
        EXPECT_EQ(tzi.StandardDate.wMonth, 11);
        EXPECT_EQ(std::u16string(tzi.StandardName), u"Eastern Standard Time");
        EXPECT_EQ(std::u16string(tzi.DaylightName), u"Eastern Daylight Time");
    }
    // A name in neither: E_INVALIDARG and the structure as given.
    TIME_ZONE_INFORMATION untouched;
    // The fill pattern makes a stray write show up in the byte comparison, padding included.
    std::memset(&untouched, 0x5A, sizeof untouched);
    TIME_ZONE_INFORMATION tzi = untouched;
    EXPECT_EQ(GetTimeZoneFromId(map, g_cbOlsonMap, u"Mars/Olympus_Mons", &tzi), E_INVALIDARG);
    EXPECT_EQ(std::memcmp(&tzi, &untouched, sizeof tzi), 0);
    // Without the map: the machine's zone, and E_INVALIDARG.
    qb::Current().SetTimeZoneKey(u"Tokyo Standard Time");
    tzi = untouched;
    // Unlike an unknown name with a map at hand, a missing map fills the structure even though the
    // call fails. The result code alone therefore does not tell whether the structure was written.
    EXPECT_EQ(GetTimeZoneFromId(nullptr, 0, u"America/New_York", &tzi), E_INVALIDARG);
    EXPECT_EQ(tzi.Bias, -540);
    // Filled again so that the -540 of the call before cannot pass for a result of this one.
    tzi = untouched;
    EXPECT_EQ(GetTimeZoneFromId(HINSTANCE(nullptr), u"America/New_York", &tzi), E_INVALIDARG);  // no resource
    EXPECT_EQ(tzi.Bias, -540);
    qb::Current().SetTimeZoneKey(u"UTC");
}
