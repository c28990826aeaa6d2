// The desktop mail store: the index (SQLite) and the message files, the
// changes and the window messages they post, and the per-machine table of
// open stores.
#include "desktop/mailstore_internal.h"

#include <qb/faults.h>
#include <qb/mailstore.h>
#include <qb/registry.h>
#include <qb/storerefusals.h>
#include <qb/strings.h>
#include <win/files.h>
#include <win/registry.h>
#include <win/shell.h>
#include <win/strings.h>
#include <win/window.h>

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <utility>

namespace fs = std::filesystem;

namespace qb::mailstore {

namespace {

// The constant is 64 bits wide because the counter must be able to pass it: once id 0xFFFFFFFE is
// handed out, nextId_ stands at 0xFFFFFFFF, which AllocateId refuses, with no wrap back to 0.
constexpr ULONGLONG kLastId = 0xFFFFFFFEULL;  // 0xFFFFFFFF means "whole folder" / "from the start"

// SeedScript numbers the folders by their place in this table, so a new index has Inbox as 1,
// Outbox as 2, Sent Items as 3, Deleted Items as 4 and Drafts as 5. Another order would give new
// indexes other ids. The name also serves as the directory name below the store's root.
const struct {
    LONG type;
    const char* name;
} kSpecialFolders[] = {
    {FOLDER_INBOX, "Inbox"},         {FOLDER_OUTBOX, "Outbox"}, {FOLDER_SENT, "Sent Items"},
    {FOLDER_DELETED, "Deleted Items"}, {FOLDER_DRAFT, "Drafts"},
};

// Turns the database's last failure into an HRESULT that tells a full disk, an index that cannot
// be opened and a damaged one apart; other failures become E_FAIL.
HRESULT DbError(const qb::sql::Database& db) {
    switch (db.LastFailure()) {
        case qb::sql::Database::Failure::DiskFull:
            return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
        case qb::sql::Database::Failure::CantOpen:
            return HRESULT_FROM_WIN32(ERROR_CANTOPEN);
        case qb::sql::Database::Failure::Corrupt:
            return HRESULT_FROM_WIN32(ERROR_FILE_INVALID);
        default:
            return E_FAIL;
    }
}

// The order of these columns is a contract with RowOf, which reads them by position, 0 to 11. The
// text ends in a blank so that GetMessage and ReadBatch can append their WHERE clause directly.
const char* const kMessageColumns =
    "SELECT id, folder, state, received, sent, size, attachments, subject, sender, recipients, cc, msgid "
    "FROM messages ";

// Run at each open, which is why the statements say IF NOT EXISTS. The index on (folder, id)
// serves ReadBatch, which filters by folder and walks the ids upwards. A folder's dir is relative
// to the store's root and holds its parents' directories too, as in "Inbox/Work".
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value);"
    "CREATE TABLE IF NOT EXISTS folders(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL,"
    " special INTEGER NOT NULL, name TEXT NOT NULL, dir TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY, folder INTEGER NOT NULL,"
    " state INTEGER NOT NULL, received INTEGER NOT NULL, sent INTEGER NOT NULL, size INTEGER NOT NULL,"
    " attachments INTEGER NOT NULL, subject TEXT, sender TEXT, recipients TEXT, cc TEXT, msgid TEXT);"
    "CREATE INDEX IF NOT EXISTS messages_by_folder ON messages(folder, id);"
    // Message files that may no longer belong to the index (see Store::Discard).
    "CREATE TABLE IF NOT EXISTS discarded(dir TEXT NOT NULL, id INTEGER NOT NULL, PRIMARY KEY(dir, id));"
    // The conversation a message was sent in, as Simple MAPI's sender named
    // it (lpszConversationID); kept in the index only, never in the file, so
    // it reaches no recipient. A table of its own: indexes made before it
    // get it when they are next opened.
    "CREATE TABLE IF NOT EXISTS conversations(id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,"
    " conversation TEXT NOT NULL);";

// SQLite integers are signed 64-bit, so times and the counter are stored through this cast. RowOf
// and Open cast back to ULONGLONG, which restores the same value.
std::int64_t Signed(ULONGLONG v) { return static_cast<std::int64_t>(v); }

// Expects the columns id, parent, special, name, dir in that order, as GetFolder, SubFolders and
// AllFolders select them.
FolderRow FolderOf(const qb::sql::Statement& s) {
    return FolderRow{static_cast<FOLDERID>(s.Int(0)), static_cast<FOLDERID>(s.Int(1)), static_cast<LONG>(s.Int(2)),
                     s.Text(3), s.Text(4)};
}

// Reads by position from a row selected with kMessageColumns; a column added there in the middle
// shifts the numbers here.
MessageRow RowOf(const qb::sql::Statement& s) {
    MessageRow r;
    r.id = static_cast<MESSAGEID>(s.Int(0));
    r.folder = static_cast<FOLDERID>(s.Int(1));
    r.state = static_cast<DWORD>(s.Int(2));
    r.received = static_cast<ULONGLONG>(s.Int(3));
    r.sent = static_cast<ULONGLONG>(s.Int(4));
    r.size = static_cast<DWORD>(s.Int(5));
    r.attachments = static_cast<DWORD>(s.Int(6));
    r.subject = s.Text(7);
    r.from = s.Text(8);
    r.to = s.Text(9);
    r.cc = s.Text(10);
    r.messageId = s.Text(11);
    return r;
}

// A key for comparing without regard to case: "INBOX" and "Inbox" both give "inbox". It is meant
// for comparison, not for display or for paths; folder names, directory names and the identities
// in the table of open stores are matched through it.
std::string Folded(const std::string& utf8) {
    char* folded = g_utf8_casefold(utf8.c_str(), static_cast<gssize>(utf8.size()));
    std::string r = folded ? folded : utf8;
    g_free(folded);
    return r;
}

// A folder's name as a host folder name: characters a Windows file name
// cannot hold become "_", trailing dots and blanks go, a name that is left
// empty (or is "." or "..") becomes "Folder".
std::string DirName(const std::string& name) {
    std::string r;
    // The byte is taken as unsigned so that UTF-8 bytes from 0x80 up do not count as below 0x20;
    // they pass unchanged. Example: "a/b?" becomes "a_b_".
    for (unsigned char c : name) r += (c < 0x20 || std::strchr("<>:\"/\\|?*", c)) ? '_' : static_cast<char>(c);
    while (!r.empty() && (r.back() == '.' || r.back() == ' ')) r.pop_back();
    if (r.size() > 100) r.resize(100);
    if (r.empty() || r == "." || r == "..") r = "Folder";
    return r;
}

// Compares case-folded because Windows takes "Work" and "WORK" for one name while the host's file
// system may hold both. Files count as well as directories. A parent that cannot be opened for
// listing yields no entries, so the answer is false.
bool SameDirExists(const fs::path& parent, const std::string& name) {
    std::error_code ec;
    std::string wanted = Folded(name);
    for (const auto& entry : fs::directory_iterator(parent, ec))
        if (Folded(entry.path().filename().string()) == wanted) return true;
    return false;
}

// Takes errno as well as the value of a std::error_code from std::filesystem, which on a POSIX
// host carries the same numbers.
HRESULT FromErrno(int e) {
    switch (e) {
        case ENOENT:
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        case ENOSPC:
            return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
        case EACCES:
        case EPERM:
            return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        default:
            return E_FAIL;
    }
}

// A file that cannot be opened leaves *data as it was. After a failed read *data holds the bytes
// that came before the error, so a caller must go by the result and not by the text.
HRESULT ReadHostFile(const std::string& path, std::string* data) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return FromErrno(errno);
    data->clear();
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data->append(buffer, n);
    // fread answers 0 at the end of the file and on an error alike; ferror tells them apart and
    // has to be asked before the file is closed.
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    return bad ? E_FAIL : S_OK;
}

