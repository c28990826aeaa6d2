// ICU as the outside reader of the generated VTIMEZONE blocks: for every zone
// of the registry table, ICU's VTIMEZONE parser must find the offsets of
// the zone's own rules (ICU's tz database zone) in every year after the
// zone's last rule change, to 2035, and the offsets of the zone's registry
// rule in every year from 2001.
#include "TestSupport.h"
#include "TimeZones.h"
#include "timezones/TimeZoneTable.h"

#include <unicode/basictz.h>
#include <unicode/tztrans.h>
#include <unicode/unistr.h>
#include <unicode/vtzone.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

using namespace dvtest;

namespace {

constexpr double kMsPerMinute = 60000.0;
constexpr double kMsPerDay = 86400000.0;

// Days from 1970-01-01, from the standard library's calendar (the test's
// oracle shares no date arithmetic with the code it checks).
long long DaysFromCivil(int y, unsigned m, unsigned d) {
    return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d))
        .time_since_epoch()
        .count();
}

double UtcMs(int y, int m, int d) { return static_cast<double>(DaysFromCivil(y, m, d)) * kMsPerDay; }

// The day of the month of a day-in-month rule (week 5 = the last).
int RuleDay(int year, const SYSTEMTIME& t) {
    int weekdayOf1 = static_cast<int>((DaysFromCivil(year, t.wMonth, 1) % 7 + 11) % 7);  // 0 = Sunday
    int day = 1 + (t.wDayOfWeek - weekdayOf1 + 7) % 7;
    int last = DaysInMonth(t.wMonth, year);
    if (t.wDay >= 5) {
        while (day + 7 <= last) day += 7;
    } else {
        day += 7 * (t.wDay - 1);
    }
    return day;
}

struct CChange {
    double when;  // UTC milliseconds
    int offset;   // minutes east of UTC after it
};

// The offset changes of a registry rule, computed on its own.
std::vector<CChange> RegistryChanges(const qb::TimeZoneRecord& z, int from, int to) {
    std::vector<CChange> out;
    if (z.standardDate.wMonth == 0 || z.daylightDate.wMonth == 0) return out;
    const int std = -(z.bias + z.standardBias), dst = -(z.bias + z.daylightBias);
    for (int y = from; y <= to; ++y) {
        auto local = [y](const SYSTEMTIME& t) {
            return UtcMs(y, t.wMonth, RuleDay(y, t)) + ((t.wHour * 60 + t.wMinute) * 60 + t.wSecond) * 1000.0;
        };
        out.push_back({local(z.daylightDate) - std * kMsPerMinute, dst});
        out.push_back({local(z.standardDate) - dst * kMsPerMinute, std});
    }
    std::sort(out.begin(), out.end(), [](const CChange& a, const CChange& b) { return a.when < b.when; });
    return out;
}

int OffsetAt(const icu::TimeZone& zone, double when) {
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    zone.getOffset(when, false, raw, dst, status);
    return static_cast<int>((raw + dst) / kMsPerMinute);
}

// ICU's offset changes of a zone in [from, to), the offset at from first.
std::vector<CChange> IcuChanges(const icu::BasicTimeZone& zone, double from, double to) {
    std::vector<CChange> out{{from, OffsetAt(zone, from)}};
    icu::TimeZoneTransition t;
    double base = from;
    while (zone.getNextTransition(base, false, t) && t.getTime() < to) {
        base = t.getTime();
        int offset = static_cast<int>((t.getTo()->getRawOffset() + t.getTo()->getDSTSavings()) / kMsPerMinute);
        if (offset != out.back().offset) out.push_back({base, offset});
    }
    return out;
}

// Equal but for one second: the registry writes 24:00 as 23:59:59.999,
// which a VTIMEZONE holds as 23:59:59.
bool SameChanges(const std::vector<CChange>& a, const std::vector<CChange>& b, std::string* why) {
    if (a.size() != b.size()) {
        *why = "count " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].offset != b[i].offset || std::abs(a[i].when - b[i].when) > 1000.0) {
            *why = "change " + std::to_string(i) + " at " + std::to_string(a[i].when / kMsPerDay) + " vs " +
                   std::to_string(b[i].when / kMsPerDay);
            return false;
        }
    }
    return true;
}

