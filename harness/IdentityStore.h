// The desktop manager's memory between sessions: per partnership and object
// type, the store identifier, the identity of the desktop store file behind
// the provider (where the harness knows it), the object bytes of the folder
// and of every synchronized item with the device object it stands for, and
// the journal of what a session sent to and received from the device since
// the last save. One SQLite file under the desktop machine's folder, opened
// strictly (a file that is there must be a sound store of its kind: one
// that was emptied or damaged is refused, never taken for a new one), with
// an identity of its own; each save, and each journal step, is one
// transaction.
//
// The journal is what keeps a killed session from making duplicates: a
// write is entered before it goes to the other side and completed with its
// outcome as soon as that is known, so the next session restores the
// mappings the killed one made (and asks the device about writes whose
// answer never came back). A save folds the journal into the identities.
#pragma once

#include "Anchor.h"

#include <qb/sqlite.h>
#include <win/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qb::harness {

struct PersistedItem {
    Bytes bytes;
    DWORD deviceOid = 0;  // 0: not (yet) on the device
    bool operator==(const PersistedItem&) const = default;
};

struct PersistedIdentities {
    Bytes storeId;
    Bytes folder;
    std::vector<PersistedItem> items;
    Bytes desktopStore;  // the identity of the store file behind the provider; empty when not known
};

enum class JournalKind { Send = 1, Receive = 2 };

// One write between the two sides.
//   Send     a desktop object written on the device: `item` is its object
//            bytes as sent, `target` the device object written (0: a new
//            one); completed with the device's answer and in `oid` the
//            object it is.
//   Receive  a device object written on the desktop: `target` and `oid` are
//            the device object; completed with SetPacket's answer and, when
//            the desktop keeps it, `item` the bytes of the desktop object.
struct JournalEntry {
    std::int64_t seq = 0;
    JournalKind kind = JournalKind::Send;
    DWORD target = 0;
    DWORD oid = 0;
    Bytes item;
    bool done = false;
    HRESULT hr = S_OK;
};

// How far one side's record of its own changes since the last completed
// session holds in a re-merge: Tracked, the side can tell what it changed;
// Unknown, it cannot (its change records were made anew); Stale, its store
// was put back from an older copy, so that what differs there is older, not
// changed.
enum class ChangeState : int { Tracked = 0, Unknown = 1, Stale = 2 };

// A re-merge as the desktop manager planned it, recorded before its first
// write so that a session cut short resumes it rather than planning again
// over its own writes (the identifiers and contents both sides hold then are
// no longer those the plan was made from).
struct PlannedPair {
    Bytes item;        // the desktop object's bytes
    DWORD oid = 0;     // the device object it stands for now
    bool verify = false;  // the two sides' contents are compared (one side cannot tell its changes)
    ChangeState device = ChangeState::Tracked;
};
struct RemergePlan {
    std::string reason;
    ChangeState desktop = ChangeState::Tracked;
    // An item gone from the desktop store was deleted there by its user (the
    // store is the one the partnership knew, as it was left): its device
    // object is deleted. Otherwise nothing is deleted because of the re-merge.
    bool desktopAbsence = false;
    std::vector<PlannedPair> pairs;
    // Items whose device object the device's user deleted (its store is the
    // one the partnership knew): the desktop deletes them, or sends one
    // changed here back as new.
    std::vector<Bytes> goneOnDevice;
    // The journal's last entry when the plan was made: entries up to it
    // belong to sessions before the re-merge.
    std::int64_t journal = 0;
};

class IdentityStore {
public:
    // path: the SQLite file; DefaultPath() for the current world.
    explicit IdentityStore(std::string path);
    IdentityStore(const IdentityStore&) = delete;
    IdentityStore& operator=(const IdentityStore&) = delete;

    // <desktop machine folder>/harness/identities.db
    static std::string DefaultPath();

    // Opens the file, making it when it is missing; E_FAIL with the reason,
    // naming the file, in Error().
    HRESULT Open();
    // The file's identity (after Open): different for a file made anew.
    const Bytes& Identity() const { return db_.Identity(); }
    const std::string& Path() const { return path_; }
    // *found is false when nothing was saved for the pair yet.
    HRESULT Load(const std::string& partnership, const std::string& type, PersistedIdentities* out, bool* found);
    // Replaces what was saved for the pair and empties its journal (and ends
    // its re-merge), all or nothing.
    HRESULT Save(const std::string& partnership, const std::string& type, const PersistedIdentities& identities);

    // Enters a write; entry->seq receives its number (increasing, never
    // reused).
    HRESULT Begin(const std::string& partnership, const std::string& type, JournalEntry* entry);
    // Records a write's outcome (and the device object or desktop bytes it
    // gave).
    HRESULT Complete(const JournalEntry& entry);
    // The pair's journal in the order it was written.
    HRESULT Journal(const std::string& partnership, const std::string& type, std::vector<JournalEntry>* out);

    // The anchors recorded for the pair (Anchor.h), empty when none, and the
    // identity of the desktop store they were written into (empty when not
    // known; a write without one keeps the one recorded).
    HRESULT ReadAnchors(const std::string& partnership, const std::string& type, AnchorRecord* out, Bytes* store = nullptr);
    HRESULT WriteAnchors(const std::string& partnership, const std::string& type, const AnchorRecord& anchors,
                         const Bytes& store = {});

    // The re-merge in progress for the pair; *found is false when none. A
    // save (the session completed) removes it.
    HRESULT SavePlan(const std::string& partnership, const std::string& type, const RemergePlan& plan);
    HRESULT LoadPlan(const std::string& partnership, const std::string& type, RemergePlan* out, bool* found);

    const std::string& Error() const { return error_; }

private:
    HRESULT Fail(const char* what);

    std::string path_;
    qb::sql::Database db_;
    std::string error_;
};

}  // namespace qb::harness
