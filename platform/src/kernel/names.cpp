// Attributes, deletion, copies, moves and folders.
#include "kernel/files_internal.h"

#include <qb/text.h>

#include <cerrno>
#include <cstdio>
#include <type_traits>
#include <fcntl.h>
#include <unistd.h>

using namespace qb::kernel;

namespace {

// Resolves a W or A path; the A form converts with the machine's code page.
bool Resolve(LPCWSTR w, std::string* host, DWORD* error) { return ResolvePath(w, host, error); }
bool Resolve(LPCSTR a, std::string* host, DWORD* error) { return ResolvePathA(a, host, error); }

// Folds the result into a single DWORD: INVALID_FILE_ATTRIBUTES means StatFacts failed and the
// reason is in *error. The last error is not touched here; GetFileAttributesT sets it.
DWORD GetAttributes(const std::string& host, DWORD* error) {
    FileFacts facts;
    if (!StatFacts(host, false, &facts, error)) return INVALID_FILE_ATTRIBUTES;
    return facts.attributes;
}

// Char selects the Resolve overload, so the W and A exports share one body. The last error is
// written only on failure, and error is read only after Resolve or GetAttributes has failed and
// filled it.
template <class Char>
DWORD GetFileAttributesT(const Char* name) {
    // An injected failure returns before the name is looked at, and this function sets no error
    // code of its own for it.
    if (Injected("GetFileAttributes")) return INVALID_FILE_ATTRIBUTES;
    std::string host;
    DWORD error;
    if (!Resolve(name, &host, &error)) return FailWith(error, INVALID_FILE_ATTRIBUTES);
    DWORD attributes = GetAttributes(host, &error);
    if (attributes == INVALID_FILE_ATTRIBUTES) SetLastError(error);
    return attributes;
}

template <class Char>
BOOL GetFileAttributesExT(const Char* name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
    if (Injected("GetFileAttributesEx")) return FALSE;
    // Both arguments are checked before the path is resolved, so a bad level or a null info gives
    // ERROR_INVALID_PARAMETER even when the name is bad too.
    if (level != GetFileExInfoStandard || !info) return Fail(ERROR_INVALID_PARAMETER);
    std::string host;
    DWORD error;
    if (!Resolve(name, &host, &error)) return Fail(error);
    FileFacts facts;
    if (!StatFacts(host, false, &facts, &error)) return Fail(error);
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
    data->dwFileAttributes = facts.attributes;
    data->ftCreationTime = ToFileTime(facts.created);
    data->ftLastAccessTime = ToFileTime(facts.accessed);
    data->ftLastWriteTime = ToFileTime(facts.written);
    // The 64-bit size is split into two halves. A file of 5 GiB, 0x140000000 bytes, gives 1 in the
    // high part and 0x40000000 in the low part.
    data->nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(facts.size & 0xFFFFFFFF);
    return TRUE;
}

// Attributes live in two places: read-only is mirrored in the host's permission bits, where
// IsReadOnlyFile finds it, and the bits in kStoredAttributes go to the FileStore.
template <class Char>
BOOL SetFileAttributesT(const Char* name, DWORD attributes) {
    if (Injected("SetFileAttributes")) return FALSE;
    std::string host;
    DWORD error;
    if (!Resolve(name, &host, &error)) return Fail(error);
    FileFacts facts;
    if (!StatFacts(host, false, &facts, &error)) return Fail(error);
    // chmod follows symbolic links, so for a link it would change the file pointed to. A link
    // therefore gets only the store entry below.
    if (!(facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        struct stat st;
        if (lstat(host.c_str(), &st) != 0) return Fail(ErrorFromErrno(errno, host));
        mode_t mode = st.st_mode & 07777;
        // Setting read-only clears all three write bits, but clearing it gives back only the
        // owner's. Mode 0664 becomes 0444 and then 0644, so group write does not return.
        mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222u) : (mode | S_IWUSR);
        if (chmod(host.c_str(), mode) != 0) return Fail(ErrorFromErrno(errno, host));
    }
    // The inode and creation time just read are passed along with the new bits, so changing
    // attributes does not make the file look newly created.
    qb::Current().State<FileStore>().Put(host, facts.ino, facts.created, attributes & kStoredAttributes);
    return TRUE;
}

// Looks at the owner's write bit alone: 0444 is read-only, 0644 is not. Despite the name it is
// also applied to folders, by RemoveDirectoryHost. Links never count as read-only, so st should
// come from lstat when links matter.
bool IsReadOnlyFile(const struct stat& st) { return !S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR); }

