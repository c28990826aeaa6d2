// The Messaging application's side of a transport: it finds the transport
// by its key, makes its object and calls each slot once, in order.
#include <qb/worldtest.h>

#include <device/mapistore.h>
#include <device/msgtrans.h>
#include <qb/modules.h>
#include <qb/msghost.h>
#include <qb/registry.h>
#include <win/registry.h>

#include <atomic>
#include <memory>

namespace {

// A transport that answers each slot with its number (as a failure code),
// keeps what initialise gives it until its last release, and, under the
// name "Leaky", forgets to let go of the callback (the test lets go of it).
IMailSyncCallBack* gForgotten = nullptr;

// The object starts with one reference, which the factory hands to its caller. Initialize takes
// further references on the callback and the store, and the Release that brings the count to zero
// gives them back, so references still held afterwards show what the transport kept.
class TestTransport final : public IMailSyncHandler {
public:
    explicit TestTransport(bool leaky) : leaky_(leaky) {}
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs_); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG n = --refs_;
        // The members are read before delete, since the object is gone after it. For a leaky
        // transport the callback is moved to gForgotten unreleased, while the store is let go of
        // in both modes.
        if (n == 0) {
            if (callback_ && !leaky_) callback_->Release();
            if (leaky_) gForgotten = callback_;
            if (store_) store_->Release();
            delete this;
        }
        return static_cast<ULONG>(n);
    }
    STDMETHODIMP Initialize(IMailSyncCallBack* callback, LPCWSTR, IMsgStore* store) override {
        callback_ = callback;
        // The pointers are kept beyond this call, so each needs its own reference. Both may be
        // null, as the store is when no message store names this transport.
        if (callback_) callback_->AddRef();
        store_ = store;
        if (store_) store_->AddRef();
        return S_OK;
    }
    // Three kinds of answer come from here: a capability with a string, one that succeeds with a
    // null string, and MAPI_E_NOT_FOUND for other names. The null string is what makes "Sync" show
    // up among the session's offCapabilities.
    STDMETHODIMP GetCapability(LPCWSTR name, SPropValue* value) override {
        if (std::u16string_view(name) == u"SyncMsgClassDef") {
            value->Value.lpszW = const_cast<LPWSTR>(u"IPM.Test");
            return S_OK;
        }
        if (std::u16string_view(name) == u"Sync") {
            value->Value.lpszW = nullptr;
            return S_OK;
        }
        return MAPI_E_NOT_FOUND;
    }
    STDMETHODIMP ShutDown() override { return Slot(4); }
    STDMETHODIMP Install() override { return Slot(5); }
    STDMETHODIMP UnInstall() override { return Slot(6); }
    STDMETHODIMP DecodeEvent() override { return Slot(8); }
    STDMETHODIMP Connect() override { return Slot(9); }
    STDMETHODIMP Disconnect() override { return Slot(10); }
    STDMETHODIMP GetFolderHierarchy() override { return Slot(11); }
    STDMETHODIMP CreateFolder() override { return Slot(12); }
    STDMETHODIMP DeleteFolder() override { return Slot(13); }
    STDMETHODIMP RenameFolder() override { return Slot(14); }
    STDMETHODIMP FolderOptions() override { return Slot(15); }

private:
    // Builds a failure code that carries the slot number in its low word: slot 4 gives 0x80040004.
    // A call that landed on the wrong slot would thus bring back a different number.
    static HRESULT Slot(int n) { return MAKE_HRESULT(1, 4, n); }
    bool leaky_;
    std::atomic<LONG> refs_{1};
    IMailSyncCallBack* callback_ = nullptr;
    IMsgStore* store_ = nullptr;
};

HRESULT TestFactory(LPCWSTR name, IMailSyncHandler** handler) {
    *handler = nullptr;
    std::u16string_view n(name);
    // The refused name leaves the out pointer null, as it was cleared first. QbWrong, registered
    // with the name "Other", ends here.
    if (n != u"Test" && n != u"Leaky") return E_INVALIDARG;
    *handler = new TestTransport(n == u"Leaky");
    return S_OK;
}

// The initialiser runs before the tests and registers both modules for the device; the first test
// asserts the flag.
const bool kRegistered = [] {
    qb::RegisterBuiltinModule(u"QbTransport.dll", {qb::MakeExport("OneStopFactory", 0, &TestFactory)}, nullptr,
                              qb::BuiltinOn::Device);
    // A module that loads but exports nothing, so that the lookup of its factory fails rather than
    // the load.
    qb::RegisterBuiltinModule(u"QbNoFactory.dll", {}, nullptr, qb::BuiltinOn::Device);
    return true;
}();

