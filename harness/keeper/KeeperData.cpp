#include "DayvexKeeper.h"

#include <AutoHandle.h>
#include <MessageSync.h>
#include <PacketCodec.h>
#include <PimSync.h>
#include <ZoneTime.h>
#include <device/pimprops.h>
#include <qb/registry.h>
#include <qb/world.h>
#include <win/com.h>
#include <win/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

using CAutoRegKey = CAutoHandleT<HKEY, RegCloseKey, 0>;

constexpr DWORD kStampBytes = 4;
// The id the next new item gets (REG_DWORD): ids are never given twice, so
// an item made after one was deleted is never taken for it.
constexpr char kNextIdValue[] = "NextId";
// "Index <16 hex digits>" (REG_BINARY, u32 ids): the items whose kind,
// subject and start or due date hash to those digits.
constexpr char kIndexPrefix[] = "Index ";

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

HRESULT FromWin32(LONG err) { return err == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(err)); }

bool ReadValue(HKEY hKey, const std::string& name, DWORD* pType, std::vector<BYTE>* pValue) {
    DWORD cb = 0;
    if (RegQueryValueExA(hKey, name.c_str(), nullptr, pType, nullptr, &cb) != ERROR_SUCCESS) return false;
    pValue->resize(cb);
    if (RegQueryValueExA(hKey, name.c_str(), nullptr, pType, pValue->data(), &cb) != ERROR_SUCCESS) return false;
    pValue->resize(cb);
    return true;
}