// Works through lstat and unlink, so a link is removed itself and its target stays. MoveHost also
// ends a cross-device move here, which is why this function takes the open-files lock itself and
// must not be called with it held.
BOOL DeleteHost(const std::string& host) {
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) return Fail(ErrorFromErrno(errno, host));
    // unlink asks for write permission on the folder, not on the file, so the host would delete a
    // read-only file. The refusal has to be made here.
    if (S_ISDIR(st.st_mode) || IsReadOnlyFile(st)) return Fail(ERROR_ACCESS_DENIED);
    // The sharing check and the unlink happen under one hold of the lock, so other code that takes
    // this lock cannot change the answer in between.
    std::lock_guard<std::mutex> lock(OpenFilesLock());
    if (!DeleteAllowedLocked(host)) return Fail(ERROR_SHARING_VIOLATION);
    if (unlink(host.c_str()) != 0) return Fail(ErrorFromErrno(errno, host));
    // The entry is dropped only after unlink has succeeded; a failed delete keeps the file's
    // stored attributes and creation time.
    qb::Current().State<FileStore>().Remove(host);
    return TRUE;
}

// Copies the bytes, the attributes and the last-write time; the copy is a new
// file with a creation time of now.
BOOL CopyHost(const std::string& from, const std::string& to, bool failIfExists) {
    // Asking for full sharing lets the copy run beside other users of the source. When OpenFile
    // returns null, the code below returns FALSE and leaves the last error as it stands.
    auto source = OpenFile(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                           0, nullptr);
    if (!source) return FALSE;
    if (source->IsDirectory()) return Fail(ERROR_ACCESS_DENIED);
    FileFacts facts;
    DWORD error;
    // The facts come from the open descriptor, so they belong to the file being read even if the
    // path is renamed meanwhile. They are taken before the first read, which may change the access
    // time.
    if (!StatFactsOfFd(source->Machine(), source->Fd(), from, &facts, &error)) return Fail(error);
    struct stat existing;
    // Only an overwriting copy needs this check, since CREATE_NEW refuses any existing target. It
    // must come before OpenFile, because CREATE_ALWAYS empties an existing file.
    if (!failIfExists && lstat(to.c_str(), &existing) == 0 && (S_ISDIR(existing.st_mode) || IsReadOnlyFile(existing)))
        return Fail(ERROR_ACCESS_DENIED);
    auto target = OpenFile(to, GENERIC_WRITE, 0, failIfExists ? CREATE_NEW : CREATE_ALWAYS, 0, nullptr);
    if (!target) return FALSE;
    char buffer[65536];
    off_t offset = 0;
    // Copies in blocks of up to 64 KiB at explicit offsets, without using the descriptors' file
    // positions. A file of 150000 bytes takes reads of 65536, 65536 and 18928 bytes, then a read
    // of 0 ends the loop; an empty file ends at the first read.
    for (;;) {
        ssize_t n = pread(source->Fd(), buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(ErrorFromErrno(errno));
        if (n == 0) break;
        // pwrite may take fewer bytes than offered, so the rest is offered again from where it
        // stopped. An interrupted call is simply repeated.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = pwrite(target->Fd(), buffer + done, static_cast<size_t>(n - done), offset + done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return Fail(ErrorFromErrno(errno));
            done += w;
        }
        offset += n;
    }
    // The times are set after the last write, because each write moves the modification time to
    // now. futimens expects the access time first and the modification time second.
    struct timespec times[2] = {TimespecFromFileTime(facts.accessed), TimespecFromFileTime(facts.written)};
    futimens(target->Fd(), times);
    ULONGLONG created = qb::Current().NowFileTime();
    DWORD stored = facts.attributes & kStoredAttributes;
    struct stat st;
    if (fstat(target->Fd(), &st) == 0) {
        // The store entry needs the target's own inode, hence the fstat. The archive bit is added
        // whether or not the source had it.
        qb::Current().State<FileStore>().Put(to, st.st_ino, created, stored | FILE_ATTRIBUTE_ARCHIVE);
        // Read-only comes last and goes through the descriptor. The target is already open for
        // writing, so removing the write bits does not disturb this copy.
        if (facts.attributes & FILE_ATTRIBUTE_READONLY) fchmod(target->Fd(), st.st_mode & ~0222u);
    }
    return TRUE;
}

