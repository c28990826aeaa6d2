// The device's CAB installer (qb/cabinstall.h).
#include <device/cesetup.h>
#include <qb/cabinstall.h>
#include <qb/modules.h>
#include <qb/registry.h>
#include <qb/world.h>
#include <win/base.h>
#include <win/com.h>
#include <win/files.h>
#include <win/module.h>
#include <win/registry.h>
#include <win/window.h>

#include <cstring>

namespace qb::cab {

namespace {

constexpr const char16_t* kApps = u"Software\\Apps\\";
using RegisterCall = HRESULT (*)();

// What the installer holds for one run: the device current, COM entered,
// its own window as the setup library's parent, the setup library loaded.
class InstallerRun {
public:
    // The scope is the first member, so the device is current before COM and the window are set
    // up, and stays current until the destructor body has finished.
    InstallerRun() : scope_(Device()) {
        // S_FALSE, for COM already entered on this thread, also counts as success and needs its
        // own CoUninitialize.
        comEntered_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        parent_ = CreateWindowExW(0, u"Static", u"Installation", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                  nullptr);
    }
    ~InstallerRun() {
        // The library goes first, while its parent window and COM are still there for any code it
        // runs on unloading.
        if (setup_) FreeLibrary(setup_);
        if (parent_) DestroyWindow(parent_);
        if (comEntered_) CoUninitialize();
    }
    InstallerRun(const InstallerRun&) = delete;
    InstallerRun& operator=(const InstallerRun&) = delete;

    HRESULT LoadSetup(const std::u16string& path) {
        setup_ = LoadLibraryW(path.c_str());
        if (!setup_) return HRESULT_FROM_WIN32(GetLastError());
        installInit_ = reinterpret_cast<pfnINSTALL_INIT>(GetProcAddress(setup_, "Install_Init"));
        installExit_ = reinterpret_cast<pfnINSTALL_EXIT>(GetProcAddress(setup_, "Install_Exit"));
        uninstallInit_ = reinterpret_cast<pfnUNINSTALL_INIT>(GetProcAddress(setup_, "Uninstall_Init"));
        uninstallExit_ = reinterpret_cast<pfnUNINSTALL_EXIT>(GetProcAddress(setup_, "Uninstall_Exit"));
        // All four entry points are required, though an install or uninstall calls just two of
        // them. On this failure the library stays loaded until UnloadSetup or the destructor frees
        // it.
        if (!installInit_ || !installExit_ || !uninstallInit_ || !uninstallExit_)
            return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
        return S_OK;
    }
    // Needed before RemoveSetup, since a loaded library's file cannot be deleted. Clearing the
    // handle keeps the destructor from freeing it twice; the entry points fetched earlier must not
    // be called afterwards.
    void UnloadSetup() {
        if (setup_) FreeLibrary(setup_);
        setup_ = nullptr;
    }

