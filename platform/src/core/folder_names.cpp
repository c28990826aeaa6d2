// The names of the host folders that paths are mapped through, indexed by
// their case-folded form.
//
// A look-up that read the whole folder each time made the creation of N
// files in one folder read N^2 entries. Each folder looked up now keeps its
// names by folded form, and an inotify watch, set before the folder is read,
// reports every change of its entries (ours and those of host programs
// alike), which is applied before the next look-up. The folder's
// modification time would not keep the index true as cheaply: each file we
// create changes it, so the folder would be read again after each creation,
// and a change within the clock tick of the one before leaves it as it was.
#include "core/folder_names.h"

#include <qb/text.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qb::core {

namespace {

// What the index holds at most: folders (each holds a watch, which the host
// user's processes share a limited number of) and names over all folders
// (about a hundred bytes each). The folders used least recently go first;
// a folder of more names than that is read on each look-up instead.
constexpr size_t kMaxFolders = 256;
constexpr size_t kMaxNames = size_t{1} << 18;

// Entries coming and going; the folder's own removal ends the watch too.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

// Names that equal without regard to case (EqualsNoCaseA) have the same
// folded form, so an index of folded forms finds every candidate; the
// candidates are then compared as EqualsNoCaseA compares.
std::u16string Folded(const std::string& name) { return FoldCase(ToUtf16(name)); }

// The first of names, in their order, that equals name without regard to case.
bool FirstMatch(const std::vector<std::string>& names, const std::string& name, std::string* found) {
    for (const std::string& n : names) {
        if (EqualsNoCaseA(n, name)) {
            *found = n;
            return true;
        }
    }
    return false;
}

// The entries of an open folder, in the order the folder lists them; takes the descriptor.
bool ReadNames(int fd, std::vector<std::string>* names) {
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->emplace_back(e->d_name);
    }
    closedir(d);
    return true;
}

bool ScanFolder(const std::string& dir, const std::string& name, std::string* found) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::string> names;
    return fd >= 0 && ReadNames(fd, &names) && FirstMatch(names, name, found);
}

struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId&) const = default;
};

struct FolderIdHash {
    size_t operator()(const FolderId& id) const {
        return std::hash<ino_t>()(id.ino) ^ (std::hash<dev_t>()(id.dev) * 0x9E3779B97F4A7C15ULL);
    }
};

enum class Answer { Absent, Found, Unknown };  // Unknown: the caller reads the folder

class NameIndex {
public:
    NameIndex() : events_(16 * 1024) {
        // A child process shares the parent's inotify instance: it must not
        // take the parent's events, nor add or remove the parent's watches.
        pthread_atfork([] { Instance().lock_.lock(); }, [] { Instance().lock_.unlock(); },
                       [] { Instance().ForgetAfterFork(); });
    }

    static NameIndex& Instance() {
        // Kept until exit: paths are mapped while static objects go.
        static NameIndex* index = new NameIndex;
        return *index;
    }

    Answer Find(const std::string& dir, const std::string& name, std::string* found) {
        std::lock_guard<std::mutex> lock(lock_);
        if (!Ready()) return Answer::Unknown;
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Answer::Absent;
        auto it = folders_.find(FolderId{st.st_dev, st.st_ino});
        if (it == folders_.end()) return Read(dir, name, found);
        return Lookup(it, name, found);
    }

