/*
 * Sets up the desktop and device state a provider test needs, drives a store through its interface
 * as the manager would, and cleans up afterwards. Modules are installed and attached first, then
 * registry keys on either machine describe partnerships and registered types. Folders, items and
 * handlers obtained along the way are collected in the fixture's lists, and the notify keeps the
 * items it is told of. CloseProvider empties all of these, and DetachProvider must come after it,
 * since it expects no module lock to be left.
 */
#include "ProviderFixture.h"

#include <ProviderModule.h>

#include <qb/modules.h>
#include <qb/partnership.h>
#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/registry.h>

STDMETHODIMP CManagerNotify::QueryInterface(REFIID, void** ppv) {
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP CManagerNotify::OnItemNotify(UINT uCode, LPSTR lpszProgId, LPSTR lpszName, HREPLITEM hItem, ULONG) {
    // Null texts are stored as empty strings, since a std::string cannot be made from a null
    // pointer.
    m_items.push_back({uCode, lpszProgId ? lpszProgId : "", lpszName ? lpszName : "", hItem});
    return S_OK;
}

STDMETHODIMP CManagerNotify::QueryDevice(UINT uCode, LPVOID* ppvData) {
    if (uCode != QDC_SEL_DEVICE_KEY && uCode != QDC_CON_DEVICE_KEY) return E_NOTIMPL;
    HKEY hKey = nullptr;
    // Opens the key and does not create it, so a device without a partnership key gives E_FAIL and
    // *ppvData stays as it was. Each successful call makes a new handle, which the caller closes.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, qb::PartnershipKeyPath(m_deviceId).c_str(), 0, KEY_ALL_ACCESS, &hKey) !=
        ERROR_SUCCESS)
        return E_FAIL;
    *ppvData = hKey;
    return S_OK;
}

void DesktopProviderTest::AttachProvider() {
    qb::Desktop().SetVersion(6, 0);
    ASSERT_EQ(qb::InstallModule(qb::Desktop(), u"C:\\Program Files\\Quillbridge\\oequib_res.dll",
                                qb::BuiltModulePath("oequib_res")),
              S_OK);
    ModuleDllMain(GetModuleHandleA(nullptr), DLL_PROCESS_ATTACH);
    CoInitializeEx(nullptr, 0);
}

void DesktopProviderTest::DetachProvider() {
    EXPECT_EQ(g_Module.GetLockCount(), 0);
    ModuleDllMain(GetModuleHandleA(nullptr), DLL_PROCESS_DETACH);
}

void DesktopProviderTest::Pair(DWORD device, const char16_t* type) {
    qb::PartnershipInfo info;
    info.deviceId = device;
    info.localDataSourceGuid = kTestSource;
    ASSERT_EQ(qb::CreatePartnership(info), S_OK);
    qb::ConnectDevice(device);
    // An ASSERT inside a helper leaves just that helper; the wrapper makes Pair stop too.
    ASSERT_NO_FATAL_FAILURE(EnableInPartnership(device, type, true));
    ASSERT_NO_FATAL_FAILURE(RegisterOnDevice(type, true));
}

void DesktopProviderTest::EnableInPartnership(DWORD device, const char16_t* type, bool enabled) {
    // The value is the inverse of the argument: enabled writes Disabled = 0, not enabled writes 1.
    ASSERT_EQ(qb::RegSetDword(qb::Desktop(), HKEY_CURRENT_USER, PartnershipObjects(device) + u"\\" + type, u"Disabled",
                              enabled ? 0 : 1),
              ERROR_SUCCESS);
}

void DesktopProviderTest::RegisterOnDevice(const char16_t* type, bool registered) {
    // While this object lives, the registry calls below work on the device's registry, not the
    // desktop's. The key's existence is the registration; no value is written in it.
    qb::MachineScope device(qb::Device());
    const std::u16string key = std::u16string(u"Windows CE Services\\Synchronization\\Objects\\") + type;
    if (registered) {
        HKEY hKey = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey,
                                  nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(hKey);
    } else {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
    }
}