// Writes straight to the given path, so a failure can leave a partial file there;
// WriteFileAtomically puts a temporary name and a rename around it. The fault point simulates a
// full disk and does not apply to empty data.
HRESULT WriteHostFile(const std::string& path, std::string_view data) {
    DWORD full = 0;
    if (!data.empty() && qb::ShouldFail("WriteToDisk", &full)) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return FromErrno(errno);
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    int e = errno;
    // fclose stands first so that it runs even after a short write. It also flushes the buffered
    // rest, so a disk that fills up may show only here, and its failure counts as a failed write.
    ok = (std::fclose(f) == 0) && ok;
    return ok ? S_OK : FromErrno(e);
}

// Generated mail for large folders.
const char* const kWords[] = {"report", "meeting", "budget", "draft",  "review", "plan",   "notes",  "update",
                              "status", "agenda", "quarter", "launch", "design", "travel", "invoice", "minutes"};

// Adds whole words until the size is reached, so the text can run up to 7 bytes over. For 10
// bytes, "report " gives 7, which is too few, and "meeting " brings it to 15. Zero bytes give an
// empty text. The generator is shared with the caller, so the words drawn here shift what the
// caller draws next.
std::string LoremBody(std::mt19937& rng, size_t bytes) {
    std::string body;
    std::uniform_int_distribution<size_t> word(0, sizeof kWords / sizeof kWords[0] - 1);
    size_t column = 0;
    while (body.size() < bytes) {
        const char* w = kWords[word(rng)];
        body += w;
        column += std::strlen(w);
        // The line break takes the place of the blank once a line has passed 66 characters, so
        // words are not split.
        if (column > 66) {
            body += "\n";
            column = 0;
        } else {
            body += ' ';
            ++column;
        }
    }
    return body;
}

}  // namespace

// ---- Store ------------------------------------------------------------------------------

Store::Store(std::string identity, std::string hostRoot, std::u16string windowsRoot)
    : identity_(std::move(identity)), hostRoot_(std::move(hostRoot)), windowsRoot_(std::move(windowsRoot)) {}

Store::~Store() { Close(); }

// Methods that use the index ask this first, because a caller's shared_ptr can outlive the open
// state: when the machine goes away, OpenStores closes stores that are still held.
HRESULT Store::CheckOpen() const { return closed_ || !db_.IsOpen() ? E_UNEXPECTED : S_OK; }

// The rows a new index starts with: its identity and account, the message
// counter and the special folders, as SQL run with the schema, so that the
// file is made whole or not at all. INSERT OR IGNORE: run again over an
// index that has them, it changes nothing.
std::string SeedScript(const std::string& identity, const MailClientSetup& setup) {
    // Makes an SQL literal by doubling single quotes: O'Brien becomes 'O''Brien'. The script is
    // one text run together with the schema, so values cannot be bound as parameters here.
    auto text = [](const std::string& v) {
        std::string quoted = "'";
        for (char c : v) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        return quoted + "'";
    };
    std::string script = "INSERT OR IGNORE INTO meta(key, value) VALUES('identity', " + text(identity) +
                         "), ('identity_name', " + text(setup.identityName) + "), ('account_name', " +
                         text(setup.accountName) + "), ('account_address', " + text(setup.accountAddress) +
                         "), ('next_id', 1);";
    // The ids are written out so that a second run collides with the primary key and is ignored.
    // Without them each run would add five more folders.
    FOLDERID id = 1;
    for (const auto& sf : kSpecialFolders)
        script += "INSERT OR IGNORE INTO folders(id, parent, special, name, dir) VALUES(" + std::to_string(id++) +
                  ", 0, " + std::to_string(sf.type) + ", " + text(sf.name) + ", " + text(sf.name) + ");";
    return script;
}

// With setup this is an installation, which may create the index; without it an existing index is
// read. When the index itself is the trouble, refusal_ gets a text for OpenStore to pass on. The
// store counts as open only after the counter is loaded and, for an installation, the special
// directories exist.
HRESULT Store::Open(const MailClientSetup* setup) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::error_code ec;
    std::string dbPath = hostRoot_ + "/store.db";
    const bool inMemory = setup && setup->indexInMemory;
    // Only an index that is not there is made new, and only by an
    // installation: one that is there must be a sound index of a store.
    const bool existed = !inMemory && fs::symlink_status(dbPath, ec).type() != fs::file_type::not_found;
    if (!setup && !existed) {
        // The client was installed (its identity names this store): a
        // missing index is a store that cannot be read, never an empty one
        // (its messages may still lie in the folders beside it).
        refusal_ = dbPath + ": is missing; the mail client's store cannot be read without it";
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    // The values end up in a script handed over as a C string, where a NUL would cut it off in the
    // middle of a statement; hence the refusal before anything is created.
    if (setup) {
        for (const std::string* v : std::initializer_list<const std::string*>{
                 &identity_, &setup->identityName, &setup->accountName, &setup->accountAddress})
            if (v->find('\0') != std::string::npos) return E_INVALIDARG;
        fs::create_directories(hostRoot_, ec);
    }
    // The schema runs even without setup, which is how an older index gains tables added since.
    // The seed rows are added only for an installation.
    const std::string schema = std::string(kSchema) + (setup ? SeedScript(identity_, *setup) : "");
    if (inMemory ? !db_.OpenInMemory(schema.c_str())
                 : !db_.OpenStore(dbPath, schema.c_str(), {"meta", "folders", "messages"})) {
        refusal_ = db_.OpenError();
        return DbError(db_);
    }
    HRESULT hr = S_OK;
    {
        // The inner block ends the statement before Close can be reached below; SQLite does not
        // fully close a connection that still has a live statement. From here on nextId_ in memory
        // is the counter in use, and SaveNextId writes it back.
        auto next = db_.Prepare("SELECT value FROM meta WHERE key = 'next_id'");
        if (next.Step()) {
            nextId_ = static_cast<ULONGLONG>(next.Int(0));
        } else {
            refusal_ = dbPath + ": is not a store's index (it has no message counter)";
            hr = HRESULT_FROM_WIN32(ERROR_FILE_INVALID);
        }
    }
    // The directories are made even when the index is in memory, since message files go to disk in
    // both cases. A failure for one folder stays in hr while the loop goes on.
    if (SUCCEEDED(hr) && setup)
        for (const auto& sf : kSpecialFolders) {
            fs::create_directories(hostRoot_ + "/" + sf.name, ec);
            if (ec) hr = FromErrno(ec.value());
        }
    if (FAILED(hr)) {
        Close();
        return hr;
    }
    // Has to be cleared before DropLeftovers, which lists the folders through AllFolders, and that
    // refuses while closed_ is set.
    closed_ = false;
    // Only an index that was there before knows which files are left over.
    if (existed) DropLeftovers();
    return S_OK;
}

