// E-mail accounts of the configuration manager (device/email2.h). Which
// store belongs to which account is kept in the device registry, under
// HKLM "System\MessageStores\Accounts" (one binary value per account
// identifier: the store's entry identifier), so that it lasts with the
// device.
#include "device/email2.h"

#include <qb/deviceconfig.h>
#include <qb/registry.h>
#include <device/mapistore.h>
#include <qb/world.h>
#include <win/registry.h>

#include <algorithm>
#include <vector>

namespace qb::email2 {

namespace {

constexpr const char16_t* kAccounts = u"System\\MessageStores\\Accounts";
constexpr const char16_t* kEmailAccounts = u"EMAIL2";

bool StoreOf(const std::u16string& id, mapi::EntryId* store) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAccounts, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0, size = 0;
    bool found = RegQueryValueExW(key, id.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
                 type == REG_BINARY && size > 0;
    if (found) {
        store->resize(size);
        found = RegQueryValueExW(key, id.c_str(), nullptr, &type, store->data(), &size) == ERROR_SUCCESS;
        store->resize(size);
    }
    RegCloseKey(key);
    return found;
}

bool StoreExists(const mapi::EntryId& store) {
    auto rows = mapi::ListStores();
    return std::any_of(rows.begin(), rows.end(), [&](const mapi::StoreRow& r) { return r.entryId == store; });
}

// Every store some account holds.
std::vector<mapi::EntryId> HeldStores() {
    std::vector<mapi::EntryId> held;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAccounts, 0, KEY_READ, &key) != ERROR_SUCCESS) return held;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD length = 256, type = 0, size = 0;
        if (RegEnumValueW(key, i, name, &length, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
        if (type != REG_BINARY || size == 0) continue;
        mapi::EntryId store(size);
        length = 256;
        if (RegEnumValueW(key, i, name, &length, nullptr, &type, store.data(), &size) == ERROR_SUCCESS)
            held.push_back(std::move(store));
    }
    RegCloseKey(key);
    return held;
}

// A store of this name and transport that no account holds: an account's
// own, left when the registry that recorded it was lost.
bool UnheldStore(const std::u16string& name, const std::u16string& transport, mapi::EntryId* store) {
    const std::vector<mapi::EntryId> held = HeldStores();
    for (const mapi::StoreRow& row : mapi::ListStores()) {
        if (row.displayName != name || row.transport != transport) continue;
        if (std::find(held.begin(), held.end(), row.entryId) != held.end()) continue;
        *store = row.entryId;
        return true;
    }
    return false;
}

void ForgetStore(const std::u16string& id) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAccounts, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, id.c_str());
    RegCloseKey(key);
}

}  // namespace

void AccountWritten(const std::u16string& id) {
    MachineScope scope(Device());
    mapi::EntryId store;
    const bool recorded = StoreOf(id, &store);
    if (recorded && StoreExists(store)) return;
    std::u16string name, transport;
    if (FAILED(GetDeviceConfigParm({kEmailAccounts, id}, u"SERVICENAME", &name)) ||
        FAILED(GetDeviceConfigParm({kEmailAccounts, id}, u"SERVICETYPE", &transport)))
        return;
    // Without any record (the device's registry made anew) the account's
    // store may still be there, holding its mail: it is taken again.
    if ((recorded || !UnheldStore(name, transport, &store)) && FAILED(mapi::CreateStore(name, transport, &store)))
        return;
    RegSetBinary(Device(), HKEY_LOCAL_MACHINE, kAccounts, id, store);
}

void AccountRemoved(const std::u16string& id) {
    MachineScope scope(Device());
    mapi::EntryId store;
    if (!StoreOf(id, &store)) return;
    if (StoreExists(store)) mapi::DeleteStore(store);
    ForgetStore(id);
}

void AllAccountsRemoved() {
    MachineScope scope(Device());
    std::vector<std::u16string> ids;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAccounts, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD length = 256;
        if (RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        ids.emplace_back(name, length);
    }
    RegCloseKey(key);
    for (const auto& id : ids) AccountRemoved(id);
}

}  // namespace qb::email2
