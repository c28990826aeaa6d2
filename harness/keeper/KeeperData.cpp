#include "DayvexKeeper.h"

#include <AutoHandle.h>
#include <MessageSync.h>
#include <PacketCodec.h>
#include <PimSync.h>
#include <device/pimprops.h>
#include <win/com.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using CAutoRegKey = CAutoHandleT<HKEY, RegCloseKey, 0>;

constexpr DWORD kStampBytes = 4;

bool HasIdentity(HKEY hKey) {
    DWORD type = 0;
    DWORD cb = 0;
    return RegQueryValueExA(hKey, KEEPER_IDENTITY_VALUE, nullptr, &type, nullptr, &cb) == ERROR_SUCCESS &&
           type == REG_BINARY && cb == sizeof(GUID);
}

// A key made here (or one of an earlier keeper, which kept none) gets its
// identity at once.
HRESULT WriteIdentity(HKEY hKey) {
    GUID guid{};
    if (HRESULT hr = CoCreateGuid(&guid); FAILED(hr)) return hr;
    BYTE bytes[sizeof guid];
    std::memcpy(bytes, &guid, sizeof guid);
    const LONG err = RegSetValueExA(hKey, KEEPER_IDENTITY_VALUE, 0, REG_BINARY, bytes, sizeof bytes);
    return err == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(err));
}

HKEY OpenItems(REGSAM access, bool create) {
    HKEY hKey = nullptr;
    if (!create) return RegOpenKeyExA(HKEY_CURRENT_USER, KEEPER_ITEMS_KEY, 0, access, &hKey) == ERROR_SUCCESS ? hKey : nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, KEEPER_ITEMS_KEY, 0, nullptr, 0, access, nullptr, &hKey, nullptr) !=
        ERROR_SUCCESS)
        return nullptr;
    if (!HasIdentity(hKey) && FAILED(WriteIdentity(hKey))) {
        RegCloseKey(hKey);
        return nullptr;
    }
    return hKey;
}

// What tells one calendar item from another to a user.
struct ItemIdentity {
    DWORD kind = 0;
    std::u16string subject;
    bool hasWhen = false;
    FILETIME when{};
};

bool ReadIdentity(const BYTE* pb, DWORD cb, ItemIdentity* pOut) {
    CPacketWalk walk(pb, cb);
    bool hasKind = false;
    for (const auto& [tag, value] : walk) {
        if (tag == PKT_ITEM_KIND && walk.Walked() == 1) {
            pOut->kind = PacketReadU32(value);
            hasKind = true;
        } else if (tag == PIMPR_SUBJECT) {
            pOut->subject = ReadPacketText(value);
        } else if (tag == (pOut->kind == 2 ? PIMPR_TASK_DUE_DATE : PIMPR_START)) {
            pOut->when = PacketReadFileTime(value);
            pOut->hasWhen = true;
        }
    }
    return hasKind;
}

bool SameItem(const ItemIdentity& a, const ItemIdentity& b) {
    return a.kind == b.kind && a.subject == b.subject && a.hasWhen == b.hasWhen &&
           (!a.hasWhen || (a.when.dwLowDateTime == b.when.dwLowDateTime && a.when.dwHighDateTime == b.when.dwHighDateTime));
}

// A value's name as an item id; false for any other name.
bool ParseId(const char* name, DWORD* pdwId) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(name, &end, 10);
    if (end == name || *end != '\0' || id == 0 || id > 0xFFFFFFFFul) return false;
    *pdwId = static_cast<DWORD>(id);
    return true;
}

bool FromValue(DWORD dwId, DWORD type, std::vector<BYTE>& value, KeptPacket* pItem) {
    if (type != REG_BINARY || value.size() < kStampBytes) return false;
    pItem->dwId = dwId;
    pItem->dwStamp = static_cast<DWORD>(value[0]) | static_cast<DWORD>(value[1]) << 8 |
                     static_cast<DWORD>(value[2]) << 16 | static_cast<DWORD>(value[3]) << 24;
    pItem->packet.assign(value.begin() + kStampBytes, value.end());
    return true;
}

}  // namespace

