// File handles: open and create, read, write, position, size, times.
#include "kernel/files_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qb::kernel {

// Implements Win32 file handles on top of host file descriptors. Opening resolves a Windows name
// to a host path, then OpenFile maps the disposition and access to host flags, checks share modes
// against the process-wide open-file table, and builds the FileObject that owns the descriptor and
// its table entry. The handle calls look that object up again and work through its descriptor.
// Reads, writes and seeks share one position, guarded by the object's own lock, while the table
// has a separate lock. Dropping the last reference unregisters the opener, carries out
// delete-on-close and closes the descriptor.
FileObject::FileObject(qb::Machine& machine, int fd, std::string host, FileIdentity id, DWORD access, DWORD share,
                       bool directory, bool deleteOnClose)
    : machine_(&machine), fd_(fd), host_(std::move(host)), id_(id), access_(access), share_(share),
      directory_(directory), deleteOnClose_(deleteOnClose) {}

FileObject::~FileObject() {
    {
        // Held across both the unregistering and the deletion, so no new opener can join the table
        // between the check and the unlink.
        std::lock_guard<std::mutex> lock(OpenFilesLock());
        // This must come before DeleteAllowedLocked, which would otherwise count this handle's own
        // share mode among the openers it asks.
        UnregisterOpen(id_, access_, share_);
        if (deleteOnClose_) {
            struct stat st;
            // Only the file this handle opened: it may have been renamed or replaced.
            if (lstat(host_.c_str(), &st) == 0 && st.st_ino == id_.ino && st.st_dev == id_.dev &&
                DeleteAllowedLocked(host_) && unlink(host_.c_str()) == 0)
                machine_->State<FileStore>().Remove(host_);
        }
    }
    close(fd_);
}

