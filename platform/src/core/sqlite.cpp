// qb::sql: the stand-ins' one SQLite layer (see qb/sqlite.h for the policy).
#include <qb/sqlite.h>

#include <sqlite3.h>

#include <atomic>
#include <utility>

namespace qb::sql {

namespace {

std::atomic<CommitObserver> gCommitObserver{nullptr};

// A WAL hook replaces SQLite's own automatic checkpoint, which is itself a
// WAL hook: do what it does (a passive checkpoint from 1,000 pages on) after
// telling the observer.
int OnWalCommit(void*, sqlite3* db, const char* name, int pages) {
    if (CommitObserver observer = gCommitObserver.load()) observer(sqlite3_db_filename(db, name));
    if (pages >= 1000) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

void WatchCommits(sqlite3* db) {
    if (db && gCommitObserver.load()) sqlite3_wal_hook(db, OnWalCommit, nullptr);
}

}  // namespace

void SetCommitObserver(CommitObserver observer) { gCommitObserver.store(observer); }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      node_(std::move(other.node_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      failed_(other.failed_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        GiveBack();
        db_ = std::exchange(other.db_, nullptr);
        node_ = std::move(other.node_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        failed_ = other.failed_;
    }
    return *this;
}

Statement::~Statement() { GiveBack(); }

void Statement::GiveBack() {
    if (!stmt_) return;
    if (db_) {
        db_->Return(std::move(node_));
    } else {
        sqlite3_finalize(stmt_);
    }
    node_ = {};
    stmt_ = nullptr;
    db_ = nullptr;
}

namespace {
// A bind that fails (index out of range, no memory) makes the statement fail
// at its step rather than run with a value missing.
void Check(int rc, bool& failed) {
    if (rc != SQLITE_OK) failed = true;
}
}  // namespace

Statement& Statement::Bind(int index, std::int64_t value) {
    if (stmt_) Check(sqlite3_bind_int64(stmt_, index, value), failed_);
    return *this;
}

Statement& Statement::Bind(int index, double value) {
    if (stmt_) Check(sqlite3_bind_double(stmt_, index, value), failed_);
    return *this;
}

Statement& Statement::BindText(int index, std::string_view text) {
    if (stmt_)
        Check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8), failed_);
    return *this;
}

Statement& Statement::BindBlob(int index, const void* data, size_t size) {
    if (!stmt_) return *this;
    // A zero-length blob is still a blob, not NULL.
    static const BYTE kEmpty = 0;
    Check(sqlite3_bind_blob64(stmt_, index, size ? data : &kEmpty, size, SQLITE_TRANSIENT), failed_);
    return *this;
}

Statement& Statement::BindNull(int index) {
    if (stmt_) Check(sqlite3_bind_null(stmt_, index), failed_);
    return *this;
}

bool Statement::Step() {
    if (!stmt_ || failed_) {
        failed_ = true;
        return false;
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) failed_ = true;
    return false;
}

bool Statement::Run() {
    while (Step()) {
    }
    return !failed_;
}

void Statement::Reset() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    // A bind failure stays: the bindings are the same.
}

bool Statement::IsNull(int column) const {
    return !stmt_ || sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::Int(int column) const { return stmt_ ? sqlite3_column_int64(stmt_, column) : 0; }

double Statement::Double(int column) const { return stmt_ ? sqlite3_column_double(stmt_, column) : 0.0; }

std::string Statement::Text(int column) const {
    if (!stmt_) return {};
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

const BYTE* Statement::BlobData(int column) const {
    return stmt_ ? static_cast<const BYTE*>(sqlite3_column_blob(stmt_, column)) : nullptr;
}

size_t Statement::BlobSize(int column) const {
    // Asked after the data, as SQLite wants it (the size of the blob form).
    return stmt_ ? static_cast<size_t>(sqlite3_column_bytes(stmt_, column)) : 0;
}

std::vector<BYTE> Statement::Blob(int column) const {
    const BYTE* p = BlobData(column);
    size_t n = BlobSize(column);
    return p ? std::vector<BYTE>(p, p + n) : std::vector<BYTE>();
}

// ---- Database ----

Database::~Database() { Close(); }

bool Database::OpenWith(const std::string& name, int extraFlags, const char* schema) {
    Close();
    openFailure_ = SQLITE_OK;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | extraFlags;
    int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        WatchCommits(db_);
        if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;") ||
            (schema && !Exec(schema)))
            rc = sqlite3_errcode(db_);
    }
    if (rc != SQLITE_OK) {
        Close();
        openFailure_ = rc == SQLITE_OK ? SQLITE_ERROR : rc;
        return false;
    }
    return true;
}

bool Database::Open(const std::string& hostPath, const char* schema) { return OpenWith(hostPath, 0, schema); }

bool Database::OpenInMemory(const char* schema) { return OpenWith(":memory:", SQLITE_OPEN_MEMORY, schema); }

void Database::Close() {
    for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
    idle_.clear();
    if (db_) sqlite3_close_v2(db_);  // statements still out keep it until they go
    db_ = nullptr;
}

bool Database::Exec(const char* sql) {
    return db_ && sql && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Statement Database::Prepare(const char* sql) {
    if (!db_ || !sql) return Statement();
    auto it = idle_.find(std::string_view(sql));
    if (it == idle_.end()) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return Statement();
        }
        it = idle_.emplace(sql, stmt);
    }
    return Statement(this, idle_.extract(it));
}

