// The CE services utility store (desktop/cesvc.h): partnership records as
// desktop registry keys, and the device connection.
#include <desktop/cesvc.h>
#include <qb/partnership.h>
#include <qb/registry.h>
#include <qb/strings.h>

#include <qb/faults.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/base.h>
#include <win/com.h>
#include <win/strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace qb {

namespace {

constexpr const char16_t* kPartners = u"Software\\Microsoft\\Windows CE Services\\Partners";
// Relative to one partnership's key. CreatePartnership makes it and CeSvcOpen appends it for
// CESVC_SYNC_DEVICEX.
constexpr const char16_t* kSyncRecord = u"Services\\Synchronization";

// The connected device's id (0: none), kept with the desktop: one device
// per World.
struct Connection : MachineState {
    explicit Connection(Machine&) {}
    std::atomic<DWORD> id{0};
};

// Looked up through Desktop() on each call rather than cached, because the state belongs to the
// world's desktop machine and goes away with it.
std::atomic<DWORD>& Connected() { return Desktop().State<Connection>().id; }

// Eight upper-case hex digits with leading zeros, the form ParseId accepts: 0x1A2B gives
// "00001A2B".
std::u16string IdText(DWORD id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", id);
    return ToUtf16(buf);
}

// The inverse of IdText, and as strict: exactly eight characters, no lower case. "0000001F" gives
// 1 * 16 + 15 = 31. Eight digits cannot overflow a DWORD, and *id is written only on success.
bool ParseId(const char16_t* name, DWORD* id) {
    std::u16string s(WView(name));
    if (s.size() != 8) return false;
    DWORD v = 0;
    for (char16_t c : s) {
        int d = c >= u'0' && c <= u'9' ? c - u'0' : (c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1);
        if (d < 0) return false;
        v = v * 16 + static_cast<DWORD>(d);
    }
    *id = v;
    return true;
}

HRESULT FromWin32(LONG err) { return err == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(err)); }

// A null name becomes an empty one, which in the registry means the key's default value.
std::u16string Wide(LPCSTR s) { return AnsiToWide(s ? s : "", Desktop().AnsiCodePage()); }

// Runs with the desktop as the current machine, whatever the calling thread had chosen. With
// create set, an existing key is opened and a missing one made. *out is null after any failure.
HRESULT OpenKey(HKEY parent, const std::u16string& path, BOOL create, HKEY* out) {
    MachineScope scope(Desktop());
    LONG err = create ? RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, out, nullptr)
                      : RegOpenKeyExW(parent, path.c_str(), 0, KEY_ALL_ACCESS, out);
    if (err != ERROR_SUCCESS) *out = nullptr;
    return FromWin32(err);
}

