// One synchronization of a world in a process of its own, for the crash
// test: killed (SIGKILL, nothing tidied) right after the n-th commit of any
// of the machines' stores, or run to its end.
//
//   harness_crash_child <world folder> <n, 0: no kill> <result file>
//
// The result file, written when the run ends: "commits <count>", "ok 0|1",
// then per object type "<type> <unresolved> <recovered> <duplicates>"
// (writes of an unfinished session with no known outcome, writes recovered
// from its journal, new device objects the desktop found duplicates).
// A killed run leaves "<result file>.kill" instead: the commit it was
// killed after and the store it was made in.
#include "DeviceAgent.h"
#include "SyncRun.h"
#include "WorldSetup.h"

#include <qb/sqlite.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

std::atomic<long long> gCommits{0};
long long gKillAfter = 0;
int gKillNote = -1;           // "<result file>.kill", open before the run
std::string gWorldFolder;     // taken off the store's path in the note
// The device's services run on threads its boot started, and commit what
// they hear of at their own pace. Only the sync's own commits (those of the
// desktop sessions' thread and of the agent's replication thread) are
// counted, from the end of the boot on, so that the n-th commit is the same
// step of the same sync from one run to the next, however the threads were
// scheduled.
std::set<long> gBootThreads;  // filled before gCounting is set
std::atomic<bool> gCounting{false};

std::set<long> ThreadsNow() {
    std::set<long> threads;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec))
        threads.insert(std::strtol(entry.path().filename().c_str(), nullptr, 10));
    return threads;
}

void OnCommit(const char* file) {
    if (!gCounting.load(std::memory_order_acquire) || gBootThreads.count(static_cast<long>(::gettid()))) return;
    const long long n = ++gCommits;
    if (std::getenv("QB_COMMIT_TRACE")) std::fprintf(stderr, "commit %lld %s\n", n, file ? file : "?");
    if (n != gKillAfter) return;
    std::string store = file ? file : "?";
    if (store.compare(0, gWorldFolder.size(), gWorldFolder) == 0) store = store.substr(gWorldFolder.size());
    const std::string note = std::to_string(n) + " " + store + "\n";
    if (gKillNote >= 0 && ::write(gKillNote, note.data(), note.size()) < 0) std::perror("kill note");
    std::raise(SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qb::harness;
    if (argc != 4) {
        std::fprintf(stderr, "usage: harness_crash_child <world folder> <kill after commit n> <result file>\n");
        return 2;
    }
    gKillAfter = std::atoll(argv[2]);
    const std::string killNote = std::string(argv[3]) + ".kill";
    ::unlink(killNote.c_str());
    if (gKillAfter > 0) gKillNote = ::open(killNote.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::error_code ec;
    gWorldFolder = std::filesystem::absolute(argv[1], ec).lexically_normal().string() + "/";
    qb::sql::SetCommitObserver(OnCommit);

    SimWorld world;
    std::string error;
    if (FAILED(OpenSimWorld(argv[1], &world, &error))) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    gBootThreads = ThreadsNow();
    gBootThreads.erase(static_cast<long>(::gettid()));
    gCounting.store(true, std::memory_order_release);
    SyncReport report;
    {
        DeviceAgent agent(world.partnerBit);
        SyncOptions options;
        // With the commit trace, the sessions' progress among the commits.
        if (std::getenv("QB_COMMIT_TRACE"))
            options.progress = [](const std::string& line, bool) { std::fprintf(stderr, "%s\n", line.c_str()); };
        if (SUCCEEDED(agent.Connect(SessionTypes()))) report = RunSync(world, agent, options);
        agent.Disconnect();
    }
    CloseSimWorld();

    std::ofstream log(std::string(argv[3]) + ".log");
    log << SummaryTable(report);
    for (const TypeSync& t : report.types) {
        log << t.type << "\n" << t.result.Summary();
        if (std::getenv("QB_COMMIT_TRACE"))
            for (const SessionEvent& e : t.result.events)
                log << "    " << PhaseName(e.phase) << " " << e.call << " " << std::hex << static_cast<unsigned>(e.hr)
                    << std::dec << " " << e.detail << "\n";
    }
    std::ofstream out(argv[3]);
    out << "commits " << gCommits.load() << "\nok " << (report.Succeeded() && !report.types.empty() ? 1 : 0) << "\n";
    for (const TypeSync& t : report.types) {
        size_t duplicates = 0;
        for (const PacketTransfer& p : t.result.fromDevice) duplicates += p.duplicate ? 1 : 0;
        out << t.type << " " << t.result.unresolved << " " << t.result.recovered << " " << duplicates << "\n";
    }
    return out ? 0 : 1;
}
