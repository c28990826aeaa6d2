// The first synchronization of a mailbox, as a user would compare it: a
// world whose desktop Inbox holds 2,000 and 4,000 messages (bodies of a few
// hundred bytes, every third message with a small text attachment, as the
// mail client's generator makes them), synchronized through both managers,
// the mail and contacts providers on the desktop, the device provider and
// its notification service on the device. Each run gets a fresh world;
// making it, filling its store and letting the device settle are not timed,
// and everything they wrote is flushed to the disk before the clock starts,
// so that the sync does not pay for writing its own set-up.
//
// After each first sync, an incremental one: 10 changes on the desktop (5
// new messages, 5 marked read), synchronized and timed on their own.
//
// Against it, on the same 2,000 messages: mbsync (isync) synchronizing
// them from one Maildir to another with FSync on, when mbsync is installed
// (the benchmark installs nothing; without it a line says why the ratio is
// left out); otherwise a plain durable copy of the message files, each
// written and flushed on its own.
//
// The runs are made round by round (2,000, 4,000, the reference), three
// rounds, so that every size sees the same machine; each figure is the
// median of the rounds, and a ratio is the median of the rounds' ratios.
// fdatasync and fsync calls made by the sync are counted (this program
// stands in for the C library's two functions) and given per message.
#include "BenchWorlds.h"
#include "DeviceAgent.h"
#include "SyncRun.h"
#include "WorldSetup.h"

#include <desktop/mailstore.h>
#include <qb/mailstore.h>
#include <qb/tempworld.h>
#include <qb/world.h>

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::atomic<long long> gSyncCalls{0};

using SyncFn = int (*)(int);
SyncFn Real(const char* name) { return reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, name)); }

}  // namespace

// Every library of the process reaches the disk's flushes through these.
extern "C" int fdatasync(int fd) {
    static const SyncFn real = Real("fdatasync");
    ++gSyncCalls;
    return real ? real(fd) : -1;
}
extern "C" int fsync(int fd) {
    static const SyncFn real = Real("fsync");
    ++gSyncCalls;
    return real ? real(fd) : -1;
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qb::harness::SimWorld;

constexpr size_t kSizes[] = {2000, 4000};
constexpr size_t kReferenceSize = 2000;
constexpr int kRounds = 3;
constexpr unsigned kAttachmentEvery = 3;
constexpr size_t kNewLater = 5, kReadLater = 5;

struct Figures {
    std::map<size_t, std::vector<double>> first, incremental, syncsPerMessage;
    std::vector<double> reference;
};
Figures gFigures;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

using qb::bench::Median;

// The median of the rounds' ratios a[i] / b[i].
double MedianRatio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (b[i] > 0) ratios.push_back(a[i] / b[i]);
    return Median(ratios);
}

// A world with `count` generated Inbox messages, opened.
bool MakeWorld(const std::string& folder, size_t count, SimWorld* world) {
    return qb::bench::MakeMailWorld(folder, count, kAttachmentEvery, world);
}

// Five new messages and five marked read.
bool ChangeDesktop() {
    qb::MachineScope onDesktop(qb::Desktop());
    qb::DesktopMailStore store;
    if (FAILED(qb::DesktopMailStore::Open("", &store))) return false;
    const FOLDERID inbox = store.SpecialFolder(FOLDER_INBOX);
    std::vector<qb::MailMessageInfo> messages = store.Messages(inbox);
    size_t marked = 0;
    for (const qb::MailMessageInfo& m : messages) {
        if (marked == kReadLater) break;
        if (SUCCEEDED(store.SetRead(m.id, true))) ++marked;
    }
    qb::GenerateOptions options;
    options.attachmentEvery = kAttachmentEvery;
    return marked == kReadLater && SUCCEEDED(store.Generate(inbox, kNewLater, options));
}