// May be called more than once. It frees the cells that posted messages point to, so an id pointer
// received in a window message must not be read after the store is closed.
void Store::Close() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    db_.Close();
    closed_ = true;
    registrations_.clear();
    cells_.clear();
}

// Writes a value only for a key the index has; the other output keeps what the caller put in it.
HRESULT Store::Account(std::string* name, std::string* address) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
    auto s = db_.Prepare("SELECT key, value FROM meta WHERE key IN ('account_name', 'account_address')");
    while (s.Step()) (s.Text(0) == "account_name" ? *name : *address) = s.Text(1);
    return S_OK;
}

// ---- Folders ----------------------------------------------------------------------------

HRESULT Store::GetFolder(FOLDERID id, FolderRow* row) {
    // The lock is recursive, so methods that already hold it can call this one. An unknown id
    // leaves *row untouched.
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
    auto s = db_.Prepare("SELECT id, parent, special, name, dir FROM folders WHERE id = ?1");
    s.Bind(1, id);
    if (!s.Step()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    *row = FolderOf(s);
    return S_OK;
}

// Takes no lock itself, as GetFolder does the locking. The result is relative to hostRoot_;
// MessagePath puts the root in front.
HRESULT Store::FolderDir(FOLDERID folder, std::string* dir) {
    FolderRow row;
    HRESULT hr = GetFolder(folder, &row);
    if (SUCCEEDED(hr)) *dir = row.dir;
    return hr;
}

// Lists direct children only. A parent that does not exist gives S_OK and an empty list, just like
// a folder without children.
HRESULT Store::SubFolders(FOLDERID parent, std::vector<FolderRow>* rows) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
    rows->clear();
    auto s = db_.Prepare("SELECT id, parent, special, name, dir FROM folders WHERE parent = ?1 ORDER BY id");
    s.Bind(1, parent);
    while (s.Step()) rows->push_back(FolderOf(s));
    return S_OK;
}

HRESULT Store::AllFolders(std::vector<FolderRow>* rows) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
    rows->clear();
    auto s = db_.Prepare("SELECT id, parent, special, name, dir FROM folders ORDER BY id");
    while (s.Step()) rows->push_back(FolderOf(s));
    return S_OK;
}

HRESULT Store::FolderCounts(FOLDERID id, DWORD* subFolders, DWORD* messages, DWORD* unread) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
    auto folders = db_.Prepare("SELECT COUNT(*) FROM folders WHERE parent = ?1");
    folders.Bind(1, id);
    // TOTAL is used because SUM over no rows is NULL, while TOTAL gives 0 for an empty folder. Bit
    // 2 of the state is the unread mark, written out as in SetFolderRead. A folder id that does
    // not exist counts as 0 throughout, with S_OK.
    auto counts = db_.Prepare("SELECT COUNT(*), TOTAL((state & 2) != 0) FROM messages WHERE folder = ?1");
    counts.Bind(1, id);
    if (!folders.Step() || !counts.Step()) return DbError(db_);
    *subFolders = static_cast<DWORD>(folders.Int(0));
    *messages = static_cast<DWORD>(counts.Int(0));
    *unread = static_cast<DWORD>(counts.Int(1));
    return S_OK;
}

// CreateFolder can add more folders of a special type; the lowest id wins, which is the seeded one
// in an index made by SeedScript. The answer 0 stands for "none" and for a closed store alike, as
// seeded ids begin at 1.
FOLDERID Store::FirstSpecial(LONG type) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (FAILED(CheckOpen())) return 0;
    auto s = db_.Prepare("SELECT id FROM folders WHERE special = ?1 ORDER BY id LIMIT 1");
    s.Bind(1, type);
    return s.Step() ? static_cast<FOLDERID>(s.Int(0)) : 0;
}

