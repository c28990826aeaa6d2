// Path resolution, error mapping, the per-machine store of creation times
// and attributes, and the in-process table of open files.
#include "kernel/files_internal.h"

#include "core/machine_stores.h"

#include <qb/storerefusals.h>

#include <qb/text.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace qb::kernel {

// ---- Paths and errors ------------------------------------------------------------

namespace {

// Translates paths, error codes, times and sharing rules between the Windows file API and the
// host's file system. Paths are resolved first; StatFacts and StatFactsOfFd then read the host's
// metadata, and FillFacts merges in the creation time and attributes that FileStore keeps in its
// database. FileStore takes its own lock around its queries. The table of open files is shared by
// the whole process, and its functions do not take OpenFilesLock, so the caller has to hold it,
// from ShareCompatible through RegisterOpen when opening.
bool IsDriveLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

DWORD CheckCharacters(std::u16string_view p, bool allowWildcards) {
    size_t start = 0;
    // Only a desktop machine has drive letters, so C: is skipped there and a colon anywhere else
    // is refused, as in C:\a:b.
    if (qb::Current().IsDesktop() && p.size() >= 2 && p[1] == u':' && IsDriveLetter(p[0])) start = 2;
    for (size_t i = start; i < p.size(); ++i) {
        WCHAR c = p[i];
        if (c < 32 || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u':') return ERROR_INVALID_NAME;
        if ((c == u'*' || c == u'?') && !allowWildcards) return ERROR_INVALID_NAME;
    }
    return 0;
}

}  // namespace

bool ResolvePath(const WCHAR* path, std::string* host, DWORD* error, bool allowWildcards) {
    if (!path || !*path) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    std::u16string_view p(path);
    // "\\?\C:\..." is the same path without the length limit.
    if (p.substr(0, 4) == u"\\\\?\\") p.remove_prefix(4);
    // Comes after the prefix is removed, since its question mark would otherwise be refused as a
    // wildcard.
    if (DWORD e = CheckCharacters(p, allowWildcards)) {
        *error = e;
        return false;
    }
    if (!qb::Current().HostPath(p, host)) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    return true;
}

bool ResolvePathA(const char* path, std::string* host, DWORD* error, bool allowWildcards) {
    // Only null is caught before the conversion; an empty path gets the same error from
    // ResolvePath.
    if (!path) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    std::u16string wide = AnsiToWide(path);
    return ResolvePath(wide.c_str(), host, error, allowWildcards);
}