namespace {

// Whether host is a link whose target lies outside the current machine's
// folder: how an installed module sits in the tree (it points at the built
// library).
bool LinksOutOfMachine(const std::string& host) {
    // lstat looks at the link itself; stat would follow it and the S_ISLNK test could not succeed.
    struct stat st;
    if (lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    char target[PATH_MAX];
    char root[PATH_MAX];
    // A path that cannot be resolved counts as outside, so the caller detaches it instead of
    // writing through it.
    if (!realpath(host.c_str(), target) || !realpath(qb::Current().Root().c_str(), root)) return true;
    const size_t n = std::strlen(root);
    // The slash test keeps a sibling with the same prefix from passing: with root /m/box, the
    // target /m/box2/a matches the first 6 characters, but target[6] is '2', so it lies outside.
    return std::strncmp(target, root, n) != 0 || target[n] != '/';
}

// Puts a file of its own in the place of such a link, with the linked bytes
// (unless the writer truncates anyway): writing through the link would change
// a file outside the machine. The replacement is renamed over the link, so
// the name never goes missing.
bool DetachLink(const std::string& host, bool keepContent, DWORD* error) {
    struct stat st;
    // stat follows the link, so st holds the mode of the linked file, which the replacement takes
    // over below.
    if (stat(host.c_str(), &st) != 0) {
        *error = ErrorFromErrno(errno, host);
        return false;
    }
    // The temporary file sits beside the link, because rename cannot cross file systems. mkstemp
    // fills in the X characters in place.
    std::string temp = host + ".qbdetach-XXXXXX";
    const int out = mkstemp(temp.data());
    if (out < 0) {
        *error = ErrorFromErrno(errno, host);
        return false;
    }
    // mkstemp creates the file readable and writable by its owner alone, so the permission bits
    // are copied from the linked file.
    bool ok = fchmod(out, st.st_mode & 07777) == 0;
    if (ok && keepContent) {
        // Opened through the link, which is still in place, so this reads the linked file's bytes.
        const int in = open(host.c_str(), O_RDONLY | O_CLOEXEC);
        ok = in >= 0;
        char buffer[65536];
        while (ok) {
            const ssize_t n = read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // Zero is the end of the content and leaves ok true; a negative count is a read error
            // and clears it.
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            // A write may take fewer bytes than asked, so the rest of the buffer is offered again
            // from done onward.
            for (ssize_t done = 0; ok && done < n;) {
                const ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                ok = w > 0;
                if (ok) done += w;
            }
        }
        if (in >= 0) close(in);
    }
    // Kept because close may change errno. When the copy succeeded and rename is what failed, the
    // fresh errno is used instead.
    const int e = errno;
    close(out);
    // rename replaces the link itself and leaves the file it points at untouched.
    if (ok && rename(temp.c_str(), host.c_str()) == 0) return true;
    *error = ErrorFromErrno(ok ? errno : e, host);
    unlink(temp.c_str());
    return false;
}

}  // namespace

std::shared_ptr<FileObject> OpenFile(const std::string& host, DWORD access, DWORD share, DWORD disposition,
                                     DWORD flagsAndAttributes, bool* existed) {
    // The five dispositions are consecutive numbers, so a range test covers them.
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
        return FailWith<std::shared_ptr<FileObject>>(ERROR_INVALID_PARAMETER, nullptr);
    DWORD rights = NormalizeAccess(access);
    bool deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    // Delete-on-close counts as asking for delete access, so the share check refuses it unless the
    // other openers share delete.
    if (deleteOnClose) rights |= DELETE;
    bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    // TRUNCATE_EXISTING demands write access from the caller; CREATE_ALWAYS does not, and gets a
    // writable descriptor further down.
    if (disposition == TRUNCATE_EXISTING && !(rights & FILE_WRITE_DATA))
        return FailWith<std::shared_ptr<FileObject>>(ERROR_INVALID_PARAMETER, nullptr);

    struct stat st;
    // stat follows links, so a link to a folder is treated as a folder and a dangling link as a
    // missing file.
    bool exists = stat(host.c_str(), &st) == 0;
    bool directory = exists && S_ISDIR(st.st_mode);
    if (directory) {
        if (disposition == CREATE_NEW) return FailWith<std::shared_ptr<FileObject>>(ERROR_FILE_EXISTS, nullptr);
        // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS, and the two truncating dispositions
        // are refused even then.
        if (!(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || truncate)
            return FailWith<std::shared_ptr<FileObject>>(ERROR_ACCESS_DENIED, nullptr);
    } else if (exists) {
        if (disposition == CREATE_NEW) return FailWith<std::shared_ptr<FileObject>>(ERROR_FILE_EXISTS, nullptr);
        // The read-only attribute is the owner write bit; enforce it even where the
        // host would not (a privileged user).
        if (((rights & (FILE_WRITE_DATA | DELETE)) || truncate) && !(st.st_mode & S_IWUSR))
            return FailWith<std::shared_ptr<FileObject>>(ERROR_ACCESS_DENIED, nullptr);
    }

    // Reading through an outside link is left alone; the link is replaced just when this open
    // could change the content.
    if (exists && !directory && ((rights & FILE_WRITE_DATA) || truncate) && LinksOutOfMachine(host)) {
        {
            // The openers of the linked file still decide whether it may be written.
            std::lock_guard<std::mutex> lock(OpenFilesLock());
            // This has to be asked before detaching: the replacement has a new inode, so the later
            // check would not see the openers of the linked file.
            if (!ShareCompatible(FileIdentity{st.st_dev, st.st_ino}, rights, share))
                return FailWith<std::shared_ptr<FileObject>>(ERROR_SHARING_VIOLATION, nullptr);
        }
        DWORD error = 0;
        if (!DetachLink(host, !truncate, &error)) return FailWith<std::shared_ptr<FileObject>>(error, nullptr);
    }

    int mode = O_RDONLY;
    // ftruncate needs a writable descriptor, so truncation opens for writing even if the caller
    // asked for no write access. CanWrite goes by the granted rights, so WriteFile still refuses
    // such a handle.
    if (!directory && ((rights & FILE_WRITE_DATA) || truncate)) mode = (rights & FILE_READ_DATA) ? O_RDWR : O_WRONLY;
    int flags = mode | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
    bool created = false;
    int fd = -1;
    if (!exists && disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING) {
        // O_EXCL makes success proof that this call made the file, which the attributes, the
        // cleanup and *existed all depend on.
        fd = open(host.c_str(), flags | O_CREAT | O_EXCL, 0666);
        created = fd >= 0;
        // Someone else created the file since the stat above. CREATE_NEW must fail then, while
        // OPEN_ALWAYS and CREATE_ALWAYS go on with the file that is there.
        if (fd < 0 && errno == EEXIST && disposition != CREATE_NEW) fd = open(host.c_str(), flags);
    } else {
        // For a missing file with OPEN_EXISTING or TRUNCATE_EXISTING this open fails too, and its
        // errno supplies the error code.
        fd = open(host.c_str(), flags);
    }
    if (fd < 0) return FailWith<std::shared_ptr<FileObject>>(ErrorFromErrno(errno, host), nullptr);
    // The identity comes from the descriptor, since the name may have come to mean another file
    // after the first stat.
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return FailWith<std::shared_ptr<FileObject>>(ErrorFromErrno(e), nullptr);
    }
    FileIdentity id{st.st_dev, st.st_ino};
    {
        // Check and registration share one hold of the lock; otherwise two incompatible openers
        // could both pass the check.
        std::lock_guard<std::mutex> lock(OpenFilesLock());
        if (!ShareCompatible(id, rights, share)) {
            close(fd);
            // A refused open leaves no new file behind.
            if (created) unlink(host.c_str());
            return FailWith<std::shared_ptr<FileObject>>(ERROR_SHARING_VIOLATION, nullptr);
        }
        RegisterOpen(id, rights, share);
    }
    // From here the object owns the descriptor and the registration, so later failures just return
    // and its destructor undoes both.
    auto file = std::make_shared<FileObject>(qb::Current(), fd, host, id, rights, share, directory, deleteOnClose);
    DWORD attributes = (flagsAndAttributes & kStoredAttributes) | FILE_ATTRIBUTE_ARCHIVE;
    if (created) {
        NoteCreated(host, attributes);
        // Set after opening, so this handle keeps its write access while later opens see a
        // read-only file. For example, mode 0644 becomes 0444.
        if (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) fchmod(fd, st.st_mode & ~0222u);
    } else if (truncate) {
        // Truncation waits until the share check has passed, which is why O_TRUNC is not among the
        // open flags: a refused open must not empty the file. The old time is read first so
        // MarkWritten can move past it.
        ULONGLONG before = LastWriteOf(fd);
        if (ftruncate(fd, 0) != 0) return FailWith<std::shared_ptr<FileObject>>(ErrorFromErrno(errno), nullptr);
        MarkWritten(fd, before);
        if (disposition == CREATE_ALWAYS) {
            // The file stays the same file (same creation time) with the new attributes.
            auto& store = qb::Current().State<FileStore>();
            FileFacts facts;
            DWORD error;
            if (StatFacts(host, true, &facts, &error)) store.Put(host, st.st_ino, facts.created, attributes);
        }
    }
    // Based on created, not on the first stat, so a file that appeared in between is reported as
    // existing.
    if (existed) *existed = !created;
    return file;
}

}  // namespace qb::kernel

