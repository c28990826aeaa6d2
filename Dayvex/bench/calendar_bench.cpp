// Loads and writes a generated 10,000-event calendar (recurrences,
// exceptions, attendees, alarms, time zones) with the calendar model, and
// parses and serializes the same text with libical, in the same run. Prints
// the ratio of the two times (below 1.0: faster than libical).
#include "CalendarData.h"
#include "ContentWriter.h"
#include "IcsReader.h"
#include "IcsWriter.h"

#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

std::string Two(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

// A calendar in the shape the desktop calendar writes.
std::string MakeCalendar(int events) {
    std::string s =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Microsoft Corporation//Windows Calendar 1.0//EN\r\n"
        "CALSCALE:GREGORIAN\r\nMETHOD:PUBLISH\r\nX-WR-CALNAME:Bench\r\n"
        "BEGIN:VTIMEZONE\r\nTZID:Eastern Time (US & Canada)\r\nBEGIN:STANDARD\r\nDTSTART:20001105T020000\r\n"
        "RRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=11\r\nTZNAME:Eastern Standard Time\r\nTZOFFSETFROM:-0400\r\n"
        "TZOFFSETTO:-0500\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:20000312T020000\r\n"
        "RRULE:FREQ=YEARLY;BYDAY=2SU;BYMONTH=3\r\nTZNAME:Eastern Daylight Time\r\nTZOFFSETFROM:-0500\r\n"
        "TZOFFSETTO:-0400\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
    const std::string tz = ";TZID=Eastern Time (US & Canada):";
    for (int i = 0; i < events; ++i) {
        char uid[48];
        std::snprintf(uid, sizeof uid, "%08X-1D2E-4F3A-8B4C-%012X", 0x10000000 + i * 7919, i);
        int month = 1 + i % 12, day = 1 + i % 28, hour = 8 + i % 9;
        std::string date = "2009" + Two(month) + Two(day) + "T";
        bool recurring = i % 4 == 0;
        if (recurring && i % 8 == 0) {
            // A changed occurrence, one week after the start.
            int d2 = day + 7 > 28 ? day : day + 7;
            std::string when = "2009" + Two(month) + Two(d2) + "T";
            s += "BEGIN:VEVENT\r\nDTSTAMP:20090601T120000Z\r\nDTSTART" + tz + when + Two(hour + 1) +
                 "0000\r\nDTEND" + tz + when + Two(hour + 2) + "0000\r\nRECURRENCE-ID" + tz + when + Two(hour) +
                 "0000\r\nSEQUENCE:1\r\nSUMMARY:Moved occurrence " + std::to_string(i) + "\r\nUID:" + uid +
                 "\r\nEND:VEVENT\r\n";
        }
        s += "BEGIN:VEVENT\r\n";
        if (i % 3 == 0) {
            s += "ATTENDEE;CN=Person " + std::to_string(i) + ";RSVP=TRUE:mailto:person" + std::to_string(i) +
                 "@example.com\r\nATTENDEE;CN=\"Doe, Jane\":mailto:jane.doe@example.com\r\n";
        }
        s += "CREATED:20090101T000000Z\r\nDESCRIPTION:Event number " + std::to_string(i) +
             " of the generated calendar\\, with a description long enough to be folded once by the writer.\r\n"
             "DTEND" + tz + date + Two(hour + 1) + "0000\r\nDTSTAMP:20090601T120000Z\r\nDTSTART" + tz + date +
             Two(hour) + "0000\r\n";
        if (recurring) {
            s += "EXDATE" + tz + "2010" + Two(month) + Two(day) + "T" + Two(hour) + "0000\r\n";
            static const char* const rules[] = {"FREQ=WEEKLY;COUNT=20;BYDAY=MO,WE", "FREQ=DAILY;INTERVAL=2;COUNT=30",
                                                "FREQ=MONTHLY;UNTIL=20111231T000000Z;BYDAY=2TU",
                                                "FREQ=YEARLY;COUNT=5"};
            s += std::string("RRULE:") + rules[(i / 4) % 4] + "\r\n";
        }
        s += "LAST-MODIFIED:20090601T120000Z\r\nLOCATION:Room " + std::to_string(i % 50) +
             "\r\nSEQUENCE:0\r\nSUMMARY:Meeting " + std::to_string(i) + "\r\nTRANSP:OPAQUE\r\nUID:" + uid + "\r\n";
        if (i % 2 == 0) {
            s += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nX-WR-ALARMUID:A" +
                 std::string(uid + 1) + "\r\nEND:VALARM\r\n";
        }
        s += "END:VEVENT\r\n";
    }
    s += "END:VCALENDAR\r\n";
    return s;
}

const std::string& Calendar() {
    static const std::string text = MakeCalendar(10000);
    return text;
}

void BM_DayvexLoadAndWrite(benchmark::State& state) {
    const std::string& text = Calendar();
    for (auto _ : state) {
        CCalendarData data;
        ReadCalendar(reinterpret_cast<const BYTE*>(text.data()), text.size(), data);
        CContentWriter out;
        WriteCalendar(data, out);
        benchmark::DoNotOptimize(out.Size());
    }
}
// Five runs of each, the ratio taken between their medians: the machine is
// shared, and one slow run should not decide.
BENCHMARK(BM_DayvexLoadAndWrite)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_LibicalParseAndSerialize(benchmark::State& state) {
    const std::string& text = Calendar();
    for (auto _ : state) {
        icalcomponent* c = icalparser_parse_string(text.c_str());
        char* out = icalcomponent_as_ical_string_r(c);
        benchmark::DoNotOptimize(out);
        free(out);
        icalcomponent_free(c);
    }
}
BENCHMARK(BM_LibicalParseAndSerialize)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                times[r.run_name.function_name] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ours = reporter.times.find("BM_DayvexLoadAndWrite");
    auto theirs = reporter.times.find("BM_LibicalParseAndSerialize");
    if (ours != reporter.times.end() && theirs != reporter.times.end() && theirs->second > 0)
        std::printf("calendar of 10,000 events (%zu bytes): load and write / libical parse and serialize = %.3f "
                    "(medians of CPU time; goal < 1.0)\n",
                    Calendar().size(), ours->second / theirs->second);
    benchmark::Shutdown();
    return 0;
}
