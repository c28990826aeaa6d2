// The one SQLite layer of the stand-ins: every store that keeps its state in
// an SQLite file (registry hives, file attributes, the desktop mail store
// index, the record databases, device MAPI, Pocket Outlook, the harness's
// identities) opens it through qb::sql::Database.
//
// Durability, the same for every store:
// - journal_mode=WAL, synchronous=NORMAL. A committed transaction is in the
//   write-ahead log before Commit returns, so it survives a killed process:
//   after a kill the file holds every committed transaction and nothing of
//   one that was open. This is what the stand-ins promise ("a write that was
//   reported done survives the process") and what the crash tests check.
// - Flush() syncs the log to the disk (one fdatasync, what a commit under
//   synchronous=FULL does; no checkpoint), so what was committed before it
//   also survives a power loss. Stores call it where the platform promises a
//   flush (CeFlushDBVol) and where a synchronization ends. The log is
//   checkpointed into the database file by SQLite's automatic checkpoint
//   (every 1,000 pages) and when the last connection closes, both of which
//   sync what they write.
// - Every connection waits up to kBusyTimeoutMs for another connection's
//   lock (several processes may open one machine folder, as the crash tests
//   do) before a call fails with SQLITE_BUSY.
//
// Threads: a Database is used by one thread at a time; its owner serialises
// (each store has its own lock). Statements are cached per SQL text; a
// statement prepared while the same text is still in use elsewhere gets a
// fresh one, so nested use of one query is safe. A Statement never outlives
// its Database object (closing the database while statements are out is
// allowed: they are finalized when they go).
#pragma once

#include <win/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qb::sql {

inline constexpr int kBusyTimeoutMs = 10000;

class Database;

// Idle statements by SQL text. A statement lent out carries its node, so
// lending and giving back allocate nothing once a query was prepared.
using StatementCache = std::multimap<std::string, sqlite3_stmt*, std::less<>>;

// One prepared statement, borrowed from its database's cache and given back
// (reset, bindings cleared) when this object goes. Bind indexes are 1-based,
// column indexes 0-based, as SQLite counts them.
class QB_API Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // False when the SQL did not compile (or the database is closed); every
    // other call then fails harmlessly.
    explicit operator bool() const { return stmt_ != nullptr; }

    Statement& Bind(int index, std::int64_t value);
    Statement& Bind(int index, int value) { return Bind(index, static_cast<std::int64_t>(value)); }
    Statement& Bind(int index, DWORD value) { return Bind(index, static_cast<std::int64_t>(value)); }
    Statement& Bind(int index, double value);
    Statement& BindText(int index, std::string_view text);
    Statement& BindBlob(int index, const void* data, size_t size);
    Statement& BindBlob(int index, const std::vector<BYTE>& bytes) { return BindBlob(index, bytes.data(), bytes.size()); }
    Statement& BindNull(int index);

    // Steps once: true when a row is there to read. False at the end and on
    // failure (Failed() tells which).
    bool Step();
    // Steps to the end: true when the statement completed (a row is not an
    // error; it is skipped).
    bool Run();
    // Starts again with the same bindings.
    void Reset();
    bool Failed() const { return failed_; }

    bool IsNull(int column) const;
    std::int64_t Int(int column) const;
    double Double(int column) const;
    std::string Text(int column) const;
    std::vector<BYTE> Blob(int column) const;
    // The column's bytes without a copy; valid until the next Step or Reset.
    const BYTE* BlobData(int column) const;
    size_t BlobSize(int column) const;

private:
    friend class Database;
    Statement(Database* db, StatementCache::node_type node)
        : db_(db), node_(std::move(node)), stmt_(node_.mapped()) {}
    void GiveBack();

    Database* db_ = nullptr;
    StatementCache::node_type node_;
    sqlite3_stmt* stmt_ = nullptr;
    bool failed_ = false;
};

