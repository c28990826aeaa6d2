// The Messaging application's side of a transport (qb/msghost.h).
#include <device/msgtrans.h>
#include <qb/comobject.h>
#include <qb/msghost.h>
#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/base.h>
#include <win/module.h>
#include <win/registry.h>

#include <atomic>

namespace qb::msghost {

namespace {

constexpr const char16_t* kServices = u"Software\\Microsoft\\Inbox\\Svc\\";
const char16_t* const kCapabilities[] = {u"SyncMsgClassDef", u"ClearAll",    u"EmptyDeleteItem",
                                         u"EditProperties",  u"EmptyFolderOptions", u"MgmtFolder",
                                         u"Sync",            u"SyncOnDockEvent",    u"Connect",
                                         u"QbNoSuchCapability"};

// The application's callback object; the transport only holds it.
class HostCallback final : public ComObject<IMailSyncCallBack> {
protected:
    ComInterfaces InterfaceTable() override { return {ComInterface(IID_IUnknown, this)}; }
};

// The references an object has, read by taking and dropping one.
template <class T>
LONG RefsOf(T* object) {
    // AddRef returns the count including the reference just taken, so one is subtracted: an object
    // with 3 references answers 4 and the result is 3. A null object counts as 0.
    if (!object) return 0;
    ULONG n = object->AddRef();
    object->Release();
    return static_cast<LONG>(n) - 1;
}

// The account's store: the one whose transport name is the transport's.
class AccountStore {
public:
    // Each step needs the one before it, so the constructor stops at the first failure and Store()
    // stays null. The members record how far it got, and the destructor undoes just that much.
    explicit AccountStore(const std::u16string& transport) {
        if (FAILED(MAPIInitialize(nullptr))) return;
        initialized_ = true;
        if (FAILED(MAPILogonEx(0, nullptr, nullptr, 0, &session_))) return;
        LPMAPITABLE table = nullptr;
        if (FAILED(session_->GetMsgStoresTable(MAPI_UNICODE, &table))) return;
        SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_CE_TRANSPORT_NAME}};
        if (SUCCEEDED(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0))) {
            for (;;) {
                LPSRowSet rows = nullptr;
                // Rows are fetched one at a time; an empty set marks the end of the table.
                if (FAILED(table->QueryRows(1, 0, &rows)) || !rows || rows->cRows == 0) {
                    FreeProws(rows);
                    break;
                }
                const SPropValue* v = rows->aRow[0].lpProps;
                // The indexes follow the column order set above: 0 is the entry id, 1 the
                // transport name. A column without a value comes back under a different tag, so
                // both tags are compared before the values are used.
                bool mine = v[1].ulPropTag == PR_CE_TRANSPORT_NAME && v[1].Value.lpszW &&
                            EqualsNoCase(WView(v[1].Value.lpszW), transport) && v[0].ulPropTag == PR_ENTRYID;
                if (mine)
                    session_->OpenMsgStore(0, v[0].Value.bin.cb, reinterpret_cast<LPENTRYID>(v[0].Value.bin.lpb),
                                           nullptr, MAPI_BEST_ACCESS, &store_);
                // v points into this set, so it is freed after OpenMsgStore has used the entry id.
                // If the open failed, store_ is still null and the search goes on with the next
                // row.
                FreeProws(rows);
                if (store_) break;
            }
        }
        table->Release();
    }
    ~AccountStore() {
        // Teardown runs in reverse: the store before the session it came from, and
        // MAPIUninitialize after both.
        if (store_) store_->Release();
        if (session_) {
            session_->Logoff(0, 0, 0);
            session_->Release();
        }
        if (initialized_) MAPIUninitialize();
    }
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    IMsgStore* Store() const { return store_; }

private:
    bool initialized_ = false;
    LPMAPISESSION session_ = nullptr;
    IMsgStore* store_ = nullptr;
};

// The read's result is not reported, so a caller cannot tell a missing value from an empty one.
std::u16string ReadString(const std::u16string& key, const char16_t* name) {
    std::u16string value;
    RegGetString(Current(), HKEY_LOCAL_MACHINE, key, name, &value);
    return value;
}

}  // namespace