using namespace qb::kernel;

namespace {

std::shared_ptr<FileObject> FileOf(HANDLE h) {
    // The shared pointer keeps the object and its descriptor alive for the whole call, even if
    // another thread closes the handle meanwhile.
    auto f = Lookup<FileObject>(h);
    if (!f) SetLastError(ERROR_INVALID_HANDLE);
    return f;
}

HANDLE CreateFileHost(const std::string& host, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    if (Injected("CreateFile")) return INVALID_HANDLE_VALUE;
    bool existed = false;
    auto file = OpenFile(host, access, share, disposition, flags, &existed);
    if (!file) return INVALID_HANDLE_VALUE;
    HANDLE h = MakeHandle(file);
    // Success also sets the last error: it is how callers of CREATE_ALWAYS and OPEN_ALWAYS learn
    // whether the file was already there. Other dispositions get 0.
    SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS : 0);
    return h;
}

// Moves the shared position; false (with the last error) for a position
// before the start.
bool Seek(FileObject& f, LONGLONG distance, DWORD method, LONGLONG* result) {
    // The caller must hold the object's lock, since position is read and then written here.
    LONGLONG base;
    if (method == FILE_BEGIN) {
        base = 0;
    } else if (method == FILE_CURRENT) {
        base = f.position;
    } else if (method == FILE_END) {
        // The size is asked from the host at each call, so growth through other handles counts. A
        // folder's end is 0.
        struct stat st;
        if (fstat(f.Fd(), &st) != 0) return Fail(ErrorFromErrno(errno));
        base = f.IsDirectory() ? 0 : st.st_size;
    } else {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    LONGLONG target;
    // Overflow is reported like a negative target. From base 10 a distance of -11 gives -1 and
    // fails with position unchanged; a target past the end is accepted and does not grow the file.
    if (__builtin_add_overflow(base, distance, &target) || target < 0) return Fail(ERROR_NEGATIVE_SEEK);
    f.position = target;
    *result = target;
    return true;
}

}  // namespace

