/*
 * Keeps one process-wide world, a folder holding a desktop and a device Machine, behind a single
 * atomic pointer. OpenWorld, or a lookup such as Desktop() when none is open, builds it through
 * OpenLocked; CloseLocked takes it down on CloseWorld, the next open or process exit. Opening and
 * closing hold one recursive lock, which Desktop() and Device() skip once a world is open. Each
 * thread can pick its current machine with SetCurrent or MachineScope, and otherwise gets the
 * desktop. Machine translates paths between Windows form and the world's folder, and holds its own
 * clock, locale and version.
 */
#include "core/folder_names.h"
#include "core/machine_stores.h"

#include <qb/tempworld.h>
#include <qb/text.h>
#include <qb/world.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

// A const at namespace scope has internal linkage in C++; extern "C" gives this one an external,
// unmangled name that other files can link to.
extern "C" QB_API const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

namespace qb {

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kEpochDelta100ns = 116444736000000000ULL;

// The epoch constant is 11644473600 seconds in units of 100 ns. Host time is cut to the same unit
// and added, so one second after 1970 gives 116444736010000000.
ULONGLONG HostNowFileTime() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
    return kEpochDelta100ns + static_cast<ULONGLONG>(ticks);
}

struct WorldData {
    std::string folder;
    // Decides whether closing deletes the folder: true only for the world EnsureWorld makes for
    // itself.
    bool temporary = false;
    std::unique_ptr<Machine> desktop;
    std::unique_ptr<Machine> device;
};

// Recursive because close hooks run with it held: a hook that calls WorldIsOpen() would otherwise
// deadlock on its own thread.
std::recursive_mutex& WorldLock() {
    static std::recursive_mutex m;
    return m;
}
// Published with release/acquire so that the common path (a world is open)
// takes no lock: stand-ins call Current() while holding their own locks, and
// the close hooks take those locks under the world lock.
std::atomic<WorldData*>& TheWorld() {
    static std::atomic<WorldData*> w{nullptr};
    return w;
}
std::vector<std::function<void()>>& CloseHooks() {
    // Kept until exit: the world closer runs among the static destructors.
    static auto* hooks = new std::vector<std::function<void()>>;
    return *hooks;
}
// Null means no choice was made on this thread, and Current() then answers with the desktop.
thread_local Machine* tCurrent = nullptr;

// The caller holds WorldLock(). Does nothing when no world is open, so closing twice is harmless.
void CloseLocked() {
    WorldData* w = TheWorld().load();
    if (!w) return;
    // Hooks run in the order they were registered, while both machines still exist. They stay in
    // the list and run again when a later world closes.
    for (auto& fn : CloseHooks()) fn();
    // The calling thread's choice may point at one of the machines destroyed next.
    tCurrent = nullptr;
    w->device.reset();
    w->desktop.reset();
    if (w->temporary) {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which matters because this
        // also runs inside a destructor at exit.
        fs::remove_all(w->folder, ec);
    }
    delete w;
    TheWorld() = nullptr;
}

struct AtExitCloser {
    ~AtExitCloser() {
        std::lock_guard<std::recursive_mutex> lock(WorldLock());
        CloseLocked();
    }
};

// The caller holds WorldLock(). The previous world is closed first, so a failed open leaves no
// world at all rather than the old one.
HRESULT OpenLocked(const std::string& folder, bool temporary, std::string* error) {
    CloseLocked();
    std::error_code ec;
    fs::create_directories(folder + "/desktop/C", ec);
    if (ec) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    fs::create_directories(folder + "/device/fs", ec);
    if (ec) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    auto* w = new WorldData;
    // Made absolute so that a later change of the host's working directory does not move the
    // world. Normalising keeps a trailing slash, which the loop below strips: "/tmp/w/" becomes
    // "/tmp/w".
    w->folder = fs::absolute(folder).lexically_normal().string();
    while (w->folder.size() > 1 && w->folder.back() == '/') w->folder.pop_back();
    w->temporary = temporary;
    w->desktop = std::make_unique<Machine>(MachineKind::Desktop, w->folder + "/desktop");
    w->device = std::make_unique<Machine>(MachineKind::Device, w->folder + "/device");
    // Published before the stores open, because CloseLocked finds what to tear down through this
    // pointer and the failure path below relies on it.
    TheWorld() = w;
    // Each machine's own stores open with the world: one that is there but
    // cannot be read refuses the world, which would otherwise run on an
    // empty registry.
    for (Machine* m : {w->desktop.get(), w->device.get()}) {
        std::string why;
        HRESULT hr = core::OpenRegistryHive(*m, &why);
        if (SUCCEEDED(hr)) hr = core::OpenFileAttributes(*m, &why);
        if (FAILED(hr)) {
            CloseLocked();
            if (error) *error = why;
            return hr;
        }
    }
    return S_OK;
}