// Errors without a case of their own become ERROR_INVALID_FUNCTION. The path is used only for
// ENOENT and may be empty.
DWORD ErrorFromErrno(int err, const std::string& path) {
    switch (err) {
        case 0:
            return 0;
        // The host does not say whether the file or a folder above it is missing, so the parent is
        // looked up: for /a/b/c the answer is ERROR_FILE_NOT_FOUND when /a/b is a folder and
        // ERROR_PATH_NOT_FOUND when it is not.
        case ENOENT: {
            if (path.empty()) return ERROR_FILE_NOT_FOUND;
            auto slash = path.find_last_of('/');
            struct stat st;
            if (slash == std::string::npos || (stat(path.substr(0, slash).c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
                return ERROR_FILE_NOT_FOUND;
            return ERROR_PATH_NOT_FOUND;
        }
        case ENOTDIR:
        case ELOOP:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EXDEV:
            return ERROR_NOT_SAME_DEVICE;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case EBUSY:
            return ERROR_SHARING_VIOLATION;
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

// ---- Times -----------------------------------------------------------------------

namespace {
constexpr LONGLONG kUnixEpoch = 116444736000000000LL;  // 1970-01-01 as a FILETIME count
}

// Counts ticks of 100 ns from 1601. One second and 500 ns after 1970 gives 116444736000000000 +
// 10000000 + 5 = 116444736010000005; a time before 1601 becomes 0.
ULONGLONG FileTimeFromTimespec(const struct timespec& ts) {
    LONGLONG v = kUnixEpoch + static_cast<LONGLONG>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
    return v < 0 ? 0 : static_cast<ULONGLONG>(v);
}

struct timespec TimespecFromFileTime(ULONGLONG ft) {
    LONGLONG rel = static_cast<LONGLONG>(ft) - kUnixEpoch;
    LONGLONG sec = rel / 10000000LL;
    LONGLONG rem = rel % 10000000LL;
    // Division rounds toward zero, but tv_nsec must not be negative. One tick before 1970 gives
    // sec 0 and rem -1, which become sec -1 and rem 9999999, so tv_nsec is 999999900.
    if (rem < 0) {
        rem += 10000000LL;
        --sec;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem * 100);
    return ts;
}

namespace {
ULONGLONG FromStatx(const struct statx_timestamp& t) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(t.tv_sec);
    ts.tv_nsec = static_cast<long>(t.tv_nsec);
    return FileTimeFromTimespec(ts);
}
}  // namespace

// Returns 0 when the descriptor cannot be queried.
ULONGLONG LastWriteOf(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    return FileTimeFromTimespec(st.st_mtim);
}

// The caller reads the write time before writing and passes it as before, so that each write
// leaves a later time.
void MarkWritten(int fd, ULONGLONG before) {
    // The host stamped the write; when its clock did not move past the
    // earlier time (two writes within its granularity), move it one tick on.
    ULONGLONG after = LastWriteOf(fd);
    if (after > before) return;
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the write
    // time. If before and after are both 1000, the file gets 1001.
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = TimespecFromFileTime(before + 1);
    futimens(fd, times);
}

// ---- Store -----------------------------------------------------------------------

namespace {
// Paths are stored relative to the machine's root. The inode tells which file at that path the row
// was written for.
const char kFileStoreSchema[] =
    "CREATE TABLE IF NOT EXISTS files(path TEXT PRIMARY KEY, ino INTEGER NOT NULL,"
    " created INTEGER NOT NULL, attrs INTEGER NOT NULL) WITHOUT ROWID;";
}  // namespace

FileStore::FileStore(qb::Machine& machine) : root_(machine.Root()) {
    // Only a file that is not there is made new: one that cannot be read
    // would lose every stored time and attribute, so it refuses the world.
    if (!db_.OpenStore(root_ + "/filetimes.db", kFileStoreSchema, {"files"})) {
        refusal_ = db_.OpenError();
        openResult_ = HRESULT_FROM_WIN32(qb::core::StoreOpenError(db_, ERROR_FILE_INVALID));
        // NoteStoreRefusal is given no machine, so the scope makes this one current while it runs.
        qb::MachineScope scope(machine);
        qb::NoteStoreRefusal(refusal_);
    }
}

// Writes *why only when the store was refused; otherwise the caller's text stays as it was.
HRESULT FileStore::OpenResult(std::string* why) const {
    if (!refusal_.empty()) *why = refusal_;
    return openResult_;
}

// Turns a host path into the table's key: with root /r, /r/a/b becomes a/b. The root itself has no
// key, and the test for the slash keeps a sibling such as /rx/a from passing as a path below it.
bool FileStore::Key(const std::string& host, std::string* key) const {
    if (host.size() <= root_.size() + 1 || host.compare(0, root_.size(), root_) != 0 || host[root_.size()] != '/')
        return false;
    *key = host.substr(root_.size() + 1);
    return true;
}

std::optional<FileStore::Entry> FileStore::Find(const std::string& host, ino_t ino) {
    std::string key;
    if (!Key(host, &key)) return std::nullopt;
    std::lock_guard<std::mutex> lock(lock_);
    auto s = db_.Prepare("SELECT ino, created, attrs FROM files WHERE path = ?1");
    s.BindText(1, key);
    // Another inode means that the path now holds a different file from the one recorded, so the
    // old row's time and attributes must not be applied to it.
    if (!s.Step() || static_cast<ino_t>(s.Int(0)) != ino) return std::nullopt;
    return Entry{static_cast<ULONGLONG>(s.Int(1)), static_cast<DWORD>(s.Int(2))};
}

// Replaces the row of an earlier file at the same path. Attributes outside kStoredAttributes are
// dropped, and a path outside the root is silently ignored.
void FileStore::Put(const std::string& host, ino_t ino, ULONGLONG created, DWORD attributes) {
    std::string key;
    if (!Key(host, &key)) return;
    std::lock_guard<std::mutex> lock(lock_);
    db_.Prepare("INSERT OR REPLACE INTO files(path, ino, created, attrs) VALUES(?1, ?2, ?3, ?4)")
        .BindText(1, key)
        .Bind(2, static_cast<std::int64_t>(ino))
        .Bind(3, static_cast<std::int64_t>(created))
        .Bind(4, attributes & kStoredAttributes)
        .Run();
}

void FileStore::Remove(const std::string& host) {
    std::string key;
    if (!Key(host, &key)) return;
    std::lock_guard<std::mutex> lock(lock_);
    db_.Prepare("DELETE FROM files WHERE path = ?1").BindText(1, key).Run();
}

void FileStore::Rename(const std::string& from, const std::string& to) {
    std::string a, b;
    if (!Key(from, &a) || !Key(to, &b)) return;
    std::lock_guard<std::mutex> lock(lock_);
    // Entries below a folder sort between "<folder>/" and "<folder>0".
    qb::sql::Transaction tx(db_);
    // Both statements run in one transaction, so the target's rows are not lost unless the
    // source's rows move too.
    if (!tx.Ok()) return;
    // Rows at the target go first, as the moved ones would collide with them on the primary key.
    // In ASCII 0 directly follows the slash, so for folder d the range takes in d/x but neither
    // d.txt nor d0.
    db_.Prepare("DELETE FROM files WHERE path = ?1 OR (path >= ?1 || '/' AND path < ?1 || '0')").BindText(1, b).Run();
    // Swaps the leading part of each path: from old to new/x, the row old/f keeps /f, which starts
    // at character 4, and becomes new/x/f. The row of old itself keeps nothing and becomes new/x.
    db_.Prepare("UPDATE files SET path = ?2 || substr(path, length(?1) + 1)"
                " WHERE path = ?1 OR (path >= ?1 || '/' AND path < ?1 || '0')")
        .BindText(1, a)
        .BindText(2, b)
        .Run();
    tx.Commit();
}

// ---- Facts -----------------------------------------------------------------------

namespace {

// Expects sx to describe the file at host, because the stored row is found by the path and
// accepted only if the inode agrees.
void FillFacts(qb::Machine& machine, const struct statx& sx, const std::string& host, FileFacts* f) {
    f->ino = static_cast<ino_t>(sx.stx_ino);
    f->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    f->links = sx.stx_nlink;
    f->accessed = FromStatx(sx.stx_atime);
    f->written = FromStatx(sx.stx_mtime);
    bool dir = S_ISDIR(sx.stx_mode);
    bool link = S_ISLNK(sx.stx_mode);
    f->size = (dir || link) ? 0 : sx.stx_size;
    DWORD a = 0;
    if (dir) a |= FILE_ATTRIBUTE_DIRECTORY;
    if (link) a |= FILE_ATTRIBUTE_REPARSE_POINT;
    // Read-only follows the owner's write bit: mode 0444 sets it and 0644 does not.
    if (!link && !(sx.stx_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
    if (auto e = machine.State<FileStore>().Find(host, f->ino)) {
        f->created = e->created;
        a |= e->attributes & kStoredAttributes;
    } else {
        // Not made by the platform: the host's birth time where it keeps one.
        f->created = (sx.stx_mask & STATX_BTIME) ? FromStatx(sx.stx_btime) : f->written;
        // A file without a row has no stored archive bit, so it is reported as set.
        if (!dir) a |= FILE_ATTRIBUTE_ARCHIVE;
    }
    // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it appears just when nothing else is set.
    f->attributes = a ? a : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace

bool StatFacts(const std::string& host, bool followLinks, FileFacts* facts, DWORD* error) {
    struct statx sx;
    // Without followLinks the facts are those of the link itself, which FillFacts reports as a
    // reparse point of size 0.
    int flags = AT_STATX_SYNC_AS_STAT | (followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
    if (statx(AT_FDCWD, host.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        *error = ErrorFromErrno(errno, host);
        return false;
    }
    FillFacts(qb::Current(), sx, host, facts);
    return true;
}

// The descriptor decides which file is described; host serves only to find its stored row. The
// machine is a parameter, so it need not be the current one.
bool StatFactsOfFd(qb::Machine& machine, int fd, const std::string& host, FileFacts* facts, DWORD* error) {
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        *error = ErrorFromErrno(errno);
        return false;
    }
    FillFacts(machine, sx, host, facts);
    return true;
}

// Call once the file exists, because the row needs its inode. The creation time comes from the
// machine's clock, not the host's, and lstat records a new link rather than its target.
void NoteCreated(const std::string& host, DWORD attributes) {
    qb::Machine& machine = qb::Current();
    ULONGLONG now = machine.NowFileTime();
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) return;
    machine.State<FileStore>().Put(host, st.st_ino, now, attributes);
}

// ---- Open files ------------------------------------------------------------------

namespace {

// Files are told apart by device and inode, so two hard links to one file share an entry and its
// sharing rules.
struct IdentityHash {
    size_t operator()(const FileIdentity& id) const {
        return std::hash<ULONGLONG>()(static_cast<ULONGLONG>(id.ino) * 31 + static_cast<ULONGLONG>(id.dev));
    }
};
struct Opener {
    DWORD access;
    DWORD share;
};
// Mappings are counted apart from the openers, so an entry can remain after the last opener has
// gone.
struct OpenEntry {
    std::vector<Opener> openers;
    int mappings = 0;
};
std::unordered_map<FileIdentity, OpenEntry, IdentityHash>& OpenFiles() {
    // Never freed, so the table remains usable while static objects are destroyed at exit.
    static auto* table = new std::unordered_map<FileIdentity, OpenEntry, IdentityHash>;
    return *table;
}
void Prune(const FileIdentity& id) {
    auto it = OpenFiles().find(id);
    if (it != OpenFiles().end() && it->second.openers.empty() && it->second.mappings == 0) OpenFiles().erase(it);
}

}  // namespace

std::mutex& OpenFilesLock() {
    static auto* m = new std::mutex;
    return *m;
}

// Reduces an access mask to the three rights that sharing looks at: GENERIC_EXECUTE becomes
// FILE_READ_DATA and FILE_APPEND_DATA becomes FILE_WRITE_DATA. A mask that asks only for
// attributes becomes 0.
DWORD NormalizeAccess(DWORD access) {
    DWORD out = 0;
    if (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | GENERIC_EXECUTE | FILE_EXECUTE)) out |= FILE_READ_DATA;
    if (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) out |= FILE_WRITE_DATA;
    if (access & (GENERIC_ALL | DELETE)) out |= DELETE;
    return out;
}

// An open without data access (attributes, times) takes no part in sharing.
bool ShareCompatible(const FileIdentity& id, DWORD access, DWORD share) {
    if (access == 0) return true;
    auto it = OpenFiles().find(id);
    if (it == OpenFiles().end()) return true;
    // Tells whether access a needs something that share mode s does not grant. It is tested both
    // ways: if an open reader shares only reading, a new writer is refused even when that writer
    // shares everything.
    auto conflicts = [](DWORD a, DWORD s) {
        return ((a & FILE_READ_DATA) && !(s & FILE_SHARE_READ)) || ((a & FILE_WRITE_DATA) && !(s & FILE_SHARE_WRITE)) ||
               ((a & DELETE) && !(s & FILE_SHARE_DELETE));
    };
    for (const Opener& o : it->second.openers)
        if (conflicts(access, o.share) || conflicts(o.access, share)) return false;
    return true;
}

void RegisterOpen(const FileIdentity& id, DWORD access, DWORD share) {
    // Such an open leaves no record, and UnregisterOpen skips it in the same way.
    if (access == 0) return;
    OpenFiles()[id].openers.push_back(Opener{access, share});
}

void UnregisterOpen(const FileIdentity& id, DWORD access, DWORD share) {
    if (access == 0) return;
    auto it = OpenFiles().find(id);
    if (it == OpenFiles().end()) return;
    auto& v = it->second.openers;
    // Takes the same access and share as RegisterOpen did. Openers with equal values are
    // interchangeable, so removing one match is enough.
    for (auto o = v.begin(); o != v.end(); ++o)
        if (o->access == access && o->share == share) {
            v.erase(o);
            break;
        }
    Prune(id);
}

bool DeleteAllowedLocked(const std::string& host) {
    struct stat st;
    // A path that cannot be examined is not held back here, which leaves the error to the deletion
    // itself.
    if (lstat(host.c_str(), &st) != 0) return true;
    auto it = OpenFiles().find(FileIdentity{st.st_dev, st.st_ino});
    if (it == OpenFiles().end()) return true;
    for (const Opener& o : it->second.openers)
        if (!(o.share & FILE_SHARE_DELETE)) return false;
    return true;
}

void AddMappingLocked(const FileIdentity& id, int delta) {
    // Indexing creates a missing entry, so Prune has to follow to remove one left with no mappings
    // and no openers.
    OpenFiles()[id].mappings += delta;
    Prune(id);
}

bool HasMappingsLocked(const FileIdentity& id) {
    auto it = OpenFiles().find(id);
    return it != OpenFiles().end() && it->second.mappings > 0;
}

// ---- Buffers ---------------------------------------------------------------------

DWORD CopyOut(std::u16string_view text, LPWSTR buffer, DWORD size) {
    // The size counts characters, terminator included. For "abc" a size of 3 writes nothing and
    // returns 4, the size needed; a size of 4 copies the text and returns 3.
    if (!buffer || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

// Follows the same rule as CopyOut, with sizes in bytes.
DWORD CopyOutA(std::string_view text, LPSTR buffer, DWORD size) {
    if (!buffer || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

}  // namespace qb::kernel

namespace qb::core {

HRESULT OpenFileAttributes(Machine& machine, std::string* why) {
    return machine.State<kernel::FileStore>().OpenResult(why);
}

}  // namespace qb::core
