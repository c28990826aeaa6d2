/*
 * Maps a device id to its partnership key in the registry and reads or writes the object types
 * enabled beneath it. Nothing is cached, so lookups see what a provider's own registration wrote.
 * Type settings go to the desktop explicitly, whereas OpenKey uses the current machine.
 */
#include "Partnership.h"

#include <qb/partnership.h>
#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>

namespace qb::harness {

namespace {
std::u16string TypeKey(const Partnership& p, const std::string& type) {
    return p.KeyPath() + u"\\Services\\Synchronization\\Objects\\" + ToUtf16(type);
}
}  // namespace

std::string Partnership::Id() const {
    const std::u16string key = KeyPath();
    // Without a backslash rfind gives npos, and adding 1 wraps to 0, so the whole path would be
    // returned.
    return ToUtf8(key.substr(key.rfind(u'\\') + 1));
}

std::u16string Partnership::KeyPath() const { return PartnershipKeyPath(deviceId_); }

HKEY Partnership::OpenKey(LONG* error) const {
    HKEY key = nullptr;
    const LONG err = RegCreateKeyExW(HKEY_CURRENT_USER, KeyPath().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                     nullptr);
    if (error) *error = err;
    return err == ERROR_SUCCESS ? key : nullptr;
}

HRESULT Partnership::RegisterObjectType(const std::string& type, const std::string& progId) const {
    Machine& desktop = Desktop();
    LONG err = RegSetString(desktop, HKEY_CURRENT_USER, TypeKey(*this, type), u"Store", ToUtf16(progId));
    // Skipped when writing the ProgID failed, so that error is the one returned.
    if (err == ERROR_SUCCESS) err = RegSetDword(desktop, HKEY_CURRENT_USER, TypeKey(*this, type), u"Disabled", 0);
    return HRESULT_FROM_WIN32(static_cast<DWORD>(err));
}

std::string Partnership::ObjectTypeStore(const std::string& type) const {
    Machine& desktop = Desktop();
    std::u16string store;
    if (RegGetString(desktop, HKEY_CURRENT_USER, TypeKey(*this, type), u"Store", &store) != ERROR_SUCCESS) return {};
    DWORD disabled = 0;
    // A missing or unreadable Disabled value counts as enabled; only a nonzero one hides the
    // provider.
    if (RegGetDword(desktop, HKEY_CURRENT_USER, TypeKey(*this, type), u"Disabled", &disabled) == ERROR_SUCCESS &&
        disabled)
        return {};
    return ToUtf8(store);
}

}  // namespace qb::harness
