// The transport loaded on the device: its factory, its object's slots, and
// its registration with the Messaging application.
#include "DeviceWorld.h"

#include <device/mapistore.h>
#include <device/msgtrans.h>
#include <qb/msghost.h>
#include <qb/registry.h>
#include <qb/text.h>
#include <win/registry.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr const char16_t* kLibrary = u"\\Windows\\TRtrans.dll";
constexpr const char16_t* kKey = u"Software\\Microsoft\\Inbox\\Svc\\Tessaril";
// The parent of kKey: deleting this tree takes the transport's registration with it.
constexpr const char16_t* kServices = u"Software\\Microsoft\\Inbox\\Svc";

// A callback that counts the references taken on it.
class CountingCallback final : public IMailSyncCallBack {
public:
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }
    // Starts at 1 for the test itself, so 2 means the transport holds one reference. Release only
    // counts and never deletes, which lets the callback live on the stack.
    std::atomic<LONG> refs{1};
};

// Loads the library into a fresh device for each test and resolves its factory by name, so the
// tests go through the exports as a host would.
class Transport : public DeviceWorld {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DeviceWorld::SetUp());
        Install(kLibrary, "TRtrans");
        library_ = LoadLibraryW(kLibrary);
        ASSERT_NE(library_, nullptr);
        factory_ = reinterpret_cast<PFN_ONESTOPFACTORY>(GetProcAddress(library_, "OneStopFactory"));
        ASSERT_NE(factory_, nullptr);
        // DllRegisterServer opens this key but does not create it; without it, registration would
        // return S_OK and write nothing.
        qb::RegSetString(qb::Device(), HKEY_LOCAL_MACHINE, kServices, u"", u"");
    }
    void TearDown() override {
        // The handle is null when SetUp stopped before or at the load. The library goes before the
        // device it was installed on is torn down.
        if (library_) FreeLibrary(library_);
        DeviceWorld::TearDown();
    }

    // The result carries one reference, which the test must release. A refused creation is
    // recorded but does not stop the test.
    IMailSyncHandler* Create() {
        IMailSyncHandler* h = nullptr;
        EXPECT_EQ(factory_(u"Tessaril", &h), S_OK);
        return h;
    }
    // Fits only exports that take no arguments and return an HRESULT. A missing export gives
    // E_FAIL instead of a call through null.
    HRESULT Call(const char* name) {
        auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library_, name));
        return fn ? fn() : E_FAIL;
    }
    // The string starts empty, so a value that cannot be read compares as an empty one.
    static std::u16string Value(const char16_t* name) {
        std::u16string v;
        qb::RegGetString(qb::Device(), HKEY_LOCAL_MACHINE, kKey, name, &v);
        return v;
    }

    HMODULE library_ = nullptr;
    PFN_ONESTOPFACTORY factory_ = nullptr;
};

TEST_F(Transport, ExportsAreFoundByTheirOrdinalsAsByTheirNames) {
    const char* const names[] = {"DllMain", "DllRegisterServer", "DllUnregisterServer", "OneStopFactory"};
    // Ordinals start at 1 and the array at 0, so ordinal 4 is checked against names[3],
    // "OneStopFactory".
    for (WORD ordinal = 1; ordinal <= 4; ++ordinal) {
        FARPROC byName = GetProcAddress(library_, names[ordinal - 1]);
        ASSERT_NE(byName, nullptr) << names[ordinal - 1];
        EXPECT_EQ(GetProcAddress(library_, MAKEINTRESOURCEA(ordinal)), byName) << ordinal;
    }
    // The ordinal table ends at 4, so the next number must find nothing.
    EXPECT_EQ(GetProcAddress(library_, MAKEINTRESOURCEA(5)), nullptr);
}

TEST_F(Transport, FactoryTakesOnlyItsOwnNameInAnyCase) {
    struct Case {
        const char16_t* name;
        HRESULT expected;
    };
    for (const Case& c : {Case{u"Tessaril", S_OK}, Case{u"tessaril", S_OK}, Case{u"TESSARIL", S_OK},
                          Case{u"ActiveSync", E_INVALIDARG}, Case{u"Tessaril2", E_INVALIDARG}, Case{u"", E_INVALIDARG},
                          Case{nullptr, E_INVALIDARG}}) {
        // A non-null filler that is never dereferenced; it makes the factory's clearing of the out
        // pointer visible on refusal.
        auto* h = reinterpret_cast<IMailSyncHandler*>(static_cast<uintptr_t>(0x1234));
        EXPECT_EQ(factory_(c.name, &h), c.expected);
        if (c.expected == S_OK) {
            ASSERT_NE(h, nullptr);
            // Reaching zero at once shows that the factory hands out exactly one reference.
            EXPECT_EQ(h->Release(), 0u);
        } else {
            EXPECT_EQ(h, nullptr) << "the out pointer is cleared on refusal";
        }
    }
    // The name is valid here, so the refusal can only come from the null out pointer.
    EXPECT_EQ(factory_(u"Tessaril", nullptr), E_INVALIDARG);
}

