// The module surface of a provider library: the module object (lock count and
// resource instance) and the bodies of the exports that each provider
// library defines with its own store class:
//
//     QB_EXPORT BOOL DllMain(HINSTANCE h, DWORD reason, LPVOID) { return ModuleDllMain(h, reason); }
//     QB_EXPORT HRESULT DllGetClassObject(REFCLSID c, REFIID r, void** ppv)
//         { return ModuleGetClassObject(c, r, ppv, CMyStore::Create); }
//     QB_EXPORT HRESULT DllCanUnloadNow() { return ModuleCanUnloadNow(); }
//
// The framework is a static library with hidden visibility, so every
// provider library has its own module object.
#pragma once

#include <win/windows.h>

class CStore;

// Creates the provider's store with a reference count of 1, or NULL when
// memory is short.
using PFNCREATESTORE = CStore* (*)();

class CProviderModule {
public:
    // Process attach: the library's own handle is also the first resource
    // instance. Process detach: forgets both.
    void Init(HINSTANCE hInstance);
    void Term();

    LONG Lock();
    LONG Unlock();
    LONG GetLockCount() const;

    HINSTANCE GetModuleInstance() const { return m_hInst; }
    HINSTANCE GetResourceInstance() const;
    // Interlocked exchange; returns the previous resource instance.
    HINSTANCE SetResourceInstance(HINSTANCE hInst);

private:
    LONG volatile m_nLockCnt = 0;
    HINSTANCE m_hInst = nullptr;
    void* volatile m_hInstResource = nullptr;
};

extern CProviderModule g_Module;

// DllGetClassObject: a CClassFactory for the provider's store, whatever the
// class identifier (each library serves one class), queried for riid.
HRESULT ModuleGetClassObject(REFCLSID clsid, REFIID riid, void** ppv, PFNCREATESTORE pfnCreateStore);
// DllCanUnloadNow: S_OK while no store lives and no LockServer lock is held.
HRESULT ModuleCanUnloadNow();
// DllMain: attach initialises the module object, detach terminates it.
BOOL ModuleDllMain(HINSTANCE hInstance, DWORD dwReason);

// Loads "oequib_res.dll" from the folder of this library and makes it the
// resource instance (NULL when it does not load: every later string or
// dialog load then fails). Returns the handle it loaded, for a caller that
// frees its own load later.
HINSTANCE LoadResourceLibrary();
