// The per-machine list of stores that refused their file, and what a user
// can do about each (qb/storerefusals.h).
#include <qb/storerefusals.h>
#include <qb/world.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

namespace qb {

namespace {

// The list holds each reason once, in the order they were first noted. The functions below touch
// reasons only while holding lock.
struct StoreRefusals : MachineState {
    explicit StoreRefusals(Machine&) {}
    std::mutex lock;
    std::vector<std::string> reasons;
};

// These three texts are both appended as advice and searched for by HasAdvice, so a reason that
// spells its advice differently would count as having none.
constexpr std::string_view kMakeRoom = "; make room on its disk, then try again";
constexpr std::string_view kMakeWritable = "; make the file and its folder writable, then try again";
// Each answer of DamagedStoreAdvice begins with this text, which is how HasAdvice recognizes all
// of them with one search.
constexpr std::string_view kPutBack = "; put back a copy you kept";

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What a store whose file is damaged or gone needs, by its file: whether
// removing the file is a way on, and what is made anew then.
std::string DamagedStoreAdvice(std::string_view file) {
    // Takes what follows the last slash: "/m/pim.db" gives "pim.db", and a path without a slash is
    // taken whole.
    const std::string_view name = file.substr(file.rfind('/') == std::string_view::npos ? 0 : file.rfind('/') + 1);
    std::string advice(kPutBack);
    if (name == "registry.db") {
        // Two registries share one file name, so the folder decides. The match includes the slash
        // before "device": a bare "device/registry.db" gets the machine's answer below.
        if (EndsWith(file, "/device/registry.db"))
            return advice + ", or install the device side again with the file removed, which starts the device's "
                            "registry anew";
        return advice + " (a machine's registry holds its programs' settings and is never made anew empty)";
    }
    if (name == "mapi.db")
        return advice + ", or remove the file and install the device side again, which makes the mail account and "
                        "its message store anew (the next sync brings the desktop's mail back to it)";
    if (name == "pim.db")
        return advice + ", or remove the file to start Pocket Outlook's store anew, empty (the next sync brings the "
                        "desktop's contacts, appointments and tasks back to it)";
    if (EndsWith(name, ".wab"))
        return advice + ", or remove the file to start an empty address book (the next sync brings the device's "
                        "contacts back to it)";
    if (name == "store.db")
        return advice + " (the messages are still in the mail store's folders, and an index made anew would not "
                        "know them)";
    if (name == "tessaril.vol")
        return advice + ", or remove the file: the notification service makes it anew, and the next sync pairs "
                        "both sides' items again";
    if (name == "identities.db" || name == "agent.db")
        return advice + ", or remove the file: the next sync pairs both sides' items again, deleting nothing";
    if (name == "filetimes.db")
        return advice + ", or remove the file: it is made anew, without the creation times and attributes it kept";
    // Any file name not listed above ends here, so a new store whose data must not simply be
    // thrown away needs its own case before this line.
    return advice + ", or remove the file to start the store anew, empty";
}

// Whether a reason says already what to do.
bool HasAdvice(std::string_view reason) {
    return reason.find(kPutBack) != std::string_view::npos || reason.find(kMakeRoom) != std::string_view::npos ||
           reason.find(kMakeWritable) != std::string_view::npos;
}

// Whether a reason tells of a file that is damaged or gone (the words the
// stores use), for which the store's own advice holds.
bool TellsOfDamage(std::string_view reason) {
    // The search is case-sensitive and covers the whole reason. A store that words its damage
    // differently gets no advice added by NoteStoreRefusal.
    for (std::string_view words : {"damaged", "is empty", "not a store", "layout", "is missing"})
        if (reason.find(words) != std::string_view::npos) return true;
    return false;
}

}  // namespace

// The result starts with "; " so that it can be appended straight to a reason; it is empty for
// StoreTrouble::Other. The file matters only for Damaged and Missing, which share one answer.
std::string StoreAdvice(const std::string& file, StoreTrouble trouble) {
    switch (trouble) {
    case StoreTrouble::DiskFull:
        return std::string(kMakeRoom);
    case StoreTrouble::ReadOnly:
        return std::string(kMakeWritable);
    case StoreTrouble::Damaged:
    case StoreTrouble::Missing:
        return DamagedStoreAdvice(file);
    case StoreTrouble::Other:
        break;
    }
    return {};
}

void NoteStoreRefusal(const std::string& reason) {
    std::string noted = reason;
    // The text before the first ": " is taken as the file. "/m/pim.db: is empty" gives
    // "/m/pim.db", and the pim.db advice is appended. A reason without ": " is noted as it came.
    const size_t named = reason.find(": ");
    if (named != std::string::npos && !HasAdvice(reason) && TellsOfDamage(reason))
        noted += StoreAdvice(reason.substr(0, named), StoreTrouble::Damaged);
    auto& state = Current().State<StoreRefusals>();
    std::lock_guard<std::mutex> hold(state.lock);
    // The comparison uses the finished text, advice included, so a store that is refused again for
    // the same cause adds no second entry.
    if (std::find(state.reasons.begin(), state.reasons.end(), noted) == state.reasons.end())
        state.reasons.push_back(std::move(noted));
}

// Hands over the list and empties it under one lock, so a reason noted meanwhile lands either in
// this result or in the next. After that, the same reason can be noted again.
std::vector<std::string> TakeStoreRefusals(Machine& machine) {
    auto& state = machine.State<StoreRefusals>();
    std::lock_guard<std::mutex> hold(state.lock);
    return std::exchange(state.reasons, {});
}

// Returns a copy and leaves the list as it is, so a later TakeStoreRefusals still gets these
// reasons.
std::vector<std::string> NotedStoreRefusals(Machine& machine) {
    auto& state = machine.State<StoreRefusals>();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.reasons;
}

}  // namespace qb
