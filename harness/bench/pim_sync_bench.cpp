// The first synchronization of contacts and appointments, as a user would
// meet it: a world whose address book holds n contacts and whose device
// calendar holds n appointments (n = 2,500 and 5,000), synchronized through
// both managers (the contacts provider and the calendar stand-in on the
// desktop, the device provider and its notification service on the device),
// so that n contacts go to the device and n appointments to the desktop,
// the appointments through the calendar stand-in's duplicate test.
//
// The inputs are shaped like real ones: names and subjects drawn from word
// lists by a seeded generator and made in no particular order (never sorted
// by name or time), appointments spread over a year at working hours, some
// with a place, a note or categories, contacts with an address and a phone.
//
// What is measured is the process's CPU time (every thread's) for the sync
// alone: each run gets a fresh world, and making it, filling it and letting
// the device take its notifications happen before the clock starts (what
// they wrote is put on the disk first, so the sync does not pay for it).
//
// The figures are ratios against a peer doing the same work on the same
// machine in the same rounds:
//   - growth: the sync of 2n contacts and 2n appointments against that of n
//     (aim at most 2.2: a step that walks what is already there for each
//     item doubles its share per doubling on top of the work);
//   - per item: the CPU of one item (a contact or an appointment) against
//     that of one message in a first mail sync of 2,000 generated messages
//     (the mail benchmark's kind), run in the same rounds.
// Runs go round by round (n, 2n, mail), three rounds; each figure is the
// median of the rounds, each ratio the median of the rounds' ratios.
#include "BenchWorlds.h"
#include "DeviceAgent.h"
#include "SyncRun.h"
#include "WorldSetup.h"

#include <desktop/mailstore.h>
#include <desktop/wab.h>
#include <desktop/wabtags.h>
#include <device/pimprops.h>
#include <device/poom.h>
#include <device/poomstore.h>
#include <qb/mailstore.h>
#include <qb/mapiprops.h>
#include <qb/recordvalues.h>
#include <qb/tempworld.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/time.h>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <iterator>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using qb::harness::SimWorld;
using Clock = std::chrono::steady_clock;

constexpr size_t kSizes[] = {2500, 5000};  // contacts, and as many appointments
constexpr size_t kMailMessages = 2000;
constexpr unsigned kAttachmentEvery = 3;
constexpr int kRounds = 3;

struct Run {
    double cpu = 0;   // seconds of the process's CPU
    double wall = 0;  // seconds
};

struct Figures {
    std::map<size_t, std::vector<Run>> pim;
    std::vector<Run> mail;
};
Figures gFigures;

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

using qb::bench::Median;

std::vector<double> Cpu(const std::vector<Run>& runs) {
    std::vector<double> out;
    for (const Run& r : runs) out.push_back(r.cpu);
    return out;
}

// The median of the rounds' ratios a[i] / b[i], each side per unit.
double MedianRatio(const std::vector<Run>& a, double perA, const std::vector<Run>& b, double perB) {
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (b[i].cpu > 0) ratios.push_back((a[i].cpu / perA) / (b[i].cpu / perB));
    return Median(ratios);
}

// ---- Inputs ------------------------------------------------------------------------------

const char* const kFirst[] = {"Ada",   "Bram",  "Cleo",  "Dario", "Edith", "Farid", "Greta", "Hugo",  "Ines",
                              "Jonas", "Kiri",  "Lars",  "Mona",  "Nils",  "Olga",  "Paul",  "Quinn", "Rosa",
                              "Sven",  "Tara",  "Ugo",   "Vera",  "Wim",   "Xenia", "Yusuf", "Zoe",   "Amir",
                              "Bea",   "Cyril", "Dana",  "Emil",  "Flora", "Gil",   "Hana",  "Ivo",   "Jana"};
