/*
 * Builds a desktop that can synchronize mail with one connected device. Modules are put in place
 * first, then the partnership and the device's side of the type, and only then is the provider
 * registered, since registration writes into that partnership. The first failure ends the set-up
 * and is returned; steps already done are not rolled back.
 */
#include "MailProviderSetup.h"

#include "ModuleSetup.h"

#include <desktop/cesvc.h>
#include <qb/mailstore.h>
#include <qb/modules.h>
#include <qb/partnership.h>
#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/windows.h>


namespace qb::harness {

const char* const kMailObjectType = "Message";
const char16_t* const kDesktopInstallFolder = u"C:\\Program Files\\Quillbridge\\";

namespace {

// ERROR_SUCCESS maps to S_OK, so a registry result can be returned through this without a separate
// success branch.
HRESULT FromWin32(LONG err) { return HRESULT_FROM_WIN32(static_cast<DWORD>(err)); }

}  // namespace

HRESULT InstallMailProvider(const MailSetup& setup, DesktopMailStore* store) {
    MachineScope onDesktop(Desktop());
    HRESULT hr = store->IsOpen() ? S_OK : DesktopMailStore::Install(MailClientSetup{}, store);
    if (FAILED(hr)) return hr;
    for (const char* name : {"Postrel", "CVWMutils", "oequib_res"}) {
        hr = InstallBuiltModule(kDesktopInstallFolder + ToUtf16(name) + u".dll", name);
        if (FAILED(hr)) return hr;
    }

    PartnershipInfo info;
    info.deviceId = setup.deviceId;
    info.localDataSourceGuid = u"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
    hr = CreatePartnership(info);
    if (FAILED(hr)) return hr;
    ConnectDevice(setup.deviceId);
    Device().SetVersion(setup.deviceMajor, setup.deviceMinor);
    {
        // The device side registered its "Message" type.
        MachineScope onDevice(Device());
        // The registry call acts on the current machine, so the key lands in the device's
        // registry. The scope closes before registration, which has to run on the desktop again.
        HKEY key = nullptr;
        const LONG err = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Windows CE Services\\Synchronization\\Objects\\Message",
                                         0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        if (err != ERROR_SUCCESS) return FromWin32(err);
        RegCloseKey(key);
    }

    // Registration writes the class and enables the type in the partnership.
    hr = RegisterServer(std::u16string(kDesktopInstallFolder) + u"Postrel.dll");
    if (FAILED(hr)) return hr;
    const std::u16string typeKey = PartnershipKeyPath(setup.deviceId) + u"\\Services\\Synchronization\\Objects\\Message";
    // Written after registration, so the type ends up enabled whatever value was there before.
    LONG err = RegSetDword(Desktop(), HKEY_CURRENT_USER, typeKey, u"Disabled", 0);
    if (err == ERROR_SUCCESS && setup.setOptions) {
        const std::u16string optionsKey = PartnershipKeyPath(setup.deviceId) + u"\\VX.WinCE.OE.4";
        const struct {
            const char16_t* name;
            DWORD value;
        } values[] = {{u"Options", setup.options},
                      {u"BodyLimit", setup.bodyLimit},
                      {u"Days", setup.days},
                      {u"SizeLimit", setup.sizeLimit}};
        // Once one write fails the remaining values are skipped, and that first error is what the
        // function returns.
        for (const auto& v : values)
            if (err == ERROR_SUCCESS) err = RegSetDword(Desktop(), HKEY_CURRENT_USER, optionsKey, v.name, v.value);
    }
    return FromWin32(err);
}

}  // namespace qb::harness