class QB_API Database {
public:
    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens (creating when missing) the file at a host path with the policy
    // above, then runs the schema script (CREATE ... IF NOT EXISTS). False on
    // any failure, with the database closed.
    bool Open(const std::string& hostPath, const char* schema = nullptr);
    // Opens a store's file strictly, the way every store stand-in opens the
    // file it keeps (a store that cannot be read is never taken for an empty
    // one):
    // - a file that is not there is made new: its schema and its identity
    //   are written under a temporary name in the same folder, which is then
    //   linked into place, so a kill never leaves a half-made store and two
    //   processes making one at once end with one file; makers take turns
    //   under a lock of the folder, and one that finds the file made
    //   meanwhile opens it (the stale logs a maker removes first would be
    //   the new store's, with what its maker wrote since);
    // - a file that is there must be a sound store: not empty, passing
    //   SQLite's quick check, and holding every table named in `required`;
    //   then the schema script runs (tables added by a later build).
    // Anything else is refused, the file left as it is, with OpenError()
    // naming the file and what is wrong and LastFailure() its kind
    // (Corrupt for an empty, damaged or foreign file).
    // A store whose earlier files need an upgrade of its own before its
    // schema can run (an index over a column that an older file lacks)
    // passes SchemaUse::WhenMade: the schema then runs only on a file being
    // made, and the store brings an existing one up to date itself.
    enum class SchemaUse { EveryOpen, WhenMade };
    bool OpenStore(const std::string& hostPath, const char* schema, std::initializer_list<std::string_view> required,
                   SchemaUse use = SchemaUse::EveryOpen);
    // Why the last Open or OpenStore failed, naming the file ("" after one
    // that succeeded). A full disk is said as "disk full", a file or folder
    // that cannot be written as "read-only", whatever SQLite calls them
    // ("disk I/O error", "unable to open database file"); a store's refusal
    // goes on with what the user can do about it (qb/storerefusals.h).
    const std::string& OpenError() const { return openError_; }
    // The store's identity: 16 random bytes written when OpenStore made the
    // file, the same for the file's whole life and different for a file made
    // again (a deleted, replaced or rebuilt store). A file made before
    // identities were kept gets one at its first OpenStore. Empty when the
    // database was not opened with OpenStore.
    const std::vector<BYTE>& Identity() const { return identity_; }
    // Opens a file that is there, as it is: no file is made, nothing is
    // checked, no schema runs (what writes a store's anchors uses it: a store
    // that went missing meanwhile must not be made anew empty).
    bool OpenExisting(const std::string& hostPath);
    // A private in-memory database with the same schema (fuzz targets and
    // tests that need no file).
    bool OpenInMemory(const char* schema = nullptr);
    void Close();
    bool IsOpen() const { return db_ != nullptr; }

    // Runs a script of statements without results.
    bool Exec(const char* sql);
    // A statement of one SQL text (see Statement).
    Statement Prepare(const char* sql);

    std::int64_t LastInsertId() const;
    // Rows changed by the last statement.
    int Changes() const;
    // The last failure's message, in the words of OpenError ("disk full",
    // "read-only"). A transaction whose commit failed keeps the commit's
    // failure here, not that of the rollback that followed it.
    std::string LastError() const;
    // The kind of the last failure (also of a failed Open), for stores that
    // answer it in their own terms: a full disk is not a damaged file. A
    // write refused for want of space is DiskFull whatever SQLite calls it.
    enum class Failure { None, Busy, DiskFull, CantOpen, Corrupt, Other };
    Failure LastFailure() const;
    // Syncs the log, and the first time on this connection its folder, so
    // that every transaction committed so far survives a power loss (see the
    // header comment). Nothing to sync (nothing changed through this
    // connection since its last flush, an in-memory database, a log that a
    // checkpoint emptied and removed) is a success.
    bool Flush();
    // Flush in three steps, so that a store's lock need not be held while
    // the disk syncs: PrepareFlush, under the lock, says what to sync (false:
    // nothing, or the database is not open); SyncPending, with no lock (it
    // uses no connection), syncs it; Flushed, under the lock again, records
    // it (nothing when the connection was closed or opened anew meanwhile).
    struct PendingFlush {
        std::string wal, main;
        std::int64_t changes = 0;
        bool committed = false;   // no transaction was open at the prepare
        bool syncFolder = false;  // the log's folder entry is not synced yet
        std::uint64_t connection = 0;
    };
    bool PrepareFlush(PendingFlush* pending) const;
    static bool SyncPending(const PendingFlush& pending);
    void Flushed(const PendingFlush& pending);
    // Whether a transaction is open on this connection.
    bool InTransaction() const;

private:
    friend class Statement;
    friend class Transaction;
    friend class Savepoint;
    // A failure as SQLite reported it: its extended result code, the errno
    // of the system call behind it, its message.
    struct Fault {
        int code = 0;
        int systemErrno = 0;
        std::string message;
    };
    bool OpenWith(const std::string& name, int extraFlags, const char* schema);
    bool MakeStore(const std::string& hostPath, const char* schema);
    bool CheckStore(const std::string& hostPath, std::initializer_list<std::string_view> required);
    bool ReadIdentity(bool create);
    // Refuses the store's file: `what` says what failed ("cannot be made
    // (disk full: ...)"), the fault its kind, which chooses the advice.
    bool Refuse(const std::string& hostPath, const std::string& what, const Fault& fault);
    // The failure to tell of: one held over the statements that undid it,
    // else the connection's last, else the last failed open's.
    Fault CurrentFault() const;
    // Keeps `fault` as the last failure until the next statement runs.
    void Hold(Fault fault) { held_ = std::make_unique<Fault>(std::move(fault)); }
    void Return(StatementCache::node_type node);

