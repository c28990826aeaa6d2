// The calendar server as a user meets it, against libical in the same run.
//
// Load and commit: a 10,000-event calendar in the shapes desktop programs
// write (UIDs random and in random order, several zones, rules, deleted and
// moved occurrences, attendees, alarms) is loaded by a new manager and
// committed (the file written, flushed and renamed into place); libical reads
// the same file, parses it, serializes it and writes and flushes the result.
// After one uncounted round of each, the two alternate, iteration by
// iteration, and the ratio of their CPU times over the whole run is printed
// (goal: at most 0.5). Each side's peak memory
// is measured in a process of its own (the resident high-water mark over what
// the process held before the operation).
//
// Growth per doubling, each figure from one size and its double alternating
// in one run (the ratio of their CPU times): load and commit alone at 10,000
// and 20,000 events; every item's "RRULE" through the automation surface at
// 20,000 and 40,000 events (at most 2.2); 4,000 and 8,000 empty VEVENTs
// (components without UID) loaded (linear: about 2).
#include "DayvexHost.h"

#include <benchmark/benchmark.h>
#include <libical/ical.h>
#include <qb/tempworld.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kEvents = 10000;
const char* const kCalendar = "Bench";
const char* const kWalkCalendar = "Walk";  // the larger calendar of the RRULE walk

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string Two(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

std::string RandomUid(std::mt19937& rng) {
    static const char hex[] = "0123456789ABCDEF";
    std::string uid;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) uid += '-';
        uid += hex[rng() % 16];
    }
    return uid;
}

// One VEVENT (and, for every eighth recurring one, a moved occurrence after
// it, as programs other than the desktop calendar place them).
std::string MakeEvent(int i, const std::string& uid, std::mt19937& rng) {
    static const char* const zones[] = {";TZID=Eastern Time (US & Canada):", ";TZID=Europe/Berlin:", ":"};
    const std::string zone = zones[i % 3];
    const char* utc = i % 3 == 2 ? "Z" : "";
    int month = 1 + static_cast<int>(rng() % 12), day = 1 + static_cast<int>(rng() % 28), hour = 8 + i % 9;
    std::string date = "2009" + Two(month) + Two(day) + "T";
    std::string s = "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20090601T120000Z\r\nCREATED:20090101T000000Z\r\n";
    s += "DTSTART" + zone + date + Two(hour) + "0000" + utc + "\r\nDTEND" + zone + date + Two(hour + 1) + "0000" + utc +
         "\r\nSUMMARY:Meeting " + std::to_string(i) + "\r\nLOCATION:Room " + std::to_string(i % 50) +
         "\r\nDESCRIPTION:Event number " + std::to_string(i) +
         " of the generated calendar\\, with a description long enough to be folded once by a writer.\r\n"
         "TRANSP:OPAQUE\r\nSEQUENCE:0\r\nLAST-MODIFIED:20090601T120000Z\r\n";
    if (i % 3 == 0) {
        s += "ATTENDEE;CN=Person " + std::to_string(i) + ";ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:person" +
             std::to_string(i) + "@example.com\r\nATTENDEE;CN=\"Doe, Jane\":mailto:jane.doe@example.com\r\n";
    }
    bool recurring = i % 4 == 0;
    if (recurring) {
        static const char* const rules[] = {"FREQ=WEEKLY;COUNT=20;BYDAY=MO,WE", "FREQ=DAILY;INTERVAL=2;COUNT=30",
                                            "FREQ=MONTHLY;UNTIL=20111231T000000Z;BYDAY=2TU", "FREQ=YEARLY;COUNT=5"};
        s += std::string("RRULE:") + rules[(i / 4) % 4] + "\r\n";
        s += "EXDATE" + zone + "2010" + Two(month) + Two(day) + "T" + Two(hour) + "0000" + utc + "\r\n";
    }
    if (i % 2 == 0) {
        s += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\n";
        if (i % 4 == 0) s += "X-WR-ALARMUID:A" + uid.substr(1) + "\r\n";
        s += "END:VALARM\r\n";
    }
    s += "END:VEVENT\r\n";
    if (recurring && i % 8 == 0) {
        int d2 = day + 7 > 28 ? day : day + 7;
        std::string when = "2009" + Two(month) + Two(d2) + "T";
        s += "BEGIN:VEVENT\r\nUID:" + uid + "\r\nRECURRENCE-ID" + zone + when + Two(hour) + "0000" + utc +
             "\r\nDTSTAMP:20090601T120000Z\r\nDTSTART" + zone + when + Two(hour + 1) + "0000" + utc + "\r\nDTEND" +
             zone + when + Two(hour + 2) + "0000" + utc + "\r\nSEQUENCE:1\r\nSUMMARY:Moved occurrence " +
             std::to_string(i) + "\r\nEND:VEVENT\r\n";
    }
    return s;
}