bool ValueExists(HKEY hKey, const std::string& name) {
    return RegQueryValueExA(hKey, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

bool ReadNextId(HKEY hKey, DWORD* pdwNext) {
    DWORD type = 0, value = 0, cb = sizeof value;
    if (RegQueryValueExA(hKey, kNextIdValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &cb) != ERROR_SUCCESS ||
        type != REG_DWORD || cb != sizeof value || value == 0)
        return false;
    *pdwNext = value;
    return true;
}

HRESULT WriteNextId(HKEY hKey, DWORD dwNext) {
    return FromWin32(RegSetValueExA(hKey, kNextIdValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwNext),
                                    sizeof dwNext));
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

bool ReadItem(HKEY hKey, DWORD dwId, KeptPacket* pItem) {
    DWORD type = 0;
    std::vector<BYTE> value;
    return ReadValue(hKey, std::to_string(dwId), &type, &value) && FromValue(dwId, type, value, pItem);
}

// Every item id the key holds, in the key's order.
std::vector<DWORD> ItemIds(HKEY hKey) {
    std::vector<DWORD> ids;
    for (DWORD i = 0;; ++i) {
        char name[MAX_PATH];
        DWORD cch = MAX_PATH;
        if (RegEnumValueA(hKey, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        DWORD id = 0;
        if (ParseId(name, &id)) ids.push_back(id);
    }
    return ids;
}

// ---- The duplicate index ---------------------------------------------------------------

// What tells one calendar item from another to a user: its kind, subject
// and start (an appointment) or due date (a task).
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

// The index value that lists the items of an identity (FNV-1a of it).
std::string IndexName(const ItemIdentity& identity) {
    ULONGLONG hash = 0xCBF29CE484222325ull;
    auto mix = [&](ULONGLONG v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            hash ^= (v >> (8 * i)) & 0xFF;
            hash *= 0x100000001B3ull;
        }
    };
    mix(identity.kind, 4);
    mix(identity.hasWhen, 1);
    if (identity.hasWhen)
        mix(static_cast<ULONGLONG>(identity.when.dwHighDateTime) << 32 | identity.when.dwLowDateTime, 8);
    for (char16_t c : identity.subject) mix(c, 2);
    char name[sizeof kIndexPrefix + 16];
    std::snprintf(name, sizeof name, "%s%016llx", kIndexPrefix, static_cast<unsigned long long>(hash));
    return name;
}

// The index name of a kept packet; empty for one that names no kind.
std::string IndexNameOf(const std::vector<BYTE>& packet) {
    ItemIdentity identity;
    return ReadIdentity(packet.data(), static_cast<DWORD>(packet.size()), &identity) ? IndexName(identity)
                                                                                     : std::string();
}

std::vector<DWORD> ReadIndex(HKEY hKey, const std::string& name) {
    std::vector<DWORD> ids;
    DWORD type = 0;
    std::vector<BYTE> value;
    if (!ReadValue(hKey, name, &type, &value) || type != REG_BINARY) return ids;
    for (size_t at = 0; at + 4 <= value.size(); at += 4) ids.push_back(PacketReadU32(value.data() + at));
    return ids;
}

HRESULT WriteIndex(HKEY hKey, const std::string& name, const std::vector<DWORD>& ids) {
    if (ids.empty()) {
        const LONG err = RegDeleteValueA(hKey, name.c_str());
        return err == ERROR_FILE_NOT_FOUND ? S_OK : FromWin32(err);
    }
    std::vector<BYTE> value(ids.size() * 4);
    for (size_t i = 0; i < ids.size(); ++i) std::memcpy(value.data() + 4 * i, &ids[i], 4);  // little-endian
    return FromWin32(RegSetValueExA(hKey, name.c_str(), 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size())));
}

HRESULT AddToIndex(HKEY hKey, const std::string& name, DWORD dwId) {
    if (name.empty()) return S_OK;
    std::vector<DWORD> ids = ReadIndex(hKey, name);
    if (std::find(ids.begin(), ids.end(), dwId) != ids.end()) return S_OK;
    ids.push_back(dwId);
    return WriteIndex(hKey, name, ids);
}

HRESULT RemoveFromIndex(HKEY hKey, const std::string& name, DWORD dwId) {
    if (name.empty()) return S_OK;
    std::vector<DWORD> ids = ReadIndex(hKey, name);
    const auto gone = std::remove(ids.begin(), ids.end(), dwId);
    if (gone == ids.end()) return S_OK;
    ids.erase(gone, ids.end());
    return WriteIndex(hKey, name, ids);
}

// A store without its next id was kept by an earlier keeper, which kept no
// index either: both are made from the items, once.
HRESULT EnsureIndex(HKEY hKey) {
    DWORD next = 0;
    if (ReadNextId(hKey, &next)) return S_OK;
    DWORD last = 0;
    std::map<std::string, std::vector<DWORD>> index;
    for (DWORD id : ItemIds(hKey)) {
        last = std::max(last, id);
        KeptPacket item;
        if (!ReadItem(hKey, id, &item)) continue;
        const std::string name = IndexNameOf(item.packet);
        if (!name.empty()) index[name].push_back(id);
    }
    for (const auto& [name, ids] : index)
        if (HRESULT hr = WriteIndex(hKey, name, ids); FAILED(hr)) return hr;
    return WriteNextId(hKey, last + 1);
}

// The items key; made (with its identity and index) when asked to.
HKEY OpenItems(REGSAM access, bool create) {
    HKEY hKey = nullptr;
    if (!create) return RegOpenKeyExA(HKEY_CURRENT_USER, KEEPER_ITEMS_KEY, 0, access, &hKey) == ERROR_SUCCESS ? hKey : nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, KEEPER_ITEMS_KEY, 0, nullptr, 0, access, nullptr, &hKey, nullptr) !=
        ERROR_SUCCESS)
        return nullptr;
    if ((!HasIdentity(hKey) && FAILED(WriteIdentity(hKey))) || FAILED(EnsureIndex(hKey))) {
        RegCloseKey(hKey);
        return nullptr;
    }
    return hKey;
}

// A change of the store: its writes (the next id, the index, the item) are
// made in one registry transaction, so that a kill stores all or none.
class CStoreChange {
public:
    explicit CStoreChange(bool create) : m_tx(qb::Current()), m_key(OpenItems(KEY_ALL_ACCESS, create)) {}
    HKEY Key() const { return m_key; }

private:
    qb::RegistryTransaction m_tx;
    CAutoRegKey m_key;
};

// ---- The duplicate test ----------------------------------------------------------------

// The value a reader takes when a packet lacks the property: a property
// that holds it says nothing more than one that is absent.
DWORD AbsentValue(DWORD tag) { return tag == PKT_INTERVAL || tag == PKT_NO_END_DATE ? 1 : 0; }

