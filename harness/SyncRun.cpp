/*
 * Runs one desktop session per object type, one after another, and turns the collected results
 * into text. RunSync fills a SyncReport with one TypeSync for each name in SessionTypes(), either
 * skipped with a reason or run with its session's result. SummaryTable later works from that
 * report alone: it tallies each transfer into a row per direction, lays the rows out as columns,
 * then adds a line for what the numbers cannot tell. A type that fails does not stop the ones
 * after it, so success has to be asked of the whole report.
 */
#include "SyncRun.h"

#include "StoreFiles.h"
#include "SyncTemporaries.h"

#include <qb/world.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>

namespace qb::harness {

namespace {

// One direction's tally for one type. Each transfer lands in one of added, changed, deleted,
// notKept or failed, or in none when it was matched; duplicates is a part of notKept, not a
// further count.
struct Counts {
    size_t added = 0, changed = 0, deleted = 0, notKept = 0, duplicates = 0, failed = 0;
};

void Count(const PacketTransfer& t, bool toDevice, Counts* c) {
    // Towards the device a transfer has two results, and the desktop's failure comes first: with
    // hr S_OK and deviceHr E_FAIL it counts as failed, not as added.
    const HRESULT hr = toDevice ? (FAILED(t.hr) ? t.hr : t.deviceHr) : t.hr;
    if (t.matched) return;  // a re-merge paired it: it did not move (the re-merge's line counts it)
    // Tested before the general failure branch, so that an item the desktop did not keep stays out
    // of the failed column. The same code towards the device gets no such exception.
    if (!toDevice && hr == SYNC_E_ITEM_NOT_KEPT) {
        ++c->notKept;
        if (t.duplicate) ++c->duplicates;
    } else if (FAILED(hr)) {
        ++c->failed;
    } else if (t.deleted) {
        // Success is sorted with deletion first: a transfer marked both deleted and isNew counts
        // as deleted.
        ++c->deleted;
    } else if (t.isNew) {
        ++c->added;
    } else {
        ++c->changed;
    }
}

using Row = std::array<std::string, 7>;

Row Line(const std::string& type, const char* direction, const Counts& c, bool toDevice) {
    // Three items not kept, one of them a duplicate, read "3 (1 dup)"; with no duplicates it is
    // just "3".
    const std::string notKept =
        toDevice ? "-" : std::to_string(c.notKept) + (c.duplicates ? " (" + std::to_string(c.duplicates) + " dup)" : "");
    return {type,
            direction,
            std::to_string(c.added),
            std::to_string(c.changed),
            std::to_string(c.deleted),
            notKept,
            std::to_string(c.failed)};
}

// The rows under their header, each column as wide as its widest cell: the
// type and direction to the left, the counts to the right.
std::string Columns(const std::vector<Row>& rows) {
    // Widths are in bytes and start at zero, and the header row is measured like the others.
    // "direction" (9) above "desktop -> device" (17) gets 8 spaces of padding.
    std::array<size_t, 7> width{};
    for (const Row& row : rows)
        for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
    std::string text;
    for (const Row& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            const std::string pad(width[i] - row[i].size(), ' ');
            line += "  " + (i < 2 ? row[i] + pad : pad + row[i]);
        }
        // Drops the trailing blanks that padding may leave. For a line of blanks only, npos + 1
        // wraps to 0 and the line becomes empty.
        text += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
    }
    return text;
}

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

std::string Named(const std::string& title) { return title.empty() ? "an item without a name" : "\"" + title + "\""; }

// `sent` is the caller's memory of the last count towards the device, because `p` carries only the
// running phase's numbers. Any phase other than ToDevice gets the second form.
std::string ProgressText(const std::string& type, const SessionProgress& p, size_t sent) {
    std::ostringstream out;
    out << "  " << type << ": ";
    if (p.phase == Phase::ToDevice)
        out << "to the device " << p.done << "/" << p.total;
    else
        out << sent << " to the device, from the device " << p.done << "/" << p.total;
    return out.str();
}

}  // namespace

const std::vector<std::string>& SessionTypes() {
    static const std::vector<std::string> types = {"Message", "Address", "Dayvex"};
    return types;
}

