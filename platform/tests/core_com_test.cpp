/*
 * Tests COM activation, GUID and ProgID text, BSTR and VARIANT ownership, the ComObject base and
 * the interlocked calls. The activation tests share a fixture that makes the desktop current,
 * initialises COM, installs a real test module under a Windows path and removes the class's
 * registration. Each of them then adds the server entry or in-process class it needs, and checks
 * which code CoCreateInstance returns. The remaining tests run without the fixture. Reference
 * counts are followed by hand throughout, so adding or removing a call changes the numbers
 * expected after it.
 */
#include <qb/com.h>
#include <qb/comobject.h>
#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/registry.h>
#include <qb/strings.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/windows.h>

#include <gtest/gtest.h>

#include <set>

namespace {

// The test module's class.
const CLSID kTestClass = {0x6C1F3C52, 0x7E0B, 0x4C55, {0x9A, 0x41, 0x2D, 0x6B, 0x0E, 0x8F, 0x7A, 0x11}};
// Must spell the same value as kTestClass, in braces and upper case: it serves both as a registry
// key name and as the expected output of StringFromGUID2.
const char16_t kTestClassText[] = u"{6C1F3C52-7E0B-4C55-9A41-2D6B0E8F7A11}";

class ComTest : public ::testing::Test {
protected:
    // S_OK, rather than S_FALSE, from CoInitializeEx shows that no earlier test left COM
    // initialised on this thread. The registry key is deleted because the desktop's registry
    // outlives a test, and a leftover server path would hide the unregistered case.
    void SetUp() override {
        qb::SetCurrent(qb::Desktop());
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        ASSERT_EQ(qb::InstallModule(qb::Desktop(), u"C:\\Program Files\\Quillbridge\\QbCoreTest.dll",
                                    QB_MODULE_DIR "/QbCoreTestModule.so"),
                  S_OK);
        qb::RegDeleteTreeOf(qb::Desktop(), HKEY_CLASSES_ROOT, std::u16string(u"CLSID\\") + kTestClassText);
    }
    void TearDown() override {
        CoUninitialize();
        qb::ClearFaults();
    }
    // Writes the server path as the unnamed default value of InprocServer32. A failed ASSERT
    // leaves just this helper, not the test that called it.
    void Register(const std::u16string& server, DWORD type = REG_SZ) {
        ASSERT_EQ(qb::RegSetString(qb::Desktop(), HKEY_CLASSES_ROOT,
                                   std::u16string(u"CLSID\\") + kTestClassText + u"\\InprocServer32", u"", server, type),
                  ERROR_SUCCESS);
    }
};

TEST_F(ComTest, CreatesThroughTheRegistryAndUnloadsWhenAllowed) {
    IUnknown* unk = nullptr;
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unk)),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(unk, nullptr);

    // The registered path contains %QBDIR%, so activation works only if the REG_EXPAND_SZ value is
    // expanded with this machine's variable.
    qb::SetMachineEnvironment(qb::Desktop(), u"QBDIR", u"C:\\Program Files\\Quillbridge");
    Register(u"%QBDIR%\\QbCoreTest.dll", REG_EXPAND_SZ);
    ASSERT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unk)),
              S_OK);
    ASSERT_NE(unk, nullptr);
    HMODULE lib = GetModuleHandleW(u"QbCoreTest.dll");
    ASSERT_NE(lib, nullptr);
    IUnknown* second = nullptr;
    ASSERT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&second)), S_OK);
    EXPECT_EQ(qb::ModuleRefCount(lib), 1);  // COM holds the server once

    CoFreeUnusedLibraries();  // objects alive: the server stays
    EXPECT_EQ(GetModuleHandleW(u"QbCoreTest.dll"), lib);
    // Both objects have to go before the module may unload; releasing one would still leave the
    // server in use.
    unk->Release();
    second->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(GetModuleHandleW(u"QbCoreTest.dll"), nullptr);

    IClassFactory* factory = nullptr;
    EXPECT_EQ(CoGetClassObject(kTestClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    ASSERT_NE(factory, nullptr);
    // The factory stands in as a non-null outer object merely to ask for aggregation, which the
    // class refuses.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IUnknown,
                                      reinterpret_cast<void**>(&unk)),
              CLASS_E_NOAGGREGATION);
    // The class object is released first so that the call below can let the server go.
    factory->Release();
    CoFreeUnusedLibraries();
}

