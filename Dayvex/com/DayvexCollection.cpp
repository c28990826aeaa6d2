/*
 * Walks a keyed container of calendar elements with a cursor that survives changes to the
 * container. Create binds a collection to its manager and optional owner, and the constructor puts
 * the cursor on the first element. StandOn records the element's key together with an iterator and
 * the removal count at that moment. GetCurrent and Next use the iterator only while that count is
 * unchanged, and otherwise search again by key.
 */
#include "DayvexCollection.h"

#include "ComGuard.h"
#include "DayvexItem.h"
#include "DayvexManager.h"
#include "DayvexModule.h"

template <class T>
HRESULT CDayvexCollection<T>::Create(CDayvexManager* manager, Container* container, IUnknown* owner,
                                     IDayvexCollection** ppCollection) {
    if (!ppCollection) return E_POINTER;
    if (!manager || !container) return E_INVALIDARG;
    *ppCollection = new CDayvexCollection<T>(manager, container, owner);  // throws bad_alloc
    return S_OK;
}

template <class T>
CDayvexCollection<T>::CDayvexCollection(CDayvexManager* manager, Container* container, IUnknown* owner)
    : m_pManager(manager), m_pContainer(container), m_pOwner(owner), m_atEnd(true) {
    // Copying the first key may throw; nothing is held yet.
    if (!container->empty()) StandOn(container->begin());
    g_DayvexModule.Lock();
    m_pManager->AddRef();
    m_pManager->CollectionBound();
    if (m_pOwner) m_pOwner->AddRef();
}

template <class T>
CDayvexCollection<T>::~CDayvexCollection() {
    // The container may belong to the owner, so it must not be touched after this. The manager is
    // released only after CollectionReleased, which still needs it.
    if (m_pOwner) m_pOwner->Release();
    m_pManager->CollectionReleased();
    m_pManager->Release();
    g_DayvexModule.Unlock();
}

template <class T>
STDMETHODIMP CDayvexCollection<T>::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IDayvexCollection) {
        *ppv = static_cast<IDayvexCollection*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

template <class T>
STDMETHODIMP_(ULONG) CDayvexCollection<T>::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

template <class T>
STDMETHODIMP_(ULONG) CDayvexCollection<T>::Release() {
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

template <class T>
void CDayvexCollection<T>::StandOn(typename Container::iterator it) {
    // The cached iterator is given up before the key is copied, so that a copy that throws cannot
    // leave m_found paired with the wrong key.
    m_hasFound = false;
    m_key = it->first;
    m_atEnd = false;
    m_found = it;
    m_foundAt = m_pContainer->Removals();
    m_hasFound = true;
}

template <class T>
typename CDayvexCollection<T>::Container::iterator CDayvexCollection<T>::Current() {
    if (m_atEnd) return m_pContainer->end();
    if (m_hasFound && m_foundAt == m_pContainer->Removals()) return m_found;
    // Without a usable iterator the key decides. With keys A, B, C and the cursor on B, removing B
    // makes this search give C.
    auto it = m_pContainer->lower_bound(m_key);
    if (it == m_pContainer->end()) {
        m_atEnd = true;
        m_hasFound = false;
        return it;
    }
    // The element under the cursor may be gone: its successor takes its place.
    StandOn(it);
    return it;
}

template <class T>
STDMETHODIMP CDayvexCollection<T>::GetCurrent(IDayvexItem** ppItem) {
    if (!ppItem) return E_POINTER;
    return ComGuard([&]() -> HRESULT {
        auto it = Current();
        if (it == m_pContainer->end()) return E_FAIL;
        return CDayvexItem<T>::Create(m_pManager, T(it->second), ppItem);
    });
}

template <class T>
STDMETHODIMP CDayvexCollection<T>::Next() {
    return ComGuard([&]() -> HRESULT {
        if (m_atEnd) return E_FAIL;
        // If B was removed from A, B, C, upper_bound(B) gives C, so C is not skipped. Had
        // GetCurrent run first, the cursor would already stand on C and Next would pass the end.
        auto it = m_hasFound && m_foundAt == m_pContainer->Removals() ? std::next(m_found)
                                                                       : m_pContainer->upper_bound(m_key);
        if (it == m_pContainer->end()) {
            // Stepping off the last element answers DAYVEX_E_NO_MORE_ITEMS once; later calls
            // answer E_FAIL above until Reset finds an element.
            m_atEnd = true;
            m_hasFound = false;
            return DAYVEX_E_NO_MORE_ITEMS;
        }
        StandOn(it);
        return S_OK;
    });
}

template <class T>
STDMETHODIMP CDayvexCollection<T>::Reset() {
    return ComGuard([&]() -> HRESULT {
        if (m_pContainer->empty()) {
            m_atEnd = true;
            m_hasFound = false;
            return S_OK;
        }
        StandOn(m_pContainer->begin());
        return S_OK;
    });
}

template <class T>
STDMETHODIMP CDayvexCollection<T>::RemoveAll() {
    m_pContainer->clear();
    m_atEnd = true;
    m_hasFound = false;
    m_pManager->SetModified();
    return S_OK;
}

template <class T>
STDMETHODIMP CDayvexCollection<T>::GetCount(LONG* lpCount) {
    if (!lpCount) return E_POINTER;
    size_t n = m_pContainer->size();
    // A LONG holds at most 2147483647; a larger count leaves *lpCount unwritten.
    if (n > 0x7FFFFFFF) return DISP_E_OVERFLOW;
    *lpCount = static_cast<LONG>(n);
    return S_OK;
}

// The member bodies are visible only here, so a collection of another element type needs its own
// line to link.
template class CDayvexCollection<CAppointment>;
template class CDayvexCollection<CAttendee>;
template class CDayvexCollection<CAppException>;
