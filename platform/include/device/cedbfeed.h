// Record change feed of a machine's record databases, for tests and the
// harness: the device sync agent reports the changes of the change
// databases to the device provider (ObjectNotify) between synchronizations.
// System code never includes this header.
//
// What a subscriber hears:
// - every record created, changed or deleted through the record-database
//   calls of this process on that machine while someone is subscribed (a
//   database deleted with its records counts as each of its records
//   deleted);
// - only once the change is committed: at CeFlushDBVol, at the last
//   CeUnmountDBVol, or at the early commit when a volume reserves a new
//   block of object identifiers. A committed change survives a killed
//   process, so a subscriber is never told of a change that a kill could
//   still take back; changes of a transaction that fails to commit are never
//   told;
// - in batches, one per commit, with one entry per record saying what the
//   commit did to it (created, also when it was changed after; changed;
//   deleted), in the order the records were first touched. A record created
//   and deleted before the commit is not told: nothing of it was committed;
// - on the machine's call thread (started by the first call). That thread
//   holds no lock of the record databases: a sink may call the Ce*
//   functions. Batches committed before Subscribe returned are not told.
#pragma once

#include <device/cedb.h>

#include <functional>
#include <string>
#include <vector>

namespace qb {
class Machine;
}

namespace qb::cedb {

enum class RecordChangeKind { Created, Changed, Deleted };

struct RecordChange {
    CEGUID volume{};             // the volume identifier at the commit (all zero: the object store)
    std::u16string volumePath;   // the device path of its first mount ("" for the object store)
    CEOID database = 0;
    CEOID record = 0;
    RecordChangeKind kind = RecordChangeKind::Changed;
};

using RecordChangeSink = std::function<void(const std::vector<RecordChange>& batch)>;

// Answers the subscription's number (never 0).
QB_API DWORD SubscribeRecordChanges(Machine& machine, RecordChangeSink sink);
// No call reaches the sink once this returns; a call in flight is waited
// for, unless this is called from inside it. False for an unknown number.
QB_API bool UnsubscribeRecordChanges(Machine& machine, DWORD subscription);

}  // namespace qb::cedb
