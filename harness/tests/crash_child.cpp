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
#include "DeviceAgent.h"
#include "SyncRun.h"
#include "WorldSetup.h"

#include <qb/sqlite.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

std::atomic<long long> gCommits{0};
long long gKillAfter = 0;

void OnCommit(const char* file) {
    const long long n = ++gCommits;
    if (std::getenv("QB_COMMIT_TRACE")) std::fprintf(stderr, "commit %lld %s\n", n, file ? file : "?");
    if (n == gKillAfter) std::raise(SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qb::harness;
    if (argc != 4) {
        std::fprintf(stderr, "usage: harness_crash_child <world folder> <kill after commit n> <result file>\n");
        return 2;
    }
    gKillAfter = std::atoll(argv[2]);
    qb::sql::SetCommitObserver(OnCommit);

    SimWorld world;
    std::string error;
    if (FAILED(OpenSimWorld(argv[1], &world, &error))) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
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
