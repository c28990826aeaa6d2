// QueryInterface for the desktop stand-ins' COM objects that each serve one
// interface (with the interfaces it derives from).
#pragma once

#include <win/com.h>

#include <algorithm>
#include <initializer_list>

namespace qb {

// Answers I itself for IID_IUnknown and each listed interface identifier.
template <class I>
HRESULT AnswerInterface(I* self, REFIID riid, void** ppv, std::initializer_list<const IID*> iids) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && std::none_of(iids.begin(), iids.end(), [&](const IID* i) { return riid == *i; }))
        return E_NOINTERFACE;
    *ppv = self;
    self->AddRef();
    return S_OK;
}

}  // namespace qb
