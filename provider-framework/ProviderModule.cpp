/*
 * Holds the state a provider library shares: an interlocked lock count and the handle that string
 * loads use. Attach makes the library's own handle the resource instance, LoadResourceLibrary
 * swaps in the resource DLL, and detach clears both. The unload answer follows the lock count
 * alone.
 */
#include "ProviderModule.h"

#include "ClassFactory.h"

#include <cstring>
#include <new>

CProviderModule g_Module;

void CProviderModule::Init(HINSTANCE hInstance) {
    m_hInst = hInstance;
    SetResourceInstance(hInstance);
}

void CProviderModule::Term() {
    SetResourceInstance(nullptr);
    m_hInst = nullptr;
}

LONG CProviderModule::Lock() { return InterlockedIncrement(&m_nLockCnt); }

LONG CProviderModule::Unlock() { return InterlockedDecrement(&m_nLockCnt); }

// Exchanging 0 for 0 leaves the count as it is, so this is an atomic read; the cast is needed
// because the method is const.
LONG CProviderModule::GetLockCount() const { return InterlockedCompareExchange(const_cast<LONG volatile*>(&m_nLockCnt), 0, 0); }

HINSTANCE CProviderModule::GetResourceInstance() const {
    return static_cast<HINSTANCE>(m_hInstResource);
}

HINSTANCE CProviderModule::SetResourceInstance(HINSTANCE hInst) {
    return static_cast<HINSTANCE>(InterlockedExchangePointer(&m_hInstResource, hInst));
}

HRESULT ModuleGetClassObject(REFCLSID, REFIID riid, void** ppv, PFNCREATESTORE pfnCreateStore) {
    CClassFactory* factory = new (std::nothrow) CClassFactory(pfnCreateStore);
    if (!factory) {
        if (ppv) *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
    HRESULT hr = factory->QueryInterface(riid, ppv);
    // Gives up the local reference whatever the query answered; after a success the caller's own
    // reference holds the factory.
    factory->Release();
    return hr;
}

HRESULT ModuleCanUnloadNow() { return g_Module.GetLockCount() == 0 ? S_OK : S_FALSE; }

BOOL ModuleDllMain(HINSTANCE hInstance, DWORD dwReason) {
    if (dwReason == DLL_PROCESS_ATTACH)
        g_Module.Init(hInstance);
    else if (dwReason == DLL_PROCESS_DETACH)
        g_Module.Term();
    return TRUE;
}

HINSTANCE LoadResourceLibrary() {
    static const char kResourceLibrary[] = "oequib_res.dll";
    char path[MAX_PATH] = {};
    HMODULE hRes = nullptr;
    const DWORD len = GetModuleFileNameA(g_Module.GetModuleInstance(), path, MAX_PATH);
    // A length of MAX_PATH means a cut path, refused like a failure. The library name takes 15
    // bytes with its NUL, so a folder prefix of up to 245 characters fits.
    if (len > 0 && len < MAX_PATH) {
        char* slash = std::strrchr(path, '\\');
        char* name = slash ? slash + 1 : path;
        // A path too long for the library name loads nothing rather than a
        // truncated name.
        if (static_cast<size_t>(name - path) + sizeof kResourceLibrary <= MAX_PATH) {
            std::memcpy(name, kResourceLibrary, sizeof kResourceLibrary);
            hRes = LoadLibraryA(path);
        }
    }
    g_Module.SetResourceInstance(hRes);
    return hRes;
}