class MessagingHost : public qb::WorldTest {
protected:
    static void Register(const char16_t* key, const char16_t* name, const char16_t* dll) {
        std::u16string path = std::u16string(u"Software\\Microsoft\\Inbox\\Svc\\") + key;
        qb::RegSetString(qb::Device(), HKEY_LOCAL_MACHINE, path, u"Name", name);
        qb::RegSetString(qb::Device(), HKEY_LOCAL_MACHINE, path, u"DLL", dll);
        qb::RegSetString(qb::Device(), HKEY_LOCAL_MACHINE, path, u"FriendlyName", u"Test account");
    }
};

TEST_F(MessagingHost, OpensTheAccountAndCallsEverySlot) {
    ASSERT_TRUE(kRegistered);
    Register(u"QbTest", u"Test", u"\\Windows\\QbTransport.dll");
    qb::mapi::EntryId store;
    ASSERT_EQ(qb::mapi::CreateStore(u"Test account", u"QbTest", &store), S_OK);
    qb::msghost::Session s;
    ASSERT_EQ(qb::msghost::OpenTransport(u"QbTest", &s), S_OK);
    // Index 0 is the factory, index 4 is Initialize, indexes 15 to 25 are the eleven slots
    // answered by Slot(), and index 26 is the last release, which makes 27.
    ASSERT_EQ(s.calls.size(), 27u);
    EXPECT_EQ(s.calls[0].slot, -1);
    EXPECT_EQ(s.calls[0].arg, u"Test") << "the factory gets the key's \"Name\"";
    EXPECT_EQ(s.calls[4].slot, 3);
    EXPECT_EQ(s.calls[4].arg, u"Test account");
    EXPECT_TRUE(s.storeGiven);
    EXPECT_EQ(s.messageClass, u"IPM.Test");
    EXPECT_EQ(s.offCapabilities, std::vector<std::u16string>{u"Sync"});
    for (size_t i = 15; i < 26; ++i) EXPECT_EQ(s.calls[i].result, MAKE_HRESULT(1, 4, s.calls[i].slot)) << i;
    EXPECT_EQ(s.calls.back().slot, 2);
    EXPECT_EQ(s.calls.back().result, 0) << "the last release";
    EXPECT_EQ(s.callbackRefsLeft, 0);
    EXPECT_EQ(s.storeRefsLeft, 0);
}

TEST_F(MessagingHost, SeesWhatATransportKeeps) {
    Register(u"QbLeaky", u"Leaky", u"\\Windows\\QbTransport.dll");
    qb::msghost::Session s;
    ASSERT_EQ(qb::msghost::OpenTransport(u"QbLeaky", &s), S_OK);
    EXPECT_FALSE(s.storeGiven) << "no store has its transport";
    EXPECT_EQ(s.callbackRefsLeft, 1);
    ASSERT_NE(gForgotten, nullptr);
    // The session has ended by now, so this Release must bring the callback's count from 1 to 0.
    // Without it the callback would outlive the test.
    EXPECT_EQ(gForgotten->Release(), 0u) << "the forgotten reference was the last one";
    gForgotten = nullptr;
}

TEST_F(MessagingHost, ATransportThatCannotBeHadIsReported) {
    qb::msghost::Session s;
    EXPECT_EQ(qb::msghost::OpenTransport(u"Nothing", &s), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    Register(u"QbNone", u"Test", u"\\Windows\\QbNoFactory.dll");
    EXPECT_EQ(qb::msghost::OpenTransport(u"QbNone", &s), HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
    Register(u"QbWrong", u"Other", u"\\Windows\\QbTransport.dll");
    EXPECT_EQ(qb::msghost::OpenTransport(u"QbWrong", &s), E_INVALIDARG);
    // The same Session served the two failed attempts before this one, so a count of 1 also shows
    // that they left no entries in it.
    ASSERT_EQ(s.calls.size(), 1u) << "only the factory was asked";
    Register(u"QbMissing", u"Test", u"\\Windows\\QbNotThere.dll");
    EXPECT_EQ(qb::msghost::OpenTransport(u"QbMissing", &s), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
}

}  // namespace
