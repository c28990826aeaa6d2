// The record-database engine behind the Ce* database calls. A mounted volume
// keeps only its catalogue (the databases, their sort orders, counts and
// sizes) in memory; records stay in its SQLite file and are read when asked
// for. Each sort order of a database is an index of the file over a column
// that holds the record's order-preserving key for it (see SortKey), so a
// seek is one index search. Writes go into an open transaction that a flush
// commits and syncs, and that the closing of a database handle or the last
// unmount commits; a call that changes several rows does so inside a
// savepoint of its own, so that a call that fails leaves nothing behind. Nothing here sets the thread's last error: every
// operation answers a Win32 error code (0 for success) and the API layer
// (cedb_api.cpp) reports it. Callers hold the API's lock around every call.
#pragma once

#include <device/cedb.h>
#include <device/cedbfeed.h>
#include <qb/sqlite.h>
#include <qb/world.h>

#include "device/call_queue.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qb::cedb {

// One typed property of a record.
struct Prop {
    CEPROPID id = 0;
    LONGLONG num = 0;       // I2, UI2, I4, UI4, BOOL (sign-extended as the type says), FILETIME
    double dbl = 0;         // R8
    std::u16string str;     // LPWSTR
    std::vector<BYTE> blob; // BLOB
};

bool KnownType(WORD type);

// Stored form of a record's properties (little-endian):
//   u16 count, then per property u32 propid and the value:
//   I2/UI2 2 bytes, I4/UI4/BOOL 4 bytes, FILETIME and R8 8 bytes,
//   LPWSTR u32 length in code units + UTF-16LE, BLOB u32 length + bytes.
std::vector<BYTE> EncodeProps(const std::vector<Prop>& props);
// Answers false (and an empty *props) for anything malformed (unknown type,
// short data, trailing bytes). The values already in *props are reused.
bool DecodeProps(const BYTE* data, size_t size, std::vector<Prop>* props);
// The size a database reports for a record's properties.
ULONGLONG PropsSize(const std::vector<Prop>& props);

// Converts a caller's value; answers ERROR_INVALID_PARAMETER for an unknown
// type or a null string/blob pointer with a non-zero count.
DWORD PropFromValue(const CEPROPVAL& v, Prop* out);

// One sort order: up to three properties with their flags.
struct SortOrder {
    WORD count = 0;
    std::array<CEPROPID, CEDB_MAXSORTPROP> prop{};
    std::array<DWORD, CEDB_MAXSORTPROP> flags{};
    bool operator==(const SortOrder& o) const;
};

// Order-preserving keys: comparing two keys byte by byte (shorter first on a
// common prefix, as SQLite compares blobs) orders the records as the sort
// order does. Per property of the order: a presence byte (a record without
// the property goes last, or first with CEDB_SORT_UNKNOWNFIRST, whatever
// the direction), then the value: numbers big-endian with the sign bit
// flipped, strings (case-folded for CEDB_SORT_CASEINSENSITIVE) and blobs with
// each 0x00 escaped as 0x00 0xFF and ended by 0x00 0x00, so that no value's
// bytes are the start of another's; all of it inverted for
// CEDB_SORT_DESCENDING. A record's key ends with its object id (big-endian),
// which makes every key unique and orders ties by id.
std::vector<BYTE> SortKey(const SortOrder& keyOrder, const std::vector<Prop>& props, CEOID oid);
// The key prefix of the first values.size() properties of the order (a value
// seek's probe). A record's sort values equal the probe's exactly when its
// key starts with these bytes, and are smaller exactly when its key is.
std::vector<BYTE> SortProbe(const SortOrder& keyOrder, const std::vector<Prop>& values);

// A database as the catalogue keeps it.
struct DbInfo {
    CEOID oid = 0;
    std::u16string name;
    DWORD type = 0;
    std::vector<SortOrder> sorts;
    ULONGLONG modified = 0;
    ULONGLONG records = 0;
    ULONGLONG bytes = 0;
    bool unsaved = false;  // counters changed since the last commit
};

