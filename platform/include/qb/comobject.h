// The one base of the stand-ins' own COM objects (streams, DOM nodes, type
// information, message store and Pocket Outlook objects, class factories):
// the reference count and the interface answer every such object needs.
//
// The count is atomic and starts at one: `new` hands its caller the first
// reference, which the caller passes on or releases like any other, so a
// freshly made object is never seen at zero. QueryInterface answers from the
// object's table of interfaces (identifier -> the pointer that answers it);
// IUnknown is answered by the first row, so an object has one identity
// whatever it was asked for. The system's own COM classes keep their
// hand-written counts; this base is for the platform side only.
#pragma once

#include <win/com.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <initializer_list>

namespace qb {

// One row of an interface table. A null pointer leaves the row out: an
// interface the object answers only in some states (an element node's
// element interface, a calendar item's appointment interface).
struct ComInterface {
    ComInterface() = default;
    ComInterface(const IID& id, IUnknown* answer) : iid(&id), pointer(answer) {}
    const IID* iid = nullptr;
    IUnknown* pointer = nullptr;
};

// The rows an object answers, its main interface first.
class ComInterfaces {
public:
    static constexpr size_t kMaxRows = 8;

    ComInterfaces(std::initializer_list<ComInterface> rows) {
        // A table is written once per class; more rows than fit is a
        // programming error that the first QueryInterface shows.
        if (rows.size() > kMaxRows) std::terminate();
        for (const ComInterface& row : rows) rows_[count_++] = row;
    }

    // The pointer that answers riid, or null.
    IUnknown* Find(REFIID riid) const {
        if (count_ == 0) return nullptr;
        if (riid == IID_IUnknown) return rows_[0].pointer;
        for (size_t i = 0; i < count_; ++i)
            if (rows_[i].pointer && *rows_[i].iid == riid) return rows_[i].pointer;
        return nullptr;
    }

private:
    ComInterface rows_[kMaxRows];
    size_t count_ = 0;
};

// An object implementing one or more interfaces. A class with several
// (independent) interfaces names them all; AddRef, Release and
// QueryInterface then serve every one of them.
template <class... Interfaces>
class ComObject : public Interfaces... {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        IUnknown* answer = InterfaceTable().Find(riid);
        if (!answer) return E_NOINTERFACE;
        answer->AddRef();
        *ppv = answer;
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) delete this;
        return n;
    }

protected:
    ComObject() = default;
    virtual ~ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    // The interfaces the object answers; the first row also answers IUnknown.
    virtual ComInterfaces InterfaceTable() = 0;

private:
    std::atomic<ULONG> refs_{1};
};

// Makes an object and answers the interface asked for; the object goes when
// it does not have that interface.
template <class T, class... Args>
HRESULT CreateComObject(REFIID riid, void** ppv, Args&&... args) {
    T* object = new T(static_cast<Args&&>(args)...);
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

}  // namespace qb
