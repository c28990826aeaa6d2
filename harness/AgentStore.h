// The device sync agent's memory, in the device machine's folder
// (<device>/harness/agent.db, SQLite through qb::sql, opened strictly: a
// file that is there must be a sound store of its kind): per partner and
// object type, the device objects the partnership knows, the journal of the
// desktop's writes with their outcomes, and the identities of the stores
// that knowledge describes.
//
// Known objects are what tells a deletion (known, but no longer listed by
// the provider) from an object the partnership never had (listed, not
// known: offered to the desktop as new). An object the desktop refused
// (SYNC_E_KIND_REFUSED) is known but not mapped: it is offered again only
// when it changes. With each known object the agent keeps the key of the
// item its change record names (the Pocket Outlook object identifier, or
// the message's entry identifier) and the desktop's object bytes it stands
// for, as the desktop last told them: what lets a re-merge find the object
// again under a new identifier, or give the desktop back its mappings.
//
// A desktop write is entered before the provider's SetPacket and completed,
// in the same transaction that makes its object known, once SetPacket has
// answered; the desktop asks for outcomes it never heard (a crash) by its
// journal number, and tells which ones it no longer needs.
//
// A re-merge sets the type's known objects aside (they are not counted as
// known, so nothing is told deleted) and knows the objects the desktop
// paired, in one transaction, until it completes; a re-merge cut short finds
// them still set aside and goes on. A paired object whose contents the two
// sides compare (one side cannot tell its own changes) is marked for it
// until the desktop answered it.
//
// The type's anchors (Anchor.h) are kept beside what it describes.
#pragma once

#include "Anchor.h"
#include "IdentityStore.h"

#include <qb/sqlite.h>
#include <win/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qb::harness {

struct KnownObject {
    DWORD oid = 0;
    bool mapped = false;
    Bytes key;      // what the change record names; empty when not read
    Bytes desktop;  // the desktop object's bytes; empty when not told
};

// What the agent recorded of a type's stores when its last session
// completed, and a re-merge in progress.
struct TypeRecord {
    bool found = false;
    Bytes volume;        // the change volume's identity
    DWORD database = 0;  // the type's change database (its CEOID)
    Bytes store;         // the store the change records describe
    Bytes memory;        // the desktop manager's identities store
    std::string remerge; // the reason of a re-merge in progress, "" when none
    bool keysValid = true;  // the set-aside objects' keys still name items
};

// An object a re-merge pairs: known and mapped with the item its record
// names and the desktop's bytes (those recorded stay), and whether its
// contents are compared, with what the device can tell of its changes.
struct KnownPair {
    DWORD oid = 0;
    Bytes key;
    Bytes desktop;
    bool verify = false;
    ChangeState state = ChangeState::Tracked;
};

class AgentStore {
public:
    AgentStore() = default;
    AgentStore(const AgentStore&) = delete;
    AgentStore& operator=(const AgentStore&) = delete;

    // <device machine folder>/harness/agent.db
    static std::string DefaultPath();
    // False with the reason, naming the file, in Error().
    bool Open(const std::string& path);
    // Why the last open failed, or the last call's failure.
    std::string Error() const { return error_.empty() ? db_.LastError() : error_; }

    // oid -> mapped (false: known, refused by the desktop).
    std::map<DWORD, bool> Known(UINT partner, const std::string& type);
    std::vector<KnownObject> KnownObjects(UINT partner, const std::string& type);
    bool IsKnown(UINT partner, const std::string& type, DWORD oid);
    // An empty key, or no desktop bytes, keeps what was recorded.
    bool SetKnown(UINT partner, const std::string& type, DWORD oid, bool mapped, const Bytes& key = {},
                  const Bytes* desktop = nullptr);
    bool Forget(UINT partner, const std::string& type, DWORD oid);

    bool BeginWrite(std::int64_t journal, UINT partner, const std::string& type, DWORD oid);
    // Records SetPacket's answer; a success makes `oid` known and mapped
    // (with its key and the desktop's bytes), in one transaction.
    bool CompleteWrite(std::int64_t journal, UINT partner, const std::string& type, HRESULT hr, DWORD oid,
                       const Bytes& key = {}, const Bytes& desktop = {});
    // The outcome of a journalled write: false when it never reached the
    // provider or was cut short before the provider answered.
    bool Outcome(std::int64_t journal, HRESULT* hr, DWORD* oid);
    // The objects the type's journalled writes wrote or were aimed at.
    std::vector<DWORD> WrittenObjects(UINT partner, const std::string& type);
    // The desktop saved what it learnt up to `journal`.
    bool Settle(UINT partner, const std::string& type, std::int64_t journal);

    bool ReadType(UINT partner, const std::string& type, TypeRecord* record);
    // Starts a re-merge unless one is in progress (the known objects set
    // aside, the reason kept) and knows the pairs, in one transaction.
    // `restart`: one in progress is planned anew (what it set aside and
    // what it made known stay, its reason and comparisons go).
    bool BeginRemerge(UINT partner, const std::string& type, const std::string& reason, bool keysValid,
                      const std::vector<KnownPair>& pairs = {}, bool restart = false);
    // Paired objects whose contents are still to be compared, with what the
    // device can tell of their changes.
    std::map<DWORD, ChangeState> ToVerify(UINT partner, const std::string& type);
    bool Verified(UINT partner, const std::string& type, DWORD oid);

    bool ReadAnchors(UINT partner, const std::string& type, AnchorRecord* out);
    bool WriteAnchors(UINT partner, const std::string& type, const AnchorRecord& anchors);
    // The type's stores are marked with `anchor`: it is the recorded one, and
    // the stores' identities are those given (the knowledge describes them
    // from now on), in one transaction.
    bool MarkCompleted(UINT partner, const std::string& type, const Bytes& anchor, const TypeRecord& identities);
    std::vector<KnownObject> SetAside(UINT partner, const std::string& type);
    // The type's session completed: a re-merge is over (what was set aside
    // goes) and the stores' identities are recorded, in one transaction.
    bool Complete(UINT partner, const std::string& type, const TypeRecord& identities);

private:
    // The identities of the stores the knowledge describes (no re-merge
    // state), inside a transaction.
    bool RecordIdentities(UINT partner, const std::string& type, const TypeRecord& identities);
    // A statement over the type's rows (?1 the partner, ?2 the type).
    bool RunForType(const char* sql, UINT partner, const std::string& type);
    // Inside a transaction: the known objects go aside, the reason is kept.
    bool SetAsideKnown(UINT partner, const std::string& type, const std::string& reason, bool keysValid);

    qb::sql::Database db_;
    std::string error_;
};

}  // namespace qb::harness
