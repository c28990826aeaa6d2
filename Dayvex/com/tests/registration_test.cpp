// Registration, the exports and the class factory of the server.
#include "DayvexTestSupport.h"

#include <qb/registry.h>

namespace dayvextest {
namespace {

// Both an absent key and an absent value come back as "<missing>", so a failed comparison shows
// which entry was not there instead of an empty string. With the default empty name it reads the
// key's unnamed value, where COM keeps class names, paths and GUIDs.
std::u16string Reg(const std::u16string& path, const char16_t* name = u"") {
    std::u16string v;
    if (qb::RegGetString(qb::Desktop(), HKEY_CLASSES_ROOT, path, name, &v) != ERROR_SUCCESS) return u"<missing>";
    return v;
}

// The test goes through a whole cycle: the entries after installing, their removal by the
// unregister export, and a second registration. That last step also leaves the class registered
// when the test ends.
TEST(DayvexRegistration, WritesTheScriptsAndTheTypeLibrary) {
    HMODULE module = InstallDayvex();
    const std::u16string clsid = u"CLSID\\{7A2CC033-9C06-4C8F-9C53-41DFF53BA978}";
    EXPECT_EQ(Reg(u"AppID\\{B967B689-8C56-4C42-87DF-6D9042622B5B}"), u"Dayvex");
    // The module's file name leads to the AppID GUID, whose own key was read one line above. The
    // two entries must agree, or the step from DLL name to application breaks.
    EXPECT_EQ(Reg(u"AppID\\Dayvex.DLL", u"AppID"), u"{B967B689-8C56-4C42-87DF-6D9042622B5B}");
    EXPECT_EQ(Reg(u"Corvanta.DayvexManager.1\\CLSID"), u"{7A2CC033-9C06-4C8F-9C53-41DFF53BA978}");
    // The unversioned ProgID points to the current versioned one through CurVer, and the class key
    // below points back to both names. A version change therefore has to touch all of these
    // entries together.
    EXPECT_EQ(Reg(u"Corvanta.DayvexManager\\CurVer"), u"Corvanta.DayvexManager.1");
    EXPECT_EQ(Reg(clsid), u"DayvexManager Class");
    EXPECT_EQ(Reg(clsid + u"\\ProgID"), u"Corvanta.DayvexManager.1");
    EXPECT_EQ(Reg(clsid + u"\\VersionIndependentProgID"), u"Corvanta.DayvexManager");
    EXPECT_TRUE(qb::RegKeyExists(qb::Desktop(), HKEY_CLASSES_ROOT, clsid + u"\\Programmable"));
    EXPECT_EQ(Reg(clsid + u"\\InprocServer32"), kDayvexPath);
    // Apartment has COM create the object in a single-threaded apartment and marshal calls from
    // other threads to it.
    EXPECT_EQ(Reg(clsid + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
    EXPECT_EQ(Reg(clsid + u"\\TypeLib"), u"{D2BEA55D-1B94-4217-8B5B-9699BF0C3C93}");
    const std::u16string lib = u"TypeLib\\{D2BEA55D-1B94-4217-8B5B-9699BF0C3C93}\\1.0";
    EXPECT_EQ(Reg(lib), u"Dayvex 1.0 Type Library");
    // The 409 subkey is a locale identifier in hexadecimal, US English, and win32 below it holds
    // the file that carries the type library, here the DLL itself.
    EXPECT_EQ(Reg(lib + u"\\409\\win32"), kDayvexPath);
    EXPECT_EQ(Reg(lib + u"\\HELPDIR"), u"C:\\Program Files\\Quillbridge");
    // The interfaces marshal through the type library.
    for (const char16_t* iid : {u"{6BC690F4-765B-4448-A509-1F6C925DEE9A}", u"{0B0FBB94-26F0-42F4-BD71-2026D9337898}",
                                u"{E175202E-C606-47F3-9889-AD305D94D768}"}) {
        std::u16string key = std::u16string(u"Interface\\") + iid;
        // Both entries are needed for each interface: the proxy CLSID names OLE Automation's
        // marshaler, and that one finds the interface's methods through the TypeLib entry checked
        // next.
        EXPECT_EQ(Reg(key + u"\\ProxyStubClsid32"), u"{00020424-0000-0000-C000-000000000046}") << qb::ToUtf8(iid);
        EXPECT_EQ(Reg(key + u"\\TypeLib"), u"{D2BEA55D-1B94-4217-8B5B-9699BF0C3C93}");
    }
    EXPECT_EQ(Reg(u"Interface\\{6BC690F4-765B-4448-A509-1F6C925DEE9A}"), u"IDayvexManager");

    // Unregistering removes what registration wrote, and only that.
    qb::RegSetString(qb::Desktop(), HKEY_CLASSES_ROOT, u"CLSID\\{00000000-1111-2222-3333-444444444444}", u"", u"other");
    auto unreg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllUnregisterServer"));
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    ASSERT_NE(unreg, nullptr);
    ASSERT_EQ(unreg(), S_OK);
    // The list takes in each kind of key that registration wrote: class, both ProgIDs, module
    // name, type library version and an interface.
    for (const std::u16string& gone : {clsid, std::u16string(u"Corvanta.DayvexManager"),
                                       std::u16string(u"Corvanta.DayvexManager.1"),
                                       std::u16string(u"AppID\\Dayvex.DLL"), std::u16string(lib),
                                       std::u16string(u"Interface\\{E175202E-C606-47F3-9889-AD305D94D768}")})
        EXPECT_FALSE(qb::RegKeyExists(qb::Desktop(), HKEY_CLASSES_ROOT, gone)) << qb::ToUtf8(gone);
    EXPECT_TRUE(qb::RegKeyExists(qb::Desktop(), HKEY_CLASSES_ROOT, u"CLSID\\{00000000-1111-2222-3333-444444444444}"));
    // The AppID root is shared with other applications, so only the server's entries below it may
    // go.
    EXPECT_TRUE(qb::RegKeyExists(qb::Desktop(), HKEY_CLASSES_ROOT, u"AppID"));
    IDayvexManager* m = nullptr;
    // The module handle is still in use here, yet creation must fail: COM finds a class through
    // the registry, not through DLLs that happen to be loaded.
    EXPECT_EQ(CoCreateInstance(CLSID_DayvexManager, nullptr, CLSCTX_INPROC_SERVER, IID_IDayvexManager,
                               reinterpret_cast<void**>(&m)),
              REGDB_E_CLASSNOTREG);
    ASSERT_EQ(reg(), S_OK);
    CLSID byProgId{};
    // The lookup starts at the unversioned name, so it succeeds only if the second registration
    // restored that ProgID's link to the class.
    ASSERT_EQ(CLSIDFromProgID(u"Corvanta.DayvexManager", &byProgId), S_OK);
    EXPECT_EQ(byProgId, CLSID_DayvexManager);
}

// The exports are called directly, without COM's activation in between, so the test itself holds
// the references that DllCanUnloadNow reports on. The order of the releases matters: each check of
// canUnload looks at one reason for staying loaded.
TEST(DayvexRegistration, ClassFactoryAndUnloading) {
    HMODULE module = InstallDayvex();
    auto getClassObject =
        reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(GetProcAddress(module, "DllGetClassObject"));
    auto canUnload = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllCanUnloadNow"));
    ASSERT_NE(getClassObject, nullptr);
    ASSERT_NE(canUnload, nullptr);
    void* p = nullptr;
    // Items and collections cannot be created from outside; the manager is the class with a
    // factory.
    EXPECT_EQ(getClassObject(CLSID_DayvexItem, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(getClassObject(CLSID_DayvexCollection, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(CLSID_DayvexManager, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // At this point the factory is the one thing held, and it alone must keep the server loaded.
    EXPECT_EQ(canUnload(), S_FALSE);
    // The factory serves merely as some non-null outer object. IID_IUnknown is the one interface
    // an aggregating caller may ask for, so the refusal can be due to nothing but the aggregation.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDayvexManager, nullptr), E_POINTER);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &p), E_NOINTERFACE);
    IDayvexManager* m = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDayvexManager, reinterpret_cast<void**>(&m)), S_OK);
    // The lock is taken before the factory is released, so it has to outlive the factory that set
    // it.
    factory->LockServer(TRUE);
    factory->Release();
    // Only IUnknown, IDispatch and the object's own interface answer.
    void* itf = nullptr;
    EXPECT_EQ(m->QueryInterface(IID_IDispatch, &itf), S_OK);
    // A successful QueryInterface adds a reference, which has to be given back here or the manager
    // would survive its own Release below.
    static_cast<IUnknown*>(itf)->Release();
    EXPECT_EQ(m->QueryInterface(IID_IDayvexItem, &itf), E_NOINTERFACE);
    EXPECT_EQ(m->QueryInterface(IID_IClassFactory, &itf), E_NOINTERFACE);
    m->Release();
    EXPECT_EQ(canUnload(), S_FALSE);  // the server lock
    IClassFactory* again = nullptr;
    // The lock belongs to the server, not to one factory: a factory fetched later can undo what
    // the first one set.
    ASSERT_EQ(getClassObject(CLSID_DayvexManager, IID_IClassFactory, reinterpret_cast<void**>(&again)), S_OK);
    again->LockServer(FALSE);
    again->Release();
    // Factories, manager and lock are all gone now, so the server may be unloaded.
    EXPECT_EQ(canUnload(), S_OK);
}

}  // namespace
}  // namespace dayvextest