// Two tests for uniqueness apply: the display name must be new among its siblings, case aside, and
// the directory name must be new on disk. The second is solved by numbering, not refused. id may
// be null.
HRESULT Store::CreateFolder(FOLDERID parent, const std::string& name, LONG special, FOLDERID* id) {
    if (name.empty() || name.size() > 255 || !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
        return E_INVALIDARG;
    if (special < FOLDER_NOTSPECIAL || special > FOLDER_DRAFT) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
    // Stays empty for the root, which has no row in the index; its folders lie directly in
    // hostRoot_.
    std::string parentDir;
    if (parent != FOLDERID_ROOT) {
        if (HRESULT hr = FolderDir(parent, &parentDir); FAILED(hr)) return hr;
    }
    std::vector<FolderRow> siblings;
    SubFolders(parent, &siblings);
    for (const FolderRow& s : siblings)
        if (Folded(s.name) == Folded(name)) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    fs::path parentHost = parentDir.empty() ? fs::path(hostRoot_) : fs::path(hostRoot_) / parentDir;
    // Different names can give one directory name: "a/b" and "a?b" both become "a_b", so the
    // second folder gets "a_b~2", and a third "a_b~3". "store.db" is kept free by name as well,
    // because an index held in memory leaves no such file to be found on disk.
    std::string base = DirName(name);
    std::string dir = base;
    for (int n = 2; SameDirExists(parentHost, dir) || (parent == FOLDERID_ROOT && Folded(dir) == "store.db"); ++n)
        dir = base + "~" + std::to_string(n);
    std::string relative = parentDir.empty() ? dir : parentDir + "/" + dir;
    std::error_code ec;
    // The directory is made before the row, so the index does not come to name a directory that
    // could not be created.
    fs::create_directories(fs::path(hostRoot_) / relative, ec);
    if (ec) return FromErrno(ec.value());
    if (!db_.Prepare("INSERT INTO folders(parent, special, name, dir) VALUES(?1, ?2, ?3, ?4)")
             .Bind(1, parent)
             .Bind(2, special)
             .BindText(3, name)
             .BindText(4, relative)
             .Run())
        return DbError(db_);
    if (id) *id = static_cast<FOLDERID>(db_.LastInsertId());
    return S_OK;
}

// ---- Messages ---------------------------------------------------------------------------

std::string Store::MessagePath(const std::string& dir, MESSAGEID id) const {
    // Eight hex digits, ".eml" and the closing NUL take 13 of the 16 bytes. Example: id 26 in
    // "Inbox" gives "Inbox/0000001A.eml" below the root.
    char name[16];
    std::snprintf(name, sizeof name, "%08X.eml", id);
    return hostRoot_ + "/" + dir + "/" + name;
}

// The temporary file lies in the same directory, so the rename stays within one file system and
// replaces the target in one step: a reader finds the old file or the whole new one. DropLeftovers
// looks for the ".new" suffix, so both places must agree on it.
HRESULT Store::WriteFileAtomically(const std::string& path, std::string_view data) {
    std::string temporary = path + ".new";
    HRESULT hr = WriteHostFile(temporary, data);
    if (SUCCEEDED(hr) && std::rename(temporary.c_str(), path.c_str()) != 0) hr = FromErrno(errno);
    if (FAILED(hr)) std::remove(temporary.c_str());
    return hr;
}

// A message file is let go of only after the index no longer names it there,
// and the transaction that says so also records it in "discarded": a kill
// between the commit and the unlink then leaves a record, and the next open
// removes the file. A move records both places before it links the file into
// its new folder, so a kill before its commit leaves no second copy either.
HRESULT Store::Discard(const std::string& dir, MESSAGEID id) {
    // OR IGNORE, because the pair may still be recorded from an earlier move that failed. To be
    // called inside the transaction that takes the file from the index, so that both are committed
    // together.
    return db_.Prepare("INSERT OR IGNORE INTO discarded(dir, id) VALUES(?1, ?2)").BindText(1, dir).Bind(2, id).Run()
               ? S_OK
               : DbError(db_);
}

// The record goes only when the removal reports no error; a file that is already gone counts as
// removed. Otherwise the record stays and the next open tries again, so callers need no result.
void Store::Unlink(const std::string& dir, MESSAGEID id) {
    DWORD fault = 0;
    if (qb::ShouldFail("DeleteMessageFile", &fault)) return;  // as if killed before the unlink
    std::error_code ec;
    fs::remove(MessagePath(dir, id), ec);
    if (!ec) db_.Prepare("DELETE FROM discarded WHERE dir = ?1 AND id = ?2").BindText(1, dir).Bind(2, id).Run();
}

// What a killed process may have left: files recorded as discarded that the
// index does not hold in that folder, and files (and their temporary
// copies) of ids at or above the counter, which no committed row can have.
void Store::DropLeftovers() {
    std::error_code ec;
    // Collected first, so the query is finished before the table is emptied. Example: a move of
    // message 7 from Inbox to Drafts is killed before its second commit. Both places are recorded
    // and the row still says Inbox, so only the copy in Drafts is removed.
    std::vector<std::pair<std::string, MESSAGEID>> discarded;
    {
        auto s = db_.Prepare(
            "SELECT d.dir, d.id FROM discarded d WHERE NOT EXISTS (SELECT 1 FROM messages m JOIN folders f"
            " ON f.id = m.folder WHERE m.id = d.id AND f.dir = d.dir)");
        while (s.Step()) discarded.emplace_back(s.Text(0), static_cast<MESSAGEID>(s.Int(1)));
    }
    for (const auto& [dir, id] : discarded) fs::remove(MessagePath(dir, id), ec);
    // Records of files the index still holds go too: those files are the messages themselves, and
    // a stale record has no further use.
    db_.Exec("DELETE FROM discarded");
    std::vector<FolderRow> folders;
    AllFolders(&folders);
    for (const FolderRow& f : folders) {
        // Ids are handed out in sequence, so the walk ends at the first id with neither file. With
        // the counter at 12 and files 0000000C.eml and 0000000D.eml left by a killed run, both go
        // and the walk stops at 0000000E. The ".new" result is held in a variable so that both
        // removals are tried for an id.
        for (ULONGLONG id = nextId_; id <= kLastId; ++id) {
            std::string path = MessagePath(f.dir, static_cast<MESSAGEID>(id));
            bool temporary = fs::remove(path + ".new", ec);
            if (!fs::remove(path, ec) && !temporary) break;
        }
    }
}

// Advances the counter in memory only. The caller saves it in the same transaction as the row and
// puts it back on failure, as Add and Generate do.
HRESULT Store::AllocateId(MESSAGEID* id) {
    if (nextId_ > kLastId) return HRESULT_FROM_WIN32(ERROR_DATABASE_FULL);
    *id = static_cast<MESSAGEID>(nextId_++);
    return S_OK;
}

// The saved counter must stay above the ids of all committed rows, because DropLeftovers deletes
// files from that number on. That is why Add and Generate save it in the transaction that inserts
// their rows.
HRESULT Store::SaveNextId() {
    return db_.Prepare("UPDATE meta SET value = ?1 WHERE key = 'next_id'").Bind(1, Signed(nextId_)).Run()
               ? S_OK
               : DbError(db_);
}

// A plain INSERT: an id that is already in the index makes it fail and replaces nothing. It opens
// no transaction; the callers put the row and the counter into one.
HRESULT Store::InsertRow(const MessageRow& r) {
    bool ok = db_.Prepare("INSERT INTO messages(id, folder, state, received, sent, size, attachments, subject, sender,"
                          " recipients, cc, msgid) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")
                  .Bind(1, r.id)
                  .Bind(2, r.folder)
                  .Bind(3, r.state)
                  .Bind(4, Signed(r.received))
                  .Bind(5, Signed(r.sent))
                  .Bind(6, r.size)
                  .Bind(7, r.attachments)
                  .BindText(8, r.subject)
                  .BindText(9, r.from)
                  .BindText(10, r.to)
                  .BindText(11, r.cc)
                  .BindText(12, r.messageId)
                  .Run();
    return ok ? S_OK : DbError(db_);
}

// The file is written first and the index second. A kill in between leaves a file whose id is not
// below the saved counter, which the next open removes; the reverse order could leave a row
// without a file. conversation may be empty and id may be null.
HRESULT Store::Add(FOLDERID folder, std::string_view eml, DWORD state, ULONGLONG received, MESSAGEID* id,
                   const std::string& conversation) {
    // The index keeps the size as a DWORD, and ReadSource compares it with the file's length, so a
    // size that does not fit cannot be accepted.
    if (eml.size() > 0xFFFFFFFFu) return E_INVALIDARG;
    Envelope e;
    // Parsed before the lock is taken, so a large message does not hold up other callers
    // meanwhile.
    if (!ParseEnvelope(eml, &e)) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
    std::string dir;
    if (HRESULT hr = FolderDir(folder, &dir); FAILED(hr)) return hr;
    MessageRow r;
    if (HRESULT hr = AllocateId(&r.id); FAILED(hr)) return hr;
    r.folder = folder;
    // The caller decides only the bits of the user mask; the attachment mark comes from the parsed
    // message, whatever the caller passed.
    r.state = (state & MSG_USER_STATE_MASK) | (e.attachments ? MSG_HASATTACHMENTS : 0);
    r.received = received;
    r.sent = e.sent;
    r.size = static_cast<DWORD>(eml.size());
    r.attachments = e.attachments;
    r.subject = e.subject;
    r.from = e.from;
    r.to = e.to;
    r.cc = e.cc;
    r.messageId = e.messageId;
    std::string path = MessagePath(dir, r.id);
    HRESULT hr = WriteFileAtomically(path, eml);
    if (SUCCEEDED(hr)) {
        qb::sql::Transaction tx(db_);
        if (!tx.Ok()) hr = DbError(db_);
        if (SUCCEEDED(hr)) hr = InsertRow(r);
        if (SUCCEEDED(hr) && !conversation.empty() &&
            !db_.Prepare("INSERT INTO conversations(id, conversation) VALUES(?1, ?2)")
                 .Bind(1, r.id)
                 .BindText(2, conversation)
                 .Run())
            hr = DbError(db_);
        if (SUCCEEDED(hr)) hr = SaveNextId();
        if (SUCCEEDED(hr) && !tx.Commit()) hr = DbError(db_);
    }
    if (FAILED(hr)) {
        // The counter can simply step back, because the lock has been held since AllocateId and no
        // later id can have been handed out.
        std::remove(path.c_str());
        --nextId_;
        return hr;
    }
    if (id) *id = r.id;
    // Posted after the commit, so a window that reacts at once finds the message in the index.
    Post(folder, WM_STORE_NEWMSGS, r.id);
    return S_OK;
}

HRESULT Store::GetMessage(MESSAGEID id, MessageRow* row) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
    static const std::string kById = std::string(kMessageColumns) + "WHERE id = ?1";
    auto s = db_.Prepare(kById.c_str());
    s.Bind(1, id);
    if (!s.Step()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    *row = RowOf(s);
    return S_OK;
}

HRESULT Store::ReadBatch(FOLDERID folder, ULONGLONG from, DWORD stateMask, int limit,
                         std::vector<MessageRow>* rows) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
    rows->clear();
    // To page through a folder, pass the last id plus 1 as from. With ids 3, 5 and 9 and a limit
    // of 2, from 0 gives 3 and 5, then from 6 gives 9. from has 64 bits, so the step past the last
    // id does not wrap. A mask of 0 takes all states; otherwise one common bit is enough.
    static const std::string kBatch =
        std::string(kMessageColumns) +
        "WHERE folder = ?1 AND id >= ?2 AND (?3 = 0 OR (state & ?3) != 0) ORDER BY id LIMIT ?4";
    auto s = db_.Prepare(kBatch.c_str());
    s.Bind(1, folder).Bind(2, Signed(from)).Bind(3, stateMask).Bind(4, limit);
    while (s.Step()) rows->push_back(RowOf(s));
    // The loop ends in the same way at the last row and on an error, so the statement is asked
    // which it was. After an error *rows holds the rows read until then.
    return s.Failed() ? DbError(db_) : S_OK;
}