extern "C" {

// The security attributes and the template handle are unnamed parameters and have no effect.
QB_API HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD disposition,
                          DWORD flagsAndAttributes, HANDLE) {
    std::string host;
    DWORD error;
    if (!ResolvePath(name, &host, &error)) return FailWith(error, INVALID_HANDLE_VALUE);
    return CreateFileHost(host, access, shareMode, disposition, flagsAndAttributes);
}

QB_API HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD disposition,
                          DWORD flagsAndAttributes, HANDLE) {
    std::string host;
    DWORD error;
    if (!ResolvePathA(name, &host, &error)) return FailWith(error, INVALID_HANDLE_VALUE);
    return CreateFileHost(host, access, shareMode, disposition, flagsAndAttributes);
}

QB_API HANDLE CreateFileForMappingW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                                    DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    return CreateFileW(name, access, shareMode, attributes, disposition, flagsAndAttributes, templateFile);
}

QB_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
    if (Injected("ReadFile")) return FALSE;
    // Cleared before the checks below, so a refused call reports 0 bytes.
    if (read) *read = 0;
    auto f = FileOf(file);
    if (!f) return FALSE;
    if (!f->CanRead() || f->IsDirectory()) return Fail(ERROR_ACCESS_DENIED);
    if (!buffer && toRead) return Fail(ERROR_INVALID_PARAMETER);
    // Held for the whole transfer, so calls through duplicated handles cannot use the same
    // position twice.
    std::lock_guard<std::mutex> lock(f->Lock());
    // The offset replaces the shared position, and the transfer then finishes within this call.
    // OffsetHigh 1 with Offset 0x10 gives 0x100000010.
    if (overlapped)
        f->position = static_cast<LONGLONG>((static_cast<ULONGLONG>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
    DWORD total = 0;
    // pread may return less than asked, so the loop runs until the request is filled or the file
    // ends. With 100 bytes in the file, position 90 and 20 requested, it gets 10, then 0: *read is
    // 10, position 100, and the call succeeds.
    while (total < toRead) {
        ssize_t n = pread(f->Fd(), static_cast<char*>(buffer) + total, toRead - total, f->position + total);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes that arrived before the error still count: the position and *read include them
            // although the call fails.
            f->position += total;
            if (read) *read = total;
            return Fail(ErrorFromErrno(errno));
        }
        if (n == 0) break;
        total += static_cast<DWORD>(n);
    }
    f->position += total;
    if (read) *read = total;
    if (overlapped) overlapped->InternalHigh = total;
    return TRUE;
}

