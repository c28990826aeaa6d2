#include "MAPIAdviseSink.h"

#include "WABFolder.h"

STDMETHODIMP CMAPIAdviseSink::QueryInterface(REFIID, void** ppv) {
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMAPIAdviseSink::OnNotify(ULONG, LPNOTIFICATION) {
    // The manager's thread reads and clears the flag: set it atomically.
    if (m_pFolder) m_pFolder->SetChanged();
    return 0;
}
