#include "MailRegistration.h"

#include "MailHolders.h"
#include "MailIds.h"

#include <ProviderModule.h>
#include <RegistryString.h>
#include <ResourceStrings.h>
#include <desktop/cesvc.h>
#include <oequib_mail.h>

#include <string>

namespace {

constexpr const char* kObjectsPath = "Services\\Synchronization\\Objects";
constexpr const char* kProductKey = "SOFTWARE\\Corvanta\\Quillbridge";
constexpr const char* kSpecialDefaults = "SOFTWARE\\Microsoft\\Windows CE Services\\SpecialDefaults\\";
constexpr DWORD kGuestProfile = 0xFFFFFFFF;

// The special-defaults platforms, and whether the type is registered for
// them (the older platforms lose it).
struct SpecialDefault {
    const char* name;
    bool registered;
};
const SpecialDefault kSpecialDefaultsList[] = {{"Palm PC", false},  {"Palm PC2", false},   {"PocketPC", false},
                                               {"PocketPC04", true}, {"Smartphone", false}, {"Smartphone04", true}};

using CAutoSvcRecord = CAutoHandleT<HCESVC, CeSvcClose, 0>;

LONG SetString(HKEY hKey, LPCSTR lpszName, const std::string& value) {
    return RegSetValueExA(hKey, lpszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1));
}

// Creates root\path and sets its default value (and one named value).
void WriteComKey(const std::string& path, const std::string& value, LPCSTR lpszName = nullptr,
                 const std::string& named = {}) {
    HKEY hCreated = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hCreated, nullptr) !=
        ERROR_SUCCESS)
        return;
    CAutoRegKey key(hCreated);
    SetString(key, nullptr, value);
    if (lpszName) SetString(key, lpszName, named);
}

UINT WindowsMajor() {
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof version;
    return GetVersionExA(&version) ? version.dwMajorVersion : 0;
}

// The values of the "Message" object-type key.
struct ObjectTypeValues {
    std::string display;
    std::string plural;
    std::string icon;
    DWORD dwDisabled = 0;
};

ObjectTypeValues ReadObjectTypeValues() {
    ObjectTypeValues values;
    HKEY hProduct = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &hProduct) == ERROR_SUCCESS) {
        CAutoRegKey product(hProduct);
        DWORD value = 0;
        DWORD cb = sizeof value;
        if (RegQueryValueExA(product, POSTREL_OBJTYPE, nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &cb) ==
            ERROR_SUCCESS)
            values.dwDisabled = value;
    }
    values.display = LoadResourceString(WindowsMajor() < 6 ? IDS_MAIL_TYPE_OLD : IDS_MAIL_TYPE_NEW);
    values.plural = LoadResourceString(IDS_MAIL_PLURAL);
    char szProgram[MAX_PATH] = {};
    if (FAILED(ReadRegistryString(HKEY_LOCAL_MACHINE, MAIL_APP_PATH_KEY, nullptr, szProgram, sizeof szProgram)))
        szProgram[0] = '\0';
    values.icon = std::string(szProgram) + ",0";
    return values;
}

// Writes the "Message" object-type key under parent\path, when that key
// exists.
void WriteObjectTypeKey(HKEY hParent, LPCSTR lpszPath, const ObjectTypeValues& values) {
    HKEY hOpened = nullptr;
    if (RegOpenKeyExA(hParent, lpszPath, 0, KEY_READ | KEY_WRITE, &hOpened) != ERROR_SUCCESS) return;
    CAutoRegKey objects(hOpened);
    HKEY hCreated = nullptr;
    if (RegCreateKeyExA(objects, POSTREL_OBJTYPE, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hCreated, nullptr) !=
        ERROR_SUCCESS)
        return;
    CAutoRegKey type(hCreated);
    SetString(type, nullptr, values.display);
    SetString(type, "Display Name", values.display);
    SetString(type, "Plural Name", values.plural);
    SetString(type, "Store", POSTREL_PROGID);
    RegSetValueExA(type, "Disabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&values.dwDisabled),
                   sizeof values.dwDisabled);
    SetString(type, "DefaultIcon", values.icon);
}

// Deletes the "Message" subkey of parent\path, when that key exists.
void DeleteObjectTypeKey(HKEY hParent, LPCSTR lpszPath) {
    HKEY hOpened = nullptr;
    if (RegOpenKeyExA(hParent, lpszPath, 0, KEY_READ | KEY_WRITE, &hOpened) != ERROR_SUCCESS) return;
    CAutoRegKey objects(hOpened);
    RegDeleteTreeA(objects, POSTREL_OBJTYPE);
}