bool SyncReport::Succeeded() const {
    // Only session results count: a skipped type does not spoil success, nor does a single
    // object's failure in a session that ended normally. An empty report succeeds.
    for (const TypeSync& t : types)
        if (t.ran && FAILED(t.result.hr)) return false;
    return true;
}

// The pointer leads into `types`, so it holds only while the report lives and its list is not
// changed.
const TypeSync* SyncReport::Find(const std::string& type) const {
    for (const TypeSync& t : types)
        if (t.type == type) return &t;
    return nullptr;
}

size_t SyncReport::Moved() const {
    size_t moved = 0;
    // Adds up the lists' sizes without looking at results, so transfers that failed or were not
    // kept are included.
    for (const TypeSync& t : types) moved += t.result.toDevice.size() + t.result.fromDevice.size() + t.result.resent.size();
    return moved;
}

SyncReport RunSync(const SimWorld& world, DeviceAgent& agent, const SyncOptions& options) {
    SyncReport report;
    // Must be a named local: its destructor does the cleanup when RunSync returns, after the last
    // session. A failed Status() is not looked at here and does not stop the run.
    const SyncTemporaries temporaries;  // a killed sync's temporaries go, this sync's are noted
    // What the device's users did just before belongs to this sync: the
    // notification service records it in the change databases a moment
    // later, and FindObjects lists only what is recorded.
    SettleDevice();
    for (const std::string& type : SessionTypes()) {
        TypeSync sync;
        sync.type = type;
        // A type whose store refused its file runs, and fails saying why.
        if (!agent.Serves(type) && !agent.Failed(type)) {
            // `ran` stays false, which is how Succeeded and SummaryTable tell a skipped type from
            // one that ran.
            sync.skipped = "the device does not synchronize it: " + agent.Refusal(type);
            if (options.progress) options.progress("  " + type + ": skipped, " + sync.skipped, true);
            report.types.push_back(std::move(sync));
            continue;
        }
        SessionOptions session;
        session.deviceId = world.deviceId;
        session.objectType = type;
        // Only the session's traffic goes by way of `through`; whether the type is served was
        // asked of the agent itself.
        session.device = options.through ? options.through : &agent;
        session.conflictWinner = options.winner;
        // Lives outside the callback so that its value lasts from one call to the next. The
        // callback holds it by reference, as it does `type` and `options`; all three outlive
        // Run().
        size_t sent = 0;
        if (options.progress) {
            session.progress = [&](const SessionProgress& p) {
                if (p.phase == Phase::ToDevice) sent = p.done;
                options.progress(ProgressText(type, p, sent), false);
            };
        }
        sync.result = DesktopSession(session).Run();
        sync.ran = true;
        if (options.progress) {
            std::ostringstream line;
            // Resent objects are added to those sent: 5 sent and 2 resent show as "7 to the
            // device".
            line << "  " << type << ": " << sync.result.toDevice.size() + sync.result.resent.size() << " to the device, "
                 << sync.result.fromDevice.size() << " from the device";
            if (!sync.result.remerge.empty()) line << ", re-merged";
            if (FAILED(sync.result.hr))
                line << ", ended in the " << PhaseName(sync.result.endedIn) << " phase with " << Hex(sync.result.hr);
            options.progress(line.str(), true);
        }
        // Moves `sync` away, so the closing progress line has to be built before this.
        report.types.push_back(std::move(sync));
    }
    // What the stores refused is told again by the next synchronization
    // when they refuse again.
    SettleStoreRefusals();
    return report;
}