TEST_F(ComTest, ServerFailuresMapToTheirCodes) {
    IUnknown* unk = nullptr;
    // The class is registered but no module is installed at this path, which gives a different
    // code from a missing registration.
    Register(u"C:\\missing.dll");
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unk)),
              CO_E_DLLNOTFOUND);
    Register(u"C:\\Program Files\\Quillbridge\\QbCoreTest.dll");
    // The module loads, but its entry point is hidden, so the error points into the DLL instead of
    // at its absence.
    qb::SetExportMissing(u"QbCoreTest.dll", std::string("DllGetClassObject"), true);
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unk)),
              CO_E_ERRORINDLL);
    // Faults set on modules have their own clearing call, and the export must be visible again
    // before the next case.
    qb::ClearModuleFaults();
    qb::InjectFault("CoCreateInstance", static_cast<DWORD>(E_OUTOFMEMORY));
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unk)),
              E_OUTOFMEMORY);
    // The registration names an in-process server, so a request restricted to local servers finds
    // no class.
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unk)),
              REGDB_E_CLASSNOTREG);
    CoUninitialize();
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unk)),
              CO_E_NOTINITIALIZED);
    // Balances the CoUninitialize above, so that the one in TearDown has an initialisation to
    // undo.
    CoInitialize(nullptr);
}

// S_FALSE is an answer a normal creation would not give, so seeing it proves that this function
// ran and that its result was passed on unchanged. Refusing other interface IDs shows that the
// requested one is passed on too.
HRESULT CreateInproc(REFIID riid, void** ppv) {
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    *ppv = nullptr;
    return S_FALSE;  // a recognisable answer; no object needed here
}

// SetUp removed the registry entry, so both answers come from the registered function. Once it is
// unregistered the class is unknown again, which also keeps it from reaching later tests.
TEST_F(ComTest, InprocClassesComeFirst) {
    qb::RegisterInprocClass(kTestClass, &CreateInproc);
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), S_FALSE);
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory, &p), E_NOINTERFACE);
    qb::UnregisterInprocClass(kTestClass);
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
}

TEST(Guid, TextFormsRoundTripAndRefuseBadText) {
    // 38 characters for the braced form plus the terminator. StringFromGUID2 counts the terminator
    // in its result and returns 0 when given room for 38.
    WCHAR text[39];
    EXPECT_EQ(StringFromGUID2(kTestClass, text, 39), 39);
    EXPECT_EQ(std::u16string(text), kTestClassText);
    EXPECT_EQ(StringFromGUID2(kTestClass, text, 38), 0);
    CLSID back;
    ASSERT_EQ(CLSIDFromString(u"{6c1f3c52-7e0b-4c55-9a41-2d6b0e8f7a11}", &back), S_OK);
    EXPECT_EQ(back, kTestClass);
    LPOLESTR s = nullptr;
    // The string is allocated for the caller, who frees it with CoTaskMemFree.
    ASSERT_EQ(StringFromCLSID(IID_IClassFactory, &s), S_OK);
    EXPECT_EQ(std::u16string(s), u"{00000001-0000-0000-C000-000000000046}");
    CoTaskMemFree(s);

    // In turn: empty text, a last group one digit short, no closing brace, a plus sign for a
    // hyphen, a letter that is not hexadecimal, and a ProgID that is not registered.
    for (const char16_t* bad : {u"", u"{6C1F3C52-7E0B-4C55-9A41-2D6B0E8F7A1}", u"{6C1F3C52-7E0B-4C55-9A41-2D6B0E8F7A11",
                                u"{6C1F3C52+7E0B-4C55-9A41-2D6B0E8F7A11}", u"{6C1F3C52-7E0B-4C55-9A41-2D6B0E8F7AG1}",
                                u"No.Such.ProgId"}) {
        EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING) << qb::ToUtf8(bad);
    }
    EXPECT_EQ(IIDFromString(u"nonsense", &back), CO_E_IIDSTRING);
    // Null text is not an error: it succeeds and yields the null GUID.
    EXPECT_EQ(CLSIDFromString(nullptr, &back), S_OK);
    EXPECT_EQ(back, GUID_NULL);

    std::set<std::u16string> seen;
    for (int i = 0; i < 16; ++i) {
        GUID g;
        ASSERT_EQ(CoCreateGuid(&g), S_OK);
        EXPECT_EQ(g.Data3 >> 12, 4);           // version 4
        EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);  // RFC 4122 variant
        StringFromGUID2(g, text, 39);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 16u);
}