const char* const kLast[] = {"Okafor", "Lindqvist", "Moreau",  "Nakamura", "Petrov",  "Quispe",   "Romano",
                             "Santos", "Tanaka",    "Ulrich",  "Varga",    "Weber",   "Xu",       "Yilmaz",
                             "Zamora", "Andersen",  "Bakker",  "Costa",    "Dubois",  "Eriksen",  "Fischer",
                             "Garcia", "Horvat",    "Ivanova", "Jansen",   "Kowalski", "Larsen",  "Meyer",
                             "Novak",  "Olsen",     "Pereira", "Rossi",    "Schmidt", "Teixeira", "Wagner"};
const char* const kVerbs[] = {"Review", "Plan", "Call with", "Lunch with", "Sync on", "Demo for", "Interview",
                              "Budget", "Workshop:", "Visit"};
const char* const kTopics[] = {"roadmap", "quarterly numbers", "the new office", "hiring", "release 4",
                               "supplier contract", "training", "the audit", "customer feedback", "the move"};
const char* const kPlaces[] = {"Room 2", "Room 14", "Main hall", "Cafe Lindt", "Online", "Site B"};
const char* const kCategories[] = {"Work", "Work,Travel", "Home", "Business,Important", "Personal"};

// n distinct contacts' names, in the generator's order.
std::vector<std::pair<std::string, std::string>> ContactNames(size_t n, std::mt19937& random) {
    std::set<std::string> seen;
    std::vector<std::pair<std::string, std::string>> names;
    std::uniform_int_distribution<size_t> first(0, std::size(kFirst) - 1), last(0, std::size(kLast) - 1);
    std::uniform_int_distribution<int> initial(0, 25);
    while (names.size() < n) {
        const std::string given = kFirst[first(random)];
        const std::string family = std::string(1, static_cast<char>('A' + initial(random))) + ". " + kLast[last(random)];
        if (seen.insert(given + " " + family).second) names.emplace_back(given, family);
    }
    return names;
}

// The address book's contacts, each with an address and a phone.
bool AddContacts(size_t n, std::mt19937& random) {
    qb::MachineScope onDesktop(qb::Desktop());
    IAddrBook* book = nullptr;
    IWABObject* wab = nullptr;
    if (FAILED(WABOpen(&book, &wab, nullptr, 0))) return false;
    bool ok = true;
    ULONG cb = 0;
    LPENTRYID pab = nullptr;
    IABContainer* container = nullptr;
    ULONG type = 0;
    ok = SUCCEEDED(book->GetPAB(&cb, &pab)) &&
         SUCCEEDED(book->OpenEntry(cb, pab, &IID_IABContainer, MAPI_MODIFY, &type,
                                   reinterpret_cast<IUnknown**>(&container)));
    if (pab) wab->FreeBuffer(pab);
    SizedSPropTagArray(1, tag) = {1, {PR_DEF_CREATE_MAILUSER}};
    ULONG count = 0;
    LPSPropValue templ = nullptr;
    ok = ok && SUCCEEDED(container->GetProps(reinterpret_cast<LPSPropTagArray>(&tag), 0, &count, &templ));
    std::uniform_int_distribution<int> digits(1000000, 9999999);
    const auto names = ContactNames(ok ? n : 0, random);
    for (const auto& [given, family] : names) {
        const std::string display = given + " " + family;
        const std::string email = given + "." + std::to_string(digits(random) % 1000) + "@example.org";
        const std::string phone = "+44 20 " + std::to_string(digits(random));
        const SPropValue values[] = {qb::props::Text(PR_DISPLAY_NAME_A, display.c_str()),
                                     qb::props::Text(PR_GIVEN_NAME_A, given.c_str()),
                                     qb::props::Text(PR_SURNAME_A, family.c_str()),
                                     qb::props::Text(PR_EMAIL_ADDRESS_A, email.c_str()),
                                     qb::props::Text(PR_MOBILE_TELEPHONE_NUMBER_A, phone.c_str())};
        IMAPIProp* entry = nullptr;
        ok = SUCCEEDED(container->CreateEntry(templ->Value.bin.cb, reinterpret_cast<LPENTRYID>(templ->Value.bin.lpb),
                                              0, &entry)) &&
             SUCCEEDED(entry->SetProps(static_cast<ULONG>(std::size(values)), const_cast<LPSPropValue>(values),
                                       nullptr)) &&
             SUCCEEDED(entry->SaveChanges(0));
        if (entry) entry->Release();
        if (!ok) break;
    }
    if (templ) wab->FreeBuffer(templ);
    if (container) container->Release();
    book->Release();
    wab->Release();
    return ok;
}