// A rename is a change to the folder, so the folder must be flushed for the new name to survive a
// crash. This is best effort: if the folder cannot be opened the function returns quietly, and the
// move still counts as done.
void SyncFolderOf(const std::string& host) {
    auto slash = host.find_last_of('/');
    if (slash == std::string::npos) return;
    int fd = open(host.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Tries three routes in turn: a respelling when both names resolve to one host path, a rename
// under the open-files lock, and a copy followed by a delete when the target is on another file
// system. toHost is taken by value because the first route rewrites it, and toName carries the
// caller's spelling, which the resolved path has lost.
BOOL MoveHost(const std::string& fromHost, std::string toHost, const std::u16string& toName, DWORD flags) {
    if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return Fail(ERROR_INVALID_PARAMETER);
    struct stat src;
    if (lstat(fromHost.c_str(), &src) != 0) return Fail(ErrorFromErrno(errno, fromHost));
    if (toHost == fromHost) {
        // Only the case of the name changes: take the new name as written.
        auto slash = toHost.find_last_of('/');
        auto cut = toName.find_last_of(u"\\/");
        std::u16string last = cut == std::u16string::npos ? toName : toName.substr(cut + 1);
        // A new name that ends in a separator has no last part to take a spelling from, so there
        // is nothing to rename and the move succeeds.
        if (slash == std::string::npos || last.empty()) return TRUE;
        // Host names are UTF-8 (as the path resolution makes them), not the
        // machine's ANSI code page.
        toHost = toHost.substr(0, slash + 1) + qb::ToUtf8(last);
        if (toHost == fromHost) return TRUE;
        if (rename(fromHost.c_str(), toHost.c_str()) != 0) return Fail(ErrorFromErrno(errno, toHost));
        qb::Current().State<FileStore>().Rename(fromHost, toHost);
        return TRUE;
    }
    bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    struct stat dst;
    bool targetExists = lstat(toHost.c_str(), &dst) == 0;
    // Without the replace flag any existing target is refused. With it, a file may replace a
    // writable file, but no folder may be replaced and no folder may replace anything. A folder
    // can still move to a free name.
    if (targetExists) {
        if (!replace) return Fail(ERROR_ALREADY_EXISTS);
        if (S_ISDIR(dst.st_mode) || S_ISDIR(src.st_mode) || IsReadOnlyFile(dst)) return Fail(ERROR_ACCESS_DENIED);
    }
    auto& store = qb::Current().State<FileStore>();
    {
        // The block around this lock must end before the copy route, because DeleteHost takes the
        // same non-recursive mutex and would deadlock.
        std::lock_guard<std::mutex> lock(OpenFilesLock());
        if (!DeleteAllowedLocked(fromHost) || (targetExists && !DeleteAllowedLocked(toHost)))
            return Fail(ERROR_SHARING_VIOLATION);
        // Without replace the target must not appear in between: refuse to overwrite.
        int r = replace ? rename(fromHost.c_str(), toHost.c_str())
                        : renameat2(AT_FDCWD, fromHost.c_str(), AT_FDCWD, toHost.c_str(), RENAME_NOREPLACE);
        // The errno left by the rename decides everything from here to the end of the block, so no
        // call that may change it can be put in between. The fallback sets EEXIST itself to join
        // the same path.
        if (r != 0 && !replace && errno == EINVAL) {
            // A host file system without the no-replace flag.
            r = access(toHost.c_str(), F_OK) == 0 ? (errno = EEXIST, -1) : rename(fromHost.c_str(), toHost.c_str());
        }
        if (r == 0) {
            // The stored attributes and creation time follow the file to its new path while the
            // lock is still held.
            store.Rename(fromHost, toHost);
            if (flags & MOVEFILE_WRITE_THROUGH) SyncFolderOf(toHost);
            return TRUE;
        }
        if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
        // Only a file that hit a file system border, with copying allowed, goes on to the copy
        // route. A folder is never copied, so moving one across file systems fails here.
        if (errno != EXDEV || !(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(src.st_mode))
            return Fail(ErrorFromErrno(errno, toHost));
    }
    // Another host file system: copy, keep the creation time, delete the original.
    FileFacts facts;
    DWORD error;
    // The creation time must be read while the original still exists, since CopyHost gives the
    // copy a creation time of now and the entry is corrected from these facts afterwards.
    if (!StatFacts(fromHost, false, &facts, &error)) return Fail(error);
    if (!CopyHost(fromHost, toHost, !replace)) return FALSE;
    struct stat copied;
    if (lstat(toHost.c_str(), &copied) == 0)
        store.Put(toHost, copied.st_ino, facts.created, facts.attributes & kStoredAttributes);
    if (flags & MOVEFILE_WRITE_THROUGH) {
        // With write-through the copy's data is flushed before the original is deleted, so a crash
        // in between cannot lose both.
        int fd = open(toHost.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }
    // DeleteHost refuses read-only files, so the original gets its owner write bit back first. The
    // copy has already been given its own read-only state by then.
    if (IsReadOnlyFile(src)) chmod(fromHost.c_str(), (src.st_mode & 07777) | S_IWUSR);
    // DeleteHost checks sharing again, which is needed because the lock was let go during the
    // copy.
    return DeleteHost(fromHost);
}

// Resolves both names, and also passes the new name on as wide text because MoveHost needs the
// spelling the caller typed. call is the name under which failure injection knows the export.
template <class Char>
BOOL MoveFileExT(const char* call, const Char* existing, const Char* newName, DWORD flags) {
    if (Injected(call)) return FALSE;
    std::string from, to;
    DWORD error;
    if (!Resolve(existing, &from, &error) || !Resolve(newName, &to, &error)) return Fail(error);
    std::u16string name;
    if constexpr (std::is_same_v<Char, char>)
        name = AnsiToWide(newName);
    else
        name = qb::WView(newName);
    return MoveHost(from, to, name, flags);
}

BOOL CreateDirectoryHost(const std::string& host) {
    // mkdir tests and creates in one step, so of two callers racing for the same name one gets
    // ERROR_ALREADY_EXISTS. The new folder is noted only after it exists.
    if (mkdir(host.c_str(), 0777) != 0) {
        if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
        return Fail(ErrorFromErrno(errno, host));
    }
    NoteCreated(host, 0);
    return TRUE;
}

// lstat makes a link to a folder fail with ERROR_DIRECTORY. A folder that still has entries is
// refused by rmdir itself, and the store entry then stays.
BOOL RemoveDirectoryHost(const std::string& host) {
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) return Fail(ErrorFromErrno(errno, host));
    if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
    if (IsReadOnlyFile(st)) return Fail(ERROR_ACCESS_DENIED);
    if (rmdir(host.c_str()) != 0) return Fail(ErrorFromErrno(errno, host));
    qb::Current().State<FileStore>().Remove(host);
    return TRUE;
}

// A call on one path: failure injection, resolution, then the operation.
template <class Char>
BOOL OnPath(const char* call, const Char* name, BOOL (*operation)(const std::string&)) {
    if (Injected(call)) return FALSE;
    std::string host;
    DWORD error;
    if (!Resolve(name, &host, &error)) return Fail(error);
    return operation(host);
}

// Resolves both names before anything is opened, so a bad new name leaves the disk unchanged.
template <class Char>
BOOL CopyFileT(const Char* existing, const Char* newName, BOOL failIfExists) {
    if (Injected("CopyFile")) return FALSE;
    std::string from, to;
    DWORD error;
    if (!Resolve(existing, &from, &error) || !Resolve(newName, &to, &error)) return Fail(error);
    return CopyHost(from, to, failIfExists != FALSE);
}

}  // namespace

namespace qb::kernel {

// Creates every missing folder on the path, the last part included, from the top down. Returns
// false when the path does not resolve, when a part exists but is no folder, or when mkdir fails;
// folders made before the failure stay.
bool EnsureFolders(std::u16string_view windowsPath) {
    std::u16string path(windowsPath);
    std::string host;
    DWORD error;
    if (!ResolvePath(path.c_str(), &host, &error)) return false;
    // Folders below the drive (desktop "<root>/C") or the device's "<root>/fs".
    const std::string& root = qb::Current().Root();
    // Skips the first part below the root, which is not created here. With root "/r" and host
    // "/r/C/a/b" start is 4, and the loop handles "/r/C/a" and then "/r/C/a/b". For "/r/C" no
    // slash is found and nothing is done.
    size_t start = host.find('/', root.size() + 1);
    while (start != std::string::npos) {
        size_t next = host.find('/', start + 1);
        std::string prefix = host.substr(0, next);
        struct stat st;
        // stat, unlike lstat, follows links, so a link to a folder counts as a folder. If another
        // thread creates the folder after this check, mkdir reports EEXIST and the walk goes on.
        if (stat(prefix.c_str(), &st) != 0) {
            if (mkdir(prefix.c_str(), 0777) == 0)
                NoteCreated(prefix, 0);
            else if (errno != EEXIST)
                return false;
        } else if (!S_ISDIR(st.st_mode)) {
            return false;
        }
        start = next;
    }
    return true;
}

}  // namespace qb::kernel

extern "C" {

QB_API DWORD GetFileAttributesW(LPCWSTR name) { return GetFileAttributesT(name); }
QB_API DWORD GetFileAttributesA(LPCSTR name) { return GetFileAttributesT(name); }
QB_API BOOL GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
    return GetFileAttributesExT(name, level, info);
}
QB_API BOOL GetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
    return GetFileAttributesExT(name, level, info);
}
QB_API BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) { return SetFileAttributesT(name, attributes); }
QB_API BOOL SetFileAttributesA(LPCSTR name, DWORD attributes) { return SetFileAttributesT(name, attributes); }