    // Maps parts below the folder base level by level, each as MatchPart
    // does, while the folders on the way are indexed or can be; returns how
    // many it mapped into *path. *exists false: the rest cannot exist.
    size_t Walk(const std::string& base, const std::vector<std::string>& parts, std::string* path, bool* exists) {
        *path = base;
        *exists = true;
        std::lock_guard<std::mutex> lock(lock_);
        if (!Ready()) return 0;
        struct stat st;
        if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            *exists = false;
            return 0;
        }
        FolderId id{st.st_dev, st.st_ino};
        for (size_t i = 0; i < parts.size(); ++i) {
            auto it = folders_.find(id);
            if (it == folders_.end()) {
                // One that could not be indexed is not read on every walk.
                if (unindexed_.count(id)) return i;
                const int fd = open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (fd < 0) return i;
                std::vector<std::string> names;
                // A folder that is not the one found a level up (changed
                // under us) or cannot be indexed: the caller goes on.
                if (fstat(fd, &st) != 0 || FolderId{st.st_dev, st.st_ino} != id) {
                    close(fd);
                    return i;
                }
                it = Index(fd, id, &names);
                if (it == folders_.end()) {
                    if (unindexed_.size() >= kMaxFolders) unindexed_.clear();
                    unindexed_.insert(id);
                    return i;
                }
            }
            std::string found;
            // A folder met before under this very name needs no folding.
            const bool known = it->second.children.count(parts[i]) != 0;
            switch (known ? Answer::Found : MatchPart(it, *path, parts[i], &found)) {
                case Answer::Found:
                    if (known) {
                        found = parts[i];
                        recent_.splice(recent_.begin(), recent_, it->second.recent);
                    }
                    break;
                case Answer::Absent:
                    *exists = false;
                    return i;
                case Answer::Unknown:
                    return i;
            }
            std::string child = *path + "/" + found;
            if (i + 1 < parts.size()) {
                auto folder = it->second.children.find(found);
                if (folder != it->second.children.end()) {
                    id = folder->second;
                } else if (const bool there = lstat(child.c_str(), &st) == 0; there && S_ISDIR(st.st_mode)) {
                    // A real folder stays the entry's until the watch reports the name.
                    id = FolderId{st.st_dev, st.st_ino};
                    it->second.children.emplace(found, id);
                } else if (there && S_ISLNK(st.st_mode) && stat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    id = FolderId{st.st_dev, st.st_ino};  // a link may be pointed elsewhere unreported
                } else {
                    *path = std::move(child);
                    *exists = false;
                    return i + 1;
                }
            }
            *path = std::move(child);
        }
        return parts.size();
    }

