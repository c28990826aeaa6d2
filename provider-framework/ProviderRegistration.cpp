/*
 * Writes and removes the registry entries that make a provider known to COM and to the
 * synchronization manager. Registering loads the resource library, writes the class and ProgID
 * keys, gathers the object-type values once, and then writes them under the special-defaults
 * platforms and every supported partnership. Unregistering walks the same places and deletes. Both
 * end by putting the module's own handle back as the resource instance, so string loads must
 * happen between those two steps. Each registry step stands alone: a failed one is passed over and
 * the rest still run.
 */
#include "ProviderRegistration.h"

#include "ProviderHolders.h"
#include "ProviderModule.h"
#include "RegistryString.h"
#include "ResourceStrings.h"

#include <desktop/cesvc.h>

#include <string>

namespace {

// Relative path, used both below a partnership record and at the end of each special-defaults
// path.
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

// The size counts the terminating NUL, as REG_SZ data should: "Apartment" is written as 10 bytes.
// A null name sets the key's default value.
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

// Gives 0 when the version cannot be read, which counts as older than 6 and so selects the old
// display name.
UINT WindowsMajor() {
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof version;
    return GetVersionExA(&version) ? version.dwMajorVersion : 0;
}

// The values of the object-type key.
struct ObjectTypeValues {
    std::string display;
    std::string plural;
    std::string icon;
    DWORD dwDisabled = 0;
};

ObjectTypeValues ReadObjectTypeValues(const PROVIDERREGISTRATION& reg) {
    ObjectTypeValues values;
    HKEY hProduct = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &hProduct) == ERROR_SUCCESS) {
        CAutoRegKey product(hProduct);
        DWORD value = 0;
        DWORD cb = sizeof value;
        // A missing product key or value leaves dwDisabled at 0, so the type starts enabled.
        if (RegQueryValueExA(product, reg.lpszObjType, nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &cb) ==
            ERROR_SUCCESS)
            values.dwDisabled = value;
    }
    values.display = LoadResourceString(WindowsMajor() < 6 ? reg.uDisplayNameOld : reg.uDisplayNameNew);
    values.plural = LoadResourceString(reg.uPluralName);
    char szProgram[MAX_PATH] = {};
    // The null value name reads the key's default value, the program path. The ",0" added below
    // picks the icon by index: "C:\App\prog.exe" becomes "C:\App\prog.exe,0".
    if (FAILED(ReadRegistryString(HKEY_LOCAL_MACHINE, reg.lpszIconProgramKey, nullptr, szProgram, sizeof szProgram)))
        szProgram[0] = '\0';
    values.icon = std::string(szProgram) + ",0";
    return values;
}

// Writes the object-type key under parent\path, when that key exists.
void WriteObjectTypeKey(HKEY hParent, LPCSTR lpszPath, const PROVIDERREGISTRATION& reg,
                        const ObjectTypeValues& values) {
    HKEY hOpened = nullptr;
    // Opened, not created: a platform or partnership without an Objects key is left alone.
    if (RegOpenKeyExA(hParent, lpszPath, 0, KEY_READ | KEY_WRITE, &hOpened) != ERROR_SUCCESS) return;
    CAutoRegKey objects(hOpened);
    HKEY hCreated = nullptr;
    // Creating a key that already exists opens it, so registering again refreshes the values in
    // place.
    if (RegCreateKeyExA(objects, reg.lpszObjType, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hCreated, nullptr) !=
        ERROR_SUCCESS)
        return;
    CAutoRegKey type(hCreated);
    SetString(type, nullptr, values.display);
    SetString(type, "Display Name", values.display);
    SetString(type, "Plural Name", values.plural);
    SetString(type, "Store", reg.lpszProgId);
    RegSetValueExA(type, "Disabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&values.dwDisabled),
                   sizeof values.dwDisabled);
    SetString(type, "DefaultIcon", values.icon);
}

// Deletes the object type's subkey of parent\path, when that key exists.
void DeleteObjectTypeKey(HKEY hParent, LPCSTR lpszPath, LPCSTR lpszObjType) {
    HKEY hOpened = nullptr;
    if (RegOpenKeyExA(hParent, lpszPath, 0, KEY_READ | KEY_WRITE, &hOpened) != ERROR_SUCCESS) return;
    CAutoRegKey objects(hOpened);
    // Takes the whole subtree; a missing subkey is an ignored error. The type name must not be
    // null, because RegDeleteTree would then empty the Objects key itself, other providers' types
    // included.
    RegDeleteTreeA(objects, lpszObjType);
}

// Whether a partnership gets the type: a Pocket PC or Smartphone of
// platform 4 or later.
bool IsSupportedPartnership(HCESVC hRecord) {
    DWORD dwMajor = 0;
    // Platform 3 is refused and 4 accepted. A record without a readable version or device type
    // counts as unsupported.
    if (FAILED(CeSvcGetDword(hRecord, "PlatformMajor", &dwMajor)) || dwMajor <= 3) return false;
    char szType[MAX_PATH] = {};
    if (FAILED(CeSvcGetString(hRecord, "DeviceType", szType, sizeof szType))) return false;
    return lstrcmpiA(szType, "PocketPC") == 0 || lstrcmpiA(szType, "Smartphone") == 0;
}