TEST_F(Transport, CapabilitiesDeclareMessagesAndNothingElse) {
    IMailSyncHandler* h = Create();
    SPropValue v{};
    ASSERT_EQ(h->GetCapability(u"SyncMsgClassDef", &v), S_OK);
    EXPECT_EQ(v.Value.lpszW, nullptr) << "no message class before initialise";

    CountingCallback callback;
    ASSERT_EQ(h->Initialize(&callback, u"Account", nullptr), S_OK);
    ASSERT_EQ(h->GetCapability(u"syncmsgclassdef", &v), S_OK);
    ASSERT_NE(v.Value.lpszW, nullptr);
    EXPECT_EQ(std::u16string(v.Value.lpszW), u"IPM.Note");

    for (const char16_t* name : {u"ClearAll", u"emptydeleteitem", u"EditProperties", u"EMPTYFOLDEROPTIONS",
                                 u"MgmtFolder", u"Sync", u"SyncOnDockEvent", u"connect"}) {
        // Filled with all ones first, so the null expected below proves that the call wrote the
        // value. The mixed spellings also check that case does not matter.
        v.Value.lpszW = reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(-1));
        EXPECT_EQ(h->GetCapability(name, &v), S_OK) << qb::ToUtf8(name);
        EXPECT_EQ(v.Value.lpszW, nullptr) << qb::ToUtf8(name);
    }
    v.Value.ul = 77;
    // "Connected" begins with the known name "Connect"; names must match whole, not by prefix.
    EXPECT_EQ(h->GetCapability(u"Connected", &v), MAPI_E_NOT_FOUND);
    EXPECT_EQ(v.Value.ul, 77u) << "an unknown capability leaves the value alone";
    EXPECT_EQ(h->GetCapability(nullptr, &v), E_INVALIDARG);
    EXPECT_EQ(h->GetCapability(u"Sync", nullptr), E_INVALIDARG);

    // Any non-null address serves as a marker here, and v is at hand.
    void* out = &v;
    EXPECT_EQ(h->QueryInterface(IID_IUnknown, &out), E_NOINTERFACE);
    EXPECT_EQ(out, &v) << "QueryInterface leaves the out pointer alone";
    EXPECT_EQ(h->Release(), 0u);
    EXPECT_EQ(callback.refs, 1) << "the last release lets go of the callback";
}

TEST_F(Transport, CountsReferencesAndFreesAtTheLastRelease) {
    IMailSyncHandler* h = Create();
    CountingCallback callback;
    ASSERT_EQ(h->Initialize(&callback, u"Account", nullptr), S_OK);
    // The count runs 1, 2, 3, 2, 1, 0: creation gives the first reference and each call returns
    // the new count.
    EXPECT_EQ(h->AddRef(), 2u);
    EXPECT_EQ(h->AddRef(), 3u);
    EXPECT_EQ(h->Release(), 2u);
    EXPECT_EQ(h->Release(), 1u);
    // One reference to the object remains, so it must still hold the callback: the test's 1 plus
    // its own 1.
    EXPECT_EQ(callback.refs, 2);
    EXPECT_EQ(h->Release(), 0u);
    EXPECT_EQ(callback.refs, 1);
}