// A world that is open is returned without the lock; the acquire load makes its fully built
// contents visible to this thread.
WorldData& EnsureWorld() {
    if (WorldData* open = TheWorld().load(std::memory_order_acquire)) return *open;
    std::lock_guard<std::recursive_mutex> lock(WorldLock());
    // Constructed after WorldLock() has created its mutex. Statics are destroyed in reverse order,
    // so the mutex is still alive when the closer locks it at exit.
    static AtExitCloser closer;
    // Checked again under the lock: another thread may have opened a world since the first look.
    if (!TheWorld().load()) {
        std::string made = MakeTempFolder("qbworld");
        // Callers receive references, so there is no way to report a failure to them.
        if (made.empty() || FAILED(OpenLocked(made, true, nullptr))) std::abort();
    }
    return *TheWorld().load();
}

// Finds an existing entry of dir whose name equals name case-insensitively:
// the name as given when it exists, else the folder's index of names.
bool MatchEntry(const std::string& dir, const std::string& name, std::string* found) {
    struct stat st;
    std::string exact = dir + "/" + name;
    // lstat does not follow links, so a symbolic link whose target is gone still counts as an
    // existing entry.
    if (lstat(exact.c_str(), &st) == 0) {
        *found = name;
        return true;
    }
    return core::FindNameNoCase(dir, name, found);
}

}  // namespace

// Starts as version 6.0 for a desktop and 5.2 for a device, until SetVersion changes it.
Machine::Machine(MachineKind kind, std::string root)
    : kind_(kind), root_(std::move(root)), ansiCodePage_(65001),
      major_(kind == MachineKind::Desktop ? 6 : 5), minor_(kind == MachineKind::Desktop ? 0 : 2) {}

Machine::~Machine() {
    // Stand-in state goes in reverse order of creation: later stand-ins may
    // lean on earlier ones (a volume on the file system, a window on a thread).
    while (!order_.empty()) order_.pop_back();
    states_.clear();
}

// Splitting the UTF-8 form is sound because no byte of a multi-byte character can equal a slash,
// backslash or colon.
bool Machine::HostPath(std::u16string_view path, std::string* hostPath) const {
    std::string p = ToUtf8(path);
    return HostPathA(p, hostPath);
}