std::string SummaryTable(const SyncReport& report) {
    std::ostringstream out;
    std::vector<Row> rows = {{"type", "direction", "new", "changed", "deleted", "not kept", "failed"}};
    for (const TypeSync& t : report.types) {
        if (!t.ran) continue;
        Counts to, from;
        for (const PacketTransfer& p : t.result.toDevice) Count(p, true, &to);
        // Resent objects share the "desktop -> device" row with the first sending.
        for (const PacketTransfer& p : t.result.resent) Count(p, true, &to);
        for (const PacketTransfer& p : t.result.fromDevice) Count(p, false, &from);
        rows.push_back(Line(t.type, "desktop -> device", to, true));
        rows.push_back(Line(t.type, "device -> desktop", from, false));
    }
    out << Columns(rows);
    for (const TypeSync& t : report.types)
        if (!t.ran) out << "  " << t.type << ": not synchronized (" << t.skipped << ")\n";
    for (const TypeSync& t : report.types) {
        const SessionResult& r = t.result;
        if (t.ran && FAILED(r.hr)) {
            out << "  " << t.type << ": stopped in the " << PhaseName(r.endedIn) << " phase (" << Hex(r.hr) << ")";
            // The line break depends on the refusals: none ends the line here, one follows after
            // ": ", and further ones go on indented lines of their own, with the closing break
            // after the last.
            if (r.refusals.empty()) out << "\n";
            for (size_t i = 0; i < r.refusals.size(); ++i) out << (i ? "\n    " : ": ") << r.refusals[i] << (i + 1 == r.refusals.size() ? "\n" : "");
            // Every phase before the exchange only reads.
            if (r.endedIn < Phase::ToDevice || r.hr == kStoreRefused) out << "    nothing moved\n";
        }
        if (!r.remerge.empty()) out << "  " << t.type << ": " << RemergeLine(r) << "\n";
        for (const ConflictRecord& c : t.result.conflicts) {
            out << "  " << t.type << " conflict: " << Named(c.localDesc.empty() ? c.title : c.localDesc);
            // A re-merge's pair whose sides differ and neither can tell it
            // alone changed it: no change is claimed for either.
            if (c.remerge)
                out << " differs on the two sides (found by the re-merge), the " << (c.desktopWon ? "desktop" : "device")
                    << "'s version kept\n";
            else
                out << " changed on both sides, the " << (c.desktopWon ? "desktop" : "device") << "'s change kept\n";
        }
        // A change wins over a deletion, whoever wins conflicts.
        for (const DeletionConflict& c : t.result.deletionConflicts) {
            // The side that did not delete is the one that changed the object, so both names come
            // from the one flag.
            const char* changed = c.deletedOnDevice ? "desktop" : "device";
            const char* deleted = c.deletedOnDevice ? "device" : "desktop";
            out << "  " << t.type << " conflict: " << Named(c.title) << " changed on the " << changed
                << " and deleted on the " << deleted << ", the change kept: the " << deleted << " gets it again\n";
        }
        // Each object that failed, by what a user knows it by.
        auto failed = [&](const PacketTransfer& p, bool toDevice) {
            // Chooses the result and leaves transfers out just as Count does, so a type's
            // "failed:" lines add up to the failed cells of its two rows. A change to one needs
            // the same change in the other.
            const HRESULT hr = toDevice ? (FAILED(p.hr) ? p.hr : p.deviceHr) : p.hr;
            if (p.matched || !FAILED(hr) || (!toDevice && hr == SYNC_E_ITEM_NOT_KEPT)) return;
            // Takes the first name there is: the reason, the quoted title, the object's number,
            // then a general phrase. With no reason, no title and oid 42 it reads "device object
            // 42".
            out << "  " << t.type << " failed: "
                << (!p.reason.empty() ? p.reason
                    : p.title.empty() ? (p.oid ? "device object " + std::to_string(p.oid) : "an item without a name")
                                      : "\"" + p.title + "\"")
                << (p.deleted ? " (a deletion, " : " (") << (toDevice ? "desktop -> device" : "device -> desktop") << ", "
                << Hex(hr) << ")"
                << (!toDevice && hr == SYNC_E_KIND_REFUSED ? ": the desktop does not take it\n"
                                                            : ", offered again by the next sync\n");
        };
        for (const PacketTransfer& p : t.result.toDevice) failed(p, true);
        for (const PacketTransfer& p : t.result.resent) failed(p, true);
        for (const PacketTransfer& p : t.result.fromDevice) failed(p, false);
        // Printed when either number is not zero, so one of the two may read 0.
        if (t.result.recovered || t.result.unresolved)
            out << "  " << t.type << ": an unfinished synchronization's journal: " << t.result.recovered
                << " writes recovered, " << t.result.unresolved << " offered again\n";
    }
    return out.str();
}

}  // namespace qb::harness