// A message without a conversation and an id that does not exist give the same answer: S_OK with
// an empty text.
HRESULT Store::Conversation(MESSAGEID id, std::string* conversation) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
    auto s = db_.Prepare("SELECT conversation FROM conversations WHERE id = ?1");
    s.Bind(1, id);
    conversation->clear();
    if (s.Step()) *conversation = s.Text(0);
    return s.Failed() ? DbError(db_) : S_OK;
}

// Answers from the index alone, so the file at the path may be missing. The path holds until the
// message is moved or removed, as the lock is released on return.
HRESULT Store::SourcePath(MESSAGEID id, std::string* path) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    MessageRow row;
    if (HRESULT hr = GetMessage(id, &row); FAILED(hr)) return hr;
    std::string dir;
    if (HRESULT hr = FolderDir(row.folder, &dir); FAILED(hr)) return hr;
    *path = MessagePath(dir, id);
    return S_OK;
}

HRESULT Store::ReadSource(MESSAGEID id, std::string* eml) {
    // Held until the file is read, so that Move or Remove cannot take the file away between the
    // lookup and the read.
    std::lock_guard<std::recursive_mutex> g(lock_);
    MessageRow row;
    if (HRESULT hr = GetMessage(id, &row); FAILED(hr)) return hr;
    std::string dir;
    if (HRESULT hr = FolderDir(row.folder, &dir); FAILED(hr)) return hr;
    const std::string path = MessagePath(dir, id);
    HRESULT hr = ReadHostFile(path, eml);
    if (FAILED(hr)) {
        NoteUnreadableMessage(path + (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? " is missing" : " cannot be read"));
        return hr;
    }
    // The index holds the size the file was written with: a file of
    // another size is not the message (cut short, emptied, or written over),
    // and none of it is handed out as if it were.
    if (eml->size() != row.size) {
        // The empty file is tested first, since 0 is also below the expected size. Example: 200
        // bytes left of 500 give "is cut short (200 of its 500 bytes are left)".
        const std::string held = std::to_string(eml->size()), whole = std::to_string(row.size);
        NoteUnreadableMessage(eml->empty()              ? path + " is empty (the message had " + whole + " bytes)"
                              : eml->size() < row.size ? path + " is cut short (" + held + " of its " + whole +
                                                             " bytes are left)"
                                                       : path + " holds " + held + " bytes where the message had " +
                                                             whole);
        eml->clear();
        return HRESULT_FROM_WIN32(ERROR_FILE_INVALID);
    }
    return S_OK;
}

// A null envelope says that the file could not be parsed. A row without a message id, such as
// those Generate makes, is compared by subject and attachment count alone.
HRESULT Store::CheckRead(MESSAGEID id, const Envelope* envelope) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    MessageRow row;
    if (HRESULT hr = GetMessage(id, &row); FAILED(hr)) return hr;
    // What the index took from the file when the message came: a file that
    // reads otherwise (or not at all) is damaged, however long it is.
    if (envelope && envelope->subject == row.subject && envelope->attachments == row.attachments &&
        (row.messageId.empty() || envelope->messageId == row.messageId))
        return S_OK;
    std::string path;
    if (SUCCEEDED(SourcePath(id, &path)))
        NoteUnreadableMessage(path + " is damaged (it no longer reads as the message the index lists)");
    return HRESULT_FROM_WIN32(ERROR_FILE_INVALID);
}

// Device, inode, size and write time together identify one state of the file. A move by hard link
// keeps all four, so texts kept for the message still match, while a file renamed over it brings
// another inode. The time is in nanoseconds: 5 s and 20 ns give 5000000020.
HRESULT Store::StampSource(MESSAGEID id, SourceStamp* stamp) {
    std::string path;
    if (HRESULT hr = SourcePath(id, &path); FAILED(hr)) return hr;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return FromErrno(errno);
    stamp->dev = static_cast<ULONGLONG>(st.st_dev);
    stamp->ino = static_cast<ULONGLONG>(st.st_ino);
    stamp->size = static_cast<ULONGLONG>(st.st_size);
    stamp->written = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return S_OK;
}

