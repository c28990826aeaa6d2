// The registry's "Time Zones" table and the Olson-name map generated with it.
#include "timezones/TimeZoneTable.h"

#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/registry.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The tests check a generated table of Windows time zones, a text map from Olson names to the keys
// of that table, and the copy of the table found in each machine's registry. The map is included
// as one string literal and split into rows, and each row's key must find a record in the table.
// The registry test walks the same table and compares the stored strings and the binary TZI value
// with what the table's own functions give.
const char16_t kOlsonMap[] =
#include "../data/timezones_olson.inc"
    ;

// name -> key rows of the map text (after its byte-order mark).
std::vector<std::pair<std::u16string, std::u16string>> OlsonRows() {
    std::vector<std::pair<std::u16string, std::u16string>> rows;
    // Starts one code unit in to skip the byte-order mark; the OlsonMap test checks that the mark
    // is really there.
    std::u16string_view text(kOlsonMap + 1);
    size_t pos = 0;
    while (pos < text.size()) {
        // Both searches start at the row's first character. For "A/B", a tab, "Key" and a line
        // end, pos is 0, tab 3 and end 7, so the name is 3 characters from 0 and the key 7 - 3 - 1
        // = 3 characters from 4.
        size_t tab = text.find(u'\t', pos), end = text.find(u"\r\n", pos);
        EXPECT_NE(tab, std::u16string_view::npos);
        EXPECT_NE(end, std::u16string_view::npos);
        // The EXPECTs above record a failure but do not stop, and ASSERT cannot be used in a
        // function that returns a value. Leaving here keeps npos, or a tab that belongs to a later
        // row, out of the length arithmetic.
        if (tab == std::u16string_view::npos || end == std::u16string_view::npos || tab > end) break;
        rows.emplace_back(text.substr(pos, tab - pos), text.substr(tab + 1, end - tab - 1));
        pos = end + 2;
    }
    return rows;
}

// Takes what follows the first closing parenthesis of the display name, without leading spaces:
// "(X) Y" gives "Y". A display name without a parenthesis comes back whole.
std::u16string TzidOf(const qb::TimeZoneRecord& z) {
    std::u16string d(z.display);
    size_t p = d.find(u')');
    if (p == std::u16string::npos) return d;
    d.erase(0, p + 1);
    while (!d.empty() && d[0] == u' ') d.erase(0, 1);
    return d;
}

}  // namespace

TEST(TzTable, RowsAreWellFormed) {
    size_t count = 0;
    const qb::TimeZoneRecord* zones = qb::TimeZoneTable(&count);
    ASSERT_GT(count, 130u);
    std::set<std::u16string> keys, tzids;
    for (size_t i = 0; i < count; ++i) {
        const qb::TimeZoneRecord& z = zones[i];
        SCOPED_TRACE(qb::ToUtf8(z.key));
        // insert() reports false for an element already present, so two keys that differ just in
        // case fail here.
        EXPECT_TRUE(keys.insert(qb::FoldCase(z.key)).second);
        EXPECT_TRUE(tzids.insert(qb::FoldCase(TzidOf(z))).second);  // TZIDs find one zone
        EXPECT_EQ(std::u16string(z.std), std::u16string(z.key));
        // The name fields of the Win32 time zone structures hold 32 characters with the
        // terminator, so 31 is the longest name that fits.
        EXPECT_LT(qb::WLen(z.std), 32u);
        EXPECT_LT(qb::WLen(z.dlt), 32u);
        // A month of 0 means that the zone has no daylight saving time. One date without the other
        // would describe half a rule.
        EXPECT_EQ(z.standardDate.wMonth == 0, z.daylightDate.wMonth == 0);
        for (const SYSTEMTIME& t : {z.standardDate, z.daylightDate}) {
            if (t.wMonth == 0) continue;
            EXPECT_LE(t.wMonth, 12);
            EXPECT_GE(t.wDay, 1);
            // With wYear 0 the date is a yearly rule: wDay is the occurrence of wDayOfWeek in the
            // month, and 5 means the last one.
            EXPECT_LE(t.wDay, 5);
            EXPECT_LE(t.wDayOfWeek, 6);
            EXPECT_LT(t.wHour, 24);
            EXPECT_EQ(t.wYear, 0);
        }
        // The bias is in minutes and is added to local time to get UTC, so zones east of Greenwich
        // are negative: UTC+14 is -840 and UTC-12 is 720.
        EXPECT_GE(z.bias, -14 * 60);
        EXPECT_LE(z.bias, 12 * 60);
    }
    const qb::TimeZoneRecord* eastern = qb::FindTimeZoneRecord(u"eastern standard time");
    ASSERT_NE(eastern, nullptr);
    EXPECT_EQ(eastern->bias, 300);
    EXPECT_EQ(eastern->daylightBias, -60);
    EXPECT_EQ(eastern->daylightDate.wMonth, 3);
    EXPECT_EQ(eastern->daylightDate.wDay, 2);
    EXPECT_EQ(eastern->standardDate.wMonth, 11);
    EXPECT_EQ(eastern->standardDate.wDay, 1);
    BYTE tzi[44];
    qb::TimeZoneTzi(*eastern, tzi);
    // Written out by hand so that the byte layout is pinned independently; the hive test below
    // compares with TimeZoneTzi itself and could not notice a wrong layout. Only these 16 of the
    // 44 bytes are compared.
    const BYTE head[] = {0x2C, 0x01, 0, 0, 0, 0, 0, 0, 0xC4, 0xFF, 0xFF, 0xFF, 0, 0, 11, 0};
    EXPECT_EQ(std::memcmp(tzi, head, sizeof head), 0);
    EXPECT_EQ(qb::FindTimeZoneRecord(u"No Such Zone"), nullptr);
}

