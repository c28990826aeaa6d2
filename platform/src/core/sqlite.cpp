// qb::sql: the stand-ins' one SQLite layer (see qb/sqlite.h for the policy).
#include <qb/sqlite.h>
#include <qb/storerefusals.h>

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

// What stands behind a failure. SQLite reports a write the file system
// refused for want of space as "database or disk is full" only when it
// extended the file itself; a log or shared-memory file it could not make
// or grow shows as "disk I/O error" or "unable to open database file", and a
// read-only file system or file as either of those or "attempt to write a
// readonly database". The errno of the system call tells them apart.
StoreTrouble TroubleOf(int code, int systemErrno) {
    switch (code & 0xFF) {
    case SQLITE_FULL:
        return StoreTrouble::DiskFull;
    case SQLITE_READONLY:
        return StoreTrouble::ReadOnly;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return StoreTrouble::Damaged;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
        if (systemErrno == ENOSPC || systemErrno == EDQUOT) return StoreTrouble::DiskFull;
        if (systemErrno == EROFS || systemErrno == EACCES || systemErrno == EPERM) return StoreTrouble::ReadOnly;
        return StoreTrouble::Other;
    default:
        return StoreTrouble::Other;
    }
}

// A failure in the words the user reads: "disk full" and "read-only" said
// as such, anything else as SQLite puts it.
std::string Explain(int code, int systemErrno, const std::string& message) {
    switch (TroubleOf(code, systemErrno)) {
    case StoreTrouble::DiskFull:
        return "disk full: no space is left on its disk";
    case StoreTrouble::ReadOnly:
        return "read-only: the file or its folder cannot be written";
    default:
        return message;
    }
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
    if (db_) db_->held_.reset();
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) {
        failed_ = true;
        // Kept: giving the statement back resets the connection's error.
        if (db_) db_->Hold(db_->CurrentFault());
    }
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

// extraFlags may hold SQLITE_OPEN_CREATE (or the memory flag, which
// implies it); without it a missing file fails.
bool Database::OpenWith(const std::string& name, int extraFlags, const char* schema) {
    Close();
    openFailure_ = SQLITE_OK;
    openErrno_ = 0;
    openError_.clear();
    identity_.clear();
    folderSynced_ = false;
    flushedChanges_ = 0;
    ++connection_;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | extraFlags;
    if (flags & SQLITE_OPEN_MEMORY) flags |= SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    // A file that cannot be written (its file system or its mode read-only)
    // is opened for reading without a word, to fail at the first write or
    // when its log cannot be made, as "unable to open database file": it is
    // said at once.
    const bool readOnly = rc == SQLITE_OK && sqlite3_db_readonly(db_, "main") == 1;
    if (readOnly) {
        rc = SQLITE_READONLY;
    } else if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        WatchCommits(db_);
        if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;") ||
            (schema && !Exec(schema)))
            rc = sqlite3_errcode(db_);
    }
    if (rc != SQLITE_OK) {
        const std::string message = readOnly ? sqlite3_errstr(rc) : db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        const int code = readOnly ? rc : db_ ? sqlite3_extended_errcode(db_) : rc;
        const int err = db_ ? sqlite3_system_errno(db_) : 0;
        Close();
        openFailure_ = code == SQLITE_OK ? SQLITE_ERROR : code;
        openErrno_ = err;
        openError_ = name + ": " + Explain(openFailure_, err, message);
        return false;
    }
    return true;
}

bool Database::Open(const std::string& hostPath, const char* schema) {
    return OpenWith(hostPath, SQLITE_OPEN_CREATE, schema);
}