// There is one slot: the texts of another message replace those kept before. The stamp tells
// KeptTexts whether the file is still the one the texts were taken from.
void Store::KeepTexts(MESSAGEID id, const SourceStamp& stamp, ParsedMessage texts) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    kept_ = Kept{id, stamp, std::move(texts)};
}

// Hands out a copy, so the slot can serve again. On a miss *texts is left as it was, and the
// caller has to parse the file.
bool Store::KeptTexts(MESSAGEID id, const SourceStamp& stamp, ParsedMessage* texts) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!kept_ || kept_->id != id || !(kept_->stamp == stamp)) return false;
    *texts = kept_->texts;
    return true;
}

HRESULT Store::SetState(MESSAGEID id, DWORD state, DWORD mask) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    MessageRow row;
    if (HRESULT hr = GetMessage(id, &row); FAILED(hr)) return hr;
    // Bits outside the user mask, such as the attachment mark, cannot be changed by a caller. Of
    // the rest, mask picks the bits and state gives their values: with row.state 6, mask 2 and
    // state 0, (6 & ~2) | 0 gives 4.
    mask &= MSG_USER_STATE_MASK;
    DWORD updated = (row.state & ~mask) | (state & mask);
    // With nothing to change there is neither a write nor a message. Further down, windows are
    // told only when the unread bit has changed; other bits change silently.
    if (updated == row.state) return S_FALSE;
    if (!db_.Prepare("UPDATE messages SET state = ?1 WHERE id = ?2").Bind(1, updated).Bind(2, id).Run())
        return DbError(db_);
    if ((updated ^ row.state) & MSG_UNREAD)
        Post(row.folder, (updated & MSG_UNREAD) ? WM_STORE_MARKEDUNREAD : WM_STORE_MARKEDREAD, id);
    return S_OK;
}

HRESULT Store::SetFolderRead(FOLDERID folder, bool read) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    FolderRow row;
    if (HRESULT hr = GetFolder(folder, &row); FAILED(hr)) return hr;
    // The WHERE clause picks just the rows that will change, so Changes() below counts real
    // changes and a folder that is already in the wanted state gives S_FALSE.
    if (!db_.Prepare(read ? "UPDATE messages SET state = state & ~2 WHERE folder = ?1 AND (state & 2) != 0"
                          : "UPDATE messages SET state = state | 2 WHERE folder = ?1 AND (state & 2) = 0")
             .Bind(1, folder)
             .Run())
        return DbError(db_);
    if (db_.Changes() == 0) return S_FALSE;
    // One message for the whole folder: Post passes 0xFFFFFFFF on as the value itself and not as a
    // pointer to an id.
    Post(folder, read ? WM_STORE_MARKEDREAD : WM_STORE_MARKEDUNREAD, 0xFFFFFFFFu);
    return S_OK;
}

HRESULT Store::Move(MESSAGEID id, FOLDERID folder) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    MessageRow row;
    if (HRESULT hr = GetMessage(id, &row); FAILED(hr)) return hr;
    std::string fromDir, toDir;
    if (HRESULT hr = FolderDir(row.folder, &fromDir); FAILED(hr)) return hr;
    if (HRESULT hr = FolderDir(folder, &toDir); FAILED(hr)) return hr;
    // Has to come before any file is touched: within one folder both paths are the same, and
    // clearing the target would delete the message's file. Tested after the lookup, so an unknown
    // target folder is an error and not S_FALSE.
    if (folder == row.folder) return S_FALSE;
    // The file is linked into its new folder before the index moves it and
    // unlinked from the old one after, so a kill at any point leaves the
    // file where the index says it is (and the other copy recorded).
    {
        qb::sql::Transaction tx(db_);
        if (!tx.Ok() || FAILED(Discard(fromDir, id)) || FAILED(Discard(toDir, id)) || !tx.Commit())
            return DbError(db_);
    }
    std::string from = MessagePath(fromDir, id), to = MessagePath(toDir, id);
    std::error_code ec;
    // A copy left by an earlier move that failed would make the link fail, as a hard link does not
    // replace an existing file.
    fs::remove(to, ec);
    fs::create_hard_link(from, to, ec);
    // Not all file systems have hard links, so a full copy is the fallback. If that fails too, the
    // row has not changed and both records stay; the next open spares the file in the old folder,
    // since the index still names it there.
    if (ec) {
        fs::copy_file(from, to, ec);
        if (ec) return FromErrno(ec.value());
    }
    {
        qb::sql::Transaction tx(db_);
        // The record of the new place goes in the same transaction as the row's move, since that
        // copy becomes the message at the commit. The record of the old place stays until Unlink
        // has removed the file there.
        if (!tx.Ok() || !db_.Prepare("UPDATE messages SET folder = ?1 WHERE id = ?2").Bind(1, folder).Bind(2, id).Run() ||
            !db_.Prepare("DELETE FROM discarded WHERE dir = ?1 AND id = ?2").BindText(1, toDir).Bind(2, id).Run() ||
            !tx.Commit()) {
            // The error is read first, before further statements run on the database. The rollback
            // comes before Unlink because Unlink deletes a record itself, and that must not be
            // undone together with the failed transaction.
            HRESULT hr = DbError(db_);
            tx.Rollback();
            Unlink(toDir, id);
            return hr;
        }
    }
    Unlink(fromDir, id);
    // To windows a move is a removal from the old folder and an arrival in the new one, under the
    // same id.
    Post(row.folder, WM_STORE_DELETEMSGS, id);
    Post(folder, WM_STORE_NEWMSGS, id);
    return S_OK;
}

// The row goes and the file is recorded as discarded in one transaction, then the file is
// unlinked. Once that is committed the message is gone and the answer is S_OK, even if the file
// itself stays behind for the next open to remove.
HRESULT Store::Remove(MESSAGEID id) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    MessageRow row;
    if (HRESULT hr = GetMessage(id, &row); FAILED(hr)) return hr;
    std::string dir;
    if (HRESULT hr = FolderDir(row.folder, &dir); FAILED(hr)) return hr;
    {
        qb::sql::Transaction tx(db_);
        if (!tx.Ok() || !db_.Prepare("DELETE FROM messages WHERE id = ?1").Bind(1, id).Run() ||
            FAILED(Discard(dir, id)) || !tx.Commit())
            return DbError(db_);
    }
    Unlink(dir, id);
    Post(row.folder, WM_STORE_DELETEMSGS, id);
    return S_OK;
}

