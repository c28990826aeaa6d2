/*
 * Drives the provider module through its exports, as a synchronization manager would, and watches
 * folder changes from a separate Pocket Outlook session. SetUp installs and loads the module,
 * resolves the exports and creates the change databases; the tests then obtain object handlers
 * through Init and pass them to Read, Write and Delete. Those handlers gather in one list that
 * TearDown releases before it ends the types and unloads the module. The record builders return
 * zeroed structures with the type name filled in, which the tests may alter before the call.
 */
#include "provider_util.h"

#include <win/memory.h>
#include <win/window.h>

#include <cstring>

namespace tstest {

namespace {
// Yields null when the module has no such export, so callers check the result before the first
// call.
template <class F>
F Export(HMODULE m, const char* name) {
    return reinterpret_cast<F>(GetProcAddress(m, name));
}
// Copies no terminator and checks no bound: the target must be zeroed beforehand and longer than
// the name. "Address" fills 7 characters, and the eighth stays zero.
void CopyName(WCHAR* to, const char16_t* type) {
    std::u16string_view t(type);
    std::memcpy(to, t.data(), t.size() * sizeof(WCHAR));
}
}  // namespace

NotificationCounter::NotificationCounter(std::initializer_list<int> folders) {
    hwnd_ = CreateWindowExW(0, u"Static", u"observer", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(hwnd_, nullptr);
    EXPECT_EQ(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER, IID_IPOutlookApp2,
                               reinterpret_cast<void**>(&app_)),
              S_OK);
    // The window handle travels as a long and names the window to which notifications are posted,
    // so the window has to exist before the logon.
    app_->Logon(static_cast<long>(reinterpret_cast<LONG_PTR>(hwnd_)));
    for (int f : folders) {
        IFolder* folder = nullptr;
        EXPECT_EQ(app_->GetDefaultFolder(f, &folder), S_OK);
        // The notification setting is a property of the folder, reached through its IItem
        // interface rather than through IFolder.
        IItem* props = nullptr;
        EXPECT_EQ(folder->QueryInterface(IID_IItem, reinterpret_cast<void**>(&props)), S_OK);
        CEPROPVAL on{};
        on.propid = PIMPR_FOLDERNOTIFICATIONS;
        on.val.ulVal = PIMFOLDERNOTIFICATION_REMOTE;
        EXPECT_EQ(props->SetProps(0, 1, &on), S_OK);
        props->Release();
        folder->Release();
    }
}

NotificationCounter::~NotificationCounter() {
    // Logging off comes before the window is destroyed, so the session never outlives its target.
    app_->Logoff();
    app_->Release();
    DestroyWindow(hwnd_);
}

int NotificationCounter::Take() {
    // Counts the ids in the range between the two constants and removes them, so the next call
    // starts from zero. PeekMessageW does not wait: a notification posted later falls to the next
    // call.
    int n = 0;
    MSG msg;
    while (PeekMessageW(&msg, hwnd_, PIM_ITEM_CREATED_REMOTE, PIM_ITEM_CHANGED_REMOTE, PM_REMOVE)) ++n;
    return n;
}

void ProviderTest::SetUp() {
    DeviceTest::SetUp();
    ASSERT_EQ(qb::InstallModule(qb::Device(), u"\\Windows\\Tessaril.dll", std::string(QB_MODULE_DIR) + "/Tessaril.so"),
              S_OK);
    module_ = LoadLibraryW(u"\\Windows\\Tessaril.dll");
    ASSERT_NE(module_, nullptr) << qb::LastLoaderError();
    initObjType_ = Export<PFN_INITOBJTYPE>(module_, "InitObjType");
    findObjects_ = Export<PFN_FINDOBJECTS>(module_, "FindObjects");
    objectNotify_ = Export<PFN_OBJECTNOTIFY>(module_, "ObjectNotify");
    getObjTypeInfo_ = Export<PFN_GETOBJTYPEINFO>(module_, "GetObjTypeInfo");
    reportStatus_ = Export<PFN_REPORTSTATUS>(module_, "ReportStatus");
    syncData_ = Export<PFN_SYNCDATA>(module_, "SyncData");
    // One check for all pointers, so the tests can call through them without checking again.
    ASSERT_TRUE(initObjType_ && findObjects_ && objectNotify_ && getObjTypeInfo_ && reportStatus_ && syncData_);
    // The change databases, as the notification service creates them.
    CChangeDbVolume volume;
    ASSERT_EQ(volume.Mount(CHGDB_VOLUME_PATH, OPEN_ALWAYS), S_OK);
    // Contacts and calendar get a sort order on the item identifier; the messages database is
    // created with none.
    SORTORDERSPEC sort{CHGPROP_ITEM_OID, 0};
    CChangeDb::Create(CHGDB_CONTACTS, 0, nullptr, 1, &sort, volume.VolumeId());
    CChangeDb::Create(CHGDB_CALENDAR, 0, nullptr, 1, &sort, volume.VolumeId());
    CChangeDb::Create(CHGDB_MESSAGES, 0, nullptr, 0, nullptr, volume.VolumeId());
}

void ProviderTest::TearDown() {
    // Release runs code inside the module, so the handlers go before termination and unloading.
    // The null checks below serve a SetUp that stopped at a failed assertion.
    for (IReplObjHandler* h : handlers_) h->Release();
    handlers_.clear();
    if (initObjType_) initObjType_(nullptr, nullptr, 0);
    if (module_) FreeLibrary(module_);
    qb::StopDeviceServices();
    DeviceTest::TearDown();
}

void ProviderTest::InstallService() {
    ASSERT_EQ(qb::InstallModule(qb::Device(), u"\\Windows\\TRnotif.dll", std::string(QB_MODULE_DIR) + "/TRnotif.so"),
              S_OK);
    HMODULE m = LoadLibraryW(u"TRnotif.dll");
    ASSERT_NE(m, nullptr);
    auto reg = Export<HRESULT (*)()>(m, "DllRegisterServer");
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg(), S_OK);
    // Registration is all that is needed from this load; the service itself is started later by
    // InitObjType.
    FreeLibrary(m);
}