// Maps a Windows path into this machine's folder, matching existing names without regard to case.
// On a desktop, "c:\docs\a.txt" goes below root_/C; a device has no drives, so everything goes
// below root_/fs. The result need not exist. On false, *hostPath is left alone.
bool Machine::HostPathA(std::string_view path, std::string* hostPath) const {
    std::string base;
    std::string rest;
    if (kind_ == MachineKind::Desktop) {
        if (path.size() >= 2 && path[1] == ':' &&
            ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
            char drive = static_cast<char>(path[0] >= 'a' ? path[0] - 32 : path[0]);
            base = root_ + "/" + drive;
            rest = std::string(path.substr(2));
        } else if (!path.empty() && (path[0] == '\\' || path[0] == '/')) {
            if (path.size() > 1 && (path[1] == '\\' || path[1] == '/')) return false;  // UNC
            base = root_ + "/C";
            rest = std::string(path);
        } else {
            base = root_ + "/C";
            rest = std::string(path);  // relative: the current directory is the drive's root
        }
    } else {
        base = root_ + "/fs";
        rest = std::string(path);
    }
    std::vector<std::string> parts;
    std::string cur;
    // Ends one component. Empty ones, from doubled or trailing separators, and "." vanish; ".."
    // drops the previous one, and fails when there is none, so the result cannot climb out of
    // base.
    auto flush = [&]() -> bool {
        if (cur.empty() || cur == ".") {
            cur.clear();
            return true;
        }
        if (cur == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else {
            parts.push_back(cur);
        }
        cur.clear();
        return true;
    };
    for (char c : rest) {
        if (c == '\\' || c == '/') {
            if (!flush()) return false;
        } else if (c == '\0') {
            // An embedded NUL would cut the path short where it is passed on as a C string.
            return false;
        } else {
            cur.push_back(c);
        }
    }
    // The last component has no separator after it to trigger the flush.
    if (!flush()) return false;
    // The index maps the levels it can; the rest are looked up one by one.
    std::string out;
    bool exists = true;
    const size_t mapped = core::MapNamesNoCase(base, parts, &out, &exists);
    for (size_t i = mapped; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        std::string found;
        // Once one level is missing, nothing below it can exist, so the remaining names are added
        // as given. With only Docs present, "docs\New\a.txt" becomes "Docs/New/a.txt", ready for
        // creating.
        if (exists && MatchEntry(out, part, &found)) {
            out += "/" + found;
        } else {
            exists = false;
            out += "/" + part;
        }
    }
    *hostPath = out;
    return true;
}

// The reverse of HostPathA, done on the text alone without touching the disk. On a desktop,
// root_/C/Docs gives "C:\Docs" and root_/C gives "C:\"; on a device, root_/fs gives "\".
bool Machine::WindowsPath(const std::string& hostPath, std::u16string* windowsPath) const {
    std::string norm = fs::path(hostPath).lexically_normal().string();
    if (kind_ == MachineKind::Desktop) {
        std::string prefix = root_ + "/";
        if (norm.compare(0, prefix.size(), prefix) != 0 || norm.size() < prefix.size() + 1) return false;
        std::string tail = norm.substr(prefix.size());
        char drive = tail[0];
        std::string out(1, drive);
        out += ":";
        std::string rest = tail.size() > 1 ? tail.substr(1) : std::string("/");
        for (char& c : rest)
            if (c == '/') c = '\\';
        out += rest;
        *windowsPath = ToUtf16(out);
        return true;
    }
    std::string prefix = root_ + "/fs";
    if (norm.compare(0, prefix.size(), prefix) != 0) return false;
    std::string rest = norm.size() > prefix.size() ? norm.substr(prefix.size()) : std::string("/");
    for (char& c : rest)
        if (c == '/') c = '\\';
    *windowsPath = ToUtf16(rest);
    return true;
}

// settingsLock_ guards all the settings from here to SetSetting. It is not recursive, so none of
// these accessors may call another while holding it.
UINT Machine::AnsiCodePage() const {
    std::lock_guard<std::mutex> lock(settingsLock_);
    return ansiCodePage_;
}
void Machine::SetAnsiCodePage(UINT cp) {
    std::lock_guard<std::mutex> lock(settingsLock_);
    ansiCodePage_ = cp;
}
// A fixed clock stands still until SetClock or AdvanceClock moves it.
ULONGLONG Machine::NowFileTime() const {
    std::lock_guard<std::mutex> lock(settingsLock_);
    return clockFixed_ ? clock_ : HostNowFileTime();
}
void Machine::SetClock(ULONGLONG t) {
    std::lock_guard<std::mutex> lock(settingsLock_);
    clockFixed_ = true;
    clock_ = t;
}
void Machine::AdvanceClock(LONGLONG delta) {
    std::lock_guard<std::mutex> lock(settingsLock_);
    // A clock that follows the host is first frozen at the present moment, so the step has a base;
    // from then on it no longer runs by itself.
    if (!clockFixed_) {
        clockFixed_ = true;
        clock_ = HostNowFileTime();
    }
    clock_ = static_cast<ULONGLONG>(static_cast<LONGLONG>(clock_) + delta);
}
void Machine::FollowHostClock() {
    std::lock_guard<std::mutex> lock(settingsLock_);
    clockFixed_ = false;
}
std::u16string Machine::TimeZoneKey() const {
    std::lock_guard<std::mutex> lock(settingsLock_);
    return timeZone_;
}
void Machine::SetTimeZoneKey(std::u16string key) {
    std::lock_guard<std::mutex> lock(settingsLock_);
    timeZone_ = std::move(key);
}
LCID Machine::Locale() const {
    std::lock_guard<std::mutex> lock(settingsLock_);
    return locale_;
}
void Machine::SetLocale(LCID lcid) {
    std::lock_guard<std::mutex> lock(settingsLock_);
    locale_ = lcid;
}
DWORD Machine::MajorVersion() const {
    std::lock_guard<std::mutex> lock(settingsLock_);
    return major_;
}
DWORD Machine::MinorVersion() const {
    std::lock_guard<std::mutex> lock(settingsLock_);
    return minor_;
}
void Machine::SetVersion(DWORD major, DWORD minor) {
    std::lock_guard<std::mutex> lock(settingsLock_);
    major_ = major;
    minor_ = minor;
}
// The fallback is for names that were never set; a name set to an empty string returns that empty
// string.
std::string Machine::Setting(const std::string& name, const std::string& fallback) const {
    std::lock_guard<std::mutex> lock(settingsLock_);
    auto it = settings_.find(name);
    return it == settings_.end() ? fallback : it->second;
}
void Machine::SetSetting(const std::string& name, std::string value) {
    std::lock_guard<std::mutex> lock(settingsLock_);
    settings_[name] = std::move(value);
}

HRESULT OpenWorld(const std::string& folder, std::string* error) {
    std::lock_guard<std::recursive_mutex> lock(WorldLock());
    // Needed here as well as in EnsureWorld, since a program may open its world only this way. If
    // both closers exist, the second finds nothing to close.
    static AtExitCloser closer;
    return OpenLocked(folder, false, error);
}

void CloseWorld() {
    std::lock_guard<std::recursive_mutex> lock(WorldLock());
    CloseLocked();
}

// Unlike Desktop() or WorldFolder(), asking does not open a temporary world.
bool WorldIsOpen() {
    std::lock_guard<std::recursive_mutex> lock(WorldLock());
    return TheWorld().load() != nullptr;
}

const std::string& WorldFolder() { return EnsureWorld().folder; }
Machine& Desktop() { return *EnsureWorld().desktop; }
Machine& Device() { return *EnsureWorld().device; }

Machine& Current() {
    if (tCurrent) return *tCurrent;
    return Desktop();
}

void SetCurrent(Machine& m) { tCurrent = &m; }

// Scopes nest: each one remembers the choice it replaced, even a null one, and puts it back on the
// way out.
MachineScope::MachineScope(Machine& m) : previous_(tCurrent) { tCurrent = &m; }
MachineScope::~MachineScope() { tCurrent = previous_; }

void OnWorldClose(std::function<void()> fn) {
    std::lock_guard<std::recursive_mutex> lock(WorldLock());
    CloseHooks().push_back(std::move(fn));
}

}  // namespace qb
