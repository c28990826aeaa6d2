/*
 * Pairs MAPI start-up and logon in Open with their undoing, in reverse order, in Close.
 */
#include "MapiSessionHolder.h"

CMapiSessionHolder::CMapiSessionHolder() : m_pSession(nullptr), m_fInitialized(0) {}

CMapiSessionHolder::~CMapiSessionHolder() { Close(); }

HRESULT CMapiSessionHolder::Open() {
    if (m_fInitialized) return S_OK;
    HRESULT hr = MAPIInitialize(nullptr);
    if (FAILED(hr)) return hr;
    // Set before the logon, so Close still balances MAPIInitialize when MAPILogonEx fails.
    m_fInitialized = 1;
    return MAPILogonEx(0, nullptr, nullptr, 0, &m_pSession);
}

void CMapiSessionHolder::Close() {
    if (m_pSession) {
        m_pSession->Logoff(0, 0, 0);
        m_pSession->Release();
        m_pSession = nullptr;
    }
    if (m_fInitialized) {
        MAPIUninitialize();
        m_fInitialized = 0;
    }
}