QB_API BOOL DeleteFileW(LPCWSTR name) { return OnPath("DeleteFile", name, DeleteHost); }
QB_API BOOL DeleteFileA(LPCSTR name) { return OnPath("DeleteFile", name, DeleteHost); }

QB_API BOOL CopyFileW(LPCWSTR existing, LPCWSTR newName, BOOL failIfExists) {
    return CopyFileT(existing, newName, failIfExists);
}
QB_API BOOL CopyFileA(LPCSTR existing, LPCSTR newName, BOOL failIfExists) {
    return CopyFileT(existing, newName, failIfExists);
}

// MoveFile moves files across volumes, as MoveFileEx does with MOVEFILE_COPY_ALLOWED.
QB_API BOOL MoveFileW(LPCWSTR existing, LPCWSTR newName) {
    return MoveFileExT("MoveFile", existing, newName, MOVEFILE_COPY_ALLOWED);
}
QB_API BOOL MoveFileA(LPCSTR existing, LPCSTR newName) {
    return MoveFileExT("MoveFile", existing, newName, MOVEFILE_COPY_ALLOWED);
}
// The flags go through as given, so unlike MoveFile this reaches another file system only when the
// caller passes MOVEFILE_COPY_ALLOWED.
QB_API BOOL MoveFileExW(LPCWSTR existing, LPCWSTR newName, DWORD flags) {
    return MoveFileExT("MoveFileEx", existing, newName, flags);
}
QB_API BOOL MoveFileExA(LPCSTR existing, LPCSTR newName, DWORD flags) {
    return MoveFileExT("MoveFileEx", existing, newName, flags);
}

// The security attributes are accepted and ignored.
QB_API BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES) {
    return OnPath("CreateDirectory", name, CreateDirectoryHost);
}
QB_API BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES) {
    return OnPath("CreateDirectory", name, CreateDirectoryHost);
}
QB_API BOOL RemoveDirectoryW(LPCWSTR name) { return OnPath("RemoveDirectory", name, RemoveDirectoryHost); }
QB_API BOOL RemoveDirectoryA(LPCSTR name) { return OnPath("RemoveDirectory", name, RemoveDirectoryHost); }

}  // extern "C"
