// The device side of Quillbridge as its CAB package installs it: the
// libraries in \Windows, the account tool and its resources in the
// installation folder, the product key's "Version", and the libraries that
// register themselves. The device provider is not part of it here: tests
// seed the "Store" values its registration writes (SeedProviderRegistration).
#pragma once

#include <qb/cabinstall.h>
#include <qb/registry.h>

#include <string>

namespace setuptest {

constexpr const char16_t* kInstallFolder = u"\\Program Files\\Quillbridge";
constexpr const char16_t* kProviderPath = u"\\Windows\\Tessaril.dll";
constexpr DWORD kDeviceVersion = 0x00400000;

inline qb::cab::File Module(std::u16string windowsPath, const std::string& module) {
    return qb::cab::File{std::move(windowsPath), std::string(QB_MODULE_DIR) + "/" + module + ".so"};
}

// withTool: the account tool (Mailorin.exe) is part of the package.
inline qb::cab::Package QuillbridgePackage(bool withTool = false) {
    qb::cab::Package p;
    p.appName = u"Corvanta Quillbridge";
    p.installFolder = kInstallFolder;
    p.setup = Module(u"\\Windows\\TRsetup.dll", "TRsetup");
    p.files = {Module(u"\\Windows\\TRnotif.dll", "TRnotif"), Module(u"\\Windows\\TRtrans.dll", "TRtrans"),
               Module(std::u16string(kInstallFolder) + u"\\TRres.dll", "TRres")};
    if (withTool) p.files.push_back(Module(std::u16string(kInstallFolder) + u"\\Mailorin.exe", "Mailorin"));
    p.registry = {qb::cab::DwordValue(HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", u"Version", kDeviceVersion)};
    p.selfRegister = {u"\\Windows\\TRnotif.dll", u"\\Windows\\TRtrans.dll"};
    return p;
}

// What the device provider's registration writes: "Store" of its object
// types.
inline void SeedProviderRegistration(qb::Machine& device) {
    for (const char16_t* type : {u"Message", u"Address", u"Dayvex"})
        qb::RegSetString(device, HKEY_LOCAL_MACHINE,
                         std::u16string(u"Windows CE Services\\Synchronization\\Objects\\") + type, u"Store",
                         kProviderPath);
}

}  // namespace setuptest
