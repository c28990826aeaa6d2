// A partnership of the desktop with a device, as the desktop manager keeps
// it: a key under the desktop's HKEY_CURRENT_USER with the object types the
// user enabled and the providers' per-partnership settings.
#pragma once

#include <win/windows.h>

#include <string>

namespace qb::harness {

class Partnership {
public:
    explicit Partnership(std::string id) : id_(std::move(id)) {}

    const std::string& Id() const { return id_; }
    // The partnership key below HKEY_CURRENT_USER.
    // TODO: switch to the partnership store's key (CeSvcOpen) once the CE
    // services stand-in publishes it.
    std::string KeyPath() const;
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
    std::string id_;
};

}  // namespace qb::harness
