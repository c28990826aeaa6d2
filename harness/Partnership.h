// A partnership of the desktop with a device, as the desktop manager keeps
// it: the partnership key under the desktop's HKEY_CURRENT_USER (the one
// the CE services store keeps for the device) with the object types the
// user enabled and the providers' per-partnership settings.
#pragma once

#include <win/windows.h>

#include <string>

namespace qb::harness {

class Partnership {
public:
    explicit Partnership(DWORD deviceId) : deviceId_(deviceId) {}

    DWORD DeviceId() const { return deviceId_; }
    // The name the manager keeps the partnership's memory under: the last
    // part of its key, the device id in eight hexadecimal digits.
    std::string Id() const;
    // The partnership key below HKEY_CURRENT_USER (qb::PartnershipKeyPath).
    std::u16string KeyPath() const;
    // The key opened (created when missing) on the current machine, for a
    // caller that closes it; NULL with the error in *error.
    HKEY OpenKey(LONG* error = nullptr) const;

    // Enables an object type for this partnership, served by the provider
    // registered under progId ("Services\Synchronization\Objects\<type>",
    // "Store" = progId, "Disabled" = 0).
    HRESULT RegisterObjectType(const std::string& type, const std::string& progId) const;
    // The ProgID of an enabled object type; empty when the type is not
    // registered or disabled.
    std::string ObjectTypeStore(const std::string& type) const;

private:
    DWORD deviceId_;
};

}  // namespace qb::harness
