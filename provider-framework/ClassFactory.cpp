/*
 * Hands out a provider's store through COM. CreateInstance calls the maker function given to the
 * constructor, asks the new store for the wanted interface and passes on the answer. The factory
 * starts with one reference and deletes itself when the last is released.
 */
#include "ClassFactory.h"

#include "Store.h"

CClassFactory::CClassFactory(PFNCREATESTORE pfnCreateStore) : m_pfnCreateStore(pfnCreateStore) {}

CClassFactory::~CClassFactory() = default;

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_INVALIDARG;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CClassFactory::Release() {
    // The count is kept in a local because another thread may delete the object after this
    // decrement.
    LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(cRef);
}

STDMETHODIMP CClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    CStore* store = m_pfnCreateStore ? m_pfnCreateStore() : nullptr;
    if (!store) return E_OUTOFMEMORY;
    HRESULT hr = store->QueryInterface(riid, ppv);
    // Gives up the maker's reference on success and failure alike, leaving only the one
    // QueryInterface added.
    store->Release();
    return hr;
}

STDMETHODIMP CClassFactory::LockServer(BOOL fLock) {
    if (fLock)
        g_Module.Lock();
    else
        g_Module.Unlock();
    return S_OK;
}