namespace {

constexpr const char* kIdentitySchema =
    "CREATE TABLE IF NOT EXISTS qb_store_identity(id INTEGER PRIMARY KEY CHECK(id = 1), uid BLOB NOT NULL);";

std::vector<BYTE> RandomBytes(size_t n) {
    std::random_device source;
    std::vector<BYTE> out(n);
    for (BYTE& b : out) b = static_cast<BYTE>(source());
    return out;
}

std::string Hex(const std::vector<BYTE>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (BYTE b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

void RemoveWithCompanions(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a new directory entry durable.
void SyncFolderOf(const std::string& path) {
    int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The folder of a store, locked while a store is made in it (an advisory
// lock on the folder itself: no file of its own is left beside the
// stores), so that makers of every process and thread take turns. Without
// the folder no lock is taken.
class FolderLock {
public:
    explicit FolderLock(const std::string& path) : fd_(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);  // lets the lock go
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

}  // namespace

bool Database::Refuse(const std::string& hostPath, const std::string& what, const Fault& fault) {
    Close();
    openFailure_ = fault.code == SQLITE_OK ? SQLITE_ERROR : fault.code;
    openErrno_ = fault.systemErrno;
    openError_ = hostPath + ": " + what + StoreAdvice(hostPath, TroubleOf(openFailure_, openErrno_));
    identity_.clear();
    return false;
}

Database::Fault Database::CurrentFault() const {
    if (held_) return *held_;
    if (db_) return {sqlite3_extended_errcode(db_), sqlite3_system_errno(db_), sqlite3_errmsg(db_)};
    return {openFailure_, openErrno_, openError_};
}

bool Database::ReadIdentity(bool create) {
    {
        auto st = Prepare("SELECT uid FROM qb_store_identity WHERE id = 1");
        if (st && st.Step()) {
            identity_ = st.Blob(0);
            if (identity_.size() == 16) return true;
        }
    }
    if (!create) return false;
    Transaction tx(*this);
    if (!tx.Ok() || !Exec(kIdentitySchema)) return false;
    std::vector<BYTE> uid = RandomBytes(16);
    if (!Prepare("INSERT OR REPLACE INTO qb_store_identity(id, uid) VALUES(1, ?)").BindBlob(1, uid).Run() ||
        !tx.Commit())
        return false;
    identity_ = std::move(uid);
    return true;
}

namespace {

// Temporaries of makers that were killed (their process is gone).
void RemoveAbandonedTemporaries(const std::string& hostPath) {
    size_t slash = hostPath.rfind('/');
    std::string folder = slash == std::string::npos ? "." : hostPath.substr(0, slash);
    std::string prefix = hostPath.substr(slash == std::string::npos ? 0 : slash + 1) + ".new-";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ::unlink(entry.path().c_str());
    }
}

}  // namespace

bool Database::MakeStore(const std::string& hostPath, const char* schema) {
    // Makers take turns, and one that finds the store made meanwhile leaves
    // it to be opened: the companions removed below would be that store's
    // log, and what its maker wrote since would be lost.
    FolderLock lock(hostPath);
    struct stat made{};
    if (::stat(hostPath.c_str(), &made) == 0) return true;
    RemoveAbandonedTemporaries(hostPath);
    // A log or shared-memory file left beside a store that is gone belongs to
    // that store: SQLite would replay it into the new one.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((hostPath + suffix).c_str());
    std::string temp = hostPath + ".new-" + std::to_string(::getpid()) + "-" + Hex(RandomBytes(6));
    {
        Database fresh;
        if (!fresh.OpenWith(temp, SQLITE_OPEN_CREATE, nullptr)) {
            const Fault fault = fresh.CurrentFault();
            RemoveWithCompanions(temp);
            return Refuse(hostPath, "cannot be made (" + fresh.openError_.substr(temp.size() + 2) + ")", fault);
        }
        Transaction tx(fresh);
        bool ok = tx.Ok() && (!schema || fresh.Exec(schema)) && tx.Commit() && fresh.ReadIdentity(true);
        // The log goes into the file now, where a failure is seen: the close
        // would checkpoint it too, but a close that cannot write leaves the
        // log beside the file, and the log goes with the temporary name.
        if (ok) ok = sqlite3_wal_checkpoint_v2(fresh.db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
                     SQLITE_OK;
        if (!ok) {
            const Fault fault = fresh.CurrentFault();
            fresh.Close();
            RemoveWithCompanions(temp);
            return Refuse(hostPath, "cannot be made (" + Explain(fault.code, fault.systemErrno, fault.message) + ")",
                          fault);
        }
    }
    // Whatever the close did, a log left holds what the file lacks.
    struct stat log{};
    if (::stat((temp + "-wal").c_str(), &log) == 0 && log.st_size > 0) {
        RemoveWithCompanions(temp);
        return Refuse(hostPath, "cannot be made (its log could not be written into it)", {SQLITE_IOERR, 0, {}});
    }
    int rc = ::link(temp.c_str(), hostPath.c_str());
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err != EEXIST && (err == EPERM || err == EOPNOTSUPP || err == EXDEV)) {
        // A file system without hard links: only a rename is left, which
        // would replace a store made meanwhile by another process; look first.
        struct stat st{};
        if (::stat(hostPath.c_str(), &st) == 0) {
            err = EEXIST;
        } else {
            rc = ::rename(temp.c_str(), hostPath.c_str());
            err = rc == 0 ? 0 : errno;
        }
    }
    RemoveWithCompanions(temp);
    // EEXIST: another process made it first; that one is opened.
    if (err != 0 && err != EEXIST)
        return Refuse(hostPath, "cannot be made (" + Explain(SQLITE_CANTOPEN, err, std::strerror(err)) + ")",
                      {SQLITE_CANTOPEN, err, {}});
    SyncFolderOf(hostPath);
    return true;
}

bool Database::CheckStore(const std::string& hostPath, std::initializer_list<std::string_view> required) {
    {
        auto st = Prepare("PRAGMA quick_check(1)");
        if (!st || !st.Step()) {
            Fault fault = CurrentFault();
            if ((fault.code & 0xFF) == SQLITE_OK) fault.code = SQLITE_CORRUPT;
            // A file that cannot be read (a folder without write access for
            // the log, a full disk) is not a damaged one.
            const bool damaged = (fault.code & 0xFF) == SQLITE_CORRUPT || (fault.code & 0xFF) == SQLITE_NOTADB;
            return Refuse(hostPath,
                          (damaged ? "is damaged (" : "cannot be read (") +
                              Explain(fault.code, fault.systemErrno, fault.message) + ")",
                          fault);
        }
        std::string verdict = st.Text(0);
        if (verdict != "ok") {
            // One line: the check's first finding, without its banner.
            const std::string banner = "*** in database main ***";
            if (verdict.rfind(banner, 0) == 0) verdict.erase(0, banner.size());
            for (char& c : verdict)
                if (c == '\n' || c == '\r') c = ' ';
            while (!verdict.empty() && verdict.front() == ' ') verdict.erase(0, 1);
            return Refuse(hostPath, "is damaged (" + verdict + ")", {SQLITE_CORRUPT, 0, {}});
        }
    }
    for (std::string_view table : required) {
        auto st = Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
        st.BindText(1, table);
        if (!st.Step()) {
            if (st.Failed()) {
                const Fault fault = CurrentFault();
                return Refuse(hostPath, "cannot be read (" + Explain(fault.code, fault.systemErrno, fault.message) + ")",
                              fault);
            }
            return Refuse(hostPath, "is not a store of this kind (no table \"" + std::string(table) + "\")",
                          {SQLITE_NOTADB, 0, {}});
        }
    }
    return true;
}

bool Database::OpenStore(const std::string& hostPath, const char* schema,
                         std::initializer_list<std::string_view> required, SchemaUse use) {
    Close();
    struct stat st{};
    if (::stat(hostPath.c_str(), &st) != 0) {
        const int err = errno;
        if (err != ENOENT)
            return Refuse(hostPath, "cannot be opened (" + Explain(SQLITE_CANTOPEN, err, std::strerror(err)) + ")",
                          {SQLITE_CANTOPEN, err, {}});
        if (!MakeStore(hostPath, schema)) return false;
        if (::stat(hostPath.c_str(), &st) != 0)
            return Refuse(hostPath, "vanished while it was made", {SQLITE_CANTOPEN, 0, {}});
    }
    if (!S_ISREG(st.st_mode)) return Refuse(hostPath, "is not a file", {SQLITE_CANTOPEN, 0, {}});
    if (st.st_size == 0)
        return Refuse(hostPath, "is empty (a store that was emptied is not made new)", {SQLITE_NOTADB, 0, {}});
    if (!OpenWith(hostPath, 0, nullptr)) {
        const std::string why = openError_.substr(hostPath.size() + 2);
        const Fault fault = CurrentFault();
        return Refuse(hostPath,
                      (fault.code & 0xFF) == SQLITE_NOTADB || (fault.code & 0xFF) == SQLITE_CORRUPT
                          ? "is damaged or not a store (" + why + ")"
                          : "cannot be opened (" + why + ")",
                      fault);
    }
    if (!CheckStore(hostPath, required)) return false;
    if (schema && use == SchemaUse::EveryOpen && !Exec(schema)) {
        const Fault fault = CurrentFault();
        return Refuse(hostPath,
                      "cannot be brought up to date (" + Explain(fault.code, fault.systemErrno, fault.message) + ")",
                      fault);
    }
    if (!ReadIdentity(true)) {
        const Fault fault = CurrentFault();
        return Refuse(hostPath,
                      "cannot be given its identity (" + Explain(fault.code, fault.systemErrno, fault.message) + ")",
                      fault);
    }
    return true;
}

namespace {

// A connection that only reads a store's file, waiting for writers as every
// connection does; null when the file cannot be opened.
sqlite3* OpenToRead(const std::string& hostPath) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(hostPath.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return db;
}

}  // namespace

bool ReadStoreIdentity(const std::string& hostPath, std::vector<BYTE>* identity) {
    identity->clear();
    bool found = false;
    if (sqlite3* db = OpenToRead(hostPath)) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT uid FROM qb_store_identity WHERE id = 1", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            const BYTE* p = static_cast<const BYTE*>(sqlite3_column_blob(st, 0));
            int n = sqlite3_column_bytes(st, 0);
            if (p && n == 16) {
                identity->assign(p, p + n);
                found = true;
            }
        }
        sqlite3_finalize(st);
        sqlite3_close_v2(db);
    }
    return found;
}

bool Database::OpenExisting(const std::string& hostPath) { return OpenWith(hostPath, 0, nullptr); }

namespace {

constexpr const char* kAnchorSchema =
    "CREATE TABLE IF NOT EXISTS qb_store_anchor(name TEXT PRIMARY KEY, anchor BLOB NOT NULL);";

}  // namespace

bool ReadStoreAnchor(const std::string& hostPath, std::string_view name, std::vector<BYTE>* anchor) {
    anchor->clear();
    bool read = false;
    if (sqlite3* db = OpenToRead(hostPath)) {
        sqlite3_stmt* st = nullptr;
        // A store that never had an anchor written has no table for them.
        if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'qb_store_anchor'", -1,
                               &st, nullptr) == SQLITE_OK) {
            const int rc = sqlite3_step(st);
            sqlite3_finalize(st);
            st = nullptr;
            if (rc == SQLITE_DONE) {
                read = true;
            } else if (rc == SQLITE_ROW &&
                       sqlite3_prepare_v2(db, "SELECT anchor FROM qb_store_anchor WHERE name = ?1", -1, &st, nullptr) ==
                           SQLITE_OK) {
                sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
                const int row = sqlite3_step(st);
                if (row == SQLITE_ROW) {
                    const BYTE* p = static_cast<const BYTE*>(sqlite3_column_blob(st, 0));
                    const int n = sqlite3_column_bytes(st, 0);
                    if (p && n > 0) anchor->assign(p, p + n);
                }
                read = row == SQLITE_ROW || row == SQLITE_DONE;
            }
        }
        sqlite3_finalize(st);
        sqlite3_close_v2(db);
    }
    return read;
}

bool WriteStoreAnchor(const std::string& hostPath, std::string_view name, const std::vector<BYTE>& anchor,
                      std::string* error) {
    std::string why;
    Database db;
    if (!db.OpenExisting(hostPath)) {
        why = db.OpenError();
    } else {
        // Only a store's file (one with its identity) takes anchors.
        auto identity = db.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'qb_store_identity'");
        if (!identity.Step()) {
            why = hostPath + ": " + (identity.Failed() ? "cannot be read (" + db.LastError() + ")" : "is not a store");
        } else {
            identity = Statement();
            Transaction tx(db);
            const bool ok = tx.Ok() && db.Exec(kAnchorSchema) &&
                            db.Prepare("INSERT OR REPLACE INTO qb_store_anchor(name, anchor) VALUES(?1, ?2)")
                                .BindText(1, name)
                                .BindBlob(2, anchor)
                                .Run() &&
                            tx.Commit();
            if (!ok) why = hostPath + ": its anchor cannot be written (" + db.LastError() + ")";
            else if (!db.Flush()) why = hostPath + ": its anchor cannot be synced to the disk";
        }
    }
    if (error) *error = why;
    return why.empty();
}

bool Database::OpenInMemory(const char* schema) { return OpenWith(":memory:", SQLITE_OPEN_MEMORY, schema); }

void Database::Close() {
    held_.reset();
    for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
    idle_.clear();
    if (db_) sqlite3_close_v2(db_);  // statements still out keep it until they go
    db_ = nullptr;
}

bool Database::Exec(const char* sql) {
    held_.reset();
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

std::string Database::LastError() const {
    if (!db_ && !held_) return "database not open";
    const Fault fault = CurrentFault();
    return Explain(fault.code, fault.systemErrno, fault.message);
}

Database::Failure Database::LastFailure() const {
    const Fault fault = CurrentFault();
    if (TroubleOf(fault.code, fault.systemErrno) == StoreTrouble::DiskFull) return Failure::DiskFull;
    switch (fault.code & 0xFF) {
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
    PendingFlush pending;
    if (!PrepareFlush(&pending)) return true;
    if (!SyncPending(pending)) return false;
    Flushed(pending);
    return true;
}

bool Database::PrepareFlush(PendingFlush* pending) const {
    if (!db_) return false;
    const char* main = sqlite3_db_filename(db_, "main");
    if (!main || !*main) return false;  // in memory
    // Nothing changed through this connection since its last flush: nothing
    // to sync.
    const std::int64_t changes = sqlite3_total_changes64(db_);
    if (changes == flushedChanges_) return false;
    pending->main = main;
    pending->wal = sqlite3_filename_wal(main);
    pending->changes = changes;
    // Changes of a transaction still open are not committed yet: the next
    // flush syncs them once they are.
    pending->committed = sqlite3_get_autocommit(db_) != 0;
    pending->syncFolder = !folderSynced_;
    pending->connection = connection_;
    return true;
}

bool Database::SyncPending(const PendingFlush& pending) {
    // Commits under synchronous=NORMAL are complete frames of the log that
    // only wait for a sync: one fdatasync of the log makes all of them
    // durable, as a commit under FULL would. A checkpoint syncs what it
    // copies, so committed frames are durable in one place or the other
    // (also when one runs, or the log starts over, while this syncs).
    int fd = ::open(pending.wal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return false;
    } else {
        const bool synced = ::fdatasync(fd) == 0;
        ::close(fd);
        if (!synced) return false;
    }
    // A log made since the folder was last synced is found after a power
    // loss only once its entry in the folder is on the disk too; the log
    // stays while the connection is open.
    if (pending.syncFolder) SyncFolderOf(pending.main);
    return true;
}

void Database::Flushed(const PendingFlush& pending) {
    if (!db_ || pending.connection != connection_) return;
    if (pending.committed && pending.changes > flushedChanges_) flushedChanges_ = pending.changes;
    if (pending.syncFolder) folderSynced_ = true;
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
    // The commit's failure is the one to tell of, not the rollback's.
    Database::Fault failure = db_.CurrentFault();
    db_.Prepare("ROLLBACK").Run();
    db_.Hold(std::move(failure));
    return false;
}

void Transaction::Rollback() {
    if (!open_) return;
    open_ = false;
    db_.Prepare("ROLLBACK").Run();
}

// ---- ReadTransaction ----

ReadTransaction::ReadTransaction(Database& db)
    : db_(db), open_(db.IsOpen() && !db.InTransaction() && db.Prepare("BEGIN").Run()) {}

ReadTransaction::~ReadTransaction() {
    if (open_) db_.Prepare("COMMIT").Run();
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
    // savepoint open: undo it, keeping the release's failure to tell of.
    Database::Fault failure = db_.CurrentFault();
    Rollback();
    db_.Hold(std::move(failure));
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
