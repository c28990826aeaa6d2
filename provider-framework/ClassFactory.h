// CClassFactory: the class object of a provider library; it makes the
// provider's store.
#pragma once

#include "ProviderModule.h"

#include <win/windows.h>

class CClassFactory : public IClassFactory {
public:
    explicit CClassFactory(PFNCREATESTORE pfnCreateStore);

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;
    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
    STDMETHOD(LockServer)(BOOL fLock) override;

    virtual ~CClassFactory();

private:
    LONG volatile m_cRef = 1;
    PFNCREATESTORE m_pfnCreateStore;
};