std::string MakeCalendar(int events) {
    std::string s =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example Corp.//Desktop Planner 3.1//EN\r\n"
        "CALSCALE:GREGORIAN\r\nX-WR-CALNAME:Bench\r\n"
        "BEGIN:VTIMEZONE\r\nTZID:Eastern Time (US & Canada)\r\nBEGIN:STANDARD\r\nDTSTART:20001105T020000\r\n"
        "RRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=11\r\nTZNAME:Eastern Standard Time\r\nTZOFFSETFROM:-0400\r\n"
        "TZOFFSETTO:-0500\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:20000312T020000\r\n"
        "RRULE:FREQ=YEARLY;BYDAY=2SU;BYMONTH=3\r\nTZNAME:Eastern Daylight Time\r\nTZOFFSETFROM:-0500\r\n"
        "TZOFFSETTO:-0400\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
        "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
        "TZNAME:CEST\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
        "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
        "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
    std::mt19937 rng(20090601);
    std::vector<std::string> uids;
    for (int i = 0; i < events; ++i) uids.push_back(RandomUid(rng));
    std::vector<int> order(static_cast<size_t>(events));
    for (int i = 0; i < events; ++i) order[static_cast<size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) s += MakeEvent(i, uids[static_cast<size_t>(i)], rng);
    s += "END:VCALENDAR\r\n";
    return s;
}

std::string EmptyEvents(int events) {
    std::string s = "BEGIN:VCALENDAR\r\n";
    for (int i = 0; i < events; ++i) s += "BEGIN:VEVENT\r\nEND:VEVENT\r\n";
    return s + "END:VCALENDAR\r\n";
}

const std::string& Calendar() {
    static const std::string text = MakeCalendar(kEvents);
    return text;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return out.good();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string CalendarHost() { return dayvexhost::HostPath(dayvexhost::CalendarFolder()) + "/" + kCalendar + ".ics"; }

// ---- The two sides ------------------------------------------------------------------

// A manager loads the calendar and commits it; false when any step fails.
bool DayvexLoadAndCommit() {
    IDayvexManager* m = dayvexhost::NewManager();
    if (!m) return false;
    BSTR name = SysAllocString(u"Bench");
    bool ok = m->Initialize(name) == S_OK && m->CommitChanges(VARIANT_TRUE) == S_OK;
    SysFreeString(name);
    m->Release();
    return ok;
}

// libical reads the file, parses, serializes and writes and flushes it.
bool LibicalLoadAndWrite(const std::string& in, const std::string& out) {
    std::string text = ReadFile(in);
    icalcomponent* c = icalparser_parse_string(text.c_str());
    if (!c) return false;
    char* written = icalcomponent_as_ical_string_r(c);
    bool ok = written != nullptr;
    if (ok) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        size_t size = std::strlen(written), done = 0;
        while (fd >= 0 && done < size) {
            ssize_t n = write(fd, written + done, size - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ok = fd >= 0 && done == size && fsync(fd) == 0;
        if (fd >= 0) close(fd);
    }
    free(written);
    icalcomponent_free(c);
    return ok;
}

bool SetUp() {
    static bool ready = dayvexhost::InstallDayvex() && dayvexhost::PrepareCalendarFolder({kCalendar, kWalkCalendar});
    return ready;
}

// ---- Benchmarks -----------------------------------------------------------------------

struct CTotals {
    double ours = 0, theirs = 0;
};
CTotals g_loadCommit;

// A growth figure: the same work at a size and at twice that size, the two
// alternating run by run so that whatever else the machine does falls on
// both alike; the growth is the ratio of their CPU times over the whole run.
struct CGrowth {
    int size = 0;
    double seconds[2] = {0, 0};  // at size, at twice the size
    int runs = 0;                // of each
};
CGrowth g_growth, g_walk, g_noUid;

// Runs work(0) and work(1) (the size and its double) in turns, in an order
// that alternates from one iteration to the next; a failed run ends it.
template <class F>
void Alternate(benchmark::State& state, CGrowth& growth, F work) {
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            int which = (i + growth.runs) % 2;
            double start = CpuSeconds();
            if (!work(which)) {
                state.SkipWithError("a run failed");
                return;
            }
            growth.seconds[which] += CpuSeconds() - start;
        }
        ++growth.runs;
    }
}