HRESULT Store::SetNextId(MESSAGEID next) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
    // The counter may not go back: ids already in use would be handed out again, and the next open
    // would take files at or above the counter for leftovers. The highest value allowed is
    // 0xFFFFFFFE, which leaves one more id.
    if (next < nextId_ || next == 0xFFFFFFFFu) return E_INVALIDARG;
    ULONGLONG previous = nextId_;
    nextId_ = next;
    HRESULT hr = SaveNextId();
    if (FAILED(hr)) nextId_ = previous;
    return hr;
}

// Adds all messages in one transaction or none. Each message is built and written to its file,
// while its row is filled from the same fields and not by parsing as in Add; cc and the message id
// stay empty. The windows hear of the messages after the commit.
HRESULT Store::Generate(FOLDERID folder, size_t count, const GenerateOptions& options, MESSAGEID* first) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
    std::string dir;
    if (HRESULT hr = FolderDir(folder, &dir); FAILED(hr)) return hr;
    if (count == 0) return S_FALSE;
    // Tests the last id that will be needed, so AllocateId cannot run out inside the loop, where
    // its result is not looked at. With nextId_ at 0xFFFFFFFD, a count of 2 just fits and 3 is
    // refused.
    if (nextId_ + count - 1 > kLastId) return HRESULT_FROM_WIN32(ERROR_DATABASE_FULL);
    std::string accountName, accountAddress;
    Account(&accountName, &accountAddress);
    ULONGLONG newest = options.newest ? (ULONGLONG(options.newest->dwHighDateTime) << 32) | options.newest->dwLowDateTime
                                      : qb::Desktop().NowFileTime();
    // One generator with the given seed feeds senders, subjects, texts and attachments in turn. An
    // extra draw anywhere changes everything generated after it.
    std::mt19937 rng(options.seed);
    ULONGLONG start = nextId_;
    std::vector<MESSAGEID> added;
    added.reserve(count);
    qb::sql::Transaction tx(db_);
    HRESULT hr = tx.Ok() ? S_OK : DbError(db_);
    std::vector<std::string> files;
    for (size_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
        MailFields f;
        unsigned sender = static_cast<unsigned>(rng() % 500);
        f.from = {"Sender " + std::to_string(sender), "sender" + std::to_string(sender) + "@example.org"};
        f.to = {{accountName, accountAddress}};
        f.subject = std::string(kWords[rng() % 16]) + " " + kWords[rng() % 16] + " #" + std::to_string(i + 1);
        f.text = LoremBody(rng, options.bodyBytes);
        // Counts from 1: a value of 3 gives messages 3, 6, 9 and so on an attachment, and 0 gives
        // none.
        if (options.attachmentEvery && (i + 1) % options.attachmentEvery == 0)
            f.attachments.push_back({"notes-" + std::to_string(i + 1) + ".txt", "text/plain", LoremBody(rng, 256)});
        // The last message gets the newest time and earlier ones step back from it, so times rise
        // with the ids. With a count of 3 and a spacing of 10 the messages lie 20, 10 and 0 before
        // the newest. A time that would fall below 0 is set to 0.
        LONGLONG back = static_cast<LONGLONG>(count - 1 - i) * options.spacing;
        ULONGLONG received = newest > static_cast<ULONGLONG>(back) ? newest - static_cast<ULONGLONG>(back) : 0;
        std::string eml;
        if (!BuildMessage(f, received, &eml)) {
            hr = E_FAIL;
            break;
        }
        MessageRow r;
        AllocateId(&r.id);
        r.folder = folder;
        r.state = (options.unread ? MSG_UNREAD : 0) | (f.attachments.empty() ? 0 : MSG_HASATTACHMENTS);
        r.received = received;
        r.sent = received;
        r.size = static_cast<DWORD>(eml.size());
        r.attachments = static_cast<DWORD>(f.attachments.size());
        r.subject = f.subject;
        r.from = f.from.name;
        r.to = accountName + " <" + accountAddress + ">";
        std::string path = MessagePath(dir, r.id);
        // Written without the temporary name: nobody can look the file up before the commit, and
        // after a kill it lies at or above the saved counter, where DropLeftovers finds it.
        hr = WriteHostFile(path, eml);
        if (SUCCEEDED(hr)) {
            files.push_back(path);
            hr = InsertRow(r);
        }
        added.push_back(r.id);
    }
    if (SUCCEEDED(hr)) hr = SaveNextId();
    if (SUCCEEDED(hr) && !tx.Commit()) hr = DbError(db_);
    // Undoes the three things the loop has changed: the rows by the rollback, the counter in
    // memory, and the files written so far.
    if (FAILED(hr)) {
        tx.Rollback();
        nextId_ = start;
        for (const std::string& f : files) std::remove(f.c_str());
        return hr;
    }
    if (first) *first = static_cast<MESSAGEID>(start);
    for (MESSAGEID id : added) Post(folder, WM_STORE_NEWMSGS, id);
    return S_OK;
}

// ---- Notifications ----------------------------------------------------------------------

HRESULT Store::Register(FOLDERID folder, HWND window, const void* owner) {
    // The triple of folder, window and owner is the identity of a registration. A repeat answers
    // S_FALSE and adds nothing, so one Unregister is enough to end it. owner is only compared, not
    // used as a pointer.
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
    if (!IsWindow(window)) return E_INVALIDARG;
    Sweep();
    for (const Registration& r : registrations_)
        if (r.folder == folder && r.window == window && r.owner == owner) return S_FALSE;
    registrations_.push_back({folder, window, owner});
    return S_OK;
}

// Does not ask whether the store is open; Close has emptied the list, so a late call answers
// ERROR_NOT_FOUND.
HRESULT Store::Unregister(FOLDERID folder, HWND window, const void* owner) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
        if (it->folder == folder && it->window == window && it->owner == owner) {
            registrations_.erase(it);
            Sweep();
            return S_OK;
        }
    }
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

void Store::DropOwner(const void* owner) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::erase_if(registrations_, [owner](const Registration& r) { return r.owner == owner; });
    Sweep();
}

// A window registered for the folder by several owners is listed once, so it gets one message per
// change. The result is a copy that stays valid while registrations are dropped.
std::vector<HWND> Store::RegisteredWindows(FOLDERID folder) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::vector<HWND> windows;
    for (const Registration& r : registrations_)
        if (r.folder == folder && std::find(windows.begin(), windows.end(), r.window) == windows.end())
            windows.push_back(r.window);
    return windows;
}

// Sweeps first, so the count leaves out cells that could already be freed.
size_t Store::LiveCells() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    Sweep();
    size_t n = 0;
    for (const auto& [window, cells] : cells_) n += cells.size();
    return n;
}

