/*
 * Sends every request through one SDREQUEST member, whose object type is set once in the
 * constructor while each call fills in the direction, code and data.
 */
#include "SyncDataRequests.h"

#include "MailIds.h"

#include <cstring>

CSyncDataRequests::CSyncDataRequests(IReplNotify* pNotify) : m_pNotify(pNotify) {
    std::memset(&m_request, 0, sizeof m_request);
    std::strcpy(m_request.szObjType, POSTREL_OBJTYPE);
}

HRESULT CSyncDataRequests::Set(UINT uCode, const void* pData, UINT cbData) {
    m_request.fSet = TRUE;
    m_request.uCode = uCode;
    m_request.lpData = static_cast<LPBYTE>(const_cast<void*>(pData));
    m_request.cbData = cbData;
    return m_pNotify->QueryDevice(QDC_SYNC_DATA, reinterpret_cast<LPVOID*>(&m_request));
}

HRESULT CSyncDataRequests::Get(UINT uCode, LPBYTE* ppData, UINT* pcb) {
    m_request.fSet = FALSE;
    m_request.uCode = uCode;
    m_request.lpData = nullptr;
    m_request.cbData = 0;
    const HRESULT hr = m_pNotify->QueryDevice(QDC_SYNC_DATA, reinterpret_cast<LPVOID*>(&m_request));
    *ppData = m_request.lpData;
    *pcb = m_request.cbData;
    // The block now belongs to the caller, so the shared request drops its pointer to it.
    m_request.lpData = nullptr;
    m_request.cbData = 0;
    return hr;
}