FILETIME FileTimeOf(WORD year, WORD month, WORD day, WORD hour, WORD minute) {
    SYSTEMTIME st{year, month, 0, day, hour, minute, 0, 0};
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return ft;
}

// The device calendar's appointments: distinct subjects and starts, made in
// the generator's order (as a user enters them, not by time).
bool AddAppointments(size_t n, std::mt19937& random) {
    qb::MachineScope onDevice(qb::Device());
    std::uniform_int_distribution<size_t> verb(0, std::size(kVerbs) - 1), topic(0, std::size(kTopics) - 1),
        place(0, std::size(kPlaces) - 1), category(0, std::size(kCategories) - 1), person(0, std::size(kFirst) - 1);
    std::uniform_int_distribution<int> month(1, 12), day(1, 28), hour(8, 17), quarter(0, 3), length(1, 4), coin(0, 2);
    std::set<std::pair<std::u16string, ULONGLONG>> seen;
    size_t made = 0;
    while (made < n) {
        const std::u16string subject = qb::ToUtf16(std::string(kVerbs[verb(random)]) + " " + kTopics[topic(random)] +
                                                   " (" + kFirst[person(random)] + ")");
        const FILETIME start = FileTimeOf(2024, static_cast<WORD>(month(random)), static_cast<WORD>(day(random)),
                                          static_cast<WORD>(hour(random)), static_cast<WORD>(15 * quarter(random)));
        const ULONGLONG from = static_cast<ULONGLONG>(start.dwHighDateTime) << 32 | start.dwLowDateTime;
        if (!seen.emplace(subject, from).second) continue;
        const ULONGLONG to = from + static_cast<ULONGLONG>(length(random)) * 30 * 60 * 10000000ull;
        const std::u16string where = qb::ToUtf16(kPlaces[place(random)]);
        const std::u16string note = u"Agenda: " + subject + u"; bring the notes from last time.";
        const std::u16string categories = qb::ToUtf16(kCategories[category(random)]);
        std::vector<CEPROPVAL> props = {qb::recvals::RecText(PIMPR_SUBJECT, subject),
                                        qb::recvals::RecTime(PIMPR_START, start),
                                        qb::recvals::RecTime(PIMPR_END, to)};
        if (coin(random) != 0) props.push_back(qb::recvals::RecText(PIMPR_LOCATION, where));
        if (coin(random) == 0) props.push_back(qb::recvals::RecText(PIMPR_BODY_TEXT, note));
        if (coin(random) == 0) props.push_back(qb::recvals::RecText(PIMPR_CATEGORIES, categories));
        CEOID oid = 0;
        if (FAILED(qb::poom::CreateItem(olFolderCalendar, props.data(), static_cast<WORD>(props.size()), &oid)))
            return false;
        ++made;
    }
    return true;
}

// ---- One timed sync ----------------------------------------------------------------------

// One sync of the open world, timed alone; false unless it succeeded and
// carried what it was to carry (type, direction, count).
struct Expect {
    const char* type;
    bool toDevice;
    size_t count;
};
bool TimedSync(const SimWorld& world, const std::vector<Expect>& expected, Run* run) {
    if (!qb::harness::SettleDevice()) return false;
    ::sync();  // what the set-up wrote is on the disk before the clock starts
    qb::harness::DeviceAgent agent(world.partnerBit);
    if (FAILED(agent.Connect(qb::harness::SessionTypes()))) return false;
    const double cpu = CpuSeconds();
    const Clock::time_point start = Clock::now();
    const qb::harness::SyncReport report = qb::harness::RunSync(world, agent);
    run->cpu = CpuSeconds() - cpu;
    run->wall = std::chrono::duration<double>(Clock::now() - start).count();
    agent.Disconnect();
    bool ok = report.Succeeded();
    for (const Expect& e : expected) {
        const qb::harness::TypeSync* t = report.Find(e.type);
        const size_t carried = !t ? 0 : e.toDevice ? t->result.toDevice.size() : t->result.fromDevice.size();
        if (carried != e.count) {
            std::fprintf(stderr, "%s: %zu of %zu carried\n", e.type, carried, e.count);
            ok = false;
        }
    }
    if (!ok) std::fprintf(stderr, "%s\n", qb::harness::SummaryTable(report).c_str());
    return ok;
}