    HWND Parent() const { return parent_; }
    pfnINSTALL_INIT InstallInit() const { return installInit_; }
    pfnINSTALL_EXIT InstallExit() const { return installExit_; }
    pfnUNINSTALL_INIT UninstallInit() const { return uninstallInit_; }
    pfnUNINSTALL_EXIT UninstallExit() const { return uninstallExit_; }

private:
    MachineScope scope_;
    bool comEntered_ = false;
    HWND parent_ = nullptr;
    HMODULE setup_ = nullptr;
    pfnINSTALL_INIT installInit_ = nullptr;
    pfnINSTALL_EXIT installExit_ = nullptr;
    pfnUNINSTALL_INIT uninstallInit_ = nullptr;
    pfnUNINSTALL_EXIT uninstallExit_ = nullptr;
};

// Creates a folder and the folders above it; false when it cannot be had.
bool MakeFolder(const std::u16string& folder) {
    // The search starts at 1 to skip a leading backslash. For \Program Files\App it stops at 14
    // and creates \Program Files; the full path follows after the loop.
    for (size_t at = folder.find(u'\\', 1); at != std::u16string::npos; at = folder.find(u'\\', at + 1))
        CreateDirectoryW(folder.substr(0, at).c_str(), nullptr);
    CreateDirectoryW(folder.c_str(), nullptr);
    // The attributes decide, not the results of CreateDirectoryW, which also fails when the folder
    // already exists.
    DWORD a = GetFileAttributesW(folder.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// *keyFailed is set to true when the key cannot be had and is otherwise left alone, so the caller
// must start it at false.
bool WriteValue(const RegistryValue& v, bool* keyFailed) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(v.root, v.key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        *keyFailed = true;
        return false;
    }
    LONG err = RegSetValueExW(key, v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
    RegCloseKey(key);
    return err == ERROR_SUCCESS;
}

// A missing key or value is passed over, and the key itself stays even when this was its last
// value.
void DeleteValue(const RegistryValue& v) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(v.root, v.key.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, v.name.c_str());
    RegCloseKey(key);
}

HRESULT CallRegistration(const std::u16string& library, const char* name) {
    HMODULE m = LoadLibraryW(library.c_str());
    if (!m) return HRESULT_FROM_WIN32(GetLastError());
    auto fn = reinterpret_cast<RegisterCall>(GetProcAddress(m, name));
    HRESULT hr = fn ? fn() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    FreeLibrary(m);
    return hr;
}

void WriteAppRecord(const Package& p) {
    std::u16string key = kApps + p.appName;
    // IsInstalled tests this value, so writing it marks the application as installed.
    RegSetDword(Device(), HKEY_LOCAL_MACHINE, key, u"Instl", 1);
    RegSetString(Device(), HKEY_LOCAL_MACHINE, key, u"InstlDir", p.installFolder);
}

// Takes back what the installation put on the device (step 2 of Install),
// before or after Uninstall_Init.
void RemovePackageContent(const Package& p, Report* report) {
    // Undoes the registrations in reverse order, and before the files are deleted, because each
    // library has to be loaded once more to unregister itself.
    for (auto it = p.selfRegister.rbegin(); it != p.selfRegister.rend(); ++it) {
        HRESULT hr = CallRegistration(*it, "DllUnregisterServer");
        if (report) report->registrations.emplace_back(*it, hr);
    }
    for (const RegistryValue& v : p.registry) DeleteValue(v);
    for (const File& f : p.files) DeleteFileW(f.windowsPath.c_str());
    RegDeleteTreeOf(Device(), HKEY_LOCAL_MACHINE, kApps + p.appName);
}

// The package's files and the setup library must be out of the way first, or the folder is not
// empty and stays.
void RemoveSetup(const Package& p) {
    DeleteFileW(p.setup.windowsPath.c_str());
    RemoveDirectoryW(p.installFolder.c_str());  // only when empty
}

}  // namespace

RegistryValue DwordValue(HKEY root, std::u16string key, std::u16string name, DWORD value) {
    RegistryValue v{root, std::move(key), std::move(name), REG_DWORD, std::vector<BYTE>(4)};
    // Stores the low byte first: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) v.data[static_cast<size_t>(i)] = static_cast<BYTE>(value >> (8 * i));
    return v;
}

RegistryValue StringValue(HKEY root, std::u16string key, std::u16string name, std::u16string_view value) {
    // The buffer starts zeroed and has room for one more unit, which becomes the terminator: "AB"
    // gives 41 00 42 00 00 00.
    RegistryValue v{root, std::move(key), std::move(name), REG_SZ, std::vector<BYTE>((value.size() + 1) * 2)};
    for (size_t i = 0; i < value.size(); ++i) {
        v.data[2 * i] = static_cast<BYTE>(value[i] & 0xFF);
        v.data[2 * i + 1] = static_cast<BYTE>(value[i] >> 8);
    }
    return v;
}

bool IsInstalled(const std::u16string& appName) {
    DWORD installed = 0;
    return RegGetDword(Device(), HKEY_LOCAL_MACHINE, kApps + appName, u"Instl", &installed) == ERROR_SUCCESS &&
           installed == 1;
}

HRESULT Install(const Package& p, Report* report) {
    Report local;
    Report& r = report ? *report : local;
    InstallerRun run;
    HRESULT hr = InstallModule(Device(), p.setup.windowsPath, p.setup.hostPath);
    if (SUCCEEDED(hr)) hr = run.LoadSetup(p.setup.windowsPath);
    if (FAILED(hr)) {
        run.UnloadSetup();
        RemoveSetup(p);
        return hr;
    }
    // IsInstalled is asked before WriteAppRecord runs, so it tells the setup library about an
    // earlier installation and not this one.
    r.installInit = run.InstallInit()(run.Parent(), TRUE, IsInstalled(p.appName) ? TRUE : FALSE,
                                      p.installFolder.c_str());
    if (r.installInit != codeINSTALL_INIT_CONTINUE) {
        run.UnloadSetup();
        RemoveSetup(p);
        return HRESULT_FROM_WIN32(ERROR_CANCELLED);
    }

    // From here a failed step does not stop the installation; failures are counted and handed to
    // Install_Exit, whose answer decides whether the package stays.
    WORD failedDirs = MakeFolder(p.installFolder) ? 0 : 1, failedKeys = 0, failedValues = 0;
    r.failedFiles = 0;
    for (const File& f : p.files)
        if (FAILED(InstallModule(Device(), f.windowsPath, f.hostPath))) ++r.failedFiles;
    for (const RegistryValue& v : p.registry) {
        bool keyFailed = false;
        // Counts per value, so three values under a key that cannot be created add 3 to
        // failedKeys.
        if (!WriteValue(v, &keyFailed)) ++(keyFailed ? failedKeys : failedValues);
    }
    r.failedRegistry = static_cast<WORD>(failedKeys + failedValues);
    // Comes after the files are in place, since the libraries may be among them. A failed
    // registration goes into the report but into none of the counts.
    for (const std::u16string& library : p.selfRegister)
        r.registrations.emplace_back(library, CallRegistration(library, "DllRegisterServer"));
    WriteAppRecord(p);

    r.installExit = run.InstallExit()(run.Parent(), p.installFolder.c_str(), failedDirs, r.failedFiles, failedKeys,
                                      failedValues, 0);
    if (r.installExit == codeINSTALL_EXIT_UNINSTALL) {
        // No report is passed, so the results of unregistering do not end up among those of
        // registering.
        RemovePackageContent(p, nullptr);
        run.UnloadSetup();
        RemoveSetup(p);
        return HRESULT_FROM_WIN32(ERROR_CANCELLED);
    }
    return S_OK;
}

HRESULT Uninstall(const Package& p, Report* report) {
    Report local;
    Report& r = report ? *report : local;
    InstallerRun run;
    HRESULT hr = run.LoadSetup(p.setup.windowsPath);
    if (FAILED(hr)) return hr;
    r.uninstallInit = run.UninstallInit()(run.Parent(), p.installFolder.c_str());
    // Nothing has been removed yet, so a refusal leaves the package installed; the destructor of
    // run unloads the setup library.
    if (r.uninstallInit != codeUNINSTALL_INIT_CONTINUE) return HRESULT_FROM_WIN32(ERROR_CANCELLED);
    RemovePackageContent(p, &r);
    // The setup library is still loaded and its file still present while the content goes, so it
    // can be called once more here. Its answer is reported but does not change the result.
    r.uninstallExit = run.UninstallExit()(run.Parent());
    run.UnloadSetup();
    RemoveSetup(p);
    return S_OK;
}

}  // namespace qb::cab
