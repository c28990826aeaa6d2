// The per-machine list of stores that refused their file (qb/storerefusals.h).
#include <qb/storerefusals.h>
#include <qb/world.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace qb {

namespace {

struct StoreRefusals : MachineState {
    explicit StoreRefusals(Machine&) {}
    std::mutex lock;
    std::vector<std::string> reasons;
};

}  // namespace

void NoteStoreRefusal(const std::string& reason) {
    auto& state = Current().State<StoreRefusals>();
    std::lock_guard<std::mutex> hold(state.lock);
    if (std::find(state.reasons.begin(), state.reasons.end(), reason) == state.reasons.end())
        state.reasons.push_back(reason);
}

std::vector<std::string> TakeStoreRefusals(Machine& machine) {
    auto& state = machine.State<StoreRefusals>();
    std::lock_guard<std::mutex> hold(state.lock);
    return std::exchange(state.reasons, {});
}

}  // namespace qb