bool ReadKeptPacket(DWORD dwId, KeptPacket* pItem) {
    CAutoRegKey key(OpenItems(KEY_READ, false));
    if (!key) return false;
    const std::string name = std::to_string(dwId);
    DWORD type = 0;
    DWORD cb = 0;
    if (RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) return false;
    std::vector<BYTE> value(cb);
    if (RegQueryValueExA(key, name.c_str(), nullptr, &type, value.data(), &cb) != ERROR_SUCCESS) return false;
    value.resize(cb);
    return FromValue(dwId, type, value, pItem);
}

std::vector<KeptPacket> ListKeptPackets() {
    std::vector<DWORD> ids;
    if (CAutoRegKey key{OpenItems(KEY_READ, false)}) {
        for (DWORD i = 0;; ++i) {
            char name[MAX_PATH];
            DWORD cch = MAX_PATH;
            if (RegEnumValueA(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            DWORD id = 0;
            if (ParseId(name, &id)) ids.push_back(id);
        }
    }
    std::vector<KeptPacket> items;
    for (DWORD id : ids) {
        KeptPacket item;
        if (ReadKeptPacket(id, &item)) items.push_back(std::move(item));
    }
    std::sort(items.begin(), items.end(), [](const KeptPacket& a, const KeptPacket& b) { return a.dwId < b.dwId; });
    return items;
}

HRESULT WriteKeptPacket(DWORD dwId, const BYTE* pb, DWORD cb, KeptPacket* pItem) {
    KeptPacket old;
    if (dwId == 0) {
        const std::vector<KeptPacket> items = ListKeptPackets();
        dwId = items.empty() ? 1 : items.back().dwId + 1;
    } else if (!ReadKeptPacket(dwId, &old)) {
        old.dwStamp = 0;
    }
    const DWORD stamp = old.dwStamp + 1;
    std::vector<BYTE> value = {static_cast<BYTE>(stamp), static_cast<BYTE>(stamp >> 8), static_cast<BYTE>(stamp >> 16),
                               static_cast<BYTE>(stamp >> 24)};
    value.insert(value.end(), pb, pb + cb);
    CAutoRegKey key(OpenItems(KEY_ALL_ACCESS, true));
    if (!key) return E_FAIL;
    const std::string name = std::to_string(dwId);
    const LONG err = RegSetValueExA(key, name.c_str(), 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
    if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(err));
    if (pItem) {
        pItem->dwId = dwId;
        pItem->dwStamp = stamp;
        pItem->packet.assign(pb, pb + cb);
    }
    return S_OK;
}

HRESULT EnsureKeptStore() {
    CAutoRegKey key(OpenItems(KEY_ALL_ACCESS, true));
    return key ? S_OK : E_FAIL;
}

bool ReadKeptStoreIdentity(std::vector<BYTE>* pIdentity) {
    pIdentity->clear();
    CAutoRegKey key(OpenItems(KEY_READ, false));
    if (!key || !HasIdentity(key)) return false;
    std::vector<BYTE> value(sizeof(GUID));
    DWORD type = 0;
    DWORD cb = static_cast<DWORD>(value.size());
    if (RegQueryValueExA(key, KEEPER_IDENTITY_VALUE, nullptr, &type, value.data(), &cb) != ERROR_SUCCESS) return false;
    *pIdentity = std::move(value);
    return true;
}

DWORD FindKeptDuplicate(const BYTE* pb, DWORD cb) {
    ItemIdentity incoming;
    if (!ReadIdentity(pb, cb, &incoming)) return 0;
    for (const KeptPacket& kept : ListKeptPackets()) {
        ItemIdentity held;
        if (ReadIdentity(kept.packet.data(), static_cast<DWORD>(kept.packet.size()), &held) && SameItem(incoming, held))
            return kept.dwId;
    }
    return 0;
}

HRESULT DeleteKeptPacket(DWORD dwId) {
    CAutoRegKey key(OpenItems(KEY_ALL_ACCESS, false));
    if (!key) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    const LONG err = RegDeleteValueA(key, std::to_string(dwId).c_str());
    return err == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(err));
}
