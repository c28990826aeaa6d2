#include "ReadCopy.h"

#include <qb/tempworld.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

namespace qb::harness {

namespace fs = std::filesystem;

namespace {

constexpr char kPrefix[] = "qbsim-show-";

// The copies this process holds, for a signal's removal from another
// thread. Making and removing a copy hold the lock, so that a copy is
// never made unnoted, nor noted after the signal's removal began.
struct HeldCopies {
    std::mutex lock;
    std::set<std::string> folders;
    bool closed = false;  // RemoveReadCopiesNow ran: no more copies
};

HeldCopies& HeldFolders() {
    static HeldCopies* held = new HeldCopies;  // outlives static destructors: a signal may come during exit
    return *held;
}

std::string TempBase() {
    const char* base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// Removes a folder's tree; a file made in it meanwhile (the process is
// still running when a signal's removal begins) is taken on the next try.
void RemoveTree(const std::string& folder) {
    std::error_code ec;
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::remove_all(folder, ec);
        if (!ec) return;
    }
}

// The pid a copy's name carries, 0 when the name is not a copy's.
pid_t CopyOwner(const std::string& name) {
    if (name.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return 0;
    const size_t digits = sizeof kPrefix - 1, dash = name.find('-', digits);
    if (dash == std::string::npos || dash == digits || dash - digits > 9 || dash + 1 == name.size()) return 0;
    long pid = 0;
    for (size_t i = digits; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    return static_cast<pid_t>(pid);
}

}  // namespace

ReadCopy::~ReadCopy() { Remove(); }

HRESULT ReadCopy::Make(std::string* error) {
    Remove();
    HeldCopies& held = HeldFolders();
    std::lock_guard<std::mutex> guard(held.lock);
    if (held.closed) {
        *error = "the program is ending";
        return E_ABORT;
    }
    const std::string folder = MakeTempFolder(kPrefix + std::to_string(::getpid()));
    if (folder.empty()) {
        *error = "cannot make a temporary folder to read the world in (" + std::string(std::strerror(errno)) + ")";
        return E_FAIL;
    }
    // Nobody else holds a folder this moment made: the lock is had at once.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        fs::remove(folder, ec);
        *error = "cannot lock the temporary folder " + folder + " (" + std::strerror(e) + ")";
        return E_FAIL;
    }
    held.folders.insert(folder);
    folder_ = folder;
    fd_ = fd;
    return S_OK;
}

void ReadCopy::Remove() {
    if (fd_ < 0) return;
    HeldCopies& held = HeldFolders();
    {
        std::lock_guard<std::mutex> guard(held.lock);
        // After a signal's removal the folder is gone already.
        if (held.folders.erase(folder_)) RemoveTree(folder_);
    }
    // The lock goes after the folder: no other command takes it for a
    // leftover while it is still being removed.
    ::close(fd_);
    fd_ = -1;
    folder_.clear();
}

void RemoveAbandonedReadCopies() {
    const std::string base = TempBase();
    const pid_t self = ::getpid();
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const pid_t owner = CopyOwner(name);
        // A live process, or one this user may not signal (another user's),
        // keeps its copy.
        if (owner <= 0 || owner == self || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
        const std::string folder = it->path().string();
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st{};
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) RemoveTree(folder);
        ::close(fd);
    }
}

void RemoveReadCopiesNow() {
    HeldCopies& held = HeldFolders();
    std::lock_guard<std::mutex> guard(held.lock);
    held.closed = true;
    for (const std::string& folder : held.folders) RemoveTree(folder);
    held.folders.clear();
}

}  // namespace qb::harness
