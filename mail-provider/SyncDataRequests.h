// CSyncDataRequests: the sync-data requests of the object type "Message"
// that the desktop sends to the device through the manager
// (IReplNotify::QueryDevice with QDC_SYNC_DATA). The device answers them
// synchronously; the request codes and sequences are in MessageSync.h.
#pragma once

#include <desktop/replstore.h>
#include <win/syncdata.h>

class CSyncDataRequests {
public:
    explicit CSyncDataRequests(IReplNotify* pNotify);
    virtual ~CSyncDataRequests() = default;
    CSyncDataRequests(const CSyncDataRequests&) = delete;
    CSyncDataRequests& operator=(const CSyncDataRequests&) = delete;

    // A set: cbData bytes go to the device. The device's answer.
    HRESULT Set(UINT uCode, const void* pData, UINT cbData);
    // A get: the answer's bytes come back in a global-heap block that the
    // caller frees with GlobalFree (NULL when there is none); *pcb is the
    // answer's size.
    HRESULT Get(UINT uCode, LPBYTE* ppData, UINT* pcb);

private:
    IReplNotify* m_pNotify;
    SDREQUEST m_request;
};