using HeldValues = std::map<DWORD, std::string>;

std::string Serialized(const HeldValues& values) {
    std::string out;
    for (const auto& [tag, bytes] : values) {
        const DWORD size = static_cast<DWORD>(bytes.size());
        out.append(reinterpret_cast<const char*>(&tag), 4).append(reinterpret_cast<const char*>(&size), 4) += bytes;
    }
    return out;
}

bool ReadHeld(CPacketWalk& walk, HeldValues* out);

// A changed occurrence, inline behind its exception's date (the device's
// form) or as a packet of its own in PKT_EXCEPTION_ITEM (the desktop's),
// holds the same either way.
bool ReadException(const void* value, std::string* out) {
    CPacketWalk walk(PacketBlobBytes(value), PacketBlobSize(value));
    HeldValues held;
    while (walk.Next()) {
        const auto& [tag, v] = walk.Current();
        HeldValues occurrence;
        if (tag == PKT_ITEM_KIND) {
            if (!ReadHeld(walk, &occurrence)) return false;
            held[PKT_EXCEPTION_ITEM] = Serialized(occurrence);
            break;
        }
        if (tag == PKT_EXCEPTION_ITEM) {
            CPacketWalk item(PacketBlobBytes(v), PacketBlobSize(v));
            if (!item.Next() || item.Current().tag != PKT_ITEM_KIND || !ReadHeld(item, &occurrence)) return false;
            held[PKT_EXCEPTION_ITEM] = Serialized(occurrence);
        } else if (tag == PKT_EXCEPTION_DATE) {
            held[tag].assign(static_cast<const char*>(v), 8);
        } else if (tag == PKT_EXCEPTION_DELETED) {
            if (PacketReadU32(v) != 0) held[tag] = "1";
        }
    }
    *out = Serialized(held);
    return walk.Complete();
}

// What an item holds by tag, from the property after its kind to the walk's
// end, as the device would apply it: an empty text, and a number the reader
// takes for its absence, hold nothing; categories are a set of names;
// attendees and exceptions by what they hold. What the device's zone or the
// exchange itself adds (the zone, the replaced categories) is not the
// item's. False when it cannot be compared: a value one side had no room
// for, or a packet cut short.
bool ReadHeld(CPacketWalk& walk, HeldValues* out) {
    while (walk.Next()) {
        const auto& [tag, value] = walk.Current();
        if (tag == PKT_TIMEZONE_ID || tag == PKT_TIMEZONE || tag == PKT_REPLACED_CATEGORIES) continue;
        if (tag == PKT_OMITTED_PROPS) {
            if (PacketBlobSize(value) != 0) return false;
            continue;
        }
        std::string& held = (*out)[tag];
        held.clear();  // a tag met twice holds its last value, as the device reads it
        if (tag == PIMPR_CATEGORIES) {
            std::set<std::u16string> names;
            ForEachCategory(ReadPacketText(value), [&](std::u16string name) { names.insert(std::move(name)); });
            for (const std::u16string& name : names)
                held.append(reinterpret_cast<const char*>(name.data()), 2 * name.size()).append(2, '\0');
        } else if (PktExceptionIndex(tag) < PKT_MAX_EXCEPTIONS) {
            if (!ReadException(value, &held)) return false;
        } else {
            switch (PacketTagType(tag)) {
            case PKT_TYPE_UNICODE: {
                const std::u16string text = ReadPacketText(value);
                held.assign(reinterpret_cast<const char*>(text.data()), 2 * text.size());
                break;
            }
            case PKT_TYPE_I4:
            case PKT_TYPE_UI4:
            case PKT_TYPE_BOOLEAN:
                if (PacketReadU32(value) != AbsentValue(tag)) held.assign(static_cast<const char*>(value), 4);
                break;
            case PKT_TYPE_R8:
            case PKT_TYPE_FILETIME: held.assign(static_cast<const char*>(value), 8); break;
            case PKT_TYPE_BLOB:
            case PKT_TYPE_STREAM:
            case PKT_TYPE_BINARY: {
                HeldValues nested;
                CPacketWalk inner(PacketBlobBytes(value), PacketBlobSize(value));
                // An attendee is a packet of its own; any other blob is its bytes.
                if (PacketTagType(tag) == PKT_TYPE_BLOB && (tag >> 16) >= (PktAttendeeTag(0) >> 16) &&
                    (tag >> 16) < (PktAttendeeTag(PKT_MAX_ATTENDEES) >> 16)) {
                    if (!ReadHeld(inner, &nested)) return false;
                    held = Serialized(nested);
                } else {
                    held.assign(reinterpret_cast<const char*>(PacketBlobBytes(value)), PacketBlobSize(value));
                }
                break;
            }
            default: held = "?"; break;  // a tag alone
            }
        }
        if (held.empty()) out->erase(tag);
    }
    return walk.Complete();
}

