// CDayvexClassFactory: the class object of DayvexManager.
#pragma once

#include <win/windows.h>

class CDayvexClassFactory : public IClassFactory {
public:
    CDayvexClassFactory() noexcept;
    CDayvexClassFactory(const CDayvexClassFactory&) = delete;
    CDayvexClassFactory& operator=(const CDayvexClassFactory&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // No aggregation; E_POINTER for a null result; E_OUTOFMEMORY when the
    // manager cannot be made.
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    STDMETHODIMP LockServer(BOOL lock) override;

protected:
    virtual ~CDayvexClassFactory();

private:
    LONG m_cRef = 1;
};
