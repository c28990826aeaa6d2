/*
 * Sets up the provider on the desktop machine, each step needing the one before: address book,
 * library, registration, then the device's own setting; the first failure is returned.
 */
#include "ContactsProviderSetup.h"

#include "MailProviderSetup.h"
#include "ModuleSetup.h"

#include <qb/partnership.h>
#include <qb/registry.h>
#include <qb/wab.h>
#include <qb/world.h>

namespace qb::harness {

const char* const kContactsObjectType = "Address";

HRESULT InstallContactsProvider(DWORD deviceId) {
    MachineScope onDesktop(Desktop());
    HRESULT hr = InstallAddressBook();
    if (FAILED(hr)) return hr;
    const std::u16string library = std::u16string(kDesktopInstallFolder) + u"Contavo.dll";
    hr = InstallBuiltModule(library, "Contavo");
    if (FAILED(hr)) return hr;
    // Registration writes the class and the type into every partnership
    // of a device that can take it.
    hr = RegisterServer(library);
    if (FAILED(hr)) return hr;
    // Written after registration, so the type ends up enabled for this device.
    const LONG err = RegSetDword(Desktop(), HKEY_CURRENT_USER,
                                 PartnershipKeyPath(deviceId) + u"\\Services\\Synchronization\\Objects\\Address",
                                 u"Disabled", 0);
    // Success (0) becomes S_OK; error 5 would become 0x80070005.
    return HRESULT_FROM_WIN32(static_cast<DWORD>(err));
}

}  // namespace qb::harness