// Whether two packets are one item: the same kind, and every value that
// either holds held by the other too, the same. Taking one for the other
// then loses nothing either held.
bool SameItem(const std::vector<BYTE>& a, const BYTE* pb, DWORD cb) {
    CPacketWalk x(a.data(), static_cast<UINT>(a.size())), y(pb, cb);
    if (!x.Next() || !y.Next() || x.Current().tag != PKT_ITEM_KIND || y.Current().tag != PKT_ITEM_KIND ||
        PacketReadU32(x.Current().value) != PacketReadU32(y.Current().value))
        return false;
    HeldValues heldA, heldB;
    return ReadHeld(x, &heldA) && ReadHeld(y, &heldB) && heldA == heldB;
}

// The categories a packet names, in order, once each: its own and those it
// replaces.
void AddCategories(const BYTE* pb, DWORD cb, std::vector<std::u16string>* names) {
    for (const auto& [tag, value] : CPacketWalk(pb, cb))
        if (tag == PIMPR_CATEGORIES || tag == PKT_REPLACED_CATEGORIES)
            ForEachCategory(ReadPacketText(value), [&](std::u16string name) {
                if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(std::move(name));
            });
}

// The packet as it is kept: an appointment or a task names in
// PKT_REPLACED_CATEGORIES every category the desktop has held for the item
// (before this packet and in it), so that its categories, handed to the
// device, replace those: the device drops a category the desktop removed
// and keeps one the desktop never held. A packet that could not carry the
// list more is kept as it is given.
HRESULT WithKnownCategories(const std::vector<BYTE>* old, const BYTE* pb, DWORD cb, std::vector<BYTE>* out) {
    out->assign(pb, pb + cb);
    CPacketWalk first(pb, cb);
    if (!first.Next() || first.Current().tag != PKT_ITEM_KIND) return S_OK;
    const DWORD kind = PacketReadU32(first.Current().value);
    if (kind != 1 && kind != 2) return S_OK;
    std::vector<std::u16string> names;
    if (old) AddCategories(old->data(), static_cast<DWORD>(old->size()), &names);
    AddCategories(pb, cb, &names);
    if (names.empty()) return S_OK;
    std::u16string known;
    for (const std::u16string& name : names) known += (known.empty() ? u"" : u",") + name;
    CPacketBuffer packet;
    if (!ResetPacket(&packet, cb + 2 * static_cast<UINT>(known.size()) + 64)) return E_OUTOFMEMORY;
    CPacketWalk walk(pb, cb);
    HRESULT hr = S_OK;
    for (const auto& [tag, value] : walk)
        if (tag != PKT_REPLACED_CATEGORIES && FAILED(hr = CopyPacketProperty(&packet, tag, value))) break;
    if (SUCCEEDED(hr) && !walk.Complete()) return S_OK;  // a packet cut short is kept as it came
    if (SUCCEEDED(hr)) hr = AppendProperty(&packet, PKT_REPLACED_CATEGORIES, known.c_str());
    if (hr == E_POINTER) return S_OK;
    if (FAILED(hr)) return hr;
    out->assign(packet.m_pStart, packet.m_pStart + PacketSize(&packet));
    return S_OK;
}

}  // namespace

