// Shared pieces of the file stand-in: path resolution, error mapping, the
// per-machine store of creation times and attributes, the in-process table of
// open files that enforces share modes, and the file object itself.
#pragma once

#include "kernel/kernel_internal.h"

#include <qb/sqlite.h>
#include <win/files.h>

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>

namespace qb::kernel {

// ---- Paths and errors ------------------------------------------------------------
// Maps a Windows path of the current machine to its host path. Fails with
// ERROR_PATH_NOT_FOUND for an empty path or one the machine cannot express
// (UNC, ".." above the root) and ERROR_INVALID_NAME for characters no file
// name may hold (wildcards too, unless allowWildcards).
bool ResolvePath(const WCHAR* path, std::string* host, DWORD* error, bool allowWildcards = false);
// The same for an 8-bit path in the machine's code page.
bool ResolvePathA(const char* path, std::string* host, DWORD* error, bool allowWildcards = false);
// Win32 error for an errno of an operation on host path `path` (ENOENT gives
// ERROR_PATH_NOT_FOUND when the parent folder is missing too).
DWORD ErrorFromErrno(int err, const std::string& path = {});

// FILETIME counts of host times and back.
ULONGLONG FileTimeFromTimespec(const struct timespec& ts);
struct timespec TimespecFromFileTime(ULONGLONG ft);
inline FILETIME ToFileTime(ULONGLONG v) {
    return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}
inline ULONGLONG FromFileTime(const FILETIME& ft) {
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// ---- Per-machine store -------------------------------------------------------------
// Attributes kept beside the file (the rest come from the host).
constexpr DWORD kStoredAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Creation times and stored attributes of the files the platform made, in
// "<machine root>/filetimes.db" (SQLite), keyed by the host path below the
// machine root together with the inode, so that an entry never outlives its
// file: a file replaced behind the platform's back does not inherit it.
class FileStore : public qb::MachineState {
public:
    explicit FileStore(qb::Machine& machine);
    // S_OK, or why the store's file was refused (the world does not open then).
    HRESULT OpenResult(std::string* why) const;

    struct Entry {
        ULONGLONG created;
        DWORD attributes;
    };
    std::optional<Entry> Find(const std::string& host, ino_t ino);
    void Put(const std::string& host, ino_t ino, ULONGLONG created, DWORD attributes);
    void Remove(const std::string& host);
    // Moves the entries of a file or of a whole folder tree.
    void Rename(const std::string& from, const std::string& to);

private:
    bool Key(const std::string& host, std::string* key) const;
    std::string root_;
    std::mutex lock_;  // one connection, used by every thread of the machine
    qb::sql::Database db_;
    HRESULT openResult_ = S_OK;
    std::string refusal_;
};

// Facts about a host entry as the platform reports them.
struct FileFacts {
    DWORD attributes = 0;
    ULONGLONG created = 0, accessed = 0, written = 0;
    ULONGLONG size = 0;
    ino_t ino = 0;
    dev_t dev = 0;
    nlink_t links = 0;
};
// Fills facts from a stat of host (followLinks: stat, else lstat), on the
// current machine.
bool StatFacts(const std::string& host, bool followLinks, FileFacts* facts, DWORD* error);
// The same for an open file of a machine; host names its store entry.
bool StatFactsOfFd(qb::Machine& machine, int fd, const std::string& host, FileFacts* facts, DWORD* error);
// Records a new file or folder of the current machine: creation time now
// (machine clock) and its stored attributes.
void NoteCreated(const std::string& host, DWORD attributes);

// ---- Open-file table --------------------------------------------------------------
// Every open file handle and every mapping, by host file identity; a single
// process-wide lock makes the share check and the registration one step.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileIdentity&) const = default;
};
// FILE_READ_DATA / FILE_WRITE_DATA / DELETE bits of an access mask.
DWORD NormalizeAccess(DWORD access);
// Whether an opener with (access, share) may join the existing openers.
bool ShareCompatible(const FileIdentity& id, DWORD access, DWORD share);
void RegisterOpen(const FileIdentity& id, DWORD access, DWORD share);
void UnregisterOpen(const FileIdentity& id, DWORD access, DWORD share);
// The lock of the table; the calls above and below expect it held.
std::mutex& OpenFilesLock();
// Whether a file may be deleted, renamed or replaced now: every opener
// shares delete. Answers true for a host path that does not exist.
bool DeleteAllowedLocked(const std::string& host);
void AddMappingLocked(const FileIdentity& id, int delta);
bool HasMappingsLocked(const FileIdentity& id);

// ---- File objects ----------------------------------------------------------------
class FileObject : public KernelObject {
public:
    FileObject(qb::Machine& machine, int fd, std::string host, FileIdentity id, DWORD access, DWORD share,
               bool directory, bool deleteOnClose);
    ~FileObject() override;
    const char* KindName() const override { return "file"; }

    int Fd() const { return fd_; }
    qb::Machine& Machine() const { return *machine_; }
    const std::string& Host() const { return host_; }
    const FileIdentity& Identity() const { return id_; }
    bool CanRead() const { return (access_ & FILE_READ_DATA) != 0; }
    bool CanWrite() const { return (access_ & FILE_WRITE_DATA) != 0; }
    bool IsDirectory() const { return directory_; }
    // The position, shared by every handle duplicated from this one.
    std::mutex& Lock() { return lock_; }
    LONGLONG position = 0;

private:
    qb::Machine* machine_;
    int fd_;
    std::string host_;
    FileIdentity id_;
    DWORD access_;
    DWORD share_;
    bool directory_;
    bool deleteOnClose_;
    std::mutex lock_;
};

// Opens or creates a file as CreateFileW does; null with the last error set.
// *existed tells whether the file was there before.
std::shared_ptr<FileObject> OpenFile(const std::string& host, DWORD access, DWORD share, DWORD disposition,
                                     DWORD flagsAndAttributes, bool* existed);
// After a write: keeps the host's last-write time, or moves it one tick past
// `before` (the time before the write) when the host's did not pass it.
void MarkWritten(int fd, ULONGLONG before);
ULONGLONG LastWriteOf(int fd);

// Creates the folders of a Windows path that are missing (as CreateDirectory
// would, creation times included).
bool EnsureFolders(std::u16string_view windowsPath);

// Resolves "." and ".." of a Windows path, keeping its root ("X:\",
// "\\server\share\", "\" or "X:"); a trailing backslash stays.
std::u16string CanonicalizePath(std::u16string_view path);
// GetFullPathName's answer: absolute on the current machine, canonical.
std::u16string FullPath(std::u16string_view name);

// Copies a narrow result into a caller's buffer the way the path calls
// answer: the length without NUL, or the size needed with the NUL.
DWORD CopyOut(std::u16string_view text, LPWSTR buffer, DWORD size);
DWORD CopyOutA(std::string_view text, LPSTR buffer, DWORD size);

}  // namespace qb::kernel
