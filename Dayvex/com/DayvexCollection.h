// CDayvexCollection<T>: walks one container of the calendar (the manager's
// appointments, an appointment item's attendees, a pattern item's
// exceptions) and hands out items holding copies of its elements.
//
// The cursor is the key of the element it stands on, not a position in the
// container: elements deleted during a walk, a RemoveAll through another
// collection or a reload of the calendar never leave it pointing at freed
// memory. GetCurrent gives the element at the cursor's key, or the next one
// when that element is gone; Next moves to the first element after the key.
// While nothing has left the container, the element is where the cursor
// last found it, and a walk steps from element to element without a search.
#pragma once

#include "Appointment.h"
#include "DayvexDispatch.h"
#include "IDayvex.h"
#include "KeyedMap.h"

class CDayvexManager;

template <class T>
class CDayvexCollection : public IDayvexCollection {
public:
    using Container = CKeyedMap<T>;

    // A new collection over container, bound to the manager (which gains a
    // reference and one more live collection); owner, when given, is the item
    // whose map the container is, kept alive as long as the collection.
    // E_INVALIDARG for a missing container.
    static HRESULT Create(CDayvexManager* manager, Container* container, IUnknown* owner,
                          IDayvexCollection** ppCollection);

    CDayvexCollection(const CDayvexCollection&) = delete;
    CDayvexCollection& operator=(const CDayvexCollection&) = delete;

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // IDispatch
    DAYVEX_IMPLEMENT_IDISPATCH(g_DayvexCollectionDispatch)
    // IDayvexCollection
    STDMETHODIMP GetCurrent(IDayvexItem** ppItem) override;
    STDMETHODIMP Next() override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP RemoveAll() override;
    STDMETHODIMP GetCount(LONG* lpCount) override;

protected:
    CDayvexCollection(CDayvexManager* manager, Container* container, IUnknown* owner);
    virtual ~CDayvexCollection();

private:
    // The element at the cursor (or the first after its key), moving the
    // cursor's key onto it; end() when past the end.
    typename Container::iterator Current();
    // The cursor on the element at it (not end()).
    void StandOn(typename Container::iterator it);

    LONG m_cRef = 1;
    CDayvexManager* m_pManager;
    Container* m_pContainer;
    IUnknown* m_pOwner;
    CCollatedKey m_key;  // key of the element under the cursor
    bool m_atEnd;     // the cursor is past the end
    // Where the element under the cursor was found, and the container's
    // Removals() then.
    typename Container::iterator m_found;
    std::uint64_t m_foundAt = 0;
    bool m_hasFound = false;
};