// A record's place in one order of its database: order 0 is by object id
// (key empty), order i + 1 is sort order i (key: SortKey).
struct Place {
    CEOID oid = 0;
    std::vector<BYTE> key;
};

class ChangeFeed;

// A mounted volume file.
class Volume {
public:
    ~Volume();
    // Opens or creates the SQLite file as the disposition says.
    static DWORD Open(const std::string& hostPath, DWORD disposition, std::unique_ptr<Volume>* out);

    const std::string& HostPath() const { return path_; }
    CEGUID guid{};
    std::u16string devicePath;  // as the first mount named it ("" for the object store)
    int mounts = 0;
    bool detached = false;  // unmounted: handles that remain fail
    std::weak_ptr<ChangeFeed> feed;

    DbInfo* FindDb(CEOID oid);
    DbInfo* FindDbByName(std::u16string_view name);
    // The database that holds a record: ERROR_INVALID_PARAMETER when none does.
    DWORD DbOfRecord(CEOID oid, DbInfo** out);

    DWORD CreateDb(std::u16string_view name, DWORD type, const std::vector<SortOrder>& sorts, CEOID* oid);
    DWORD DeleteDb(CEOID oid);
    // ERROR_NO_MORE_ITEMS when the database holds no such record.
    DWORD ReadRecord(const DbInfo& db, CEOID oid, std::vector<Prop>* props);
    DWORD WriteRecord(DbInfo& db, CEOID oid, const std::vector<Prop>& puts, const std::vector<CEPROPID>& deletes,
                      CEOID* result);
    DWORD DeleteRecord(DbInfo& db, CEOID oid);
    // Commits the open transaction: what it wrote survives a killed
    // process (not yet a power loss).
    DWORD CommitPending() { return Commit(); }
    // Commits the open transaction and makes the file durable: one sync of
    // its log, no checkpoint.
    DWORD Flush();
    // Flush in steps (see qb::sql::Database::PrepareFlush), so that
    // CeFlushDBVol syncs without the record stores' lock: BeginFlush commits
    // and says what to sync (nothing to sync leaves `pending` empty),
    // EndFlush records the sync done.
    struct PendingFlush {
        qb::sql::Database::PendingFlush db;
        std::uint64_t commits = 0;
    };
    DWORD BeginFlush(std::optional<PendingFlush>* pending);
    void EndFlush(const PendingFlush& pending);
    // Flushes at the last unmount.
    DWORD Close();

    // Seeks in one order of a database. Each answers 0 with the place found,
    // ERROR_NO_MORE_ITEMS when there is none, another code when the file
    // cannot be read.
    // The record's place (ERROR_NO_MORE_ITEMS when the database lacks it).
    DWORD PlaceOf(const DbInfo& db, size_t order, CEOID oid, Place* out);
    // The record `skip` places from the first (or from the last).
    DWORD Nth(const DbInfo& db, size_t order, bool fromEnd, ULONGLONG skip, Place* out);
    // The record `skip` places after the first one that is greater than
    // `from` (or, backwards, before the last one that is smaller). `from`
    // need not be a record's place any more.
    DWORD Step(const DbInfo& db, size_t order, const Place& from, bool backwards, ULONGLONG skip, Place* out);
    // The first record whose key is not smaller than `key` (sort orders only).
    DWORD FirstNotBelow(const DbInfo& db, size_t order, const std::vector<BYTE>& key, Place* out);
    // How many records come before the place.
    DWORD Rank(const DbInfo& db, size_t order, const Place& at, ULONGLONG* rank);

private:
    // A forward walk keeps its query open between calls, so that each step
    // on is one step of the query rather than a new search, and a read of
    // the record it stands on needs no query at all. Every change to the
    // volume closes the walks (they would not see it).
    struct Walk {
        CEOID db = 0;
        size_t order = 0;
        Place at;
        qb::sql::Statement st;
        ULONGLONG used = 0;
    };
    Walk* FindWalk(CEOID db, size_t order, CEOID oid);
    DWORD StartWalk(const DbInfo& db, size_t order, const Place* after, ULONGLONG skip, Place* out);
    DWORD Advance(Walk& w, ULONGLONG skip, Place* out);
    void CloseWalks();
    // Reads between writes share one read transaction, so that a search is
    // not also a lock and unlock of the file; a write, a commit or the
    // unmount ends it (and the walks with it).
    void EnsureRead();
    void EndRead();