TEST(Guid, ProgIdsResolveThroughTheClassesRoot) {
    auto& m = qb::Desktop();
    ASSERT_EQ(qb::RegSetString(m, HKEY_CLASSES_ROOT, u"Corvanta.Test.1\\CLSID", u"", kTestClassText), 0);
    // The name without a version has no CLSID of its own. It resolves in two steps, through CurVer
    // to the versioned name and from there to the class.
    ASSERT_EQ(qb::RegSetString(m, HKEY_CLASSES_ROOT, u"Corvanta.Test\\CurVer", u"", u"Corvanta.Test.1"), 0);
    ASSERT_EQ(qb::RegSetString(m, HKEY_CLASSES_ROOT, std::u16string(u"CLSID\\") + kTestClassText + u"\\ProgID", u"",
                               u"Corvanta.Test.1"),
              0);
    CLSID c;
    ASSERT_EQ(CLSIDFromProgID(u"corvanta.test.1", &c), S_OK);
    EXPECT_EQ(c, kTestClass);
    // CLSIDFromString also takes a ProgID when the text is not in braces.
    ASSERT_EQ(CLSIDFromString(u"Corvanta.Test", &c), S_OK);
    EXPECT_EQ(c, kTestClass);
    EXPECT_EQ(CLSIDFromProgID(u"Corvanta.Other", &c), CO_E_CLASSSTRING);
    LPOLESTR progId = nullptr;
    // The reverse lookup reads the ProgID key stored under the class, not the two names above.
    ASSERT_EQ(ProgIDFromCLSID(kTestClass, &progId), S_OK);
    EXPECT_EQ(std::u16string(progId), u"Corvanta.Test.1");
    CoTaskMemFree(progId);
}

// Lives on the test's stack, so Release just counts down and never deletes. The count starts at 1
// for the test itself, which lets refs be read after the variants have let go.
class Counted final : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }
    LONG refs = 1;
};

TEST(Bstr, LayoutAndVariantOwnership) {
    BSTR s = SysAllocStringLen(u"a\0b", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 6u);
    // The four bytes before the characters hold the length in bytes, without the terminator: three
    // characters make 6.
    EXPECT_EQ(*reinterpret_cast<const UINT*>(reinterpret_cast<const BYTE*>(s) - 4), 6u);
    EXPECT_EQ(s[3], 0);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    BSTR bytes = SysAllocStringByteLen("abc", 3);
    EXPECT_EQ(SysStringByteLen(bytes), 3u);
    // Three bytes hold one whole two-byte character, and the odd byte is dropped from the count.
    EXPECT_EQ(SysStringLen(bytes), 1u);
    EXPECT_EQ(reinterpret_cast<const char*>(bytes)[3], 0);
    // Reallocation from a part of the string itself.
    ASSERT_TRUE(SysReAllocString(&bytes, u"xyz"));
    // The source points into the string being replaced, so its characters must be copied before
    // the old block is freed. Two characters from index 1 of "xyz" give "yz".
    ASSERT_TRUE(SysReAllocStringLen(&bytes, bytes + 1, 2));
    EXPECT_EQ(std::u16string(bytes, SysStringLen(bytes)), u"yz");
    SysFreeString(bytes);

    VARIANT a, b;
    VariantInit(&a);
    VariantInit(&b);
    a.vt = VT_BSTR;
    a.bstrVal = s;
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    // A copied variant owns its own string, including characters after an embedded null.
    EXPECT_NE(b.bstrVal, a.bstrVal);
    EXPECT_EQ(std::u16string(b.bstrVal, SysStringLen(b.bstrVal)), std::u16string(u"a\0b", 3));
    Counted obj;
    VARIANT u;
    VariantInit(&u);
    u.vt = VT_UNKNOWN;
    // Stored without AddRef, so this variant merely borrows the object. It is not cleared, because
    // that would release a reference it never took.
    u.punkVal = &obj;
    ASSERT_EQ(VariantCopy(&b, &u), S_OK);  // clears the copied BSTR first
    EXPECT_EQ(obj.refs, 2);
    EXPECT_EQ(VariantClear(&b), S_OK);
    EXPECT_EQ(obj.refs, 1);
    EXPECT_EQ(b.vt, VT_EMPTY);
    // Frees s, which this variant has owned since the assignment above; s needs no SysFreeString
    // of its own.
    EXPECT_EQ(VariantClear(&a), S_OK);
    VARIANT bad;
    VariantInit(&bad);
    bad.vt = 0x0FFF;
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
}