// Whether a partnership gets the type: a Pocket PC or Smartphone of
// platform 4 or later.
bool IsMailPartnership(HCESVC hRecord) {
    DWORD dwMajor = 0;
    if (FAILED(CeSvcGetDword(hRecord, "PlatformMajor", &dwMajor)) || dwMajor <= 3) return false;
    char szType[MAX_PATH] = {};
    if (FAILED(CeSvcGetString(hRecord, "DeviceType", szType, sizeof szType))) return false;
    return lstrcmpiA(szType, "PocketPC") == 0 || lstrcmpiA(szType, "Smartphone") == 0;
}

// Calls fn with the record of every partnership that passes the test.
template <class Fn>
void ForEachMailPartnership(Fn fn) {
    HCESVC hEnum = nullptr;
    DWORD dwProfile = 0;
    for (DWORD index = 0; SUCCEEDED(CeSvcEnumProfiles(&hEnum, index, &dwProfile)); ++index) {
        if (dwProfile == kGuestProfile) continue;
        HCESVC hRecord = nullptr;
        if (FAILED(CeSvcOpen(CESVC_DEVICEX, reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(dwProfile)), FALSE,
                             &hRecord)))
            continue;
        CAutoSvcRecord record(hRecord);
        if (IsMailPartnership(record)) fn(record.Get());
    }
    if (hEnum) CeSvcClose(hEnum);
}

std::string SpecialDefaultsPath(const char* lpszPlatform) {
    return std::string(kSpecialDefaults) + lpszPlatform + "\\" + kObjectsPath;
}

// The resource library the registration loaded goes again; the module's
// own handle is the resource instance once more.
void FreeResourceLibrary() {
    if (HINSTANCE hRes = g_Module.SetResourceInstance(g_Module.GetModuleInstance()))
        if (hRes != g_Module.GetModuleInstance()) FreeLibrary(hRes);
}

}  // namespace

HRESULT RegisterMailProvider() {
    LoadResourceLibrary();

    char szPath[MAX_PATH] = {};
    const DWORD cch = GetModuleFileNameA(g_Module.GetModuleInstance(), szPath, MAX_PATH);
    if (cch > 0 && cch < MAX_PATH) {
        const std::string clsidKey = std::string("CLSID\\") + POSTREL_CLSID_TEXT;
        WriteComKey(clsidKey, POSTREL_STORE_DESC);
        WriteComKey(clsidKey + "\\InprocServer32", szPath, "ThreadingModel", "Apartment");
        WriteComKey(clsidKey + "\\ProgId", POSTREL_PROGID);
        WriteComKey(POSTREL_PROGID, std::string(POSTREL_STORE_DESC) + " Store", "Display Name", POSTREL_STORE_DESC);
        WriteComKey(std::string(POSTREL_PROGID) + "\\CLSID", POSTREL_CLSID_TEXT);
    }

    const ObjectTypeValues values = ReadObjectTypeValues();
    for (const SpecialDefault& platform : kSpecialDefaultsList) {
        const std::string path = SpecialDefaultsPath(platform.name);
        if (platform.registered)
            WriteObjectTypeKey(HKEY_LOCAL_MACHINE, path.c_str(), values);
        else
            DeleteObjectTypeKey(HKEY_LOCAL_MACHINE, path.c_str());
    }
    ForEachMailPartnership([&](HCESVC hRecord) { WriteObjectTypeKey(hRecord, kObjectsPath, values); });

    FreeResourceLibrary();
    return S_OK;
}

HRESULT UnregisterMailProvider() {
    LoadResourceLibrary();
    RegDeleteTreeA(HKEY_CLASSES_ROOT, "CLSID\\" POSTREL_CLSID_TEXT);
    RegDeleteTreeA(HKEY_CLASSES_ROOT, POSTREL_PROGID);
    for (const SpecialDefault& platform : kSpecialDefaultsList)
        DeleteObjectTypeKey(HKEY_LOCAL_MACHINE, SpecialDefaultsPath(platform.name).c_str());
    ForEachMailPartnership([](HCESVC hRecord) { DeleteObjectTypeKey(hRecord, kObjectsPath); });
    FreeResourceLibrary();
    return S_OK;
}