void Report(benchmark::State& state, const Run& run, size_t items) {
    state.SetIterationTime(run.cpu);
    state.counters["items"] = static_cast<double>(items);
    state.counters["cpu_ms/item"] = run.cpu * 1000 / static_cast<double>(items);
    state.counters["wall_s"] = run.wall;
}

void BM_FirstPimSync(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        qb::TempFolder root("qbpimbench");
        SimWorld world;
        std::mt19937 random(static_cast<unsigned>(n));
        bool ok = qb::bench::OpenNewWorld(root.Path() + "/world", &world) && AddContacts(n, random) &&
                  AddAppointments(n, random);
        Run run;
        ok = ok && TimedSync(world, {{"Address", true, n}, {"Dayvex", false, n}}, &run);
        qb::harness::CloseSimWorld();
        if (!ok) {
            state.SkipWithError("the world could not be made or the sync did not carry every item");
            break;
        }
        Report(state, run, 2 * n);
        gFigures.pim[n].push_back(run);
    }
}

void BM_FirstMailSync(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        qb::TempFolder root("qbpimbenchmail");
        SimWorld world;
        Run run;
        const bool ok = qb::bench::MakeMailWorld(root.Path() + "/world", n, kAttachmentEvery, &world) &&
                        TimedSync(world, {{"Message", true, n}}, &run);
        qb::harness::CloseSimWorld();
        if (!ok) {
            state.SkipWithError("the world could not be made or the sync did not carry every message");
            break;
        }
        Report(state, run, n);
        gFigures.mail.push_back(run);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Round by round: both sizes and the mail sync share whatever else the
    // machine does meanwhile.
    for (int round = 0; round < kRounds; ++round) {
        for (size_t n : kSizes) qb::bench::RegisterRun("first sync, contacts + appointments", BM_FirstPimSync, n);
        qb::bench::RegisterRun("first sync, mail", BM_FirstMailSync, kMailMessages);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    Figures& f = gFigures;
    for (size_t n : kSizes)
        if (!f.pim[n].empty())
            std::printf("first sync of %zu contacts and %zu appointments: %.2f s CPU (%.3f ms an item)\n", n, n,
                        Median(Cpu(f.pim[n])), Median(Cpu(f.pim[n])) * 1000 / static_cast<double>(2 * n));
    if (!f.mail.empty())
        std::printf("first sync of %zu messages: %.2f s CPU (%.3f ms a message)\n", kMailMessages, Median(Cpu(f.mail)),
                    Median(Cpu(f.mail)) * 1000 / static_cast<double>(kMailMessages));
    const std::vector<Run>& small = f.pim[kSizes[0]];
    const std::vector<Run>& large = f.pim[kSizes[1]];
    if (!small.empty() && !large.empty())
        std::printf("CPU of %zu + %zu items against %zu + %zu: %.2f (aim <= 2.20)\n", kSizes[1], kSizes[1], kSizes[0],
                    kSizes[0], MedianRatio(large, 1, small, 1));
    for (size_t n : kSizes)
        if (!f.pim[n].empty() && !f.mail.empty())
            std::printf("CPU an item (%zu + %zu) against a mail message's: %.2f (aim <= 3.00)\n", n, n,
                        MedianRatio(f.pim[n], static_cast<double>(2 * n), f.mail, static_cast<double>(kMailMessages)));
    return 0;
}