void Database::Return(StatementCache::node_type node) {
    sqlite3_stmt* stmt = node.mapped();
    // A statement of a connection closed (or reopened) since it was lent is
    // finalized, which lets the old connection go.
    if (!db_ || sqlite3_db_handle(stmt) != db_) {
        sqlite3_finalize(stmt);
        return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    idle_.insert(std::move(node));
}

std::int64_t Database::LastInsertId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

int Database::Changes() const { return db_ ? sqlite3_changes(db_) : 0; }

std::string Database::LastError() const { return db_ ? sqlite3_errmsg(db_) : "database not open"; }

Database::Failure Database::LastFailure() const {
    switch ((db_ ? sqlite3_errcode(db_) : openFailure_) & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return Failure::None;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return Failure::Busy;
        case SQLITE_FULL:
            return Failure::DiskFull;
        case SQLITE_CANTOPEN:
            return Failure::CantOpen;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return Failure::Corrupt;
        default:
            return Failure::Other;
    }
}

bool Database::Flush() {
    if (!db_) return false;
    // FULL waits for readers and writes the whole log back; the sync of the
    // database file follows from the checkpoint itself.
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
    return rc == SQLITE_OK;
}

bool Database::InTransaction() const { return db_ && !sqlite3_get_autocommit(db_); }

// ---- Transaction ----

// The three statements are prepared once per connection, like any other.
Transaction::Transaction(Database& db) : db_(db), open_(db.Prepare("BEGIN IMMEDIATE").Run()) {}

Transaction::~Transaction() { Rollback(); }

bool Transaction::Commit() {
    if (!open_) return false;
    open_ = false;
    if (db_.Prepare("COMMIT").Run()) return true;
    db_.Prepare("ROLLBACK").Run();
    return false;
}

void Transaction::Rollback() {
    if (!open_) return;
    open_ = false;
    db_.Prepare("ROLLBACK").Run();
}

// ---- Savepoint ----

// The three statements are prepared once and kept in the cache: a store may
// take a savepoint per call.
Savepoint::Savepoint(Database& db) : db_(db), open_(db.Prepare("SAVEPOINT qb_step").Run()) {}

Savepoint::~Savepoint() { Rollback(); }

bool Savepoint::Release() {
    if (!open_) return false;
    if (db_.Prepare("RELEASE qb_step").Run()) {
        open_ = false;
        return true;
    }
    // A release that cannot commit (the outermost savepoint) leaves the
    // savepoint open: undo it.
    Rollback();
    return false;
}

void Savepoint::Rollback() {
    if (!open_) return;
    open_ = false;
    // Rolling back to a savepoint keeps it on the stack; the release pops it.
    db_.Prepare("ROLLBACK TO qb_step").Run();
    db_.Prepare("RELEASE qb_step").Run();
}

}  // namespace qb::sql