// One timed sync of the open world; the messages carried to the device, or
// nothing when the sync failed.
bool TimedSync(const SimWorld& world, double* seconds, size_t* toDevice) {
    qb::harness::SettleDevice();
    ::sync();  // what the set-up wrote is on the disk before the clock starts
    qb::harness::DeviceAgent agent(world.partnerBit);
    if (FAILED(agent.Connect(qb::harness::SessionTypes()))) return false;
    const Clock::time_point start = Clock::now();
    const qb::harness::SyncReport report = qb::harness::RunSync(world, agent);
    *seconds = Seconds(start);
    agent.Disconnect();
    *toDevice = 0;
    for (const qb::harness::TypeSync& t : report.types)
        if (t.type == "Message") *toDevice = t.result.toDevice.size();
    return report.Succeeded();
}

void BM_FirstSync(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        qb::TempFolder root("qbsyncbench");
        SimWorld world;
        if (!MakeWorld(root.Path() + "/world", count, &world)) {
            state.SkipWithError("cannot make the world");
            break;
        }
        double first = 0, later = 0;
        size_t carried = 0, carriedLater = 0;
        const long long syncsBefore = gSyncCalls.load();
        bool ok = TimedSync(world, &first, &carried) && carried == count;
        const long long syncs = gSyncCalls.load() - syncsBefore;
        ok = ok && ChangeDesktop() && TimedSync(world, &later, &carriedLater) && carriedLater >= kNewLater;
        qb::harness::CloseSimWorld();
        if (!ok) {
            state.SkipWithError("a sync did not carry every message");
            break;
        }
        state.SetIterationTime(first);
        state.counters["messages"] = static_cast<double>(count);
        state.counters["syncs/msg"] = static_cast<double>(syncs) / static_cast<double>(count);
        state.counters["later_ms"] = later * 1000;
        gFigures.first[count].push_back(first);
        gFigures.incremental[count].push_back(later);
        gFigures.syncsPerMessage[count].push_back(static_cast<double>(syncs) / static_cast<double>(count));
    }
}

// The message files of a generated store of 2,000 messages, made once.
struct MessageFiles {
    qb::TempFolder root{"qbsyncsource"};
    std::vector<fs::path> files;

    MessageFiles() {
        SimWorld world;
        if (!MakeWorld(root.Path() + "/world", kReferenceSize, &world)) return;
        std::string host;
        {
            qb::MachineScope onDesktop(qb::Desktop());
            qb::DesktopMailStore store;
            if (FAILED(qb::DesktopMailStore::Open("", &store)) || !qb::Desktop().HostPath(store.Folder(), &host))
                host.clear();
        }
        std::error_code ec;
        if (!host.empty())
            for (const auto& entry : fs::recursive_directory_iterator(host, ec))
                if (entry.is_regular_file() && entry.path().extension() == ".eml") files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        qb::harness::CloseSimWorld();
    }
};

MessageFiles& Source() {
    static MessageFiles source;
    return source;
}

// mbsync on the PATH, or "".
std::string FindMbsync() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "mbsync";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return {};
}

bool WriteFile(const fs::path& to, const std::string& bytes, bool durable) {
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == bytes.size() && (!durable || ::fsync(fd) == 0);
    return ::close(fd) == 0 && ok;
}