// New messages carry the id itself in wParam. The other kinds carry a pointer to a cell holding
// the id, except for the whole-folder value. Cells are kept per window and id and reused, so
// repeated changes to one message need a single cell, whose address stays the same until it is
// freed. Called with lock_ held, as cells_ is shared.
void Store::Post(FOLDERID folder, UINT message, MESSAGEID id) {
    std::vector<HWND> windows = RegisteredWindows(folder);
    for (HWND window : windows) {
        WPARAM wParam = id;
        if (message != WM_STORE_NEWMSGS && id != 0xFFFFFFFFu) {
            auto& cell = cells_[window][id];
            if (!cell) cell = std::make_unique<MESSAGEID>(id);
            wParam = reinterpret_cast<WPARAM>(cell.get());
        }
        // A failed post drops all registrations of that window, in other folders too. This is
        // possible inside the loop because it runs over its own copy of the windows.
        if (!PostMessageW(window, message, wParam, 0))  // the window is gone
            std::erase_if(registrations_, [window](const Registration& r) { return r.window == window; });
    }
    // Cells are not freed when a message is read, so a sweep after 256 posts keeps those of
    // vanished windows from piling up.
    if (++postsSinceSweep_ >= 256) Sweep();
}

// Frees the cells of windows that no longer exist and are not registered.
void Store::Sweep() {
    // Both conditions are needed: a window that has unregistered but still exists may have
    // messages in its queue that point into its cells.
    postsSinceSweep_ = 0;
    for (auto it = cells_.begin(); it != cells_.end();) {
        HWND window = it->first;
        bool registered = std::any_of(registrations_.begin(), registrations_.end(),
                                      [window](const Registration& r) { return r.window == window; });
        if (!registered && !IsWindow(window)) it = cells_.erase(it);
        else ++it;
    }
}

// ---- Message files a read refused ------------------------------------------------------

namespace {

// Kept per machine, with a lock of its own: ReadSource adds to it while holding the store's lock,
// and TakeUnreadableMessageFiles empties it without touching a store.
struct UnreadableMessages : MachineState {
    explicit UnreadableMessages(Machine&) {}
    std::mutex lock;
    std::vector<std::string> reasons;
};

}  // namespace

// Works on the current machine. A reason already in the list is not added again, so a damaged file
// that is read many times shows up once until the list is taken.
void NoteUnreadableMessage(const std::string& reason) {
    auto& state = Current().State<UnreadableMessages>();
    std::lock_guard<std::mutex> hold(state.lock);
    if (std::find(state.reasons.begin(), state.reasons.end(), reason) == state.reasons.end())
        state.reasons.push_back(reason);
}

// ---- Open stores per machine ------------------------------------------------------------

namespace {

// Holds weak pointers, so the table does not keep a store open; that ends with its last holder.
// Stores still held when the machine goes are closed here, and from then on their methods that ask
// CheckOpen answer E_UNEXPECTED.
struct OpenStores : MachineState {
    explicit OpenStores(Machine&) {}
    ~OpenStores() override {
        for (auto& [key, weak] : stores)
            if (auto store = weak.lock()) store->Close();
    }
    std::mutex lock;
    std::map<std::string, std::weak_ptr<Store>> stores;
};

// An identity is a path component of the store's folder: only GUID text passes.
bool ValidIdentity(const std::string& identity) {
    // Dots, slashes and blanks do not pass, so the text stays a single path component. A GUID in
    // braces has 38 characters, well within the limit.
    if (identity.empty() || identity.size() > 64) return false;
    for (char c : identity)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-' && c != '{' && c != '}') return false;
    return true;
}

}  // namespace

// Reads the default identity from the user's registry. A missing and an empty value both answer
// ERROR_FILE_NOT_FOUND, which OpenStore passes on when it was asked for no particular identity.
HRESULT CurrentIdentity(Machine& machine, std::string* identity) {
    std::u16string value;
    if (RegGetString(machine, HKEY_CURRENT_USER, u"Identities", u"Default user ID", &value) != ERROR_SUCCESS ||
        value.empty())
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    *identity = WideToAnsi(value, CP_UTF8);
    return S_OK;
}

// Callers that name the same identity share one Store as long as one of them holds it; setup has
// no effect on a store that is already open. An empty request means the current identity.
HRESULT OpenStore(Machine& machine, const std::string& requested, const MailClientSetup* setup,
                  std::shared_ptr<Store>* out) {
    std::string identity = requested;
    if (identity.empty()) {
        if (HRESULT hr = CurrentIdentity(machine, &identity); FAILED(hr)) return hr;
    }
    if (!ValidIdentity(identity)) return E_INVALIDARG;
    // Folded, so that the same GUID in upper and lower case finds the same store and its index is
    // not opened twice.
    std::string key = Folded(identity);
    OpenStores& table = machine.State<OpenStores>();
    // Held until the new store is in the table. Two callers arriving together would otherwise both
    // find nothing and open the same index side by side.
    std::lock_guard<std::mutex> g(table.lock);
    if (auto existing = table.stores[key].lock()) {
        *out = existing;
        return S_OK;
    }
    WCHAR appData[MAX_PATH];
    {
        // SHGetFolderPathW takes no machine, so the scope makes this one current for the call. The
        // folder is created only for an installation; a mere read leaves the disk as it is.
        MachineScope scope(machine);
        HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | (setup ? CSIDL_FLAG_CREATE : 0), nullptr, 0,
                                      appData);
        if (FAILED(hr)) return hr;
    }
    std::u16string windowsRoot = std::u16string(appData) + u"\\Mail Store\\" + AnsiToWide(identity, CP_UTF8);
    std::string hostRoot;
    if (!machine.HostPath(windowsRoot, &hostRoot)) return HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
    auto store = std::make_shared<Store>(identity, hostRoot, windowsRoot);
    if (HRESULT hr = store->Open(setup); FAILED(hr)) {
        // An index that is there but cannot be read is refused, never
        // taken for an empty store.
        if (!store->Refusal().empty()) {
            MachineScope scope(machine);
            NoteStoreRefusal(store->Refusal());
        }
        return hr;
    }
    // Entered only after a successful open, so a store that failed is not shared and the next call
    // tries again.
    table.stores[key] = store;
    *out = store;
    return S_OK;
}

// Both helpers go through UTF-16, as the string functions convert between wide text and one code
// page at a time. An ANSI code page need not hold all characters, so text sent there and back may
// differ.
std::string Utf8ToAnsi(const std::string& utf8) { return WideToAnsi(AnsiToWide(utf8, CP_UTF8)); }
std::string AnsiToUtf8(const std::string& ansi) { return WideToAnsi(AnsiToWide(ansi), CP_UTF8); }

}  // namespace qb::mailstore

namespace qb {

// Empties the list as it hands it over, under one hold of the lock, so a reason noted meanwhile is
// not lost. A file that is still unreadable is noted again at its next read.
std::vector<std::string> TakeUnreadableMessageFiles(Machine& machine) {
    auto& state = machine.State<mailstore::UnreadableMessages>();
    std::lock_guard<std::mutex> hold(state.lock);
    return std::exchange(state.reasons, {});
}

}  // namespace qb