bool ReadKeptPacket(DWORD dwId, KeptPacket* pItem) {
    CAutoRegKey key(OpenItems(KEY_READ, false));
    return key && ReadItem(key, dwId, pItem);
}

std::vector<KeptPacket> ListKeptPackets() {
    std::vector<KeptPacket> items;
    CAutoRegKey key(OpenItems(KEY_READ, false));
    if (!key) return items;
    for (DWORD id : ItemIds(key)) {
        KeptPacket item;
        if (ReadItem(key, id, &item)) items.push_back(std::move(item));
    }
    std::sort(items.begin(), items.end(), [](const KeptPacket& a, const KeptPacket& b) { return a.dwId < b.dwId; });
    return items;
}

HRESULT WriteKeptPacket(DWORD dwId, const BYTE* pb, DWORD cb, KeptPacket* pItem) {
    CStoreChange change(true);
    HKEY key = change.Key();
    if (!key) return E_FAIL;
    KeptPacket old;
    const bool had = dwId != 0 && ReadItem(key, dwId, &old);
    DWORD next = 0;
    if (!ReadNextId(key, &next)) return E_FAIL;
    if (dwId == 0) {
        // The next id not taken (a value of that name, whatever wrote it).
        for (dwId = next; dwId == 0 || ValueExists(key, std::to_string(dwId)); ++dwId) {
        }
    }
    std::vector<BYTE> packet;
    if (HRESULT hr = WithKnownCategories(had ? &old.packet : nullptr, pb, cb, &packet); FAILED(hr)) return hr;
    const DWORD stamp = (had ? old.dwStamp : 0) + 1;
    std::vector<BYTE> value = {static_cast<BYTE>(stamp), static_cast<BYTE>(stamp >> 8), static_cast<BYTE>(stamp >> 16),
                               static_cast<BYTE>(stamp >> 24)};
    value.insert(value.end(), packet.begin(), packet.end());
    // Kill or failure, whatever part is written leaves the index naming at
    // least every item of its entry (the duplicate test reads each item it
    // names anyway) and the next id past every item: the next id and the new
    // index entry go first, the item is the write that counts, and only then
    // does the old entry let go of it.
    HRESULT hr = dwId >= next ? WriteNextId(key, dwId + 1) : S_OK;
    const std::string before = had ? IndexNameOf(old.packet) : std::string(), after = IndexNameOf(packet);
    if (SUCCEEDED(hr)) hr = AddToIndex(key, after, dwId);
    const std::string name = std::to_string(dwId);
    if (SUCCEEDED(hr))
        hr = FromWin32(RegSetValueExA(key, name.c_str(), 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size())));
    if (FAILED(hr)) return hr;
    if (before != after) RemoveFromIndex(key, before, dwId);  // a failure leaves an entry too many
    if (pItem) {
        pItem->dwId = dwId;
        pItem->dwStamp = stamp;
        pItem->packet = std::move(packet);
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
    CAutoRegKey key(OpenItems(KEY_READ, false));
    if (!key) return 0;
    // An earlier keeper's store has no index until its first write.
    DWORD next = 0;
    for (DWORD id : ReadNextId(key, &next) ? ReadIndex(key, IndexName(incoming)) : ItemIds(key)) {
        KeptPacket kept;
        if (ReadItem(key, id, &kept) && SameItem(kept.packet, pb, cb)) return id;
    }
    return 0;
}

HRESULT DeleteKeptPacket(DWORD dwId) {
    CStoreChange change(false);
    HKEY key = change.Key();
    if (!key) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // An earlier keeper's store gets its next id before its last item can
    // go: made afterwards, it would give that item's id again.
    if (HRESULT hr = EnsureIndex(key); FAILED(hr)) return hr;
    KeptPacket old;
    const bool had = ReadItem(key, dwId, &old);
    const HRESULT hr = FromWin32(RegDeleteValueA(key, std::to_string(dwId).c_str()));
    if (SUCCEEDED(hr) && had) RemoveFromIndex(key, IndexNameOf(old.packet), dwId);  // a failure leaves an entry too many
    return hr;
}

