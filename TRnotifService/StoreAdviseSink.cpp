/*
 * Passes the store's notification batches to the owning window, and drops them with 0 while no
 * owner is set.
 */
#include "StoreAdviseSink.h"

#include "NotifyWindow.h"

// The service's one function that answers 0 whatever it is given (TRnotif.cpp).
extern "C" DWORD_PTR TRN_NoOp(DWORD_PTR);

STDMETHODIMP CStoreAdviseSink::QueryInterface(REFIID, void** ppv) {
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CStoreAdviseSink::AddRef() { return static_cast<ULONG>(TRN_NoOp(0)); }

STDMETHODIMP_(ULONG) CStoreAdviseSink::Release() { return static_cast<ULONG>(TRN_NoOp(0)); }

STDMETHODIMP_(ULONG) CStoreAdviseSink::OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) {
    // Loaded once, so the null test and the call see the same pointer even if m_pOwner is cleared
    // in between.
    CNotifyWindow* owner = m_pOwner.load();
    if (!owner) return 0;
    return owner->OnStoreNotify(cNotif, lpNotifications);
}
