#include "MailFixture.h"

#include <MailItem.h>
#include <ProviderModule.h>

#include <desktop/rapi.h>
#include <desktop/smapi.h>
#include <qb/mailstore.h>
#include <qb/modules.h>
#include <qb/partnership.h>
#include <qb/registry.h>
#include <qb/smapi.h>
#include <qb/text.h>
#include <qb/world.h>

#include <cstring>

STDMETHODIMP CTestNotify::QueryInterface(REFIID, void** ppv) {
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP CTestNotify::OnItemNotify(UINT uCode, LPSTR lpszProgId, LPSTR lpszName, HREPLITEM hItem, ULONG) {
    m_items.push_back({uCode, lpszProgId ? lpszProgId : "", lpszName ? lpszName : "", hItem});
    return S_OK;
}

STDMETHODIMP CTestNotify::QueryDevice(UINT uCode, LPVOID* ppvData) {
    m_queries.push_back(uCode);
    if (uCode == QDC_SYNC_DATA) {
        auto* pRequest = reinterpret_cast<SDREQUEST*>(ppvData);
        SentRequest sent{pRequest->szObjType, pRequest->fSet, pRequest->uCode, {}};
        if (pRequest->lpData) sent.data.assign(pRequest->lpData, pRequest->lpData + pRequest->cbData);
        m_requests.push_back(std::move(sent));
        return S_OK;
    }
    if (uCode != QDC_SEL_DEVICE_KEY && uCode != QDC_CON_DEVICE_KEY) return E_NOTIMPL;
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, qb::PartnershipKeyPath(kTestDevice).c_str(), 0, KEY_ALL_ACCESS, &hKey) !=
        ERROR_SUCCESS)
        return E_FAIL;
    *ppvData = hKey;
    return S_OK;
}

