// One synchronization of a qbsim world: for each object type of the
// session, in order, one desktop manager session against the device sync
// agent. A type joins the session by its row in SessionTypes() once its
// desktop provider is registered in the partnership and the device provider
// serves it.
#pragma once

#include "DesktopSession.h"
#include "DeviceAgent.h"
#include "WorldSetup.h"

#include <functional>
#include <string>
#include <vector>

namespace qb::harness {

// "Message", "Address", "Dayvex" (against the harness's packet keeper).
const std::vector<std::string>& SessionTypes();

struct TypeSync {
    std::string type;
    bool ran = false;
    std::string skipped;  // why the type did not run
    SessionResult result;
};

struct SyncReport {
    std::vector<TypeSync> types;
    // Every type that ran ended its session normally.
    bool Succeeded() const;
    // Objects that went either way (deletions included).
    size_t Moved() const;
    // The type's part, or null when it is not in the report.
    const TypeSync* Find(const std::string& type) const;
};

struct SyncOptions {
    ConflictWinner winner = ConflictWinner::Desktop;
    // One line per type while it runs: called with the text and whether it
    // is the type's last line.
    std::function<void(const std::string& line, bool last)> progress;
    // What the sessions talk to instead of the agent: a DeviceSide that
    // passes every call on to it (tests record the traffic this way).
    DeviceSide* through = nullptr;
};

// The device is settled first (SettleDevice), so that changes made on it
// just before are in the change databases the sessions read. A type the
// device does not serve is left out, unless a store's refusal of its file
// is why: its session runs and fails with the reason.
SyncReport RunSync(const SimWorld& world, DeviceAgent& agent, const SyncOptions& options = {});
// The table of one synchronization: per type and direction, what was new,
// changed, deleted, not kept (duplicates included) or failed; then why a
// type stopped (the stores' refusals, naming their files), each object that
// failed (by what the provider said of it, or its subject or name), the
// re-merges with their reasons (for a session that stopped: that the next
// sync takes its re-merge up), conflicts and what an unfinished session's
// journal gave back.
std::string SummaryTable(const SyncReport& report);

}  // namespace qb::harness
