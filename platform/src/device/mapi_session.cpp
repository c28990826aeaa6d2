// MAPIInitialize, MAPILogonEx and the session object.
#include "device/mapi_objects.h"

#include <atomic>

// Gives a program its way into MAPI: it starts the engine, logs on and gets a session that opens
// stores, tables and entries. MAPIInitialize must come before MAPILogonEx, which refuses while the
// engine isn't initialized. The session holds a logged-off flag and a reference to the shared
// engine; its opening methods check the out pointer and the flag, then leave the work to the
// engine, WrapObject or OpenTable. Logoff drops the session's advise sinks but leaves the engine
// itself to MAPIUninitialize.
extern "C" QB_API const IID IID_IMAPISession = {0x00020300, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
extern "C" QB_API const IID IID_IMAPITable = {0x00020301, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
extern "C" QB_API const IID IID_IMAPIAdviseSink = {0x00020302, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
extern "C" QB_API const IID IID_IMAPIProp = {0x00020303, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
extern "C" QB_API const IID IID_IMsgStore = {0x00020306, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
extern "C" QB_API const IID IID_IMessage = {0x00020307, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
extern "C" QB_API const IID IID_IAttachment = {0x00020308, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
extern "C" QB_API const IID IID_IMAPIContainer = {0x0002030B, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
extern "C" QB_API const IID IID_IMAPIFolder = {0x0002030C, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace qb::devmapi {

namespace {

// Its own address is the owner key for its advise sinks, which lets them all be dropped together.
// The engine is held by reference and has to outlive the session.
class Session final : public ComObject<IMAPISession> {
public:
    explicit Session(Engine& engine) : engine_(engine) {}
    // Covers sessions released without a Logoff; otherwise sinks would stay registered under the
    // address of a dead object.
    ~Session() override { engine_.Notifications().RemoveOwner(this); }

    STDMETHODIMP GetMsgStoresTable(ULONG, LPMAPITABLE* lppTable) override {
        if (!lppTable) return MAPI_E_INVALID_PARAMETER;
        *lppTable = nullptr;
        if (loggedOff_) return MAPI_E_END_OF_SESSION;
        QB_RETURN_IF_INJECTED("IMAPISession::GetMsgStoresTable");
        return OpenTable(engine_, TableKind::Stores, ObjectInfo{}, lppTable);
    }

    STDMETHODIMP OpenMsgStore(ULONG_PTR, ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG,
                              LPMDB* lppMDB) override {
        if (!lppMDB) return MAPI_E_INVALID_PARAMETER;
        *lppMDB = nullptr;
        if (loggedOff_) return MAPI_E_END_OF_SESSION;
        QB_RETURN_IF_INJECTED("IMAPISession::OpenMsgStore");
        ObjectInfo o;
        HRESULT hr = engine_.Resolve(cbEntryID, lpEntryID, &o);
        if (FAILED(hr)) return hr;
        // Resolve can return other types as well, so the identifier of a folder or message is
        // turned away here.
        if (o.type != MAPI_STORE) return MAPI_E_INVALID_ENTRYID;
        IUnknown* unk = nullptr;
        hr = WrapObject(engine_, o, lpInterface ? lpInterface : &IID_IMsgStore, nullptr, &unk);
        if (SUCCEEDED(hr)) *lppMDB = static_cast<IMsgStore*>(unk);
        return hr;
    }

    STDMETHODIMP OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG, ULONG* lpulObjType,
                           IUnknown** lppUnk) override {
        if (!lppUnk) return MAPI_E_INVALID_PARAMETER;
        *lppUnk = nullptr;
        if (loggedOff_) return MAPI_E_END_OF_SESSION;
        QB_RETURN_IF_INJECTED("IMAPISession::OpenEntry");
        ObjectInfo o;
        HRESULT hr = engine_.Resolve(cbEntryID, lpEntryID, &o);
        if (FAILED(hr)) return hr;
        return WrapObject(engine_, o, lpInterface, lpulObjType, lppUnk);
    }

    STDMETHODIMP CompareEntryIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG,
                                 ULONG* lpulResult) override {
        if (!lpulResult) return MAPI_E_INVALID_PARAMETER;
        if (loggedOff_) return MAPI_E_END_OF_SESSION;
        QB_RETURN_IF_INJECTED("IMAPISession::CompareEntryIDs");
        bool equal = false;
        HRESULT hr = engine_.Compare(cb1, e1, cb2, e2, &equal);
        // Written only on success; after a failed compare the caller's result keeps its old value.
        if (SUCCEEDED(hr)) *lpulResult = equal ? TRUE : FALSE;
        return hr;
    }

    STDMETHODIMP Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                        ULONG* lpulConnection) override {
        if (!lpAdviseSink || !lpulConnection || !ulEventMask) return MAPI_E_INVALID_PARAMETER;
        *lpulConnection = 0;
        if (loggedOff_) return MAPI_E_END_OF_SESSION;
        QB_RETURN_IF_INJECTED("IMAPISession::Advise");
        // Scope 0 stands for no store, so the registration isn't tied to one; `this` is the key
        // that Logoff and the destructor remove by.
        return AdviseSink(engine_, 0, cbEntryID, lpEntryID, ulEventMask, lpAdviseSink, this, lpulConnection);
    }

    // Doesn't test the logged-off flag, so the call still reaches the engine after Logoff. A
    // connection that is no longer registered gives MAPI_E_NOT_FOUND.
    STDMETHODIMP Unadvise(ULONG ulConnection) override {
        return engine_.Notifications().Remove(ulConnection) ? S_OK : MAPI_E_NOT_FOUND;
    }

    STDMETHODIMP Logoff(ULONG_PTR, ULONG, ULONG) override {
        // Set before the sinks are removed, so an Advise that starts during the removal is
        // refused. Nothing resets the flag, and a second Logoff still returns S_OK.
        loggedOff_ = true;
        engine_.Notifications().RemoveOwner(this);
        return S_OK;
    }

private:
    ComInterfaces InterfaceTable() override { return {{IID_IMAPISession, this}}; }
    Engine& engine_;
    std::atomic<bool> loggedOff_{false};
};

}  // namespace

}  // namespace qb::devmapi

using qb::devmapi::Engine;

// Device MAPI exists on the device machine only.
extern "C" QB_API HRESULT MAPIInitialize(LPVOID) {
    QB_RETURN_IF_INJECTED("MAPIInitialize");
    if (qb::Current().IsDesktop()) return MAPI_E_CALL_FAILED;
    return Engine::Current().Initialize();
}

extern "C" QB_API void MAPIUninitialize() {
    if (qb::Current().IsDesktop()) return;
    Engine::Current().Uninitialize();
}

extern "C" QB_API HRESULT MAPILogonEx(ULONG_PTR, LPWSTR, LPWSTR, ULONG, LPMAPISESSION* lppSession) {
    if (!lppSession) return MAPI_E_INVALID_PARAMETER;
    *lppSession = nullptr;
    // The desktop gets the same answer as an engine that isn't initialized, and the engine isn't
    // touched at all.
    if (qb::Current().IsDesktop()) return MAPI_E_NOT_INITIALIZED;
    Engine& engine = Engine::Current();
    if (!engine.Initialized()) return MAPI_E_NOT_INITIALIZED;
    QB_RETURN_IF_INJECTED("MAPILogonEx");
    *lppSession = new qb::devmapi::Session(engine);
    return S_OK;
}
