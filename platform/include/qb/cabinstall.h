// The device's CAB installer, driven by tests and the harness: it installs
// and removes a package the way the installer does, calling the package's
// setup library at the four points the installer calls it.
//
// Install, on the device machine (COM entered on the calling thread, as in
// the installer's process; the parent window is the installer's own,
// captioned "Installation"):
//   1. the setup library is put in place and loaded; Install_Init (parent,
//      TRUE, whether the application's record says it is installed, the
//      installation folder); CANCEL stops here, the setup library removed;
//   2. the installation folder, the files, the registry values (failures
//      counted), then DllRegisterServer of each self-registering library
//      in order, and the installed-application record HKEY_LOCAL_MACHINE
//      "Software\Apps\<appName>" ("Instl" 1, "InstlDir" the folder);
//   3. Install_Exit (parent, folder, the failure counts of folders, files,
//      registry keys, registry values, 0 shortcuts); UNINSTALL takes back
//      everything step 2 did.
// Uninstall: Uninstall_Init (parent, folder); CANCEL stops here. Then
// DllUnregisterServer of the self-registering libraries in reverse order,
// the registry values, the files and the application record go;
// Uninstall_Exit (parent); last the setup library and the folder (when
// empty) are removed.
#pragma once

#include <win/types.h>

#include <string>
#include <utility>
#include <vector>

namespace qb::cab {

// A library of the package: its place on the device and the built module
// it is (installed with qb::InstallModule).
struct File {
    std::u16string windowsPath;
    std::string hostPath;
};

struct RegistryValue {
    HKEY root;
    std::u16string key;
    std::u16string name;
    DWORD type;
    std::vector<BYTE> data;
};
QB_API RegistryValue DwordValue(HKEY root, std::u16string key, std::u16string name, DWORD value);
QB_API RegistryValue StringValue(HKEY root, std::u16string key, std::u16string name, std::u16string_view value);

struct Package {
    std::u16string appName;        // the installed application's record name
    std::u16string installFolder;  // passed to the setup library
    File setup;                    // the setup library (it stays installed until the package is removed)
    std::vector<File> files;
    std::vector<RegistryValue> registry;
    std::vector<std::u16string> selfRegister;  // Windows paths, registered in this order
};

// What the installer saw: the code each entry point answered (-1: not
// called) and each self-registration's result.
struct Report {
    int installInit = -1;
    int installExit = -1;
    int uninstallInit = -1;
    int uninstallExit = -1;
    WORD failedFiles = 0;
    WORD failedRegistry = 0;
    std::vector<std::pair<std::u16string, HRESULT>> registrations;
};

// S_OK when the package was installed (removed); HRESULT_FROM_WIN32
// (ERROR_CANCELLED) when the setup library cancelled or asked to take the
// installation back; another failure when the setup library cannot be
// loaded or lacks an entry point.
QB_API HRESULT Install(const Package& package, Report* report = nullptr);
QB_API HRESULT Uninstall(const Package& package, Report* report = nullptr);
QB_API bool IsInstalled(const std::u16string& appName);

}  // namespace qb::cab
