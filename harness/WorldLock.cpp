/*
 * Locks a world folder with flock, and keeps a process-wide set of the folders locked here.
 * Acquire opens the folder, enters its key in the set, then takes the lock, and fills the object's
 * fields only on success. Release undoes this from those fields, and a negative fd_ means nothing
 * is held.
 */
#include "WorldLock.h"

#include <win/files.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

namespace qb::harness {

namespace {

// flock locks belong to an open file, not to a process: a second open of a
// world this process holds would wait for itself. The worlds held here are
// remembered by their folder's device and inode.
std::mutex& HeldLock() {
    static std::mutex lock;
    return lock;
}

std::set<std::pair<unsigned long long, unsigned long long>>& HeldWorlds() {
    static std::set<std::pair<unsigned long long, unsigned long long>> held;
    return held;
}

// Anything but ENOENT becomes access denied, so a plain file (ENOTDIR) does too; the sentence in
// *error keeps the real reason.
HRESULT FromErrno(int error) { return HRESULT_FROM_WIN32(error == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED); }

}  // namespace

WorldLock::~WorldLock() { Release(); }

// The source keeps its device and inode, but its fd_ of -1 makes its Release do nothing, so the
// key is erased once.
WorldLock::WorldLock(WorldLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), device_(other.device_), inode_(other.inode_) {}

WorldLock& WorldLock::operator=(WorldLock&& other) noexcept {
    if (this != &other) {
        Release();
        fd_ = std::exchange(other.fd_, -1);
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

HRESULT WorldLock::Acquire(const std::string& folder, WorldAccess access, const WaitNotice& waiting, std::string* error) {
    // An earlier lock is given up even when this call then fails.
    Release();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, since later calls may change errno.
        const int e = errno;
        *error = "cannot open " + folder + " to lock it (" + std::strerror(e) + ")";
        return FromErrno(e);
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        *error = "cannot look at " + folder + " (" + std::strerror(e) + ")";
        return FromErrno(e);
    }
    const std::pair<unsigned long long, unsigned long long> key{st.st_dev, st.st_ino};
    {
        // Entered before flock, so a second thread is refused instead of waiting; two readers in
        // one process are refused as well. The mutex is not held during the wait.
        std::lock_guard<std::mutex> guard(HeldLock());
        if (!HeldWorlds().insert(key).second) {
            ::close(fd);
            *error = "the world " + folder + " is open in this program already";
            return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
        }
    }
    const int mode = access == WorldAccess::Change ? LOCK_EX : LOCK_SH;
    // Tried without blocking first, so the notice comes only when there is a wait.
    int rc = ::flock(fd, mode | LOCK_NB);
    if (rc != 0 && errno == EWOULDBLOCK) {
        if (waiting)
            waiting("another qbsim command is using the world " + folder + "; waiting for it to end (Ctrl-C gives up)");
        // A signal may interrupt the wait, which then starts again.
        do rc = ::flock(fd, mode);
        while (rc != 0 && errno == EINTR);
    }
    if (rc != 0) {
        const int e = errno;
        ::close(fd);
        std::lock_guard<std::mutex> guard(HeldLock());
        // Otherwise this process could not try the world again.
        HeldWorlds().erase(key);
        *error = "cannot lock the world " + folder + " (" + std::strerror(e) + ")";
        return HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION);
    }
    fd_ = fd;
    device_ = key.first;
    inode_ = key.second;
    return S_OK;
}

void WorldLock::Release() {
    if (fd_ < 0) return;
    // Closing the only descriptor of the open file gives its lock up.
    ::close(fd_);
    fd_ = -1;
    // Erased after the close, so whoever enters the key next does not meet this lock.
    std::lock_guard<std::mutex> guard(HeldLock());
    HeldWorlds().erase({device_, inode_});
}

}  // namespace qb::harness