void PrintGrowth(const char* what, const CGrowth& g, const char* goal) {
    if (g.runs == 0 || g.seconds[0] <= 0) return;
    std::printf("%s: %.1f ms at %d, %.1f ms at %d: growth %.2f per doubling (%s)\n", what,
                g.seconds[0] * 1e3 / g.runs, g.size, g.seconds[1] * 1e3 / g.runs, 2 * g.size,
                g.seconds[1] / g.seconds[0], goal);
}

void BM_LoadAndCommitAgainstLibical(benchmark::State& state) {
    if (!SetUp()) {
        state.SkipWithError("set-up failed");
        return;
    }
    const std::string original = CalendarHost() + ".original";
    const std::string libicalOut = CalendarHost() + ".libical";
    WriteFile(original, Calendar());
    // One round of each, not counted: the first load of either side pays
    // for what a process does once (libraries' tables, the collator).
    WriteFile(CalendarHost(), Calendar());
    if (!DayvexLoadAndCommit() || !LibicalLoadAndWrite(original, libicalOut)) {
        state.SkipWithError("first round failed");
        return;
    }
    int turn = 0;
    for (auto _ : state) {
        // Both start from the same file; the order alternates, so that
        // neither always finds the caches warmed by the other.
        WriteFile(CalendarHost(), Calendar());
        for (int side = 0; side < 2; ++side) {
            bool ours = (side + turn) % 2 == 0;
            double start = CpuSeconds();
            bool ok = ours ? DayvexLoadAndCommit() : LibicalLoadAndWrite(original, libicalOut);
            double spent = CpuSeconds() - start;
            if (!ok) {
                state.SkipWithError(ours ? "load and commit failed" : "libical failed");
                return;
            }
            (ours ? g_loadCommit.ours : g_loadCommit.theirs) += spent;
        }
        ++turn;
    }
    state.counters["dayvex_ms"] = benchmark::Counter(g_loadCommit.ours * 1e3 / static_cast<double>(turn));
    state.counters["libical_ms"] = benchmark::Counter(g_loadCommit.theirs * 1e3 / static_cast<double>(turn));
}
BENCHMARK(BM_LoadAndCommitAgainstLibical)->Unit(benchmark::kMillisecond)->Iterations(12);

// Load and commit alone at 10,000 and 20,000 events, each run from the
// generated file (the commit's own form would be a different input).
void BM_LoadAndCommitGrowth(benchmark::State& state) {
    if (!SetUp()) {
        state.SkipWithError("set-up failed");
        return;
    }
    const std::string texts[2] = {MakeCalendar(kEvents), MakeCalendar(2 * kEvents)};
    g_growth.size = kEvents;
    Alternate(state, g_growth, [&](int which) {
        state.PauseTiming();
        bool written = WriteFile(CalendarHost(), texts[which]);
        state.ResumeTiming();
        return written && DayvexLoadAndCommit();
    });
}
BENCHMARK(BM_LoadAndCommitGrowth)->Unit(benchmark::kMillisecond)->Iterations(6);

// Every item's RRULE through the automation surface.
long WalkRRules(IDayvexManager* m, BSTR rrule) {
    IDayvexCollection* c = nullptr;
    if (m->GetCollection(&c) != S_OK) return -1;
    long found = 0;
    for (HRESULT hr = S_OK; hr == S_OK; hr = c->Next()) {
        IDayvexItem* item = nullptr;
        if (c->GetCurrent(&item) != S_OK) break;
        VARIANT v;
        VariantInit(&v);
        if (item->GetProperty(rrule, &v) == S_OK) ++found;
        VariantClear(&v);
        item->Release();
    }
    c->Release();
    return found;
}

