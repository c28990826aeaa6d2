// The device's ActiveSync and the "Message" object type: whether ActiveSync
// synchronizes mail itself, and the registration of the type with the
// device provider that serves "Address".
#include "SyncSourceQuery.h"
#include "TRsetup.h"

#include <RegistryText.h>

#include <device/cfgmgr.h>
#include <win/base.h>

#include <string>

namespace {

constexpr const char16_t* kObjects = u"Windows CE Services\\Synchronization\\Objects";
constexpr REGSAM kReadWrite = KEY_READ | KEY_WRITE;
// A provider's path: what a "Store" value may hold.
constexpr size_t kMaxStorePath = 260;

}  // namespace

QB_EXPORT BOOL isMailActiveSyncConfiguredForSync() {
    LPWSTR answer = nullptr;
    HRESULT hr = DMProcessConfigXML(kSyncSourceQuery, CFGFLAG_PROCESS, &answer);
    BOOL enabled = SUCCEEDED(hr) && answer ? MailSyncEnabledInAnswer(answer) : FALSE;
    delete[] answer;
    return enabled;
}

// "Message" is served by the provider that serves "Address": its "Store"
// is copied. A "Store" longer than a path is no provider's: nothing is
// registered then.
QB_EXPORT LONG mail_ActiveSyncRegister() {
    HKEY objects = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kObjects, 0, kReadWrite, &objects) != ERROR_SUCCESS) return 1;
    std::u16string store;
    HKEY address = nullptr;
    if (RegOpenKeyExW(objects, u"Address", 0, KEY_READ, &address) == ERROR_SUCCESS) {
        ReadRegString(address, u"Store", &store, kMaxStorePath);
        RegCloseKey(address);
    }
    LONG result = 1;
    HKEY message = nullptr;
    if (!store.empty() && RegCreateKeyExW(objects, u"Message", 0, nullptr, 0, kReadWrite, nullptr, &message,
                                          nullptr) == ERROR_SUCCESS) {
        result = RegSetValueExW(message, u"Store", 0, REG_SZ, reinterpret_cast<const BYTE*>(store.c_str()),
                                static_cast<DWORD>((store.size() + 1) * sizeof(WCHAR)));
        RegCloseKey(message);
    }
    RegCloseKey(objects);
    return result;
}

QB_EXPORT LONG mail_ActiveSyncUnregister() {
    HKEY objects = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kObjects, 0, kReadWrite, &objects) != ERROR_SUCCESS) return 1;
    LONG result = RegDeleteKeyW(objects, u"Message");
    RegCloseKey(objects);
    return result;
}