IReplObjHandler* ProviderTest::Init(const char16_t* type, UINT partner) {
    IReplObjHandler* h = nullptr;
    // A refused call must also leave the handler pointer null.
    if (!initObjType_(const_cast<LPWSTR>(type), &h, partner)) {
        EXPECT_EQ(h, nullptr);
        return nullptr;
    }
    // The list takes over the reference, so tests must not release the handler themselves.
    if (h) handlers_.push_back(h);
    return h;
}

FINDOBJINFO ProviderTest::FindInfo(const char16_t* type) {
    FINDOBJINFO info;
    std::memset(&info, 0, sizeof info);
    CopyName(info.szObjType, type);
    return info;
}

OBJNOTIFY ProviderTest::Notify(const char16_t* type, UINT flags, CEOID record) {
    OBJNOTIFY n;
    std::memset(&n, 0, sizeof n);
    n.cbStruct = sizeof n;
    CopyName(n.szObjType, type);
    n.uFlags = flags;
    n.oidObject = record;
    return n;
}

SDREQUEST ProviderTest::Request(const char16_t* type, BOOL set, UINT code, void* data, UINT cb) {
    SDREQUEST r;
    std::memset(&r, 0, sizeof r);
    CopyName(r.szObjType, type);
    r.fSet = set;
    r.uCode = code;
    // The record merely points at the caller's buffer, which must live until the SyncData call is
    // over.
    r.lpData = static_cast<LPBYTE>(data);
    r.cbData = cb;
    return r;
}

HRESULT ProviderTest::Find(const char16_t* type, std::vector<CEOID>* unchanged, std::vector<CEOID>* changed) {
    unchanged->clear();
    changed->clear();
    FINDOBJINFO info = FindInfo(type);
    HRESULT hr = findObjects_(&info);
    if (FAILED(hr)) return hr;
    EXPECT_EQ(info.lpbVolumeID, nullptr);
    // The list may be null only when both counts are zero, and must be null then.
    EXPECT_EQ(info.poid == nullptr, info.cUnChg + info.cChg == 0);
    for (UINT i = 0; i < info.cUnChg; ++i) unchanged->push_back(info.poid[i]);
    // One array holds both groups, unchanged first: with cUnChg 2 and cChg 1, entries 0 and 1 are
    // unchanged and entry 2 is changed.
    for (UINT i = 0; i < info.cChg; ++i) changed->push_back(info.poid[info.cUnChg + i]);
    // The same record goes back with this flag so that the module frees its list; the identifiers
    // were copied out above.
    info.uFlags = FO_DONE_ONE_VOL;
    EXPECT_EQ(findObjects_(&info), S_OK);
    return hr;
}

HRESULT ProviderTest::Read(IReplObjHandler* h, CEOID oid, std::vector<BYTE>* packet, DWORD recommend) {
    REPLSETUP setup{};
    setup.cbStruct = sizeof setup;
    setup.fRead = TRUE;
    setup.oid = oid;
    EXPECT_EQ(h->Setup(&setup), S_OK);
    LPBYTE data = nullptr;
    DWORD cb = 0;
    HRESULT hr = h->GetPacket(&data, &cb, recommend);
    packet->clear();
    // The bytes are copied before Reset, after which the handler's buffer is no longer used.
    if (data) packet->assign(data, data + cb);
    EXPECT_EQ(h->Reset(&setup), S_OK);
    return hr;
}

HRESULT ProviderTest::Write(IReplObjHandler* h, CEOID oid, const std::vector<BYTE>& packet, CEOID* newOid,
                            DWORD flags) {
    REPLSETUP setup{};
    setup.cbStruct = sizeof setup;
    setup.fRead = FALSE;
    // For a new object, with oid 0, the caller's flags are ignored.
    setup.dwFlags = oid ? flags : RSF_NEW_OBJECT;
    setup.oid = oid;
    EXPECT_EQ(h->Setup(&setup), S_OK);
    HRESULT hr = h->SetPacket(const_cast<LPBYTE>(packet.data()), static_cast<DWORD>(packet.size()));
    EXPECT_EQ(h->Reset(&setup), S_OK);
    // Read from the setup record after Reset; it stays 0 if the handler reports no new identifier.
    if (newOid) *newOid = setup.oidNew;
    return hr;
}

HRESULT ProviderTest::Delete(IReplObjHandler* h, CEOID oid) {
    REPLSETUP setup{};
    setup.cbStruct = sizeof setup;
    setup.oid = oid;
    // Deletion takes its record directly, without the Setup and Reset around a transfer.
    return h->DeleteObj(&setup);
}

}  // namespace tstest