// 20,000 and 40,000 events, loaded side by side by two managers.
void BM_RRuleOfEveryItem(benchmark::State& state) {
    if (!SetUp()) {
        state.SkipWithError("set-up failed");
        return;
    }
    g_walk.size = 20000;
    const char* calendars[2] = {kCalendar, kWalkCalendar};
    const char16_t* names[2] = {u"Bench", u"Walk"};
    IDayvexManager* managers[2] = {};
    BSTR rrule = SysAllocString(u"RRULE");
    bool ready = true;
    for (int i = 0; i < 2; ++i) {
        ready = ready && WriteFile(dayvexhost::HostPath(dayvexhost::CalendarFolder()) + "/" + calendars[i] + ".ics",
                                   MakeCalendar(g_walk.size << i));
        managers[i] = dayvexhost::NewManager();
        BSTR name = SysAllocString(names[i]);
        ready = ready && managers[i] && managers[i]->Initialize(name) == S_OK;
        SysFreeString(name);
    }
    if (!ready)
        state.SkipWithError("load failed");
    else
        Alternate(state, g_walk, [&](int which) { return WalkRRules(managers[which], rrule) > 0; });
    SysFreeString(rrule);
    for (IDayvexManager* m : managers)
        if (m) m->Release();
}
BENCHMARK(BM_RRuleOfEveryItem)->Unit(benchmark::kMillisecond)->Iterations(10);

// 4,000 and 8,000 empty VEVENTs, each loaded by a new manager.
void BM_LoadComponentsWithoutUid(benchmark::State& state) {
    if (!SetUp()) {
        state.SkipWithError("set-up failed");
        return;
    }
    g_noUid.size = 4000;
    const std::string texts[2] = {EmptyEvents(g_noUid.size), EmptyEvents(2 * g_noUid.size)};
    BSTR name = SysAllocString(u"Bench");
    Alternate(state, g_noUid, [&](int which) {
        state.PauseTiming();
        bool written = WriteFile(CalendarHost(), texts[which]);
        state.ResumeTiming();
        if (!written) return false;
        IDayvexManager* m = dayvexhost::NewManager();
        bool ok = m && m->Initialize(name) == S_OK;
        if (m) m->Release();
        return ok;
    });
    SysFreeString(name);
}
BENCHMARK(BM_LoadComponentsWithoutUid)->Unit(benchmark::kMillisecond)->Iterations(10);

// ---- Peak memory, each side in a process of its own -----------------------------------

long StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// The child: the operation of one side, then what it added to the resident
// high-water mark (in kB) on standard output.
int MemoryChild(const std::string& side, const std::string& file) {
    if (!SetUp()) return 1;
    const std::string libicalOut = file + ".libical";
    if (side == "dayvex" && !WriteFile(CalendarHost(), ReadFile(file))) return 1;
    // The high-water mark starts again from what the process holds now.
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = StatusKb("VmRSS:");
    bool ok = side == "dayvex" ? DayvexLoadAndCommit() : LibicalLoadAndWrite(file, libicalOut);
    long peak = StatusKb("VmHWM:");
    if (!ok || before < 0 || peak < 0) return 1;
    std::printf("%ld\n", peak - before);
    return 0;
}

long MeasurePeak(const char* self, const char* side, const std::string& file) {
    std::string command = std::string("'") + self + "' --memory-child=" + side + " '" + file + "'";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    long kb = -1;
    if (std::fscanf(p, "%ld", &kb) != 1) kb = -1;
    return pclose(p) == 0 ? kb : -1;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strncmp(argv[i], "--memory-child=", 15) == 0) return MemoryChild(argv[i] + 15, argv[i + 1]);
    // The calendar alone, to profile one side: "--save-calendar=FILE".
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--save-calendar=", 16) == 0) return WriteFile(argv[i] + 16, Calendar()) ? 0 : 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_loadCommit.theirs > 0)
        std::printf("load and commit of %d events (%zu bytes): CPU time / libical's parse, serialize and write = "
                    "%.3f (goal: at most 0.5)\n",
                    kEvents, Calendar().size(), g_loadCommit.ours / g_loadCommit.theirs);
    PrintGrowth("load and commit, events", g_growth, "linear: 2");
    PrintGrowth("RRULE of every item, events", g_walk, "goal: at most 2.2");
    PrintGrowth("components without UID", g_noUid, "linear: 2");

    // Peak memory of each side, from the same file, each in a fresh process.
    qb::TempFolder folder("dayvex-bench");
    if (!folder.Path().empty()) {
        std::string file = folder.Path() + "/calendar.ics";
        if (WriteFile(file, Calendar())) {
            long ours = MeasurePeak(argv[0], "dayvex", file), theirs = MeasurePeak(argv[0], "libical", file);
            if (ours > 0 && theirs > 0)
                std::printf("peak memory of load and commit: %.1f MB, libical's: %.1f MB: ratio %.2f\n", ours / 1024.0,
                            theirs / 1024.0, static_cast<double>(ours) / static_cast<double>(theirs));
            else
                std::printf("peak memory: not measured (%ld, %ld)\n", ours, theirs);
        }
    }
    benchmark::Shutdown();
    return 0;
}
