/*
 * Installs the library and its resource module on the simulated desktop, loads the library and
 * looks up its exports by name, once on first use. Tests reach the exports through the resulting
 * table, so they call what the loader found and not a linked copy. A missing module or export
 * aborts the whole test run. The partnership setup can be repeated before each test and leaves the
 * loaded library in place.
 */
#include "Library.h"

#include <desktop/cesvc.h>
#include <desktop/rapi.h>
#include <qb/deviceconfig.h>
#include <qb/modules.h>
#include <qb/partnership.h>
#include <qb/world.h>
#include <win/com.h>
#include <win/module.h>
#include <win/registry.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

template <class F>
void Resolve(HMODULE m, F& slot, const char* name) {
    // The slot's own type, taken from the export's declaration, supplies the signature, so nothing
    // checks it at run time.
    slot = reinterpret_cast<F>(GetProcAddress(m, name));
    if (!slot) {
        ADD_FAILURE() << "CVWMutils lacks " << name;
        // Going on would leave a null pointer in the table for a later test to call.
        std::abort();
    }
}

struct Loaded {
    HMODULE module = nullptr;
    CvwmExports e{};
    Loaded() {
        CoInitializeEx(nullptr, 0);
        std::string dir = QB_MODULE_DIR;
        qb::InstallModule(qb::Desktop(), u"C:\\Program Files\\Quillbridge\\CVWMutils.dll", dir + "/CVWMutils.so");
        // It must lie in the same folder, because qbAbout builds the resource module's path from
        // the library's own.
        qb::InstallModule(qb::Desktop(), u"C:\\Program Files\\Quillbridge\\oequib_res.dll", dir + "/oequib_res.so");
        module = LoadLibraryW(u"C:\\Program Files\\Quillbridge\\CVWMutils.dll");
        if (!module) {
            ADD_FAILURE() << "CVWMutils does not load";
            std::abort();
        }
        Resolve(module, e.getConnectedDeviceLocalSourceGUID, "GetConnectedDeviceLocalSourceGUID");
        Resolve(module, e.checkProviderEnabledA, "CheckProviderEnabledA");
        Resolve(module, e.checkProviderEnabledW, "CheckProviderEnabledW");
        Resolve(module, e.ceCheckProviderEnabledA, "CeCheckProviderEnabledA");
        Resolve(module, e.ceCheckProviderEnabledW, "CeCheckProviderEnabledW");
        Resolve(module, e.checkSyncObjEnabledA, "CheckSyncObjEnabledA");
        Resolve(module, e.checkSyncObjEnabledW, "CheckSyncObjEnabledW");
        Resolve(module, e.ceCheckDeviceSettingsA, "CeCheckDeviceSettingsA");
        Resolve(module, e.ceCheckDeviceSettingsW, "CeCheckDeviceSettingsW");
        Resolve(module, e.synchronizedFileBackupA, "SynchronizedFileBackupA");
        Resolve(module, e.synchronizedFileBackupW, "SynchronizedFileBackupW");
        Resolve(module, e.showAboutDialog, "ShowAboutDialog");
        Resolve(module, e.about, "qbAbout");
    }
};

Loaded& L() {
    // Built on the first call and shared afterwards; the module is never unloaded here.
    static Loaded loaded;
    return loaded;
}

}  // namespace

const CvwmExports& Cvwm() { return L().e; }
HMODULE CvwmModule() { return L().module; }

void FreshPartnership() {
    Cvwm();
    qb::DeletePartnership(kDevice);
    qb::PartnershipInfo info;
    info.deviceId = kDevice;
    info.localDataSourceGuid = kSource;
    // On failure this assertion leaves only this function, and the calling test goes on.
    ASSERT_EQ(qb::CreatePartnership(info), S_OK);
    qb::ConnectDevice(kDevice);
    qb::ClearDeviceConfig();
    qb::SetDeviceConfigResponder(nullptr);
    // From here to the end of the function registry calls act on the device, so the delete below
    // clears the device's key and not the desktop's.
    qb::MachineScope device(qb::Device());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Windows CE Services");
}

// The levels follow the nested characteristics of query template 8, with the test's source and
// engine in place of %1 and %2.
std::vector<std::u16string> ProviderPath(const std::u16string& provider) {
    return {u"Sync", u"Sources", kSource, u"Engines", kEngine, u"Providers", provider};
}

// One level shorter than a provider's path, since a setting is a parameter under "Settings" and
// not a level of its own.
std::vector<std::u16string> SettingsPath() { return {u"Sync", u"Sources", kSource, u"Engines", kEngine, u"Settings"}; }