    sqlite3* db_ = nullptr;
    StatementCache idle_;
    int openFailure_ = 0;  // the result code that made the last Open fail
    int openErrno_ = 0;    // and the errno behind it
    std::string openError_;
    std::unique_ptr<Fault> held_;
    std::vector<BYTE> identity_;
    bool folderSynced_ = false;  // the log's folder entry is on the disk
    std::int64_t flushedChanges_ = 0;  // sqlite3_total_changes64 at the last flush
    std::uint64_t connection_ = 0;     // counts the opens, for Flushed
};

// The identity of the store file at a host path (see Database::Identity),
// read without changing the file: false when the file is missing, cannot be
// read or has no identity yet. For the managers' stand-ins, which tie what
// a partnership knows to the stores it describes.
QB_API bool ReadStoreIdentity(const std::string& hostPath, std::vector<BYTE>* identity);

// Anchors: marks that whoever synchronizes a store writes into its file, one
// per name (a partnership and object type), so that a store put back from an
// older copy is told from the one last synchronized: its identity is the
// same, its anchor an older one. Every store file keeps them the same way,
// in a table of their own ("qb_store_anchor"), beside its own tables and
// its identity, which they leave as they are.
//
// ReadStoreAnchor reads one without changing the file: false when the file
// is missing or cannot be read; true with an empty anchor when none was
// written under that name.
QB_API bool ReadStoreAnchor(const std::string& hostPath, std::string_view name, std::vector<BYTE>* anchor);
// WriteStoreAnchor writes one into a store file that is there (never making
// one) and that carries an identity, in a transaction of its own, and
// syncs it. It waits for the lock of another connection as every connection
// does. False with the reason, naming the file, in *error.
QB_API bool WriteStoreAnchor(const std::string& hostPath, std::string_view name, const std::vector<BYTE>& anchor,
                             std::string* error = nullptr);

// A transaction that rolls back unless committed. IMMEDIATE takes the write
// lock at once, so two writers never deadlock on an upgrade.
class QB_API Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool Ok() const { return open_; }
    // True when the changes are committed; a failed commit rolls back.
    bool Commit();
    void Rollback();

private:
    Database& db_;
    bool open_;
};

// A read transaction: the statements run while it lives see one snapshot
// and take the file's read lock once, rather than once each (a lock of the
// shared-memory file, a system call each way). Inside a transaction already
// it does nothing.
class QB_API ReadTransaction {
public:
    explicit ReadTransaction(Database& db);
    ~ReadTransaction();
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    Database& db_;
    bool open_;
};

// A savepoint: one step inside a longer transaction (a store that commits
// only at its flush) that is undone alone when it fails, leaving the steps
// before it in place. Outside a transaction it is a transaction of its own.
// Savepoints nest.
class QB_API Savepoint {
public:
    explicit Savepoint(Database& db);
    ~Savepoint();
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;

    bool Ok() const { return open_; }
    // Keeps the changes made since the savepoint (they become part of the
    // enclosing transaction, or are committed when there is none).
    bool Release();
    // Undoes every change made since the savepoint.
    void Rollback();

private:
    Database& db_;
    bool open_;
};

// Crash tests: a function told of every commit of this process (any
// connection, any store; the database file's path) once it is in the
// write-ahead log, so that a test child can end itself right after the k-th
// durable step of a run. Only connections opened after it is set hear of
// commits; nullptr stops it. Setting it keeps SQLite's automatic
// checkpoints as they were.
using CommitObserver = void (*)(const char* file);
QB_API void SetCommitObserver(CommitObserver observer);

}  // namespace qb::sql
