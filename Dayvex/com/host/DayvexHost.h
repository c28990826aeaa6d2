// A desktop with the calendar server on it, for the tests, the fuzzers and
// the benchmark: Dayvex.so installed under its program path and registered
// through its own DllRegisterServer, and the calendar folder of the desktop's
// user with a settings file that lists the calendars.
#pragma once

#include "IDayvex.h"

#include <win/windows.h>

#include <qb/modules.h>
#include <qb/world.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace dayvexhost {

inline const char16_t* kDayvexPath = u"C:\\Program Files\\Quillbridge\\Dayvex.dll";

// Installs and registers the server once per process; the calling thread
// joins an apartment. The module, or null when any step failed.
inline HMODULE InstallDayvex() {
    static HMODULE module = []() -> HMODULE {
        if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return nullptr;
        if (FAILED(qb::InstallModule(qb::Desktop(), kDayvexPath, std::string(QB_MODULE_DIR) + "/Dayvex.so")))
            return nullptr;
        HMODULE m = LoadLibraryW(kDayvexPath);
        if (!m) return nullptr;
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
        return reg && SUCCEEDED(reg()) ? m : nullptr;
    }();
    return module;
}

// "<local application data>\Microsoft\Windows Calendar\Calendars".
inline std::u16string CalendarFolder() {
    WCHAR path[MAX_PATH] = {};
    SHGetSpecialFolderPathW(nullptr, path, CSIDL_LOCAL_APPDATA, FALSE);
    PathAppendW(path, u"Microsoft\\Windows Calendar\\Calendars");
    return path;
}

// Where a desktop path lies on the host (empty when it lies nowhere).
inline std::string HostPath(const std::u16string& windowsPath) {
    std::string host;
    if (!qb::Desktop().HostPath(windowsPath, &host)) host.clear();
    return host;
}

// The calendar folder emptied and made again with a settings file naming
// each calendar (writable ones: no subscription). False when it cannot be.
inline bool PrepareCalendarFolder(std::initializer_list<const char*> calendars) {
    std::string folder = HostPath(CalendarFolder());
    if (folder.empty()) return false;
    std::error_code e;
    std::filesystem::remove_all(folder, e);
    std::filesystem::create_directories(folder, e);
    std::ofstream settings(folder + "/Settings.xml", std::ios::binary | std::ios::trunc);
    settings << "<Settings>";
    for (const char* name : calendars) settings << "<VCalendar><Name>'" << name << "'</Name></VCalendar>";
    settings << "</Settings>";
    return settings.good();
}

// A new manager (null on failure).
inline IDayvexManager* NewManager() {
    IDayvexManager* m = nullptr;
    if (FAILED(CoCreateInstance(CLSID_DayvexManager, nullptr, CLSCTX_INPROC_SERVER, IID_IDayvexManager,
                                reinterpret_cast<void**>(&m))))
        return nullptr;
    return m;
}

}  // namespace dayvexhost
