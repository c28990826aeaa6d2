// The COM plumbing the desktop mail store's objects share: reference counts
// and the interface answer of an object with one interface.
#pragma once

#include <win/com.h>

#include <utility>

namespace qb::mailstore {

template <class Interface>
class ComObject : public Interface {
public:
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

protected:
    virtual ~ComObject() = default;
    // IUnknown and the object's own interface.
    HRESULT Answer(REFIID riid, REFIID own, void** ppv) {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == own) {
            *ppv = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

private:
    LONG refs_ = 0;
};

// Makes an object and answers the interface asked for (the object goes when
// the answer fails).
template <class T, class... Args>
HRESULT CreateAndAnswer(REFIID riid, void** ppv, Args&&... args) {
    T* object = new T(std::forward<Args>(args)...);
    object->AddRef();
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

}  // namespace qb::mailstore