QB_API BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
    if (Injected("WriteFile")) return FALSE;
    if (written) *written = 0;
    // A zero-length write skips this fault because it puts nothing on the disk.
    if (toWrite && Injected("WriteToDisk")) return FALSE;  // a full disk (qb/faults.h)
    auto f = FileOf(file);
    if (!f) return FALSE;
    if (!f->CanWrite() || f->IsDirectory()) return Fail(ERROR_ACCESS_DENIED);
    if (!buffer && toWrite) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(f->Lock());
    if (overlapped)
        f->position = static_cast<LONGLONG>((static_cast<ULONGLONG>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
    // Read before the first byte goes out; MarkWritten compares against it to make sure the
    // last-write time moves.
    ULONGLONG before = LastWriteOf(f->Fd());
    DWORD total = 0;
    while (total < toWrite) {
        ssize_t n = pwrite(f->Fd(), static_cast<const char*>(buffer) + total, toWrite - total, f->position + total);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved because MarkWritten may change errno before it is mapped.
            int e = errno;
            f->position += total;
            if (written) *written = total;
            // A partial write did change the file, so its time has to move even though the call
            // fails.
            if (total) MarkWritten(f->Fd(), before);
            return Fail(ErrorFromErrno(e));
        }
        total += static_cast<DWORD>(n);
    }
    f->position += total;
    if (written) *written = total;
    if (overlapped) overlapped->InternalHigh = total;
    // A write of nothing changes nothing, as on the platform.
    if (total) MarkWritten(f->Fd(), before);
    return TRUE;
}

QB_API DWORD SetFilePointer(HANDLE file, LONG distance, LPLONG distanceHigh, DWORD method) {
    if (Injected("SetFilePointer")) return INVALID_SET_FILE_POINTER;
    auto f = FileOf(file);
    if (!f) return INVALID_SET_FILE_POINTER;
    // With a high part, both halves are joined as unsigned bits, so that a negative low half does
    // not spill into the high one: high -1 and low -1 give -1. Without it, the 32-bit distance is
    // sign-extended.
    LONGLONG move = distanceHigh ? static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                                         static_cast<DWORD>(distance))
                                 : static_cast<LONGLONG>(distance);
    std::lock_guard<std::mutex> lock(f->Lock());
    // Seek moves the position before the range check below can reject the result, so the old value
    // is needed to put it back.
    LONGLONG previous = f->position;
    LONGLONG result;
    if (!Seek(*f, move, method, &result)) return INVALID_SET_FILE_POINTER;
    // Without a high part the caller could not receive a position such as 0x100000000, so the move
    // is refused and undone.
    if (!distanceHigh && result > 0xFFFFFFFFLL) {
        f->position = previous;
        return FailWith(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    }
    if (distanceHigh) *distanceHigh = static_cast<LONG>(static_cast<ULONGLONG>(result) >> 32);
    // The low part may legitimately equal INVALID_SET_FILE_POINTER: callers then look at the last error.
    SetLastError(0);
    return static_cast<DWORD>(result & 0xFFFFFFFFu);
}

QB_API BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method) {
    if (Injected("SetFilePointerEx")) return FALSE;
    auto f = FileOf(file);
    if (!f) return FALSE;
    std::lock_guard<std::mutex> lock(f->Lock());
    LONGLONG result;
    // No range check or restore is needed here, as the 64-bit result holds whatever position Seek
    // accepts.
    if (!Seek(*f, distance.QuadPart, method, &result)) return FALSE;
    if (newPosition) newPosition->QuadPart = result;
    return TRUE;
}