// The device ids with a record, ascending.
std::vector<DWORD> Profiles(HKEY partners) {
    std::vector<DWORD> ids;
    MachineScope scope(Desktop());
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD len = 256;
        // Registry key names have at most 255 characters, so 256 with the terminator is enough.
        // len is set afresh each round because the call overwrites it with the length found.
        if (RegEnumKeyExW(partners, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        DWORD id = 0;
        // Skips subkeys that are not ids, and the two values CreatePartnership and CeSvcOpen
        // refuse.
        if (ParseId(name, &id) && id != 0 && id != 0xFFFFFFFF) ids.push_back(id);
    }
    // CeSvcEnumProfiles turns an index into a position in this list, so the order must not depend
    // on how the registry enumerates.
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

// Relative to HKEY_CURRENT_USER, with the id as the last component, such as
// "...\Partners\00001A2B".
std::u16string PartnershipKeyPath(DWORD deviceId) { return std::u16string(kPartners) + u"\\" + IdText(deviceId); }

// Creates the record or updates the one already there. The writes run in sequence and the first
// error stops the rest and is returned.
HRESULT CreatePartnership(const PartnershipInfo& info) {
    if (info.deviceId == 0 || info.deviceId == 0xFFFFFFFF) return E_INVALIDARG;
    Machine& desktop = Desktop();
    std::u16string key = PartnershipKeyPath(info.deviceId);
    std::u16string guid = info.partnershipGuid;
    if (guid.empty()) {
        std::u16string existing;
        // With no GUID given, the stored one is kept, so that updating a record does not change
        // the partnership's identity. Only a record without one gets a new GUID.
        if (RegGetString(desktop, HKEY_CURRENT_USER, key, u"PartnershipGUID", &existing) == ERROR_SUCCESS) {
            guid = existing;
        } else {
            GUID g;
            CoCreateGuid(&g);
            // The text form is 38 characters with its braces, 39 with the terminator.
            WCHAR text[40];
            StringFromGUID2(g, text, 40);
            guid = text;
        }
    }
    LONG err = RegSetString(desktop, HKEY_CURRENT_USER, key, u"LocalDataSourceGUID", info.localDataSourceGuid);
    if (err == ERROR_SUCCESS) err = RegSetString(desktop, HKEY_CURRENT_USER, key, u"PartnershipGUID", guid);
    if (err == ERROR_SUCCESS) err = RegSetString(desktop, HKEY_CURRENT_USER, key, u"DeviceType", info.deviceType);
    if (err == ERROR_SUCCESS) err = RegSetDword(desktop, HKEY_CURRENT_USER, key, u"PlatformMajor", info.platformMajor);
    if (err == ERROR_SUCCESS) err = RegSetString(desktop, HKEY_CURRENT_USER, key, u"DisplayName", info.displayName);
    if (err == ERROR_SUCCESS) {
        HKEY objects = nullptr;
        MachineScope scope(desktop);
        // Creating the deepest key also creates the synchronization key above it, so CeSvcOpen can
        // then open CESVC_SYNC_DEVICEX without create.
        std::u16string path = key + u"\\" + kSyncRecord + u"\\Objects";
        err =
            RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &objects, nullptr);
        if (objects) RegCloseKey(objects);
    }
    return FromWin32(err);
}

// Removes the record with everything beneath it, including the synchronization record. The
// connected device's id is not affected.
HRESULT DeletePartnership(DWORD deviceId) {
    MachineScope scope(Desktop());
    return FromWin32(RegDeleteTreeW(HKEY_CURRENT_USER, PartnershipKeyPath(deviceId).c_str()));
}

// Replaces any earlier connection. The id need not have a partnership record, and 0 has the same
// effect as DisconnectDevice.
void ConnectDevice(DWORD deviceId) { Connected() = deviceId; }
void DisconnectDevice() { Connected() = 0; }

}  // namespace qb

extern "C" {

// 0 means no device is connected, which is what CeProcessDeviceConfig tests for.
DWORD CeGetDeviceId() { return qb::Connected().load(); }

HRESULT CeSvcOpen(UINT root, LPSTR path, BOOL create, PHCESVC record) {
    if (!record) return E_INVALIDARG;
    *record = nullptr;
    HRESULT injected;
    // Comes after *record is cleared, so an injected failure also leaves the caller with a null
    // handle.
    if (qb::ShouldFailHr("CeSvcOpen", &injected)) return injected;
    if (root != CESVC_DEVICEX && root != CESVC_SYNC_DEVICEX) return E_INVALIDARG;
    // For these two roots the path argument carries the device id in the pointer value itself; it
    // is never read as a string.
    auto id = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(path));
    if (id == 0 || id == 0xFFFFFFFF) return E_INVALIDARG;
    std::u16string key = qb::PartnershipKeyPath(id);
    if (root == CESVC_SYNC_DEVICEX) {
        // The synchronization record lives in the partnership's record: no record, no sync record.
        HKEY probe = nullptr;
        // With create set, this also makes the partnership's key when it is missing; without it,
        // the missing key's error is returned.
        HRESULT hr = qb::OpenKey(HKEY_CURRENT_USER, key, create, &probe);
        if (FAILED(hr)) return hr;
        {
            qb::MachineScope scope(qb::Desktop());
            RegCloseKey(probe);
        }
        key += u"\\";
        key += qb::kSyncRecord;
    }
    return qb::OpenKey(HKEY_CURRENT_USER, key, create, record);
}

// Opens a key below an open record. The parent handle stays open and remains the caller's to
// close.
HRESULT CeSvcOpenEx(HCESVC parent, LPCSTR path, BOOL create, PHCESVC record) {
    if (!record) return E_INVALIDARG;
    *record = nullptr;
    if (!parent || !path) return E_INVALIDARG;
    return qb::OpenKey(parent, qb::Wide(path), create, record);
}

