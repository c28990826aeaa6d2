// One synchronization of a world in a process of its own, for the fault
// test: killed (SIGKILL, nothing tidied) or interrupted (SIGINT, Ctrl-C:
// its default action ends the process as it stands) right after the n-th
// commit that one side of the sync makes, or run to its end.
//
//   harness_crash_child <world folder> <kill point: manager:<n>, agent:<n>[:int], 0: no kill> <result file>
//
// The sync's commits are counted by the side that makes them: the desktop
// manager's sessions (this program's main thread) and the device agent (its
// replication thread, which runs every provider call). Each side's commits
// follow one another in the same order from run to run; the two sides'
// interleave as the threads are scheduled (the agent also runs what its
// change feed posts it), and the device's services, on threads its boot
// started, commit what they hear of at their own pace and are not counted.
// So a kill point names a step of one side's own sequence; what the other
// side had done by then, and how many commits the agent's change feed adds,
// follow the scheduling.
//
// The result file, written when the run ends: "commits <manager> <agent>",
// "ok 0|1", "moved <objects>", "remerge 0|1" (a type re-merged), "failed
// <objects>" (whose failure the next sync offers again), then per
// object type "<type> <unresolved> <recovered> <duplicates>" (writes of an
// unfinished session with no known outcome, writes recovered from its
// journal, new device objects the desktop found duplicates). A killed run
// leaves "<result file>.kill" instead: the kill point and the store its
// commit was made in.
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

enum Side { kManager, kAgent };
const char* const kSideNames[] = {"manager", "agent"};

std::atomic<long long> gCommits[2] = {0, 0};
int gKillSide = kManager;
long long gKillAfter = 0;     // 0: no kill
int gKillSignal = SIGKILL;    // or SIGINT
int gKillNote = -1;           // "<result file>.kill", open before the run
std::string gWorldFolder;     // taken off the store's path in the note
long gManagerThread = 0;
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
    const long thread = static_cast<long>(::gettid());
    if (!gCounting.load(std::memory_order_acquire) || gBootThreads.count(thread)) return;
    const int side = thread == gManagerThread ? kManager : kAgent;
    const long long n = ++gCommits[side];
    if (std::getenv("QB_COMMIT_TRACE")) std::fprintf(stderr, "commit %s:%lld %s\n", kSideNames[side], n, file ? file : "?");
    if (side != gKillSide || n != gKillAfter) return;
    std::string store = file ? file : "?";
    if (store.compare(0, gWorldFolder.size(), gWorldFolder) == 0) store = store.substr(gWorldFolder.size());
    const std::string note = std::string(kSideNames[side]) + ":" + std::to_string(n) + " " + store + "\n";
    if (gKillNote >= 0 && ::write(gKillNote, note.data(), note.size()) < 0) std::perror("kill note");
    std::raise(gKillSignal);
    // SIGINT's default action ends the process before raise returns; one
    // that the environment had this program ignore ends it all the same.
    std::raise(SIGKILL);
}

// "manager:<n>" or "agent:<n>", with ":int" for SIGINT; "0" is no kill.
bool ReadKillPoint(const std::string& text) {
    if (text == "0") return true;
    for (int side : {kManager, kAgent}) {
        const std::string prefix = std::string(kSideNames[side]) + ":";
        if (text.compare(0, prefix.size(), prefix) != 0) continue;
        gKillSide = side;
        char* end = nullptr;
        gKillAfter = std::strtoll(text.c_str() + prefix.size(), &end, 10);
        if (end && std::string(end) == ":int") gKillSignal = SIGINT;
        else if (end && *end) return false;
        return gKillAfter > 0;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qb::harness;
    if (argc != 4 || !ReadKillPoint(argv[2])) {
        std::fprintf(stderr, "usage: harness_crash_child <world folder> <manager:<n>|agent:<n>[:int]|0> <result file>\n");
        return 2;
    }
    gManagerThread = static_cast<long>(::gettid());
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
    bool remerged = false;
    size_t failed = 0;
    for (const TypeSync& t : report.types) {
        remerged = remerged || !t.result.remerge.empty();
        for (const PacketTransfer& p : t.result.toDevice) failed += FAILED(p.hr) || FAILED(p.deviceHr);
        for (const PacketTransfer& p : t.result.resent) failed += FAILED(p.hr) || FAILED(p.deviceHr);
        for (const PacketTransfer& p : t.result.fromDevice)
            failed += !p.matched && FAILED(p.hr) && p.hr != SYNC_E_ITEM_NOT_KEPT && p.hr != SYNC_E_KIND_REFUSED;
    }
    out << "commits " << gCommits[kManager].load() << " " << gCommits[kAgent].load() << "\nok "
        << (report.Succeeded() && !report.types.empty() ? 1 : 0) << "\nmoved " << report.Moved() << "\nremerge "
        << (remerged ? 1 : 0) << "\nfailed " << failed << "\n";
    for (const TypeSync& t : report.types) {
        size_t duplicates = 0;
        for (const PacketTransfer& p : t.result.fromDevice) duplicates += p.duplicate ? 1 : 0;
        out << t.type << " " << t.result.unresolved << " " << t.result.recovered << " " << duplicates << "\n";
    }
    return out ? 0 : 1;
}