QB_API BOOL SetEndOfFile(HANDLE file) {
    if (Injected("SetEndOfFile")) return FALSE;
    auto f = FileOf(file);
    if (!f) return FALSE;
    if (!f->CanWrite() || f->IsDirectory()) return Fail(ERROR_ACCESS_DENIED);
    // The object's lock is taken first and the table's lock inside it; code that needs both must
    // keep this order to avoid a deadlock.
    std::lock_guard<std::mutex> lock(f->Lock());
    struct stat st;
    if (fstat(f->Fd(), &st) != 0) return Fail(ErrorFromErrno(errno));
    {
        // Cutting a file under a mapped view would fault the view's readers.
        std::lock_guard<std::mutex> open(OpenFilesLock());
        // Only shrinking is refused. A position at or past the current size leaves mapped pages
        // backed by the file.
        if (f->position < st.st_size && HasMappingsLocked(f->Identity())) return Fail(ERROR_USER_MAPPED_FILE);
    }
    ULONGLONG before = FileTimeFromTimespec(st.st_mtim);
    // A position beyond the end extends the file, and the added range reads as zeros.
    if (ftruncate(f->Fd(), f->position) != 0) return Fail(ErrorFromErrno(errno));
    MarkWritten(f->Fd(), before);
    return TRUE;
}

QB_API DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    LARGE_INTEGER size;
    // The fault check, handle check and folder rule all come from GetFileSizeEx.
    if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(size.QuadPart) >> 32);
    // A low half of 0xFFFFFFFF equals INVALID_FILE_SIZE, as for size 0x1FFFFFFFF; the cleared last
    // error tells that case from a failure.
    SetLastError(0);
    return static_cast<DWORD>(size.QuadPart & 0xFFFFFFFF);
}

QB_API BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
    if (Injected("GetFileSize")) return FALSE;
    auto f = FileOf(file);
    if (!f) return FALSE;
    if (!size) return Fail(ERROR_INVALID_PARAMETER);
    struct stat st;
    if (fstat(f->Fd(), &st) != 0) return Fail(ErrorFromErrno(errno));
    size->QuadPart = f->IsDirectory() ? 0 : st.st_size;
    return TRUE;
}

QB_API BOOL FlushFileBuffers(HANDLE file) {
    if (Injected("FlushFileBuffers")) return FALSE;
    auto f = FileOf(file);
    if (!f) return FALSE;
    if (!f->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
    if (fsync(f->Fd()) != 0) return Fail(ErrorFromErrno(errno));
    return TRUE;
}

QB_API DWORD GetFileType(HANDLE file) {
    // Folders opened as file objects also answer FILE_TYPE_DISK, since just the kind of object is
    // checked.
    if (!Lookup<FileObject>(file)) return FailWith(ERROR_INVALID_HANDLE, DWORD{FILE_TYPE_UNKNOWN});
    return FILE_TYPE_DISK;
}

QB_API BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
    if (Injected("GetFileTime")) return FALSE;
    auto f = FileOf(file);
    if (!f) return FALSE;
    FileFacts facts;
    DWORD error;
    // The descriptor supplies the host's facts, while the path finds the store entry that holds
    // the creation time.
    if (!StatFactsOfFd(f->Machine(), f->Fd(), f->Host(), &facts, &error)) return Fail(error);
    if (creation) *creation = ToFileTime(facts.created);
    if (lastAccess) *lastAccess = ToFileTime(facts.accessed);
    if (lastWrite) *lastWrite = ToFileTime(facts.written);
    return TRUE;
}

