// Partnerships and the device connection on the desktop, for tests and the
// harness.
#pragma once

#include <desktop/cesvc.h>

#include <string>

namespace qb {

struct PartnershipInfo {
    DWORD deviceId = 0;
    std::u16string localDataSourceGuid;  // this desktop's sync source id on the device, "{...}"
    std::u16string partnershipGuid;      // empty: a new one is made
    std::u16string deviceType = u"PocketPC";
    DWORD platformMajor = 5;
    std::u16string displayName = u"Pocket_PC";
};

// Creates (or updates) the partnership record of a device on the desktop,
// with an empty "Services\Synchronization\Objects" key for the providers.
QB_API HRESULT CreatePartnership(const PartnershipInfo& info);
// Removes a partnership record and everything below it.
QB_API HRESULT DeletePartnership(DWORD deviceId);
// The partnership key of a device, below the desktop's HKEY_CURRENT_USER
// (the key the desktop manager hands out for QueryDevice codes 3 and 4).
QB_API std::u16string PartnershipKeyPath(DWORD deviceId);

// The device connection: one device (the World's device machine) is
// connected under the given id, or none. Remote API calls fail while no
// device is connected.
QB_API void ConnectDevice(DWORD deviceId);
QB_API void DisconnectDevice();

}  // namespace qb