TEST_F(Transport, InitialisingAgainLetsGoOfWhatTheFirstCallTook) {
    IMailSyncHandler* h = Create();
    CountingCallback first, second;
    ASSERT_EQ(h->Initialize(&first, u"One", nullptr), S_OK);
    ASSERT_EQ(h->Initialize(&second, u"Two", nullptr), S_OK);
    EXPECT_EQ(first.refs, 1);
    EXPECT_EQ(second.refs, 2);
    // The callback's count goes from 2 to 3 with the new reference and back to 2 when the held one
    // is dropped, so repeating the call leaks nothing.
    ASSERT_EQ(h->Initialize(&second, u"Two", nullptr), S_OK) << "the same callback again";
    EXPECT_EQ(second.refs, 2);
    // A null callback and profile name are taken as none and as an empty name.
    ASSERT_EQ(h->Initialize(nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(second.refs, 1);
    SPropValue v{};
    ASSERT_EQ(h->GetCapability(u"SyncMsgClassDef", &v), S_OK);
    // The message class is freed and copied anew by each call, so it is there even when all three
    // arguments are null.
    EXPECT_EQ(std::u16string(v.Value.lpszW), u"IPM.Note");
    EXPECT_EQ(h->Release(), 0u);
}

TEST_F(Transport, AllocationFailureInInitialiseIsAnsweredAndCleanedUp) {
    IMailSyncHandler* h = Create();
    CountingCallback callback;
    {
        // The first block Initialize asks for is the message class, so the failure comes before
        // the profile is copied or the store is taken.
        qb::ScopedFault fault("MAPIAllocateBuffer", static_cast<DWORD>(E_OUTOFMEMORY), 1);
        EXPECT_EQ(h->Initialize(&callback, u"Account", nullptr), E_OUTOFMEMORY);
    }
    // The callback is referenced before any allocation, giving 1 + 1 = 2, and the failing return
    // does not undo that.
    EXPECT_EQ(callback.refs, 2) << "the callback stays held until the last release";
    EXPECT_EQ(h->Release(), 0u);
    EXPECT_EQ(callback.refs, 1);
}

TEST_F(Transport, RegistrationNamesTheAccountAfterTheActiveSyncAccount) {
    struct Case {
        const char16_t* mailApp;  // nullptr: unset
        DWORD mailAppType;
        const char16_t* activeSync;  // nullptr: unset
        const char16_t* expected;
    };
    // The expected name is the ActiveSync name with each "Outlook" replaced by the mail
    // application's name, or that name alone when there is none. In "Outlook, Outlook and outlook"
    // the first two change and the lower-case one stays. With "Outlook Lite" the replacement
    // contains the searched word, so the search must resume behind the inserted text or it would
    // never end. "%APP%" shows that an expandable string is taken as stored, without expansion.
    const Case cases[] = {
        {nullptr, REG_SZ, u"Outlook Mobile", u"Quillbridge Mobile"},
        {nullptr, REG_SZ, nullptr, u"Quillbridge"},
        {u"", REG_SZ, u"", u"Quillbridge"},
        {u"Mailer", REG_SZ, u"Sync Account", u"Sync Account"},
        {u"Mailer", REG_SZ, u"Outlook, Outlook and outlook", u"Mailer, Mailer and outlook"},
        {u"Outlook Lite", REG_SZ, u"Outlook", u"Outlook Lite"},
        {u"%APP%", REG_EXPAND_SZ, nullptr, u"%APP%"},
    };
    auto& m = qb::Device();
    for (const Case& c : cases) {
        // Both keys are removed first, so a nullptr in a case really means unset and nothing
        // carries over from the case before.
        qb::RegDeleteTreeOf(m, HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril");
        qb::RegDeleteTreeOf(m, HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Inbox\\Svc\\ActiveSync");
        if (c.mailApp) qb::RegSetString(m, HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", u"MailApp", c.mailApp,
                                        c.mailAppType);
        if (c.activeSync)
            qb::RegSetString(m, HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Inbox\\Svc\\ActiveSync", u"FriendlyName",
                             c.activeSync);
        // Each round registers over the key left by the last one, so this also checks that an
        // existing FriendlyName is overwritten.
        ASSERT_EQ(Call("DllRegisterServer"), S_OK);
        EXPECT_EQ(Value(u"FriendlyName"), c.expected) << qb::ToUtf8(c.activeSync ? c.activeSync : u"(unset)");
    }
    // A "MailApp" that is no string counts as unset.
    qb::RegDeleteTreeOf(m, HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril");
    qb::RegSetDword(m, HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", u"MailApp", 5);
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    EXPECT_EQ(Value(u"FriendlyName"), u"Quillbridge");

    // The dump covers the whole key after repeated registrations, so a stray or doubled value
    // would show as well as a missing one. The last table case left ActiveSync unset, hence the
    // plain default name.
    EXPECT_EQ(qb::RegDump(m, HKEY_LOCAL_MACHINE, kKey),
              "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Inbox\\Svc\\Tessaril]\n"
              "\"Name\"=sz:Tessaril\n"
              "\"DLL\"=sz:\\Windows\\TRtrans.dll\n"
              "\"UserCannotCreate\"=dword:1\n"
              "\"UserCanCreate\"=dword:0\n"
              "\"FriendlyName\"=sz:Quillbridge\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Inbox\\Svc\\Tessaril\\MsgClasses]\n"
              "\"IPM.Note\"=dword:1\n");
}

TEST_F(Transport, RegistrationWritesNothingWithoutItsPlaceOrItsPath) {
    auto& m = qb::Device();
    // No Messaging application: nothing to register with.
    qb::RegDeleteTreeOf(m, HKEY_LOCAL_MACHINE, kServices);
    // A missing services key is not an error for registration; it must neither fail nor create the
    // key.
    EXPECT_EQ(Call("DllRegisterServer"), S_OK);
    EXPECT_FALSE(qb::RegKeyExists(m, HKEY_LOCAL_MACHINE, kServices));

    // A library whose full path does not fit 260 characters cannot name
    // itself: it writes nothing rather than a "DLL" that loads nothing.
    qb::RegSetString(m, HKEY_LOCAL_MACHINE, kServices, u"", u"");
    // The path is 15 + 250 + 12 = 277 characters long, more than the 260 of MAX_PATH, so
    // GetModuleFileNameW cannot return it whole.
    std::u16string deep = u"\\Program Files\\" + std::u16string(250, u'd') + u"\\TRtrans.dll";
    Install(deep, "TRtrans");
    FreeLibrary(library_);
    // Stored in library_ so that Call resolves the export in this copy and TearDown frees it. The
    // factory_ pointer still belongs to the unloaded copy and must not be used from here on.
    library_ = LoadLibraryW(deep.c_str());
    ASSERT_NE(library_, nullptr);
    EXPECT_EQ(Call("DllRegisterServer"), E_FAIL);
    // The path is checked before any key is opened for writing, so the refusal leaves no
    // half-written registration.
    EXPECT_FALSE(qb::RegKeyExists(m, HKEY_LOCAL_MACHINE, kKey));
}

TEST_F(Transport, UnregistrationRemovesTheKeyAndNeverFails) {
    auto& m = qb::Device();
    EXPECT_EQ(Call("DllUnregisterServer"), S_OK) << "nothing registered yet";
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    ASSERT_TRUE(qb::RegKeyExists(m, HKEY_LOCAL_MACHINE, kKey));
    EXPECT_EQ(Call("DllUnregisterServer"), S_OK);
    EXPECT_FALSE(qb::RegKeyExists(m, HKEY_LOCAL_MACHINE, kKey));
    // Only the transport's own subtree goes; the services key it shares with other accounts must
    // remain.
    EXPECT_TRUE(qb::RegKeyExists(m, HKEY_LOCAL_MACHINE, kServices));
    qb::RegDeleteTreeOf(m, HKEY_LOCAL_MACHINE, kServices);
    EXPECT_EQ(Call("DllUnregisterServer"), S_OK);
}

TEST_F(Transport, TheMessagingApplicationOpensTheAccount) {
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    qb::mapi::EntryId other, account;
    // A second, unrelated store, so that the session has to pick the account's one; the argument
    // of calls[4] below shows which it took.
    ASSERT_EQ(qb::mapi::CreateStore(u"SMS", u"SMS", &other), S_OK);
    ASSERT_EQ(qb::mapi::CreateStore(u"Quillbridge", u"Tessaril", &account), S_OK);

    qb::msghost::Session s;
    ASSERT_EQ(qb::msghost::OpenTransport(u"Tessaril", &s), S_OK);
    EXPECT_TRUE(s.storeGiven);
    std::vector<int> slots;
    for (const auto& c : s.calls) slots.push_back(c.slot);
    // Slots follow the order of the interface's methods, with -1 for the factory. The object is
    // created, queried, referenced and released once, initialized (3), and asked for ten
    // capabilities (7). Then the remaining slots run in order, and the last Release (2) ends the
    // session.
    EXPECT_EQ(slots, (std::vector<int>{-1, 0, 1, 2, 3, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14,
                                       15, 2}));
    std::vector<HRESULT> answers;
    for (const auto& c : s.calls) answers.push_back(c.result);
    const HRESULT F = E_FAIL, N = MAPI_E_NOT_FOUND;
    // Read side by side with the slots: AddRef and Release answer with the counts 2 and 1, nine
    // capabilities are known and the tenth is not found, and the final 0 is the Release that frees
    // the object.
    EXPECT_EQ(answers, (std::vector<HRESULT>{S_OK, E_NOINTERFACE, 2, 1, S_OK, S_OK, S_OK, S_OK, S_OK, S_OK, S_OK,
                                             S_OK, S_OK, S_OK, N, S_OK, F, F, N, S_OK, S_OK, F, F, F, F, F, 0}));
    EXPECT_EQ(s.calls[4].arg, u"Quillbridge") << "initialised with the account's name";
    EXPECT_EQ(s.messageClass, u"IPM.Note");
    // One for each name in the handler's list of absent capabilities.
    EXPECT_EQ(s.offCapabilities.size(), 8u);
    // Both counts reach zero only if the object's last Release also lets go of the callback and
    // the store.
    EXPECT_EQ(s.callbackRefsLeft, 0);
    EXPECT_EQ(s.storeRefsLeft, 0);
}

TEST_F(Transport, AnUnregisteredAccountIsNotOpened) {
    qb::msghost::Session s;
    EXPECT_EQ(qb::msghost::OpenTransport(u"Tessaril", &s), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // DllRegisterServer was not run, so there is no key to find the library by and not even the
    // factory may be called.
    EXPECT_TRUE(s.calls.empty());
}

}  // namespace