// Calls fn with the record of every partnership that passes the test.
template <class Fn>
void ForEachSupportedPartnership(Fn fn) {
    HCESVC hEnum = nullptr;
    DWORD dwProfile = 0;
    // The first failing call ends the enumeration, so a profile that is skipped below must still
    // advance the index.
    for (DWORD index = 0; SUCCEEDED(CeSvcEnumProfiles(&hEnum, index, &dwProfile)); ++index) {
        if (dwProfile == kGuestProfile) continue;
        HCESVC hRecord = nullptr;
        // The profile number itself travels in the string parameter, cast to a pointer; it is not
        // the address of a text.
        if (FAILED(CeSvcOpen(CESVC_DEVICEX, reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(dwProfile)), FALSE,
                             &hRecord)))
            continue;
        CAutoSvcRecord record(hRecord);
        // The record is closed at the end of each round, so fn may use the handle only during the
        // call and must not close it.
        if (IsSupportedPartnership(record)) fn(record.Get());
    }
    // Stays null when the first enumeration call opened nothing.
    if (hEnum) CeSvcClose(hEnum);
}

// For "PocketPC04" this gives the SpecialDefaults path followed by
// "PocketPC04\Services\Synchronization\Objects".
std::string SpecialDefaultsPath(const char* lpszPlatform) {
    return std::string(kSpecialDefaults) + lpszPlatform + "\\" + kObjectsPath;
}

// The resource library the registration loaded goes again; the module's
// own handle is the resource instance once more.
void FreeResourceLibrary() {
    // The exchange comes before the free, so the module no longer refers to the library when it
    // goes. The previous instance is null after a failed load, and the module's own handle is
    // never freed here.
    if (HINSTANCE hRes = g_Module.SetResourceInstance(g_Module.GetModuleInstance()))
        if (hRes != g_Module.GetModuleInstance()) FreeLibrary(hRes);
}

}  // namespace

HRESULT RegisterProvider(const PROVIDERREGISTRATION& reg) {
    // Must precede ReadObjectTypeValues, which takes the display and plural names from the
    // resource instance.
    LoadResourceLibrary();

    char szPath[MAX_PATH] = {};
    const DWORD cch = GetModuleFileNameA(g_Module.GetModuleInstance(), szPath, MAX_PATH);
    // Without a complete path to this library the COM keys are all left out, since InprocServer32
    // would have nothing to point to; the object-type part below still runs.
    if (cch > 0 && cch < MAX_PATH) {
        const std::string clsidKey = std::string("CLSID\\") + reg.lpszClsid;
        WriteComKey(clsidKey, reg.lpszClassName);
        WriteComKey(clsidKey + "\\InprocServer32", szPath, "ThreadingModel", "Apartment");
        WriteComKey(clsidKey + "\\ProgId", reg.lpszProgId);
        WriteComKey(reg.lpszProgId, std::string(reg.lpszClassName) + " Store", "Display Name", reg.lpszClassName);
        WriteComKey(std::string(reg.lpszProgId) + "\\CLSID", reg.lpszClsid);
    }

    const ObjectTypeValues values = ReadObjectTypeValues(reg);
    for (const SpecialDefault& platform : kSpecialDefaultsList) {
        const std::string path = SpecialDefaultsPath(platform.name);
        if (platform.registered)
            WriteObjectTypeKey(HKEY_LOCAL_MACHINE, path.c_str(), reg, values);
        else
            DeleteObjectTypeKey(HKEY_LOCAL_MACHINE, path.c_str(), reg.lpszObjType);
    }
    // The open partnership record serves as the parent registry key, so the same writer handles
    // both kinds of place.
    ForEachSupportedPartnership([&](HCESVC hRecord) { WriteObjectTypeKey(hRecord, kObjectsPath, reg, values); });

    FreeResourceLibrary();
    return S_OK;
}

HRESULT UnregisterProvider(const PROVIDERREGISTRATION& reg) {
    LoadResourceLibrary();
    RegDeleteTreeA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + reg.lpszClsid).c_str());
    RegDeleteTreeA(HKEY_CLASSES_ROOT, reg.lpszProgId);
    // Every platform in the list is cleared here, whatever its registered flag says.
    for (const SpecialDefault& platform : kSpecialDefaultsList)
        DeleteObjectTypeKey(HKEY_LOCAL_MACHINE, SpecialDefaultsPath(platform.name).c_str(), reg.lpszObjType);
    ForEachSupportedPartnership([&](HCESVC hRecord) { DeleteObjectTypeKey(hRecord, kObjectsPath, reg.lpszObjType); });
    FreeResourceLibrary();
    return S_OK;
}