void MailTest::SetUp() {
    ASSERT_NO_FATAL_FAILURE(WorldTest::SetUp());
    qb::Desktop().SetVersion(6, 0);
    ASSERT_EQ(qb::InstallModule(qb::Desktop(), u"C:\\Program Files\\Quillbridge\\oequib_res.dll",
                                qb::BuiltModulePath("oequib_res")),
              S_OK);
    ModuleDllMain(GetModuleHandleA(nullptr), DLL_PROCESS_ATTACH);
    CoInitializeEx(nullptr, 0);
    LoadLibraryW(u"rapi.dll");
    qb::ui::ResetScript();

    ASSERT_EQ(qb::DesktopMailStore::Install(qb::MailClientSetup{}, &m_mail), S_OK);
    m_inbox = m_mail.SpecialFolder(FOLDER_INBOX);
    ASSERT_NE(m_inbox, 0u);

    qb::PartnershipInfo info;
    info.deviceId = kTestDevice;
    info.localDataSourceGuid = kTestSource;
    ASSERT_EQ(qb::CreatePartnership(info), S_OK);
    qb::ConnectDevice(kTestDevice);
    EnableInPartnership(true);
    RegisterOnDevice(true);

    m_hOwner = CreateWindowExW(0, u"STATIC", u"Manager", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    m_pNotify = new CTestNotify(m_hOwner);
}

void MailTest::TearDown() {
    // Any store frees any object: the object destroys itself.
    if (!m_stores.empty()) {
        for (auto& n : m_pNotify->m_items) m_stores[0]->FreeObject(n.item);
        for (HREPLOBJ h : m_owned) m_stores[0]->FreeObject(h);
    }
    m_pNotify->m_items.clear();
    m_owned.clear();
    for (IUnknown* pHandler : m_handlers) pHandler->Release();
    for (IReplStore2* pStore : m_stores) pStore->Release();
    EXPECT_EQ(m_pNotify->m_cRef, 1u) << "a reference to the notify leaked";
    delete m_pNotify;
    if (m_hOwner) DestroyWindow(m_hOwner);
    EXPECT_EQ(g_Module.GetLockCount(), 0);
    EXPECT_EQ(qb::SimpleMapiSessionCount(), 0u) << "a Simple MAPI session stayed open";
    EXPECT_EQ(qb::SimpleMapiLiveBuffers(), 0u) << "a Simple MAPI buffer was not freed";
    ModuleDllMain(GetModuleHandleA(nullptr), DLL_PROCESS_DETACH);
    m_mail = qb::DesktopMailStore();
    WorldTest::TearDown();
}

IReplStore2* MailTest::NewStore() {
    auto* pStore = static_cast<IReplStore2*>(CMailStore::Create());
    m_stores.push_back(pStore);
    return pStore;
}

HRESULT MailTest::Initialize(IReplStore2* pStore, UINT uFlags) { return pStore->Initialize(m_pNotify, uFlags); }

HREPLFLD MailTest::OpenFolder(IReplStore2* pStore) {
    HREPLFLD hFolder = nullptr;
    IUnknown* pHandler = nullptr;
    EXPECT_EQ(pStore->GetFolderInfo(const_cast<LPSTR>("Message"), &hFolder, &pHandler), S_OK);
    if (pHandler) m_handlers.push_back(pHandler);
    if (hFolder) Own(hFolder);
    return hFolder;
}

std::vector<HREPLITEM> MailTest::Enumerate(IReplStore2* pStore, HREPLFLD hFolder) {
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

HRESULT MailTest::StoreIdentifier(IReplStore* pStore, std::string* id, UINT* cbStoreId) {
    STOREINFO info = {};
    info.cbStruct = sizeof info;
    BYTE bytes[MAX_PATH] = {};
    info.cbMaxStoreId = sizeof bytes - 1;
    info.lpbStoreId = bytes;
    const HRESULT hr = pStore->GetStoreInfo(&info);
    *id = reinterpret_cast<const char*>(bytes);
    if (cbStoreId) *cbStoreId = info.cbStoreId;
    return hr;
}

std::u16string MailTest::PartnershipKey() { return qb::PartnershipKeyPath(kTestDevice); }

void MailTest::EnableInPartnership(bool enabled) {
    ASSERT_EQ(qb::RegSetDword(qb::Desktop(), HKEY_CURRENT_USER,
                              PartnershipKey() + u"\\Services\\Synchronization\\Objects\\Message", u"Disabled",
                              enabled ? 0 : 1),
              ERROR_SUCCESS);
}

void MailTest::RegisterOnDevice(bool registered) {
    qb::MachineScope device(qb::Device());
    const char16_t* key = u"Windows CE Services\\Synchronization\\Objects\\Message";
    if (registered) {
        HKEY hKey = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(hKey);
    } else {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
    }
}

void MailTest::SetDeviceVersion(std::optional<DWORD> version, bool keyPresent) {
    qb::MachineScope device(qb::Device());
    const char16_t* key = u"Software\\Corvanta\\Tessaril";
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

void MailTest::SetDeviceOs(DWORD major, DWORD minor) { qb::Device().SetVersion(major, minor); }

void MailTest::PumpMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

FILETIME MailTest::MakeTime(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
    SYSTEMTIME st = {};
    st.wYear = year;
    st.wMonth = month;
    st.wDay = day;
    st.wHour = hour;
    st.wMinute = minute;
    st.wSecond = second;
    FILETIME ft = {};
    SystemTimeToFileTime(&st, &ft);
    return ft;
}

void MailTest::SetClock(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
    const FILETIME ft = MakeTime(year, month, day, hour, minute, second);
    qb::Desktop().SetClock(static_cast<ULONGLONG>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
}

MESSAGEID MailTest::AddMessage(FOLDERID folder, const std::string& subject, FILETIME received, bool unread) {
    qb::MailFields fields;
    fields.from = {"Ann", "ann@example.com"};
    fields.to = {{"", "user@example.com"}};
    fields.subject = subject;
    fields.text = "Text of " + subject;
    qb::AddOptions options;
    options.unread = unread;
    options.received = received;
    MESSAGEID id = 0;
    EXPECT_EQ(m_mail.AddMessage(folder, fields, options, &id), S_OK);
    return id;
}

HMODULE MailTest::LoadPostrel() {
    const std::string dir = QB_MODULE_DIR;
    for (const char* name : {"Postrel", "CVWMutils"})
        EXPECT_EQ(qb::InstallModule(qb::Desktop(), u"C:\\Program Files\\Quillbridge\\" + qb::ToUtf16(name) + u".dll",
                                    dir + "/" + name + ".so"),
                  S_OK);
    return LoadLibraryW(u"C:\\Program Files\\Quillbridge\\Postrel.dll");
}

std::string MailTest::ResourceText(UINT id) {
    HMODULE hRes = LoadLibraryExW(u"C:\\Program Files\\Quillbridge\\oequib_res.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    char text[1024] = {};
    LoadStringA(hRes, id, text, sizeof text);
    if (hRes) FreeLibrary(hRes);
    return text;
}

std::vector<BYTE> ItemBytes(DWORD messageId, DWORD folderId, FILETIME received, DWORD unread) {
    CMailItem item(nullptr);
    item.Set(messageId, folderId, received, unread);
    std::vector<BYTE> bytes(item.ObjectToBytes(nullptr));
    item.ObjectToBytes(bytes.data());
    return bytes;
}

std::string FileBytes(qb::Machine& machine, const std::u16string& path) {
    qb::MachineScope scope(machine);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "(missing)";
    std::string bytes(GetFileSize(h, nullptr), '\0');
    DWORD read = 0;
    if (!bytes.empty()) ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    CloseHandle(h);
    return bytes;
}