    Volume() = default;
    DWORD Prepare();
    DWORD Migrate();
    DWORD LoadCatalog();
    DWORD Begin();
    // Commits the open transaction and tells the feed what it held.
    DWORD Commit();
    DWORD NewOid(CEOID* oid);
    DWORD PutRecord(DbInfo& db, CEOID oid, const std::vector<Prop>& props, bool created, ULONGLONG oldSize);
    // A record written or deleted: the counters change in memory now and in
    // the file at the commit, with the records.
    void Counted(DbInfo& db, LONGLONG records, ULONGLONG bytes);
    void Note(CEOID db, CEOID record, RecordChangeKind kind);

    std::string path_;
    qb::sql::Database db_;
    std::optional<qb::sql::Transaction> tx_;
    bool unsynced_ = false;  // committed since the last Flush
    std::uint64_t commits_ = 0;  // counts the commits, for EndFlush
    bool reading_ = false;   // a read transaction is open (and no write one)
    CEOID nextOid_ = 1;
    CEOID reservedTo_ = 1;  // ids below it are durably reserved (see NewOid)
    static constexpr CEOID kOidBlock = 1024;
    std::map<CEOID, DbInfo> dbs_;
    // What the open transaction did to each record, in the order they were
    // first touched (empty: created and deleted again, nothing to tell).
    std::vector<std::optional<RecordChange>> pending_;
    std::unordered_map<CEOID, size_t> pendingAt_;
    std::array<Walk, 4> walks_;
    ULONGLONG walkClock_ = 0;
};

// Delivers committed record changes to the machine's subscribers on a
// thread of its own (see device/cedbfeed.h).
class ChangeFeed {
public:
    explicit ChangeFeed(Machine& machine) : calls_(machine) {}
    ChangeFeed(const ChangeFeed&) = delete;
    ChangeFeed& operator=(const ChangeFeed&) = delete;

    DWORD Subscribe(RecordChangeSink sink);
    bool Unsubscribe(DWORD id);
    // Whether anyone listens: nobody keeps changes for nobody.
    bool Listening() const { return listeners_.load() != 0; }
    // Queues one committed batch for everyone subscribed now.
    void Post(std::vector<RecordChange> batch);
    // Ends delivery for good (the machine is closing); what is queued is dropped.
    void Stop() { calls_.Stop(); }

private:
    std::mutex mutex_;
    std::map<DWORD, std::shared_ptr<RecordChangeSink>> subscribers_;
    std::atomic<size_t> listeners_{0};
    DWORD nextId_ = 1;
    devstores::CallQueue calls_;
};

// Per-machine state: the mounted volumes, the object store and the feed.
struct CedbState : MachineState {
    explicit CedbState(Machine& m) : machine(m), feed(std::make_shared<ChangeFeed>(m)) {}
    ~CedbState() override;
    Machine& machine;
    std::shared_ptr<ChangeFeed> feed;
    std::map<std::string, std::shared_ptr<Volume>> byPath;
    std::vector<std::shared_ptr<Volume>> mounted;
    DWORD guidCounter = 0;

    std::shared_ptr<Volume> ByGuid(const CEGUID& g);
    // Mount or add a reference; the all-zero identifier is the object store.
    DWORD Mount(const std::string& hostPath, std::u16string_view devicePath, DWORD disposition, CEGUID* guid);
    DWORD Unmount(const CEGUID& g);
    // The volume a caller's identifier names (null pointer or all zero: the
    // object store, mounted on first use).
    DWORD Resolve(const CEGUID* g, std::shared_ptr<Volume>* out);
};

}  // namespace qb::cedb