private:
    struct Folder {
        int watch = -1;
        std::unordered_multimap<std::u16string, std::string> names;  // folded -> as on the host
        // Entries known to be real folders, by name as on the host, and the
        // folder each is; an event naming the entry forgets it.
        std::unordered_map<std::string, FolderId> children;
        std::list<FolderId>::iterator recent;
    };
    using Folders = std::unordered_map<FolderId, Folder, FolderIdHash>;

    bool Ready() {
        if (inotify_ < 0) inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0) return false;
        Drain();
        return true;
    }

    // The name as given when the folder holds it, else the one entry equal
    // to it without regard to case; several such: the folder is read.
    Answer MatchPart(Folders::iterator it, const std::string& dir, const std::string& name, std::string* found) {
        auto [begin, end] = it->second.names.equal_range(Folded(name));
        for (auto n = begin; n != end; ++n) {
            if (n->second == name) {
                recent_.splice(recent_.begin(), recent_, it->second.recent);
                *found = name;
                return Answer::Found;
            }
        }
        const Answer answer = Lookup(it, name, found);
        if (answer != Answer::Unknown) return answer;
        return ScanFolder(dir, name, found) ? Answer::Found : Answer::Absent;
    }

    Answer Lookup(Folders::iterator it, const std::string& name, std::string* found) {
        recent_.splice(recent_.begin(), recent_, it->second.recent);
        auto [begin, end] = it->second.names.equal_range(Folded(name));
        const std::string* hit = nullptr;
        for (auto n = begin; n != end; ++n) {
            if (!EqualsNoCaseA(n->second, name)) continue;
            // Which of several the folder lists first, the index does not know.
            if (hit) return Answer::Unknown;
            hit = &n->second;
        }
        if (!hit) return Answer::Absent;
        *found = *hit;
        return Answer::Found;
    }

    // Reads a folder not indexed yet, answers from what it read and indexes it.
    Answer Read(const std::string& dir, const std::string& name, std::string* found) {
        const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0) close(fd);
            return Answer::Absent;
        }
        const FolderId id{st.st_dev, st.st_ino};
        auto known = folders_.find(id);  // the path changed to a folder indexed since the stat
        if (known != folders_.end()) {
            close(fd);
            return Lookup(known, name, found);
        }
        std::vector<std::string> names;
        bool read = false;
        Index(fd, id, &names, &read);
        if (!read) return Answer::Unknown;
        return FirstMatch(names, name, found) ? Answer::Found : Answer::Absent;
    }

    // Reads the folder open as fd (the descriptor is taken), which is id,
    // into *names and indexes it: the folder indexed, or end() when it
    // could not be (*read says whether *names holds its entries).
    Folders::iterator Index(int fd, const FolderId& id, std::vector<std::string>* names, bool* read = nullptr) {
        // The watch goes on the very folder that is read, whatever its path
        // is made to point to meanwhile.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int watch = inotify_add_watch(inotify_, self.c_str(), kWatchMask);
        const bool ok = ReadNames(fd, names);
        if (read) *read = ok;
        if (watch < 0) return folders_.end();
        if (!ok || names->size() > kMaxNames) {
            inotify_rm_watch(inotify_, watch);
            return folders_.end();
        }
        Folder& folder = folders_[id];
        folder.watch = watch;
        folder.names.reserve(names->size());
        // Copies: the caller still answers from *names.
        for (const std::string& n : *names) folder.names.emplace(Folded(n), n);
        names_ += folder.names.size();
        recent_.push_front(id);
        folder.recent = recent_.begin();
        byWatch_[watch] = id;
        Trim();
        return folders_.find(id);  // the one used last stays
    }

    // Applies the changes reported since the last look-up.
    void Drain() {
        for (;;) {
            const ssize_t n = read(inotify_, events_.data(), events_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(n);) {
                inotify_event e;
                std::memcpy(&e, events_.data() + at, sizeof e);
                const char* name = events_.data() + at + sizeof e;
                Apply(e, std::string(name, strnlen(name, e.len)));
                at += sizeof e + e.len;
            }
        }
        Trim();
    }

    void Apply(const inotify_event& e, const std::string& name) {
        if (e.mask & IN_Q_OVERFLOW) {
            // Changes were lost: every folder is read again.
            while (!folders_.empty()) Drop(folders_.begin(), true);
            return;
        }
        auto w = byWatch_.find(e.wd);
        if (w == byWatch_.end()) return;
        auto it = folders_.find(w->second);
        if (e.mask & (IN_IGNORED | IN_DELETE_SELF)) {
            Drop(it, !(e.mask & IN_IGNORED));
            return;
        }
        it->second.children.erase(name);
        auto& names = it->second.names;
        const std::u16string key = Folded(name);
        auto [begin, end] = names.equal_range(key);
        auto same = begin;
        while (same != end && same->second != name) ++same;
        if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
            if (same != end) return;
            names.emplace(key, name);
            ++names_;
            if (names.size() > kMaxNames) Drop(it, true);
        } else if (e.mask & (IN_DELETE | IN_MOVED_FROM)) {
            if (same == end) return;
            names.erase(same);
            --names_;
        }
    }

    void Drop(Folders::iterator it, bool unwatch) {
        if (unwatch) inotify_rm_watch(inotify_, it->second.watch);
        byWatch_.erase(it->second.watch);
        names_ -= it->second.names.size();
        recent_.erase(it->second.recent);
        folders_.erase(it);
    }

    // Drops the folders used least recently while there are too many or
    // too many names; the one used last stays.
    void Trim() {
        while ((folders_.size() > kMaxFolders || names_ > kMaxNames) && folders_.size() > 1)
            Drop(folders_.find(recent_.back()), true);
    }

    void ForgetAfterFork() {
        if (inotify_ >= 0) close(inotify_);
        inotify_ = -1;
        folders_.clear();
        byWatch_.clear();
        recent_.clear();
        unindexed_.clear();
        names_ = 0;
        lock_.unlock();
    }

    std::mutex lock_;
    int inotify_ = -1;
    std::vector<char> events_;
    Folders folders_;
    std::unordered_map<int, FolderId> byWatch_;
    std::list<FolderId> recent_;  // the folder used last first
    // Folders a walk could not index (too many names, no watch to spare),
    // left to the caller's level-by-level look-ups; only a hint.
    std::unordered_set<FolderId, FolderIdHash> unindexed_;
    size_t names_ = 0;            // over all folders
};

}  // namespace

size_t MapNamesNoCase(const std::string& base, const std::vector<std::string>& parts, std::string* path,
                      bool* exists) {
    return NameIndex::Instance().Walk(base, parts, path, exists);
}

bool FindNameNoCase(const std::string& dir, const std::string& name, std::string* found) {
    switch (NameIndex::Instance().Find(dir, name, found)) {
        case Answer::Found:
            return true;
        case Answer::Absent:
            return false;
        case Answer::Unknown:
            break;
    }
    return ScanFolder(dir, name, found);
}

}  // namespace qb::core
