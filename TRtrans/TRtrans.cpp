// The transport library's exports: the entry point, registration with the
// Messaging application, and the factory of the transport object.
#include "SyncHandler.h"

#include <RegistryText.h>

#include <win/base.h>
#include <win/com.h>
#include <win/module.h>
#include <win/registry.h>
#include <win/strings.h>
#include <qb/ordinals.h>

#include <new>
#include <string>

namespace {

HMODULE g_hModule = nullptr;

constexpr const char16_t* kTransportName = u"Tessaril";
constexpr const char16_t* kInboxServices = u"Software\\Microsoft\\Inbox\\Svc";
constexpr const char16_t* kActiveSyncAccount = u"Software\\Microsoft\\Inbox\\Svc\\ActiveSync";
constexpr const char16_t* kProductKey = u"Software\\Corvanta\\Tessaril";
constexpr const char16_t* kDefaultAppName = u"Quillbridge";
constexpr REGSAM kReadWrite = KEY_READ | KEY_WRITE;  // 0x2001F

// A string value of `subKey` ("" when the key or value is missing).
std::u16string ReadSetting(HKEY root, const char16_t* subKey, const char16_t* name) {
    std::u16string value;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey, 0, kReadWrite, &key) == ERROR_SUCCESS) {
        ReadRegString(key, name, &value);
        RegCloseKey(key);
    }
    return value;
}

// Every "Outlook" in `text` (case-sensitive, left to right, not overlapping)
// becomes `by`.
std::u16string ReplaceOutlook(std::u16string text, const std::u16string& by) {
    const std::u16string word = u"Outlook";
    for (size_t at = text.find(word); at != std::u16string::npos; at = text.find(word, at + by.size()))
        text.replace(at, word.size(), by);
    return text;
}

void SetString(HKEY key, const char16_t* name, const std::u16string& value) {
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

void SetDword(HKEY key, const char16_t* name, DWORD value) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

}  // namespace

extern "C" {

QB_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_hModule = instance;
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        g_hModule = nullptr;
    }
    return TRUE;
}

// Writes the transport key under the Messaging application's services. The
// account is named after the device's own ActiveSync account, with the mail
// application's name in place of "Outlook". Without the library's own path
// nothing is written (E_FAIL): a key naming another file would load nothing.
QB_EXPORT HRESULT DllRegisterServer() {
    std::u16string app = ReadSetting(HKEY_CURRENT_USER, kProductKey, u"MailApp");
    if (app.empty()) app = kDefaultAppName;
    std::u16string friendly = ReadSetting(HKEY_LOCAL_MACHINE, kActiveSyncAccount, u"FriendlyName");
    friendly = friendly.empty() ? app : ReplaceOutlook(std::move(friendly), app);

    WCHAR path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(g_hModule, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return E_FAIL;

    HKEY services = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInboxServices, 0, kReadWrite, &services) != ERROR_SUCCESS) return S_OK;
    HKEY transport = nullptr;
    if (RegCreateKeyExW(services, kTransportName, 0, nullptr, 0, kReadWrite, nullptr, &transport, nullptr) ==
        ERROR_SUCCESS) {
        SetString(transport, u"Name", kTransportName);
        SetString(transport, u"DLL", path);
        SetDword(transport, u"UserCannotCreate", 1);
        SetDword(transport, u"UserCanCreate", 0);
        SetString(transport, u"FriendlyName", friendly);
        HKEY classes = nullptr;
        if (RegCreateKeyExW(transport, u"MsgClasses", 0, nullptr, 0, kReadWrite, nullptr, &classes, nullptr) ==
            ERROR_SUCCESS) {
            SetDword(classes, u"IPM.Note", 1);
            RegCloseKey(classes);
        }
        RegCloseKey(transport);
    }
    RegCloseKey(services);
    return S_OK;
}

QB_EXPORT HRESULT DllUnregisterServer() {
    HKEY services = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInboxServices, 0, kReadWrite, &services) == ERROR_SUCCESS) {
        RegDeleteTreeW(services, kTransportName);
        RegCloseKey(services);
    }
    return S_OK;
}

QB_EXPORT HRESULT OneStopFactory(LPCWSTR transportName, IMailSyncHandler** handler) {
    if (!handler) return E_INVALIDARG;
    *handler = nullptr;
    if (!transportName || _wcsicmp(transportName, kTransportName) != 0) return E_INVALIDARG;
    auto* object = new (std::nothrow) CSyncHandler();
    if (!object) return E_OUTOFMEMORY;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    *handler = object;
    return S_OK;
}

}  // extern "C"

namespace {
const qb::ExportOrdinal kOrdinals[] = {
    {1, "DllMain"}, {2, "DllRegisterServer"}, {3, "DllUnregisterServer"}, {4, "OneStopFactory"}};
}  // namespace

QB_DEFINE_ORDINALS(kOrdinals)
