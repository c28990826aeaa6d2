// The sync-data requests of "Message": the desktop works on the device copy
// of one message between SYNC_MSG_OPEN and SYNC_MSG_CLOSE.
#include "MapiProps.h"
#include "MessageTypeHandler.h"
#include "shared/ChangeDbLock.h"

#include <win/kernel.h>

HRESULT CMessageTypeHandler::DataRequest(SDREQUEST* pRequest) {
    // A request whose data is shorter than its code needs is refused before
    // anything is read or changed.
    const bool set = pRequest->fSet != FALSE;
    switch (pRequest->uCode) {
    case SYNC_MSG_OPEN:
        return set ? OpenSyncMessage(pRequest->lpData, pRequest->cbData) : S_OK;
    case SYNC_MSG_CLOSE:
        if (!set) return S_OK;
        if (!pRequest->lpData || pRequest->cbData < sizeof(DWORD)) {
            // No status to set, but the desktop's sequence ends here all the
            // same: the message is closed and the Message mutex released, or
            // the notification service would wait for it until the next
            // request or the handler's end.
            DropSyncMessage();
            ReleaseSyncLock();
            return E_INVALIDARG;
        }
        return CloseSyncMessage(ReadLE32(pRequest->lpData));
    case SYNC_MSG_PUT_CONTENT: {
        if (!set) return S_OK;
        if (!pRequest->lpData) return E_FAIL;
        if (pRequest->cbData < ATTACH_RECORD_SIZE) return E_INVALIDARG;
        ATTACHRECORD record;
        ReadAttachRecord(pRequest->lpData, &record);
        return PutMessageContent(record);
    }
    case SYNC_MSG_SET_ATTACHMENT:
        if (!set) return S_OK;
        if (!pRequest->lpData || pRequest->cbData < ATTACH_RECORD_SIZE) return E_INVALIDARG;
        ReadAttachRecord(pRequest->lpData, &m_kept);
        m_fKept = true;
        return S_OK;
    case SYNC_MSG_GET_ATTACHMENT:
        if (set) return S_OK;
        if (!pRequest->lpData) {
            pRequest->cbData = ATTACH_RECORD_SIZE;  // the size question of a get
            return S_OK;
        }
        if (pRequest->cbData < ATTACH_RECORD_SIZE) return E_INVALIDARG;
        pRequest->cbData = ATTACH_RECORD_SIZE;
        return WriteAttachmentFile(pRequest->lpData);
    default:
        return S_OK;
    }
}

void CMessageTypeHandler::DropSyncMessage() {
    if (m_pOpenMessage) m_pOpenMessage->Release();
    m_pOpenMessage = nullptr;
    m_fKept = false;
}

HRESULT CMessageTypeHandler::OpenSyncMessage(const BYTE* entryId, UINT cbEntryId) {
    DropSyncMessage();
    // Held from here to SYNC_MSG_CLOSE; an open that follows an open keeps
    // the one hold it has.
    if (!m_fSyncLocked && m_hMutex) m_fSyncLocked = MutexWaitOwns(WaitForSingleObject(m_hMutex, INFINITE));
    if (!entryId || cbEntryId == 0) return MAPI_E_INVALID_ENTRYID;
    return OpenMessage(cbEntryId, entryId, MAPI_MODIFY, &m_pOpenMessage);
}

HRESULT CMessageTypeHandler::CloseSyncMessage(DWORD status) {
    HRESULT hr = E_FAIL;
    if (m_pOpenMessage) {
        SPropValue v{};
        v.ulPropTag = PR_MSG_STATUS;
        v.Value.ul = status;
        hr = m_pOpenMessage->SetProps(1, &v, nullptr);
    }
    DropSyncMessage();
    ReleaseSyncLock();
    return hr;
}

void CMessageTypeHandler::ReleaseSyncLock() {
    if (m_fSyncLocked) ReleaseMutex(m_hMutex);
    m_fSyncLocked = false;
}

HRESULT CMessageTypeHandler::PutMessageContent(const ATTACHRECORD& record) {
    if (!m_pOpenMessage) return E_FAIL;
    if (record.dwKind != ATTACH_KIND_CONTENT) return S_OK;
    // A name that is not a bare file name of the temporary folder touches
    // nothing.
    WCHAR path[TEMP_PATH_CHARS];
    HRESULT hr = MakeTempPath(record.szName, path);
    if (FAILED(hr)) return hr;

    IAttach* attach = nullptr;
    IStream* stream = nullptr;
    if (record.dwNumber != 0) {
        hr = m_pOpenMessage->OpenAttach(record.dwNumber, nullptr, MAPI_MODIFY, &attach);
        if (FAILED(hr)) return hr;
        hr = attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_MODIFY,
                                  reinterpret_cast<IUnknown**>(&stream));
    } else {
        // The body this request completes is always the text body.
        hr = m_pOpenMessage->OpenProperty(PR_BODY_W, &IID_IStream, 0, MAPI_MODIFY, reinterpret_cast<IUnknown**>(&stream));
    }
    if (SUCCEEDED(hr)) hr = CopyFileToStream(record.szName, stream);
    // The attachment says it holds its content only once it does.
    if (SUCCEEDED(hr) && attach) SetAttachmentProps(attach, record, 0);
    if (stream) stream->Release();
    if (attach) attach->Release();
    return hr;
}

HRESULT CMessageTypeHandler::WriteAttachmentFile(BYTE* answer) {
    if (!m_pOpenMessage || !m_fKept) return E_FAIL;
    WCHAR path[TEMP_PATH_CHARS];
    HRESULT hr = MakeTempPath(m_kept.szName, path);
    if (FAILED(hr)) return hr;
    IAttach* attach = nullptr;
    hr = m_pOpenMessage->OpenAttach(m_kept.dwNumber, nullptr, 0, &attach);
    if (FAILED(hr)) return hr;
    IStream* stream = nullptr;
    hr = attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, reinterpret_cast<IUnknown**>(&stream));
    if (SUCCEEDED(hr)) {
        hr = WriteStreamToFile(stream, path);
        stream->Release();
    }
    attach->Release();
    if (FAILED(hr)) return hr;
    // The answer names the written file; the kept record keeps its own name.
    ATTACHRECORD reply = m_kept;
    SetAttachRecordName(&reply, path);
    WriteAttachRecord(reply, answer);
    return S_OK;
}
