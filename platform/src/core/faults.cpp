/*
 * Keeps one process-wide table of planned failures, keyed by call name, and tells code that asks
 * whether its call should fail now. InjectFault adds entries, and ShouldFail uses up their skip
 * and times counts under the table's lock. The atomic armed repeats the table's size, so a check
 * with nothing planned returns without locking.
 */
#include <qb/faults.h>
#include <qb/world.h>
#include <win/base.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace qb {

namespace {

struct Fault {
    std::string call;
    DWORD error;
    // Matching checks still to let pass before the fault starts to fire.
    int skip;
    int times;  // < 0: for ever
    const Machine* machine;
    int checks = 0;
};

struct FaultTable {
    std::mutex lock;
    std::vector<Fault> faults;
    std::atomic<int> armed{0};
};

// A counter, not a flag, so FaultsSuspended objects can nest; it affects its own thread only.
thread_local int tSuspended = 0;

FaultTable& Table() {
    static FaultTable* t = new FaultTable;  // outlives every static destructor that may still check
    return *t;
}

}  // namespace

void InjectFault(const char* call, DWORD error, int skip, int times, const Machine* machine) {
    if (!call) return;
    auto& t = Table();
    std::lock_guard<std::mutex> lock(t.lock);
    t.faults.push_back(Fault{call, error, skip < 0 ? 0 : skip, times, machine});
    t.armed.store(static_cast<int>(t.faults.size()));
}

void ClearFault(const char* call) {
    if (!call) return;
    auto& t = Table();
    std::lock_guard<std::mutex> lock(t.lock);
    std::erase_if(t.faults, [&](const Fault& f) { return f.call == call; });
    t.armed.store(static_cast<int>(t.faults.size()));
}

FaultsSuspended::FaultsSuspended() { ++tSuspended; }
FaultsSuspended::~FaultsSuspended() { --tSuspended; }

void ClearFaults() {
    auto& t = Table();
    std::lock_guard<std::mutex> lock(t.lock);
    t.faults.clear();
    t.armed.store(0);
}

// The first matching entry that is not spent decides. With skip 2 and times 1, checks one and two
// pass, the third fails and later ones move on to the next entry.
bool ShouldFail(const char* call, DWORD* error) {
    auto& t = Table();
    if (t.armed.load(std::memory_order_acquire) == 0 || !call || tSuspended) return false;
    const Machine* current = nullptr;
    bool currentKnown = false;
    std::lock_guard<std::mutex> lock(t.lock);
    for (auto it = t.faults.begin(); it != t.faults.end(); ++it) {
        Fault& f = *it;
        if (f.call != call) continue;
        if (f.machine) {
            // The current machine is looked up at most once, and only when a matching entry is
            // bound to a machine.
            if (!currentKnown) {
                current = &Current();
                currentKnown = true;
            }
            if (f.machine != current) continue;
        }
        ++f.checks;
        if (f.skip > 0) {
            --f.skip;
            // Ends the search, so later entries for the same call neither count this check nor use
            // up their own skips.
            return false;
        }
        if (f.times == 0) continue;  // spent; kept so FaultChecks still answers
        if (f.times > 0) --f.times;
        if (error) *error = f.error;
        return true;
    }
    return false;
}

bool Injected(const char* call) {
    DWORD error = 0;
    if (!ShouldFail(call, &error)) return false;
    // Set only when a fault fires, so a check that passes leaves the last error alone.
    SetLastError(error);
    return true;
}

int FaultChecks(const char* call) {
    if (!call) return 0;
    auto& t = Table();
    std::lock_guard<std::mutex> lock(t.lock);
    int n = 0;
    for (const auto& f : t.faults)
        if (f.call == call) n += f.checks;
    return n;
}

}  // namespace qb