// Two independent interfaces for the object base's test.
struct IProbeA : IUnknown {
    // The protected destructor below stops callers from deleting through the interface, which
    // leaves Release as the way to let go.
    STDMETHOD_(int, ProbeA)() PURE;

protected:
    ~IProbeA() = default;
};
struct IProbeB : IUnknown {
    STDMETHOD_(int, ProbeB)() PURE;

protected:
    ~IProbeB() = default;
};
const IID kIidProbeA = {0x2B0C1A01, 0x51E2, 0x4E0F, {0x8A, 0x10, 0x3C, 0x55, 0x01, 0x7A, 0x90, 0x01}};
// Differs from kIidProbeA in its last byte alone, so a lookup has to compare the whole ID.
const IID kIidProbeB = {0x2B0C1A01, 0x51E2, 0x4E0F, {0x8A, 0x10, 0x3C, 0x55, 0x01, 0x7A, 0x90, 0x02}};

// Reports its own destruction through a flag, which must outlive the object. With answersB false
// it still implements IProbeB but leaves that row's pointer null, so the interface is not offered.
class Probe final : public qb::ComObject<IProbeA, IProbeB> {
public:
    Probe(bool answersB, bool* gone) : answersB_(answersB), gone_(gone) {}
    STDMETHODIMP_(int) ProbeA() override { return 1; }
    STDMETHODIMP_(int) ProbeB() override { return 2; }

private:
    ~Probe() override { *gone_ = true; }
    qb::ComInterfaces InterfaceTable() override {
        // The casts matter: each base interface has its own address inside the object, and callers
        // must receive the pointer that fits the ID.
        return {{kIidProbeA, static_cast<IProbeA*>(this)},
                {kIidProbeB, answersB_ ? static_cast<IProbeB*>(this) : nullptr}};
    }
    bool answersB_;
    bool* gone_;
};

TEST(ComObject, OneCountFromOneAndAnswersFromItsTable) {
    bool gone = false;
    auto* probe = new Probe(true, &gone);
    IProbeA* a = probe;
    EXPECT_EQ(a->AddRef(), 2u);  // `new` handed out the first reference

    void* itf = nullptr;
    ASSERT_EQ(a->QueryInterface(IID_IUnknown, &itf), S_OK);
    EXPECT_EQ(itf, static_cast<void*>(a));  // the first row is the identity
    static_cast<IUnknown*>(itf)->Release();
    // The count stands at 2 before this query. The two successful queries raise it to 4, and the
    // releases below bring it to 3 and then 2.
    ASSERT_EQ(a->QueryInterface(kIidProbeB, &itf), S_OK);
    auto* b = static_cast<IProbeB*>(itf);
    EXPECT_EQ(b->ProbeB(), 2);
    ASSERT_EQ(b->QueryInterface(kIidProbeA, &itf), S_OK);
    EXPECT_EQ(itf, static_cast<void*>(a));
    EXPECT_EQ(static_cast<IProbeA*>(itf)->ProbeA(), 1);
    // Both faces count on the one object.
    EXPECT_EQ(a->Release(), 3u);
    EXPECT_EQ(b->Release(), 2u);
    // Any non-null value will do; it shows that a failed query clears the caller's pointer.
    itf = &gone;
    EXPECT_EQ(a->QueryInterface(IID_IClassFactory, &itf), E_NOINTERFACE);
    EXPECT_EQ(itf, nullptr);
    EXPECT_EQ(a->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(a->Release(), 1u);
    EXPECT_FALSE(gone);
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_TRUE(gone);

    // A row without a pointer is not answered; an object made for an
    // interface it lacks goes at once.
    gone = false;
    itf = &gone;
    // The arguments after the output pointer go to the constructor. No caller receives a
    // reference, so the object is already destroyed when the call returns.
    EXPECT_EQ(qb::CreateComObject<Probe>(kIidProbeB, &itf, false, &gone), E_NOINTERFACE);
    EXPECT_EQ(itf, nullptr);
    EXPECT_TRUE(gone);
    gone = false;
    ASSERT_EQ(qb::CreateComObject<Probe>(kIidProbeA, &itf, false, &gone), S_OK);
    EXPECT_EQ(static_cast<IProbeA*>(itf)->Release(), 0u);
    EXPECT_TRUE(gone);
}

// Increment and decrement return the new value, while the exchange forms return the old one. A
// compare-exchange therefore succeeded when its result equals the comparand: against 8 it returns
// 9 and stores nothing, against 9 it stores 1.
TEST(Interlocked, Operations) {
    LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 4), 1);
    EXPECT_EQ(v, 5);
}

}  // namespace
