/*
 * Makes DayvexManager objects on request and keeps the module locked for as long as a factory
 * object lives.
 */
#include "DayvexClassFactory.h"

#include "ComGuard.h"
#include "DayvexManager.h"
#include "DayvexModule.h"

CDayvexClassFactory::CDayvexClassFactory() noexcept { g_DayvexModule.Lock(); }
CDayvexClassFactory::~CDayvexClassFactory() { g_DayvexModule.Unlock(); }

STDMETHODIMP CDayvexClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CDayvexClassFactory::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CDayvexClassFactory::Release() {
    // The new count is kept in n because m_cRef no longer exists after delete this.
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

STDMETHODIMP CDayvexClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return ComGuard([&] {
        CDayvexManager* manager = new CDayvexManager();
        HRESULT hr = manager->QueryInterface(riid, ppv);
        // Relies on a new manager starting with one reference: QueryInterface adds the caller's,
        // and this drops the first. When riid is not supported no other reference exists, so the
        // manager goes away here.
        manager->Release();
        return hr;
    });
}

STDMETHODIMP CDayvexClassFactory::LockServer(BOOL lock) {
    g_DayvexModule.LockServer(lock);
    return S_OK;
}