HRESULT CopyPacketProperty(CPacketBuffer* pPacket, DWORD tag, const void* value) {
    // Values in a packet are only 4-aligned: each is copied out first.
    BYTE fixed[8] = {};
    std::u16string text;
    PACKETBLOB blob{};
    const void* copy = fixed;
    switch (PacketTagType(tag)) {
    case PKT_TYPE_UNICODE:
        text = ReadPacketText(value);
        copy = text.c_str();
        break;
    case PKT_TYPE_BLOB:
    case PKT_TYPE_STREAM:
    case PKT_TYPE_BINARY:
        blob = {PacketBlobSize(value), PacketBlobBytes(value)};
        copy = &blob;
        break;
    case PKT_TYPE_I2:
    case PKT_TYPE_UI2: std::memcpy(fixed, value, 2); break;
    case PKT_TYPE_I4:
    case PKT_TYPE_R4:
    case PKT_TYPE_BOOLEAN:
    case PKT_TYPE_UI4: std::memcpy(fixed, value, 4); break;
    case PKT_TYPE_R8:
    case PKT_TYPE_FILETIME: std::memcpy(fixed, value, 8); break;
    default: copy = nullptr; break;  // a tag without a value
    }
    return AppendProperty(pPacket, tag, copy);
}

namespace {

// The device's zone as its packet gives it (the 32-bit platform's
// TIME_ZONE_INFORMATION, little-endian field by field).
bool ReadZoneRecord(const void* value, TIME_ZONE_INFORMATION* zone) {
    if (PacketBlobSize(value) != 172) return false;
    const BYTE* p = PacketBlobBytes(value);
    auto u16 = [&] {
        const WORD v = static_cast<WORD>(p[0] | p[1] << 8);
        p += 2;
        return v;
    };
    auto u32 = [&] {
        const DWORD v = PacketReadU32(p);
        p += 4;
        return v;
    };
    auto name = [&](WCHAR (&text)[32]) {
        for (WCHAR& c : text) c = u16();
    };
    auto time = [&](SYSTEMTIME& st) {
        for (WORD* v : {&st.wYear, &st.wMonth, &st.wDayOfWeek, &st.wDay, &st.wHour, &st.wMinute, &st.wSecond,
                        &st.wMilliseconds})
            *v = u16();
    };
    zone->Bias = static_cast<LONG>(u32());
    name(zone->StandardName);
    time(zone->StandardDate);
    zone->StandardBias = static_cast<LONG>(u32());
    name(zone->DaylightName);
    time(zone->DaylightDate);
    zone->DaylightBias = static_cast<LONG>(u32());
    return true;
}

// A local time of the zone as UTC, read as the device reads its own
// (ZoneTime.h: a time the spring change skips is moved forward by it); the
// time as it is when it has none.
FILETIME LocalToUtc(const TIME_ZONE_INFORMATION& zone, FILETIME local) {
    SYSTEMTIME in{}, out{};
    FILETIME utc{};
    if (!FileTimeToSystemTime(&local, &in) || !ZoneLocalTimeToUtc(zone, in, &out) || !SystemTimeToFileTime(&out, &utc))
        return local;
    return utc;
}

// One appointment packet (or an occurrence's) in the desktop's form; zone is
// the device's, or null when the packet names none.
HRESULT PutDesktopForm(CPacketBuffer* pOut, const BYTE* pb, DWORD cb, const TIME_ZONE_INFORMATION* zone);

// An exception as the desktop writes it: its date, whether it is deleted,
// and a changed occurrence's properties (which the device writes inline
// behind them) as a packet of their own in PKT_EXCEPTION_ITEM.
HRESULT PutException(CPacketBuffer* pOut, DWORD tag, const void* value, const TIME_ZONE_INFORMATION* zone) {
    CPacketWalk walk(PacketBlobBytes(value), PacketBlobSize(value));
    CPacketBuffer nested;
    if (!ResetPacket(&nested, PacketBlobSize(value) + 64)) return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    for (const BYTE* at = walk.Cursor(); SUCCEEDED(hr) && walk.Next(); at = walk.Cursor()) {
        const auto& [t, v] = walk.Current();
        if (t != PKT_ITEM_KIND) {
            hr = CopyPacketProperty(&nested, t, v);
            continue;
        }
        // The occurrence inline, from its kind to the end.
        std::vector<BYTE> occurrence(4);
        const DWORD rest = walk.Count() - (walk.Walked() - 1);
        std::memcpy(occurrence.data(), &rest, 4);  // little-endian, as every platform here
        occurrence.insert(occurrence.end(), at, PacketBlobBytes(value) + PacketBlobSize(value));
        CPacketBuffer item;
        if (!ResetPacket(&item, static_cast<UINT>(occurrence.size()) + 64)) return E_OUTOFMEMORY;
        hr = PutDesktopForm(&item, occurrence.data(), static_cast<DWORD>(occurrence.size()), zone);
        if (SUCCEEDED(hr)) {
            const PACKETBLOB blob{PacketSize(&item), item.m_pStart};
            hr = AppendProperty(&nested, PKT_EXCEPTION_ITEM, &blob);
        }
        break;
    }
    if (FAILED(hr)) return hr;
    const PACKETBLOB blob{PacketSize(&nested), nested.m_pStart};
    return AppendProperty(pOut, tag, &blob);
}

HRESULT PutDesktopForm(CPacketBuffer* pOut, const BYTE* pb, DWORD cb, const TIME_ZONE_INFORMATION* zone) {
    bool allDay = false;
    for (const auto& [t, v] : CPacketWalk(pb, cb))
        if (t == PIMPR_ALL_DAY_EVENT && PacketReadU32(v) != 0) allDay = true;
    HRESULT hr = S_OK;
    CPacketWalk walk(pb, cb);
    while (SUCCEEDED(hr) && walk.Next()) {
        const auto& [t, v] = walk.Current();
        if (allDay && zone && (t == PIMPR_START || t == PIMPR_END)) {
            const FILETIME utc = LocalToUtc(*zone, PacketReadFileTime(v));
            hr = AppendProperty(pOut, t, &utc);
        } else if (PktExceptionIndex(t) < PKT_MAX_EXCEPTIONS) {
            hr = PutException(pOut, t, v, zone);
        } else {
            hr = CopyPacketProperty(pOut, t, v);
        }
    }
    return hr;
}

}  // namespace

