/*
 * Implements the part of a calendar item that is the same for every value type: lifetime,
 * interface lookup and the guarded entry points. An item owns its value and holds a reference to
 * its manager and a lock on the module. GetProperty, PutProperty, Save and Delete pass through
 * ComGuard to Get, Put, DoSave and DoDelete, which are specialised for each type.
 */
#include "DayvexItem.h"

#include "ComGuard.h"
#include "DayvexManager.h"
#include "DayvexModule.h"

bool PropertyNameIs(std::u16string_view name, std::u16string_view wanted) noexcept {
    // Equal lengths make wanted[i] valid below and rule out prefix matches.
    if (name.size() != wanted.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char16_t a = name[i], b = wanted[i];
        // Only a to z are folded: 's' (0x73) becomes 'S' (0x53), while accented letters must match
        // exactly.
        if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - u'a' + u'A');
        if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - u'a' + u'A');
        if (a != b) return false;
    }
    return true;
}

DATE CurrentUtcDate() {
    SYSTEMTIME now;
    GetSystemTime(&now);
    // If the conversion fails without writing a date, the caller gets NO_DATE.
    DATE date = NO_DATE;
    SystemTimeToVariantTime(&now, &date);
    return date;
}

template <class T>
HRESULT CDayvexItem<T>::Create(CDayvexManager* manager, T value, IDayvexItem** ppItem) {
    if (!ppItem) return E_POINTER;
    *ppItem = new CDayvexItem<T>(manager, std::move(value));
    return S_OK;
}

// The value is moved in before the lock and the reference are taken, so a move that throws leaves
// neither behind. The manager must not be null.
template <class T>
CDayvexItem<T>::CDayvexItem(CDayvexManager* manager, T&& value) : m_value(std::move(value)), m_pManager(manager) {
    g_DayvexModule.Lock();
    m_pManager->AddRef();
}

template <class T>
CDayvexItem<T>::~CDayvexItem() {
    m_pManager->Release();
    g_DayvexModule.Unlock();
}

template <class T>
STDMETHODIMP CDayvexItem<T>::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IDayvexItem) {
        *ppv = static_cast<IDayvexItem*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

template <class T>
STDMETHODIMP_(ULONG) CDayvexItem<T>::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

template <class T>
STDMETHODIMP_(ULONG) CDayvexItem<T>::Release() {
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

template <class T>
STDMETHODIMP CDayvexItem<T>::GetProperty(BSTR propName, VARIANT* ppropValue) {
    if (!ppropValue) return E_POINTER;
    VariantInit(ppropValue);
    // The length comes from the BSTR, not from a terminator, so embedded nulls count; a null
    // propName becomes a name of length 0.
    std::u16string_view name(propName ? propName : u"", propName ? SysStringLen(propName) : 0);
    return ComGuard([&]() -> HRESULT {
        HRESULT hr = Get(name, ppropValue);
        if (FAILED(hr)) {
            // Get may have filled the VARIANT before it returned a failure; clearing it frees that
            // content and the caller receives an empty value.
            VariantClear(ppropValue);
            VariantInit(ppropValue);
        }
        return hr;
    });
}

template <class T>
STDMETHODIMP CDayvexItem<T>::PutProperty(BSTR propName, VARIANT propValue) {
    std::u16string_view name(propName ? propName : u"", propName ? SysStringLen(propName) : 0);
    // Every put checks and converts its value before it changes the copy, so
    // a failed put leaves the item as it was.
    return ComGuard([&]() -> HRESULT { return Put(name, propValue); });
}

template <class T>
STDMETHODIMP CDayvexItem<T>::Save() {
    return ComGuard([&]() -> HRESULT { return DoSave(); });
}

template <class T>
STDMETHODIMP CDayvexItem<T>::Delete() {
    return ComGuard([&]() -> HRESULT { return DoDelete(); });
}

// A further item type needs a line here as well as its own Get, Put, DoSave and DoDelete, which
// have no generic body to fall back on.
template class CDayvexItem<CAppointment>;
template class CDayvexItem<CAttendee>;
template class CDayvexItem<CRecurrencePattern>;
template class CDayvexItem<CAppException>;
template class CDayvexItem<TIME_ZONE_INFORMATION>;