HRESULT CeSvcGetString(HCESVC record, LPCSTR name, LPSTR value, DWORD size) {
    HRESULT injected;
    if (qb::ShouldFailHr("CeSvcGetString", &injected)) return injected;
    if (!record || !value || size == 0) return E_INVALIDARG;
    qb::MachineScope scope(qb::Desktop());
    std::u16string n = qb::Wide(name);
    DWORD type = 0, bytes = 0;
    // The first query asks only for type and size; the second fetches the data into a buffer of
    // that size.
    LONG err = RegQueryValueExW(record, n.c_str(), nullptr, &type, nullptr, &bytes);
    if (err != ERROR_SUCCESS) return qb::FromWin32(err);
    if (type != REG_SZ && type != REG_EXPAND_SZ) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    // One extra zero character ends the text even when the value was stored without a terminator.
    std::u16string wide(bytes / sizeof(WCHAR) + 1, u'\0');
    err = RegQueryValueExW(record, n.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(wide.data()), &bytes);
    if (err != ERROR_SUCCESS) return qb::FromWin32(err);
    // Drops the stored terminator and the spare one, which would otherwise be converted as part of
    // the text.
    wide.resize(qb::WLen(wide.c_str()));
    std::string narrow = qb::WideToAnsi(wide, qb::Desktop().AnsiCodePage());
    // size counts bytes including the terminator: "abc" needs 4. When it does not fit, nothing is
    // copied, rather than a cut string.
    if (narrow.size() + 1 > size) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
    std::copy(narrow.begin(), narrow.end(), value);
    value[narrow.size()] = 0;
    return S_OK;
}

HRESULT CeSvcSetString(HCESVC record, LPCSTR name, LPCSTR value) {
    if (!record || !value) return E_INVALIDARG;
    qb::MachineScope scope(qb::Desktop());
    std::u16string n = qb::Wide(name), v = qb::Wide(value);
    // The stored size includes the terminator: two characters take 6 bytes.
    return qb::FromWin32(RegSetValueExW(record, n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                                        static_cast<DWORD>((v.size() + 1) * sizeof(WCHAR))));
}

HRESULT CeSvcGetDword(HCESVC record, LPCSTR name, LPDWORD value) {
    HRESULT injected;
    if (qb::ShouldFailHr("CeSvcGetDword", &injected)) return injected;
    if (!record || !value) return E_INVALIDARG;
    qb::MachineScope scope(qb::Desktop());
    std::u16string n = qb::Wide(name);
    DWORD type = 0, v = 0, bytes = sizeof(v);
    LONG err = RegQueryValueExW(record, n.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&v), &bytes);
    // A value longer than four bytes fails with ERROR_MORE_DATA, whatever its type. It is reported
    // like any other value that is not a DWORD.
    if (err == ERROR_MORE_DATA || (err == ERROR_SUCCESS && (type != REG_DWORD || bytes != sizeof(v))))
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    if (err != ERROR_SUCCESS) return qb::FromWin32(err);
    *value = v;
    return S_OK;
}

HRESULT CeSvcSetDword(HCESVC record, LPCSTR name, DWORD value) {
    if (!record) return E_INVALIDARG;
    qb::MachineScope scope(qb::Desktop());
    std::u16string n = qb::Wide(name);
    return qb::FromWin32(
        RegSetValueExW(record, n.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)));
}

HRESULT CeSvcClose(HCESVC record) {
    if (!record) return E_INVALIDARG;
    qb::MachineScope scope(qb::Desktop());
    return qb::FromWin32(RegCloseKey(record));
}

// The first call passes a null *handle, which is filled with the open Partners key and reused by
// later calls. It stays open after the last item, until CeSvcClose.
HRESULT CeSvcEnumProfiles(PHCESVC handle, DWORD index, PDWORD profile) {
    if (!handle || !profile) return E_INVALIDARG;
    HRESULT injected;
    if (qb::ShouldFailHr("CeSvcEnumProfiles", &injected)) return injected;
    if (!*handle) {
        HRESULT hr = qb::OpenKey(HKEY_CURRENT_USER, qb::kPartners, FALSE, handle);
        // No Partners key means no partnership was recorded, so the enumeration is simply empty.
        if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
        if (FAILED(hr)) return hr;
    }
    // The list is read again on each call. With ids 5 and 9 recorded, index 0 gives 5, index 1
    // gives 9, and index 2 ends the enumeration.
    std::vector<DWORD> ids = qb::Profiles(*handle);
    if (index >= ids.size()) return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
    *profile = ids[index];
    return S_OK;
}

}  // extern "C"
