// A device ready for the setup library: the Messaging application with the
// ActiveSync account, the device provider's registration, message stores
// laid out by the test, and ActiveSync's own mail synchronization on or off.
#pragma once

#include "DeviceWorld.h"
#include "Package.h"

#include <qb/deviceconfig.h>
#include <qb/registry.h>
#include <device/cesetup.h>
#include <device/mapistore.h>
#include <qb/text.h>
#include <win/com.h>
#include <win/registry.h>
#include <win/window.h>

#include <string>
#include <vector>

namespace setuptest {

constexpr const char16_t* kAccountId = u"{C901BAA6-3A79-4d75-8395-CBF7AD3DDC89}";
constexpr const char16_t* kActiveSyncKey = u"Software\\Microsoft\\Inbox\\Svc\\ActiveSync";
constexpr const char16_t* kAccountKey = u"Software\\Microsoft\\Inbox\\Svc\\Tessaril";
constexpr const char16_t* kProductKey = u"Software\\Corvanta\\Tessaril";
constexpr const char16_t* kObjects = u"Windows CE Services\\Synchronization\\Objects";
constexpr const char16_t* kMessageType = u"Windows CE Services\\Synchronization\\Objects\\Message";
constexpr const char16_t* kActiveSyncName = u"Outlook Mobile";
// The account's name as the transport's registration makes it.
constexpr const char16_t* kAccountName = u"Quillbridge Mobile";
constexpr const char16_t* kMailProvider = u"{C6D47067-6E92-480E-B0FC-4BA82182FAC7}";

class SetupWorld : public DeviceWorld {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DeviceWorld::SetUp());
        comEntered_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        qb::RegSetString(qb::Device(), HKEY_LOCAL_MACHINE, kActiveSyncKey, u"FriendlyName", kActiveSyncName);
        SeedProviderRegistration(qb::Device());
    }
    void TearDown() override {
        if (setup_) FreeLibrary(setup_);
        if (resources_) FreeLibrary(resources_);
        setup_ = resources_ = nullptr;
        if (comEntered_) CoUninitialize();
        comEntered_ = false;
        DeviceWorld::TearDown();
    }

    // The device's message stores in table order: 'A' ActiveSync's, 'T' the
    // account's own (as the configuration manager would have made it), 'o'
    // another application's.
    void MakeStores(const std::string& layout) {
        int n = 0;
        for (char c : layout) {
            qb::mapi::EntryId id;
            if (c == 'A') {
                ASSERT_EQ(qb::mapi::CreateStore(u"ActiveSync", u"ActiveSync", &activeSyncStore_), S_OK);
            } else if (c == 'T') {
                ASSERT_EQ(qb::ProcessDeviceConfig(AccountDocument(kAccountName), CFGFLAG_PROCESS, &answer_), S_OK);
            } else {
                std::u16string name = u"Store " + qb::ToUtf16(std::to_string(++n));
                ASSERT_EQ(qb::mapi::CreateStore(name, u"POP3-" + name, &id), S_OK);
            }
        }
    }
    static std::u16string AccountDocument(const std::u16string& name) {
        return u"<wap-provisioningdoc><characteristic type=\"EMAIL2\"><characteristic type=\"" +
               std::u16string(kAccountId) + u"\"><parm name=\"SERVICENAME\" value=\"" + name +
               u"\"/><parm name=\"SERVICETYPE\" value=\"Tessaril\"/></characteristic></characteristic>"
               u"</wap-provisioningdoc>";
    }
    // ActiveSync's own mail provider, enabled or not, in a sync source.
    static void SetMailSync(bool enabled, const std::u16string& provider = kMailProvider) {
        ASSERT_EQ(qb::SetDeviceConfigParm({u"Sync", u"Sources", u"{6B29FC40-CA47-1067-B31D-00DD010662DA}",
                                           u"Engines", u"{176F4FFD-F20C-4BD4-BDD7-01D0726C567B}", u"Providers",
                                           provider},
                                          u"Enabled", enabled ? u"1" : u"0"),
                  S_OK);
    }

    // The package's files in place and its libraries registered, without
    // the setup library's entry points (what the account tool finds).
    void PlaceFiles() {
        qb::cab::Package p = QuillbridgePackage();
        Install(p.setup.windowsPath, "TRsetup");
        for (const auto& f : p.files) ASSERT_EQ(qb::InstallModule(qb::Device(), f.windowsPath, f.hostPath), S_OK);
        for (const auto& library : p.selfRegister) ASSERT_EQ(CallRegistration(library), S_OK);
    }
    static HRESULT CallRegistration(const std::u16string& library) {
        HMODULE m = LoadLibraryW(library.c_str());
        if (!m) return E_FAIL;
        auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
        HRESULT hr = fn ? fn() : E_FAIL;
        FreeLibrary(m);
        return hr;
    }

    template <class F>
    F Entry(const char* name) {
        if (!setup_) setup_ = LoadLibraryW(u"\\Windows\\TRsetup.dll");
        EXPECT_NE(setup_, nullptr);
        auto fn = reinterpret_cast<F>(GetProcAddress(setup_, name));
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    }
    // Install_Init then Install_Exit, called as the installer or as the
    // account tool (its start dialog's title) would call them.
    int RunInstall(bool fromTool, const std::u16string& folder = kInstallFolder) {
        HWND parent = CreateWindowExW(0, u"Static", fromTool ? u"Quillbridge" : u"Installation", WS_POPUP, 0, 0,
                                      0, 0, nullptr, nullptr, nullptr, nullptr);
        int result = Entry<pfnINSTALL_INIT>("Install_Init")(parent, FALSE, FALSE, folder.c_str());
        if (result == codeINSTALL_INIT_CONTINUE)
            result = Entry<pfnINSTALL_EXIT>("Install_Exit")(parent, folder.c_str(), 0, 0, 0, 0, 0);
        DestroyWindow(parent);
        return result;
    }

    // Text `id` of the resource library.
    std::u16string Text(UINT id) {
        if (!resources_)
            resources_ = LoadLibraryExW((std::u16string(kInstallFolder) + u"\\TRres.dll").c_str(), nullptr,
                                        LOAD_LIBRARY_AS_DATAFILE);
        WCHAR buffer[1024] = {};
        LoadStringW(resources_, id, buffer, 1024);
        return buffer;
    }

    static std::u16string Reg(HKEY root, const std::u16string& key, const char16_t* name) {
        std::u16string v;
        if (qb::RegGetString(qb::Device(), root, key, name, &v) != ERROR_SUCCESS) return u"(none)";
        return v;
    }
    static std::vector<BYTE> RegBinary(HKEY root, const std::u16string& key, const char16_t* name) {
        qb::MachineScope device(qb::Device());
        HKEY k = nullptr;
        std::vector<BYTE> out;
        if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            out.resize(size);
            RegQueryValueExW(k, name, nullptr, &type, out.data(), &size);
        }
        RegCloseKey(k);
        return out;
    }
    // How many of the device's stores carry the account's transport.
    static int AccountStores() {
        int n = 0;
        for (const auto& row : qb::mapi::ListStores())
            if (row.transport == u"Tessaril") ++n;
        return n;
    }

    bool comEntered_ = false;
    HMODULE setup_ = nullptr;
    HMODULE resources_ = nullptr;
    qb::mapi::EntryId activeSyncStore_;
    std::u16string answer_;
};

}  // namespace setuptest
