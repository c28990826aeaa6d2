// The test provider's exports: the module surface on the framework, and
// COM registration of its class.
#include "TestProviderIds.h"
#include "TestStore.h"

#include <AutoHandle.h>
#include <ProviderModule.h>
#include <ResourceStrings.h>

#include <string>

namespace {

using CAutoRegKey = CAutoHandleT<HKEY, RegCloseKey, 0>;

// Creates the key if needed, including missing parents. A null lpszName sets the key's default
// value. The size passed on counts the terminator, as REG_SZ data requires.
LONG SetString(HKEY hRoot, LPCSTR lpszPath, LPCSTR lpszName, const std::string& value) {
    HKEY hCreated = nullptr;
    LONG err = RegCreateKeyExA(hRoot, lpszPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hCreated, nullptr);
    if (err != ERROR_SUCCESS) return err;
    CAutoRegKey key(hCreated);
    return RegSetValueExA(key, lpszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1));
}

}  // namespace

QB_EXPORT BOOL DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) { return ModuleDllMain(hInstance, dwReason); }

QB_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    // The framework's class object code gets CTestStore::Create as the provider's own part, the
    // function that makes its store.
    return ModuleGetClassObject(clsid, riid, ppv, CTestStore::Create);
}

QB_EXPORT HRESULT DllCanUnloadNow() { return ModuleCanUnloadNow(); }

// HKCR\CLSID\{...} (name, InprocServer32 = this library, ProgId) and
// HKCR\<ProgID> (display name from the resource library, CLSID).
QB_EXPORT HRESULT DllRegisterServer() {
    // The display name lives in the resource library, so this has to come before
    // LoadResourceString.
    LoadResourceLibrary();
    char path[MAX_PATH] = {};
    const DWORD len = GetModuleFileNameA(g_Module.GetModuleInstance(), path, MAX_PATH);
    const std::string display = LoadResourceString(IDS_TEST_DISPLAY_NAME);
    // Makes the module its own resource instance again and frees the handle that the swap returns.
    // The display name is already held in a std::string, so it outlives the library.
    if (HINSTANCE hRes = g_Module.SetResourceInstance(g_Module.GetModuleInstance())) FreeLibrary(hRes);
    // A length of 0 means failure and MAX_PATH means the path was cut short; registering a cut
    // path would point COM at the wrong file. The test stands after the release above, so this
    // early return also leaves the resource library freed.
    if (len == 0 || len >= MAX_PATH) return SELFREG_E_CLASS;

    const std::string clsidKey = std::string("CLSID\\") + TEST_CLSID_TEXT;
    LONG err = SetString(HKEY_CLASSES_ROOT, clsidKey.c_str(), nullptr, TEST_STORE_DESC);
    // Each later step runs only while err is still ERROR_SUCCESS, so the first failure skips the
    // rest and ends in SELFREG_E_CLASS.
    if (err == ERROR_SUCCESS) err = SetString(HKEY_CLASSES_ROOT, (clsidKey + "\\InprocServer32").c_str(), nullptr, path);
    // "Apartment" tells COM to run the objects in a single-threaded apartment.
    if (err == ERROR_SUCCESS)
        err = SetString(HKEY_CLASSES_ROOT, (clsidKey + "\\InprocServer32").c_str(), "ThreadingModel", "Apartment");
    if (err == ERROR_SUCCESS) err = SetString(HKEY_CLASSES_ROOT, (clsidKey + "\\ProgId").c_str(), nullptr, TEST_PROGID);
    if (err == ERROR_SUCCESS) err = SetString(HKEY_CLASSES_ROOT, TEST_PROGID, nullptr, std::string(TEST_STORE_DESC) + " Store");
    if (err == ERROR_SUCCESS) err = SetString(HKEY_CLASSES_ROOT, TEST_PROGID, "Display Name", display);
    if (err == ERROR_SUCCESS) err = SetString(HKEY_CLASSES_ROOT, TEST_PROGID "\\CLSID", nullptr, TEST_CLSID_TEXT);
    return err == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

QB_EXPORT HRESULT DllUnregisterServer() {
    // Deleting the whole tree takes the InprocServer32 and ProgId subkeys along with the class
    // key. The results are not examined, so unregistering a provider that was never registered
    // also returns S_OK.
    RegDeleteTreeA(HKEY_CLASSES_ROOT, "CLSID\\" TEST_CLSID_TEXT);
    RegDeleteTreeA(HKEY_CLASSES_ROOT, TEST_PROGID);
    return S_OK;
}