std::string ReadFile(const fs::path& from) {
    std::ifstream in(from, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// mbsync from a Maildir holding the messages to an empty one, FSync on.
bool RunMbsync(const std::string& mbsync, const std::vector<fs::path>& files, double* seconds) {
    qb::TempFolder root("qbmbsync");
    const fs::path far = fs::path(root.Path()) / "far", near = fs::path(root.Path()) / "near";
    std::error_code ec;
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(far / "INBOX" / sub, ec);
    fs::create_directories(near, ec);
    size_t n = 0;
    for (const fs::path& file : files) {
        const std::string name = std::to_string(1700000000 + n) + "." + std::to_string(n) + ".bench:2,S";
        if (!WriteFile(far / "INBOX" / "cur" / name, ReadFile(file), false)) return false;
        ++n;
    }
    const fs::path rc = fs::path(root.Path()) / "mbsyncrc";
    {
        std::ofstream out(rc);
        out << "FSync yes\n\n"
            << "MaildirStore far\nPath " << far.string() << "/\nInbox " << (far / "INBOX").string() << "\n\n"
            << "MaildirStore near\nPath " << near.string() << "/\nInbox " << (near / "INBOX").string() << "\n\n"
            << "Channel bench\nFar :far:\nNear :near:\nPatterns INBOX\nCreate Near\nSyncState *\n";
        if (!out) return false;
    }
    ::sync();
    std::string config = rc.string();
    char* argv[] = {const_cast<char*>(mbsync.c_str()), const_cast<char*>("-q"), const_cast<char*>("-c"),
                    config.data(),                     const_cast<char*>("-a"), nullptr};
    const Clock::time_point start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, mbsync.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    *seconds = Seconds(start);
    size_t arrived = 0;
    for (const char* sub : {"cur", "new"})
        for (const auto& entry : fs::directory_iterator(near / "INBOX" / sub, ec)) arrived += entry.is_regular_file();
    return arrived == files.size();
}

// A plain durable copy of the message files into a fresh folder.
bool RunDurableCopy(const std::vector<fs::path>& files, double* seconds) {
    qb::TempFolder target("qbcopybench");
    std::vector<std::string> contents;
    for (const fs::path& file : files) contents.push_back(ReadFile(file));
    ::sync();
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < files.size(); ++i)
        if (!WriteFile(fs::path(target.Path()) / files[i].filename(), contents[i], true)) return false;
    *seconds = Seconds(start);
    return true;
}

void BM_Reference(benchmark::State& state) {
    const std::vector<fs::path>& files = Source().files;
    if (files.size() != kReferenceSize) {
        state.SkipWithError("no messages to compare with");
        return;
    }
    static const std::string mbsync = FindMbsync();
    for (auto _ : state) {
        double seconds = 0;
        if (!(mbsync.empty() ? RunDurableCopy(files, &seconds) : RunMbsync(mbsync, files, &seconds))) {
            state.SkipWithError(mbsync.empty() ? "the copy failed" : "mbsync failed");
            break;
        }
        state.SetIterationTime(seconds);
        gFigures.reference.push_back(seconds);
    }
    state.counters["messages"] = static_cast<double>(files.size());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::string mbsync = FindMbsync();
    const char* reference = mbsync.empty() ? "durable copy" : "mbsync";
    // Round by round: both sizes and the reference share whatever else the
    // machine does meanwhile.
    for (int round = 0; round < kRounds; ++round) {
        for (size_t n : kSizes) qb::bench::RegisterRun("first sync", BM_FirstSync, n);
        qb::bench::RegisterRun(reference, BM_Reference, kReferenceSize);
    }
    Source();  // the reference's messages are made before anything is timed
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    Figures& f = gFigures;
    const std::vector<double>& small = f.first[kSizes[0]];
    const std::vector<double>& large = f.first[kSizes[1]];
    for (size_t n : kSizes) {
        if (!f.first[n].empty())
            std::printf("first sync of %zu messages: %.0f ms (%.2f ms a message), %.2f fdatasync/fsync calls a message; "
                        "then %zu changes: %.0f ms\n",
                        n, Median(f.first[n]) * 1000, Median(f.first[n]) * 1000 / static_cast<double>(n),
                        Median(f.syncsPerMessage[n]), kNewLater + kReadLater, Median(f.incremental[n]) * 1000);
    }
    if (!small.empty() && !large.empty())
        std::printf("first sync of %zu against %zu messages: %.2f (aim <= 2.10)\n", kSizes[1], kSizes[0],
                    MedianRatio(large, small));
    if (mbsync.empty())
        std::printf("mbsync is not installed (Debian's package isync): the sync is compared with a durable copy of "
                    "the message files instead\n");
    if (!small.empty() && !f.reference.empty())
        std::printf("first sync of %zu messages against %s on the same messages: %.2f%s\n", kReferenceSize, reference,
                    MedianRatio(small, f.reference), mbsync.empty() ? "" : " (aim <= 2.00)");
    return 0;
}
