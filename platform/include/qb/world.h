// The World: two simulated machines (a desktop and a device) living in one
// process. Every platform call acts on the calling thread's current machine;
// threads created through the platform inherit it, and the harness switches
// it with a MachineScope when it calls into the other side.
#pragma once

#include <win/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace qb {

enum class MachineKind { Desktop, Device };

// Per-machine state of one stand-in (a registry hive, the kernel-object
// namespace, mounted volumes, ...). Each stand-in derives its own and gets it
// with Machine::State<T>(); it is created on first use and destroyed with the
// machine, in reverse order of creation.
struct MachineState {
    virtual ~MachineState() = default;
};

class QB_API Machine {
public:
    Machine(MachineKind kind, std::string root);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    MachineKind Kind() const { return kind_; }
    bool IsDesktop() const { return kind_ == MachineKind::Desktop; }
    // Host folder that holds this machine's files; the desktop's drive C:
    // is <root>/C, the device's "\" is <root>/fs.
    const std::string& Root() const { return root_; }

    // Maps a Windows path ("C:\Program Files\x.dll", "\Windows\x.dll",
    // a relative path) to a host path. Components are matched
    // case-insensitively against what exists, as the Windows file system
    // does. Returns false for paths that cannot be expressed (UNC, a device
    // name, ".." above the root).
    bool HostPath(std::u16string_view windowsPath, std::string* hostPath) const;
    bool HostPathA(std::string_view windowsPath, std::string* hostPath) const;
    // The inverse for paths inside the machine: "C:\..." or "\...".
    bool WindowsPath(const std::string& hostPath, std::u16string* windowsPath) const;

    // Settings ------------------------------------------------------------
    UINT AnsiCodePage() const;
    void SetAnsiCodePage(UINT cp);
    // Clock: UTC as a FILETIME count of 100 ns since 1601. By default it follows
    // the host clock; tests fix it or move it.
    ULONGLONG NowFileTime() const;
    void SetClock(ULONGLONG fileTimeUtc);  // fixes the clock at this instant
    void AdvanceClock(LONGLONG delta100ns);  // moves a fixed clock
    void FollowHostClock();
    // Windows time-zone key name of the machine ("UTC" by default).
    std::u16string TimeZoneKey() const;
    void SetTimeZoneKey(std::u16string key);
    LCID Locale() const;
    void SetLocale(LCID lcid);
    // Windows major/minor version answered by GetVersionEx (desktop 6.0 and
    // device 5.2 by default).
    DWORD MajorVersion() const;
    DWORD MinorVersion() const;
    void SetVersion(DWORD major, DWORD minor);
    // Free-form settings for stand-ins that need a knob nobody else shares.
    std::string Setting(const std::string& name, const std::string& fallback = {}) const;
    void SetSetting(const std::string& name, std::string value);

    template <class T>
    T& State() {
        std::lock_guard<std::recursive_mutex> lock(stateLock_);
        auto it = states_.find(typeid(T));
        if (it != states_.end()) return *static_cast<T*>(it->second);
        auto owned = std::make_unique<T>(*this);
        T* raw = owned.get();
        states_.emplace(typeid(T), raw);
        order_.push_back(std::move(owned));
        return *raw;
    }

private:
    MachineKind kind_;
    std::string root_;
    mutable std::mutex settingsLock_;
    UINT ansiCodePage_;
    bool clockFixed_ = false;
    ULONGLONG clock_ = 0;
    std::u16string timeZone_ = u"UTC";
    LCID locale_ = 0x0409;
    DWORD major_;
    DWORD minor_;
    std::unordered_map<std::string, std::string> settings_;
    std::recursive_mutex stateLock_;
    std::unordered_map<std::type_index, MachineState*> states_;
    std::vector<std::unique_ptr<MachineState>> order_;
};

// Opens (creating when needed) a world in a host folder: <folder>/desktop and
// <folder>/device. Only one world is open at a time; opening another closes
// the first. Until a world is opened, the first platform call opens a fresh
// temporary one (removed at exit) so that small tests need no set-up.
// A machine's registry hive or file-attributes store that is there but
// cannot be read (empty, damaged, of another kind) refuses the world: the
// failure code (HRESULT_FROM_WIN32 of ERROR_REGISTRY_CORRUPT,
// ERROR_FILE_INVALID, ERROR_DISK_FULL, ...) and, in *error when given, the
// reason naming the file; no world is open then.
QB_API HRESULT OpenWorld(const std::string& folder, std::string* error = nullptr);
QB_API void CloseWorld();
QB_API bool WorldIsOpen();
QB_API const std::string& WorldFolder();

QB_API Machine& Desktop();
QB_API Machine& Device();
// The calling thread's machine (the desktop unless set otherwise).
QB_API Machine& Current();
QB_API void SetCurrent(Machine& m);

// Switches the calling thread to a machine for the scope's lifetime.
class QB_API MachineScope {
public:
    explicit MachineScope(Machine& m);
    ~MachineScope();
    MachineScope(const MachineScope&) = delete;
    MachineScope& operator=(const MachineScope&) = delete;

private:
    Machine* previous_;
};

// Runs when a world closes, before its machines are destroyed; stand-ins
// that keep process-wide caches keyed by machine drop them here.
QB_API void OnWorldClose(std::function<void()> fn);

}  // namespace qb