void DesktopProviderTest::SetDeviceVersion(std::optional<DWORD> version, bool keyPresent) {
    qb::MachineScope device(qb::Device());
    const char16_t* key = u"Software\\Corvanta\\Tessaril";
    // Starts from no key each time, so a Version set by an earlier call cannot survive. An
    // argument of 3 then leaves Version = 3, nullopt an empty key, and 3 with keyPresent false no
    // key at all.
    RegDeleteTreeW(HKEY_CURRENT_USER, key);
    if (!keyPresent) return;
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    if (version) {
        DWORD value = *version;
        RegSetValueExW(hKey, u"Version", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
    RegCloseKey(hKey);
}

std::string DesktopProviderTest::ResourceText(UINT id) {
    HMODULE hRes = LoadLibraryExW(u"C:\\Program Files\\Quillbridge\\oequib_res.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    // Zeroed, so an id the library lacks yields an empty text; a text over 1023 bytes is cut.
    char text[1024] = {};
    LoadStringA(hRes, id, text, sizeof text);
    if (hRes) FreeLibrary(hRes);
    return text;
}

HMODULE DesktopProviderTest::LoadProvider(const char* name) {
    const std::string dir = QB_MODULE_DIR;
    // EXPECT is used because gtest's ASSERT needs a function returning void; a failed load shows
    // as a NULL result.
    for (const char* file : {name, "CVWMutils"})
        EXPECT_EQ(qb::InstallModule(qb::Desktop(), u"C:\\Program Files\\Quillbridge\\" + qb::ToUtf16(file) + u".dll",
                                    dir + "/" + file + ".so"),
                  S_OK);
    return LoadLibraryW((u"C:\\Program Files\\Quillbridge\\" + qb::ToUtf16(name) + u".dll").c_str());
}

HRESULT DesktopProviderTest::StoreIdentifier(IReplStore* pStore, std::string* id, UINT* cbStoreId) {
    STOREINFO info = {};
    info.cbStruct = sizeof info;
    BYTE bytes[MAX_PATH] = {};
    // One byte less than the buffer, 259 of 260, so the last zero stays and the text read below
    // ends even when the store fills all it is offered.
    info.cbMaxStoreId = sizeof bytes - 1;
    info.lpbStoreId = bytes;
    const HRESULT hr = pStore->GetStoreInfo(&info);
    *id = reinterpret_cast<const char*>(bytes);
    if (cbStoreId) *cbStoreId = info.cbStoreId;
    return hr;
}

std::u16string DesktopProviderTest::PartnershipObjects(DWORD device) { return qb::PartnershipKeyPath(device) + kObjects; }

void DesktopProviderTest::AddPartnership(DWORD device, const char16_t* deviceType, DWORD major, const char16_t* otherType) {
    qb::PartnershipInfo info;
    info.deviceId = device;
    info.deviceType = deviceType;
    info.platformMajor = major;
    ASSERT_EQ(qb::CreatePartnership(info), S_OK);
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (PartnershipObjects(device) + u"\\" + otherType).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(hKey);
}

HRESULT DesktopProviderTest::CallExport(HMODULE hModule, const char* name) {
    auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(hModule, name));
    EXPECT_NE(fn, nullptr) << name;
    return fn ? fn() : E_FAIL;
}

HREPLFLD DesktopProviderTest::OpenTypeFolder(IReplStore2* pStore, const char* type, IUnknown** ppHandler) {
    HREPLFLD hFolder = nullptr;
    IUnknown* pHandler = nullptr;
    EXPECT_EQ(pStore->GetFolderInfo(const_cast<LPSTR>(type), &hFolder, &pHandler), S_OK);
    if (pHandler) m_handlers.push_back(pHandler);
    if (hFolder) Own(hFolder);
    // The same pointer without another AddRef: the one reference belongs to the fixture, so the
    // test must not release it.
    if (ppHandler) *ppHandler = pHandler;
    return hFolder;
}

std::vector<HREPLITEM> DesktopProviderTest::Enumerate(IReplStore2* pStore, HREPLFLD hFolder) {
    std::vector<HREPLITEM> items;
    HREPLITEM hItem = nullptr;
    BOOL fExist = FALSE;
    EXPECT_EQ(pStore->FindFirstItem(hFolder, &hItem, &fExist), S_OK);
    while (fExist) {
        items.push_back(hItem);
        Own(hItem);
        EXPECT_EQ(pStore->FindNextItem(hFolder, &hItem, &fExist), S_OK);
    }
    EXPECT_EQ(pStore->FindItemClose(hFolder), S_OK);
    return items;
}

void DesktopProviderTest::OpenOwner() {
    m_hOwner = CreateWindowExW(0, u"STATIC", u"Manager", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

// The order matters: objects go first because FreeObject needs a live store, then handlers and
// stores, and the notify's count is checked once the stores have been released. A handle entered
// twice, in m_owned or in the notify's items, would be freed twice.
void DesktopProviderTest::CloseProvider(CManagerNotify* pNotify) {
    if (!m_stores.empty()) {
        if (pNotify)
            for (auto& n : pNotify->m_items) m_stores[0]->FreeObject(n.item);
        for (HREPLOBJ h : m_owned) m_stores[0]->FreeObject(h);
    }
    m_owned.clear();
    for (IUnknown* pHandler : m_handlers) pHandler->Release();
    m_handlers.clear();
    for (IReplStore2* pStore : m_stores) pStore->Release();
    m_stores.clear();
    if (pNotify) {
        pNotify->m_items.clear();
        EXPECT_EQ(pNotify->m_cRef, 1u) << "a reference to the notify leaked";
        // Release just counts down, so the object is deleted here; the virtual destructor makes
        // this work for a derived notify.
        delete pNotify;
    }
    if (m_hOwner) DestroyWindow(m_hOwner);
    m_hOwner = nullptr;
}
