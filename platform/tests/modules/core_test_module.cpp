// A small module for the loader and COM tests: a DllMain that reports to
// the debugger output (and refuses to attach when the machine's environment
// asks it to), plain exports, resources and one COM class.
#include <qb/com.h>
#include <qb/resources.h>
#include <win/windows.h>

namespace {

// {6C1F3C52-7E0B-4C55-9A41-2D6B0E8F7A11}
const CLSID kTestClass = {0x6C1F3C52, 0x7E0B, 0x4C55, {0x9A, 0x41, 0x2D, 0x6B, 0x0E, 0x8F, 0x7A, 0x11}};

// Counts living TestObjects plus LockServer locks. DllCanUnloadNow agrees to unloading only at 0.
LONG gLocks = 0;

class TestObject final : public IUnknown {
public:
    TestObject() { InterlockedIncrement(&gLocks); }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown) {
            *ppv = this;
            // The pointer handed out carries a reference of its own, which the caller must
            // release.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        // The new count is kept in a local because refs_ must not be read once the object has
        // deleted itself.
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0) {
            // Balances the increment in the constructor; without it DllCanUnloadNow would answer
            // S_FALSE for good.
            InterlockedDecrement(&gLocks);
            delete this;
        }
        return static_cast<ULONG>(n);
    }

private:
    // Starts at 1, the creator's own reference, which the creator must release after
    // QueryInterface.
    LONG refs_ = 1;
};

class Factory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // By now the output is already null, as it should be on every failure.
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* o = new TestObject;
        // The count goes from 1 to 2 on success, and the Release below leaves the caller with the
        // only reference. If the interface is refused, that Release takes it from 1 to 0 and
        // deletes the object.
        HRESULT hr = o->QueryInterface(riid, ppv);
        o->Release();
        return hr;
    }
    // Each lock must be matched by an unlock, since the count is shared with the living objects.
    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock) InterlockedIncrement(&gLocks);
        else InterlockedDecrement(&gLocks);
        return S_OK;
    }

private:
    LONG refs_ = 1;
};

// {0E5D7A61-3B2C-4F18-8D6A-5C1E9B7F2A40}: registered in-process on attach
// when the environment asks for it.
const CLSID kAttachClass = {0x0E5D7A61, 0x3B2C, 0x4F18, {0x8D, 0x6A, 0x5C, 0x1E, 0x9B, 0x7F, 0x2A, 0x40}};

// Does what the factory's CreateInstance does, as a plain function that can be passed to
// qb::RegisterInprocClass.
HRESULT CreateAttachObject(REFIID riid, void** ppv) {
    auto* o = new TestObject;
    HRESULT hr = o->QueryInterface(riid, ppv);
    o->Release();
    return hr;
}

// The adjacent literals join into a single string, far longer than a MAX_PATH buffer.
const char16_t kLong[] =
    u"0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
    u"0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
    u"0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
    u"0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
    u"0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
    u"0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789";

const qb::StringResource kStrings[] = {
    {1, u"Hello"},
    {2, kLong},
    {3, u"Gr\u00FC\u00DFe"},
    {4, u""},
};

const char kRcData[] = "abc";
const char kConfig[] = "<config/>";
// The sizes leave out the terminating zero: 3 for abc and 9 for the config text. One entry is
// found by a number and a standard type, the other by strings for both.
const qb::Resource kResources[] = {
    {RT_RCDATA, MAKEINTRESOURCEW(7), kRcData, 3},
    {u"XML", u"Config", kConfig, 9},
};

}  // namespace

QB_DEFINE_RESOURCES(kStrings, kResources)

QB_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // Sent before the refusal check, so an attach that is refused still shows up in the
        // debugger output.
        OutputDebugStringA("core test module: attach\n");
        char flag[8];
        // The call returns a length, or the size needed if the buffer is too small, so a nonempty
        // value of any length counts as set. Returning FALSE makes the load fail, and since this
        // comes first, a refused attach registers no class.
        if (GetEnvironmentVariableA("QB_TEST_REFUSE_ATTACH", flag, sizeof(flag)) > 0) return FALSE;
        // A module that serves a class in-process registers it when attached.
        if (GetEnvironmentVariableA("QB_TEST_REGISTER_ON_ATTACH", flag, sizeof(flag)) > 0)
            qb::RegisterInprocClass(kAttachClass, CreateAttachObject);
    } else if (reason == DLL_PROCESS_DETACH) {
        OutputDebugStringA("core test module: detach\n");
    }
    return TRUE;
}

QB_EXPORT int TestAdd(int a, int b) { return a + b; }

// The module's own handle, found from an address inside it.
QB_EXPORT HMODULE TestSelfHandle() {
    HMODULE self = nullptr;
    // The address of this very function picks the module. The unchanged reference count means the
    // caller gets a plain handle and must not free it.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&TestSelfHandle), &self);
    return self;
}

QB_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Only kTestClass is served here; kAttachClass is reached solely through the registration made
    // on attach.
    if (clsid != kTestClass) return CLASS_E_CLASSNOTAVAILABLE;
    auto* f = new Factory;
    // As with the objects, the factory starts with one reference, so the Release below either
    // leaves the caller's or deletes a factory whose interface was refused.
    HRESULT hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
}

QB_EXPORT HRESULT DllCanUnloadNow() { return gLocks == 0 ? S_OK : S_FALSE; }