HRESULT DesktopFormOf(const std::vector<BYTE>& kept, std::vector<BYTE>* pOut) {
    DWORD kind = 0;
    TIME_ZONE_INFORMATION deviceZone{};
    bool named = false, categories = false;
    for (const auto& [t, v] : CPacketWalk(kept.data(), static_cast<UINT>(kept.size()))) {
        if (t == PKT_ITEM_KIND) kind = PacketReadU32(v);
        if (t == PKT_TIMEZONE) named = ReadZoneRecord(v, &deviceZone);
        categories |= t == PIMPR_CATEGORIES;
    }
    // An item without categories says so with an empty list (the device
    // leaves its categories alone when a packet has none): the list replaces
    // those the desktop removed, and the device's own that the desktop's
    // version won over when both sides changed the item.
    const bool noneLeft = !categories && (kind == 1 || kind == 2);
    if (kind != 1 && !noneLeft) {
        *pOut = kept;
        return S_OK;
    }
    CPacketBuffer packet;
    if (!ResetPacket(&packet, static_cast<UINT>(kept.size()) + 1024)) return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    if (kind == 1) {
        // A device in a zone without summer time names none: its dates are
        // then taken in the desktop's zone.
        TIME_ZONE_INFORMATION zone = deviceZone;
        const bool haveZone = named || GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID;
        hr = PutDesktopForm(&packet, kept.data(), static_cast<DWORD>(kept.size()), haveZone ? &zone : nullptr);
    } else {
        for (const auto& [t, v] : CPacketWalk(kept.data(), static_cast<UINT>(kept.size())))
            if (FAILED(hr = CopyPacketProperty(&packet, t, v))) break;
    }
    if (SUCCEEDED(hr) && noneLeft) hr = AppendProperty(&packet, PIMPR_CATEGORIES, u"");
    if (FAILED(hr)) return hr;
    pOut->assign(packet.m_pStart, packet.m_pStart + PacketSize(&packet));
    return S_OK;
}