TEST(TzTable, OlsonMap) {
    EXPECT_EQ(kOlsonMap[0], 0xFEFF);
    auto rows = OlsonRows();
    ASSERT_GT(rows.size(), 350u);
    static const char16_t* const kAreas[] = {u"Africa", u"America", u"Antarctica", u"Arctic", u"Asia",
                                             u"Atlantic", u"Australia", u"Europe", u"Indian", u"Pacific"};
    std::set<std::u16string> names;
    std::map<std::u16string, int> targets;
    std::u16string previous;
    for (const auto& [name, key] : rows) {
        SCOPED_TRACE(qb::ToUtf8(name));
        EXPECT_TRUE(names.insert(name).second);  // no name twice
        // A strict comparison by code unit. The first row passes because previous starts out empty
        // and sorts before any name.
        EXPECT_LT(previous, name);               // grouped by area, in order
        previous = name;
        std::u16string area = name.substr(0, name.find(u'/'));
        EXPECT_NE(name.find(u'/'), std::u16string::npos);
        bool known = false;
        for (const char16_t* a : kAreas) known = known || area == a;
        EXPECT_TRUE(known);
        EXPECT_NE(qb::FindTimeZoneRecord(key), nullptr);
        ++targets[key];
    }
    // Current names only (through the tz database's links).
    for (const char16_t* old : {u"Asia/Calcutta", u"Europe/Kiev", u"America/Godthab", u"Asia/Saigon"})
        EXPECT_EQ(names.count(old), 0u) << qb::ToUtf8(old);
    // Looking up a missing name with [] inserts an empty string, so a lost row fails the
    // comparison below instead of throwing.
    std::map<std::u16string, std::u16string> byName(rows.begin(), rows.end());
    EXPECT_EQ(byName[u"America/New_York"], u"Eastern Standard Time");
    EXPECT_EQ(byName[u"Europe/London"], u"GMT Standard Time");
    EXPECT_EQ(byName[u"Asia/Kolkata"], u"India Standard Time");
    EXPECT_EQ(byName[u"America/St_Johns"], u"Newfoundland Standard Time");
    EXPECT_EQ(byName[u"Australia/Sydney"], u"AUS Eastern Standard Time");
    EXPECT_EQ(byName[u"Europe/Kyiv"], u"FLE Standard Time");
    EXPECT_GT(targets.size(), 100u);
}

TEST(TzTable, EveryNewHiveCarriesTheZones) {
    for (qb::Machine* m : {&qb::Desktop(), &qb::Device()}) {
        // RegOpenKeyExW below takes no machine argument, so the scope decides whose registry it
        // opens.
        qb::MachineScope scope(*m);
        size_t count = 0;
        const qb::TimeZoneRecord* zones = qb::TimeZoneTable(&count);
        for (size_t i = 0; i < count; ++i) {
            std::u16string path = std::u16string(qb::kTimeZonesKeyPath) + u"\\" + zones[i].key;
            std::u16string display, stdName;
            ASSERT_EQ(qb::RegGetString(*m, HKEY_LOCAL_MACHINE, path, u"Display", &display), ERROR_SUCCESS)
                << qb::ToUtf8(zones[i].key);
            EXPECT_EQ(display, std::u16string(zones[i].display));
            ASSERT_EQ(qb::RegGetString(*m, HKEY_LOCAL_MACHINE, path, u"Std", &stdName), ERROR_SUCCESS);
            HKEY key;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
            // The buffer is larger than the 44 bytes expected, so a slightly longer value is read
            // and then caught by the size check.
            BYTE tzi[64], expected[44];
            DWORD type = 0, size = sizeof tzi;
            ASSERT_EQ(RegQueryValueExW(key, u"TZI", nullptr, &type, tzi, &size), ERROR_SUCCESS);
            RegCloseKey(key);
            EXPECT_EQ(type, REG_BINARY);
            ASSERT_EQ(size, 44u);
            qb::TimeZoneTzi(zones[i], expected);
            EXPECT_EQ(std::memcmp(tzi, expected, 44), 0);
        }
    }
}