std::unique_ptr<icu::VTimeZone> ParseBlock(const CVTimeZone& block) {
    std::string text = "BEGIN:VTIMEZONE\r\nTZID:" + Utf8(block.tzid) + "\r\n";
    for (const CBstr& line : block.lines) text += Utf8(line) + "\r\n";
    text += "END:VTIMEZONE\r\n";
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::VTimeZone> zone(
        icu::VTimeZone::createVTimeZone(icu::UnicodeString::fromUTF8(text), status));
    if (U_FAILURE(status)) zone.reset();
    return zone;
}

}  // namespace

TEST(TimeZonesIcu, GeneratedBlocksHaveTheZonesOffsets) {
    UErrorCode status = U_ZERO_ERROR;
    const int icuDataYear = std::atoi(icu::TimeZone::getTZDataVersion(status));
    size_t count = 0;
    const qb::TimeZoneRecord* zones = qb::TimeZoneTable(&count);
    int againstIcu = 0, againstRegistry = 0;
    std::vector<std::string> notByIcu;
    for (size_t i = 0; i < count; ++i) {
        const qb::TimeZoneRecord& z = zones[i];
        std::u16string display(z.display);
        std::u16string tzid = display.substr(display.find(u')') + 1);
        while (!tzid.empty() && tzid[0] == u' ') tzid.erase(0, 1);
        SCOPED_TRACE(Utf8(std::u16string_view(z.key)));
        CVTimeZone block;
        ASSERT_EQ(BuildVTimeZone(tzid, block), S_OK);
        auto parsed = ParseBlock(block);
        ASSERT_TRUE(parsed) << "ICU cannot read the block";

        // The registry rule, from 2001 (the block starts in 2000).
        auto fromBlock = IcuChanges(*parsed, UtcMs(2001, 1, 1), UtcMs(2036, 1, 1));
        std::vector<CChange> expected{{UtcMs(2001, 1, 1), 0}};
        auto registry = RegistryChanges(z, 2000, 2036);
        int startOffset = -(z.bias + z.standardBias);
        for (const CChange& c : registry)
            if (c.when <= UtcMs(2001, 1, 1)) startOffset = c.offset;
        expected[0].offset = startOffset;
        for (const CChange& c : registry)
            if (c.when > UtcMs(2001, 1, 1) && c.when < UtcMs(2036, 1, 1)) expected.push_back(c);
        std::string why;
        EXPECT_TRUE(SameChanges(fromBlock, expected, &why)) << why;
        ++againstRegistry;

        // The zone's own rules, in the years after its last rule change.
        int from = std::max(z.ruleSinceYear, 2001);
        if (from > 2035) continue;  // rules that change every year (Gaza) until after 2035
        if (!z.exact || z.ruleSinceYear >= icuDataYear) {
            notByIcu.push_back(Utf8(std::u16string_view(z.key)));
            continue;
        }
        std::unique_ptr<icu::TimeZone> own(icu::TimeZone::createTimeZone(icu::UnicodeString(z.tzZone)));
        auto* basic = dynamic_cast<icu::BasicTimeZone*>(own.get());
        ASSERT_NE(basic, nullptr);
        auto fromIcu = IcuChanges(*basic, UtcMs(from, 1, 1), UtcMs(2036, 1, 1));
        auto fromBlockAgain = IcuChanges(*parsed, UtcMs(from, 1, 1), UtcMs(2036, 1, 1));
        EXPECT_TRUE(SameChanges(fromBlockAgain, fromIcu, &why)) << Utf8(std::u16string_view(z.tzZone)) << ": " << why;
        ++againstIcu;
    }
    // Zones left to the registry check alone: a rule in force only from the
    // year ICU's tz data was released or later (ICU cannot know it), or one
    // without an exact day-in-month form.
    std::string skipped;
    for (auto& k : notByIcu) skipped += k + "; ";
    RecordProperty("not_compared_with_icu", skipped);
    std::printf("compared with ICU's zones: %d of %zu; registry rule only: %s\n", againstIcu, count, skipped.c_str());
    EXPECT_EQ(againstRegistry, static_cast<int>(count));
    EXPECT_GE(againstIcu, 100) << skipped;
}