// Loads the transport registered under name, drives its handler through a fixed sequence of calls
// and records each result in s->calls. The return value reflects lookup, loading and the factory;
// a failure in a later call such as Initialize shows up in s->calls alone and does not stop the
// sequence.
HRESULT OpenTransport(const std::u16string& name, Session* s) {
    if (!s) return E_INVALIDARG;
    *s = Session{};
    // The scope comes before the registry reads because they go through Current().
    MachineScope scope(Device());
    std::u16string key = kServices + name;
    if (!RegKeyExists(Current(), HKEY_LOCAL_MACHINE, key)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    std::u16string dll = ReadString(key, u"DLL"), factoryName = ReadString(key, u"Name");
    std::u16string friendly = ReadString(key, u"FriendlyName");

    HMODULE library = LoadLibraryW(dll.c_str());
    if (!library) return HRESULT_FROM_WIN32(GetLastError());
    auto factory = reinterpret_cast<PFN_ONESTOPFACTORY>(GetProcAddress(library, "OneStopFactory"));
    if (!factory) {
        FreeLibrary(library);
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    auto* callback = new HostCallback;  // the host's own reference, dropped at the end
    AccountStore account(name);
    // The count is taken before the transport sees the store, as the baseline for storeRefsLeft at
    // the end.
    LONG storeRefs = RefsOf(account.Store());
    s->storeGiven = account.Store() != nullptr;

    IMailSyncHandler* handler = nullptr;
    HRESULT hr = factory(factoryName.c_str(), &handler);
    s->calls.push_back({-1, factoryName, hr});
    if (SUCCEEDED(hr) && handler) {
        void* other = nullptr;
        s->calls.push_back({0, u"", handler->QueryInterface(IID_IUnknown, &other)});
        if (other) static_cast<IUnknown*>(other)->Release();
        // For AddRef and Release the recorded value is the returned reference count, not a status
        // code.
        s->calls.push_back({1, u"", static_cast<HRESULT>(handler->AddRef())});
        s->calls.push_back({2, u"", static_cast<HRESULT>(handler->Release())});
        s->calls.push_back({3, friendly, handler->Initialize(callback, friendly.c_str(), account.Store())});
        for (const char16_t* cap : kCapabilities) {
            SPropValue value{};
            // A non-null filler tells a handler that set the value to null from one that answered
            // S_OK and left it alone. Only the first is listed in offCapabilities.
            value.Value.ul = 0xFFFFFFFFu;
            HRESULT answer = handler->GetCapability(cap, &value);
            s->calls.push_back({7, cap, answer});
            if (answer != S_OK) continue;
            // This capability's value is a string to keep, so the null test for switched-off
            // capabilities does not apply to it.
            if (std::u16string_view(cap) == MAILSYNC_CAP_MSGCLASSDEF) {
                if (value.Value.lpszW) s->messageClass = WView(value.Value.lpszW);
            } else if (value.Value.lpszW == nullptr) {
                s->offCapabilities.push_back(cap);
            }
        }
        s->calls.push_back({4, u"", handler->ShutDown()});
        s->calls.push_back({5, u"", handler->Install()});
        s->calls.push_back({6, u"", handler->UnInstall()});
        s->calls.push_back({8, u"", handler->DecodeEvent()});
        s->calls.push_back({9, u"", handler->Connect()});
        s->calls.push_back({10, u"", handler->Disconnect()});
        s->calls.push_back({11, u"", handler->GetFolderHierarchy()});
        s->calls.push_back({12, u"", handler->CreateFolder()});
        s->calls.push_back({13, u"", handler->DeleteFolder()});
        s->calls.push_back({14, u"", handler->RenameFolder()});
        s->calls.push_back({15, u"", handler->FolderOptions()});
        // This gives up the reference the factory returned; handler must not be used after it.
        s->calls.push_back({2, u"", static_cast<HRESULT>(handler->Release())});
    }
    // The host's own reference is subtracted, so 0 means the transport released all it took. This
    // must be read before callback->Release() below, which may destroy the object.
    s->callbackRefsLeft = RefsOf(callback) - 1;
    s->storeRefsLeft = RefsOf(account.Store()) - storeRefs;
    callback->Release();
    // The library is unloaded after the last call into the handler, since the handler's code lives
    // in it.
    FreeLibrary(library);
    return hr;
}

}  // namespace qb::msghost