QB_API BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
    if (Injected("SetFileTime")) return FALSE;
    auto f = FileOf(file);
    if (!f) return FALSE;
    if (!f->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
    if (creation) {
        FileFacts facts;
        DWORD error;
        if (!StatFactsOfFd(f->Machine(), f->Fd(), f->Host(), &facts, &error)) return Fail(error);
        // Put takes the time and attributes together, so the current stored attributes are passed
        // along to survive the change. The rest come from the host and are masked out.
        DWORD stored = facts.attributes & kStoredAttributes;
        f->Machine().State<FileStore>().Put(f->Host(), facts.ino, FromFileTime(*creation), stored);
    }
    if (lastAccess || lastWrite) {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = 0;
        // UTIME_OMIT tells futimens to leave a time as it is, so a null argument changes nothing.
        // Entry 0 is the access time, entry 1 the last write.
        times[0].tv_nsec = times[1].tv_nsec = UTIME_OMIT;
        if (lastAccess) times[0] = TimespecFromFileTime(FromFileTime(*lastAccess));
        if (lastWrite) times[1] = TimespecFromFileTime(FromFileTime(*lastWrite));
        if (futimens(f->Fd(), times) != 0) return Fail(ErrorFromErrno(errno));
    }
    return TRUE;
}

QB_API BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
    if (Injected("GetFileInformationByHandle")) return FALSE;
    auto f = FileOf(file);
    if (!f) return FALSE;
    if (!info) return Fail(ERROR_INVALID_PARAMETER);
    FileFacts facts;
    DWORD error;
    if (!StatFactsOfFd(f->Machine(), f->Fd(), f->Host(), &facts, &error)) return Fail(error);
    info->dwFileAttributes = facts.attributes;
    info->ftCreationTime = ToFileTime(facts.created);
    info->ftLastAccessTime = ToFileTime(facts.accessed);
    info->ftLastWriteTime = ToFileTime(facts.written);
    info->dwVolumeSerialNumber = static_cast<DWORD>(facts.dev);
    // The 64-bit size is split into two 32-bit halves: 0x100000005 becomes high 1 and low 5. The
    // file index below is the inode split the same way.
    info->nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
    info->nFileSizeLow = static_cast<DWORD>(facts.size & 0xFFFFFFFF);
    info->nNumberOfLinks = static_cast<DWORD>(facts.links);
    info->nFileIndexHigh = static_cast<DWORD>(static_cast<ULONGLONG>(facts.ino) >> 32);
    info->nFileIndexLow = static_cast<DWORD>(static_cast<ULONGLONG>(facts.ino) & 0xFFFFFFFF);
    return TRUE;
}

QB_API DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR path, DWORD size, DWORD flags) {
    if (Injected("GetFinalPathNameByHandle")) return 0;
    auto f = FileOf(file);
    if (!f) return 0;
    // VOLUME_NAME_DOS is zero, so any flag other than FILE_NAME_OPENED is refused. A null path is
    // accepted only with size 0, the way to ask for the needed length.
    if ((flags & ~FILE_NAME_OPENED) != VOLUME_NAME_DOS || (size && !path)) return Fail(ERROR_INVALID_PARAMETER);
    // Given a null buffer, realpath allocates the result, which is freed once copied into the
    // string.
    char* real = realpath(f->Host().c_str(), nullptr);
    if (!real) return Fail(ErrorFromErrno(errno, f->Host()));
    std::string resolved(real);
    free(real);
    std::u16string windows;
    // Resolving links may lead to a path with no Windows form on this machine, which fails with
    // ERROR_PATH_NOT_FOUND.
    if (!f->Machine().WindowsPath(resolved, &windows)) return Fail(ERROR_PATH_NOT_FOUND);
    windows.insert(0, u"\\\\?\\");
    // A short buffer gets the size including the NUL, while success returns the length without it.
    // For C:\a.txt the prefixed name has 12 characters: size 12 returns 13 and writes nothing,
    // size 13 copies the name and returns 12.
    if (windows.size() + 1 > size) return static_cast<DWORD>(windows.size() + 1);
    windows.copy(path, windows.size());
    path[windows.size()] = 0;
    return static_cast<DWORD>(windows.size());
}

}  // extern "C"
