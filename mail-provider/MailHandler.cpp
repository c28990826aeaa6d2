#include "MailHandler.h"

#include "MailFolder.h"
#include "MailIds.h"
#include "MailItem.h"
#include "MailPacket.h"
#include "MailStore.h"
#include "MessagePacket.h"
#include "OutboxMail.h"
#include "SimpleMapi.h"

#include <MessageSync.h>

CMailHandler::CMailHandler() = default;

CMailHandler::~CMailHandler() { FreePacket(&m_Packet); }

STDMETHODIMP CMailHandler::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMailHandler::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CMailHandler::Release() {
    const LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(cRef);
}

STDMETHODIMP CMailHandler::Setup(PREPLSETUP pSetup) {
    if (!pSetup) return E_INVALIDARG;
    if (pSetup->fRead)
        m_pReadSetup = pSetup;
    else
        m_pWriteSetup = pSetup;
    return S_OK;
}

STDMETHODIMP CMailHandler::Reset(PREPLSETUP pSetup) {
    if (!pSetup) return S_OK;
    if (pSetup->fRead) {
        ResetPacket(&m_Packet, 0);
        m_pReadSetup = nullptr;
        return S_OK;
    }
    // A message the device put into its Deleted Items goes on the desktop
    // too: the manager hears of it and deletes it through DeleteObj.
    if (pSetup->hItem && pSetup->hFolder) {
        CMailFolder* pFolder = CMailFolder::FromHandle(pSetup->hFolder);
        CMailItem* pItem = CMailItem::FromHandle(pSetup->hItem);
        const MAILDEVICESTATE* pState = pFolder->FindDeviceState(pItem);
        CMailStore* pStore = pFolder->GetMailStore();
        IReplNotify* pNotify = pStore ? pStore->GetNotify() : nullptr;
        if (pState && pState->dwFolderTag == MAIL_FOLDER_DELETED && pNotify) {
            auto* pDeleted = new CMailItem(pStore);
            pDeleted->CopyObject(pItem);
            if (FAILED(pNotify->OnItemNotify(RNC_DELETED, const_cast<LPSTR>(POSTREL_PROGID),
                                             const_cast<LPSTR>(POSTREL_OBJTYPE), pDeleted->Handle(), 0)))
                pDeleted->FreeObject();
        }
    }
    m_pWriteSetup = nullptr;
    return S_OK;
}

STDMETHODIMP CMailHandler::GetPacket(LPBYTE* lppbData, DWORD* pcbData, DWORD cbRecommend) {
    if (!m_pReadSetup || !m_pReadSetup->hItem || !m_pReadSetup->hFolder) return E_UNEXPECTED;
    if (!lppbData || !pcbData) return E_POINTER;
    CMailFolder* pFolder = CMailFolder::FromHandle(m_pReadSetup->hFolder);
    CMailItem* pItem = CMailItem::FromHandle(m_pReadSetup->hItem);

    // The message id's signed decimal text also names the body file. The
    // read's attachment files hold mail content: none outlives the packet.
    char szId[MAIL_ID_TEXT_SIZE];
    FormatMessageIdText(pItem->GetMessageId(), szId);
    CReadMail message(pFolder->GetSimpleMapi());
    if (!message.Read(szId)) {
        // A message that cannot be read whole is named for the manager.
        pFolder->ReadFailed(pItem, message.LastCode());
        return SYNC_E_PACKET_FAILED;
    }

    // The packet handed out before stays valid until the read succeeded. A
    // manager that recommends no size gets the smallest block, which grows
    // as the properties come.
    ResetPacket(&m_Packet, cbRecommend ? cbRecommend : sizeof(DWORD));
    CMessagePacket packet(&m_Packet, pFolder, pItem, *message, szId);
    if (FAILED(packet.Build())) {
        ResetPacket(&m_Packet, 0);
        return SYNC_E_PACKET_FAILED;
    }
    *lppbData = m_Packet.m_pStart;
    *pcbData = PacketSize(&m_Packet);
    return RWRN_LAST_PACKET;
}

STDMETHODIMP CMailHandler::SetPacket(LPBYTE lpbData, DWORD cbData) {
    if (!m_pWriteSetup || !m_pWriteSetup->hFolder) return E_UNEXPECTED;
    MAILDEVICEPACKET packet;
    ReadDevicePacket(lpbData, lpbData ? cbData : 0, &packet);

    CMailFolder* pFolder = CMailFolder::FromHandle(m_pWriteSetup->hFolder);
    CMailStore* pStore = pFolder->GetMailStore();
    auto* pItem = new CMailItem(pStore);
    if (m_pWriteSetup->hItem) pItem->CopyObject(CMailItem::FromHandle(m_pWriteSetup->hItem));

    HRESULT hr = S_OK;
    if (m_pWriteSetup->dwFlags & RSF_NEW_OBJECT) {
        if (packet.dwFolderTag == MAIL_FOLDER_OUTBOX) {
            if (packet.hasDeliveryTime) pItem->SetReceivedTime(packet.ftDelivery);
            hr = COutboxMail(pFolder, packet).Send();
            if (SUCCEEDED(hr)) hr = SYNC_E_ITEM_NOT_KEPT;
        } else if (packet.dwFolderTag == MAIL_FOLDER_INBOX) {
            hr = SYNC_E_ITEM_NOT_KEPT;
        } else {
            hr = SYNC_E_KIND_REFUSED;
        }
    } else {
        const bool deleted = packet.dwFolderTag == MAIL_FOLDER_DELETED;
        const bool wants = (packet.dwStatus & (MSGSTATUS_WANT_MESSAGE | MSGSTATUS_WANT_ATTACH)) != 0;
        std::unique_ptr<CReadMail> message;
        if (packet.dwFolderTag == MAIL_FOLDER_INBOX && wants && m_pWriteSetup->hItem) {
            // The content the device asks for is read whole now: a message
            // that cannot be is this write's failure, named, and the device
            // keeps asking (its status stays), so the next session tries
            // again; none of it goes as if it were whole. A message gone
            // from the store has nothing to give (its deletion reaches the
            // device).
            char szId[MAIL_ID_TEXT_SIZE];
            FormatMessageIdText(pItem->GetMessageId(), szId);
            message = std::make_unique<CReadMail>(pFolder->GetSimpleMapi());
            if (!message->Read(szId)) {
                const HRESULT hr = pFolder->ReadFailed(pItem, message->LastCode());
                message.reset();
                if (FAILED(hr)) {
                    pItem->FreeObject();
                    return hr;
                }
            }
        }
        if ((packet.dwFolderTag == MAIL_FOLDER_INBOX || deleted) && (wants || deleted) && m_pWriteSetup->hItem) {
            MAILDEVICESTATE state;
            state.message = std::move(message);
            state.dwFlags = packet.dwFlags;
            state.dwStatus = packet.dwStatus;
            state.dwFolderTag = packet.dwFolderTag;
            state.entryId = packet.pEntryIdBlock;
            for (const ATTACHRECORD& record : packet.attachments) {
                MAILATTACHRECORD bytes;
                WriteAttachRecord(record, bytes.data());
                state.attachments.push_back(bytes);
            }
            pFolder->FileDeviceState(pItem, std::move(state));
        }
        if (deleted) hr = SYNC_E_ITEM_NOT_KEPT;
    }

    if (hr == S_OK)
        m_pWriteSetup->hItem = pItem->Handle();
    else
        pItem->FreeObject();
    return hr;
}

STDMETHODIMP CMailHandler::DeleteObj(PREPLSETUP pSetup) {
    if (!pSetup || !pSetup->hItem || !pSetup->hFolder) return E_UNEXPECTED;
    CMailFolder* pFolder = CMailFolder::FromHandle(pSetup->hFolder);
    CMailItem* pItem = CMailItem::FromHandle(pSetup->hItem);
    pFolder->RemoveDeviceState(pItem);
    // The deletion moves the message to Deleted Items, and Simple MAPI
    // removes for good what is already there. A deletion asked for again (a
    // session that ended before its answer was kept, then the journal or the
    // device's next offer) finds the first one's move done: it is done, and
    // never a second, final deletion. When nobody can tell, nothing is
    // deleted and the failure is the answer.
    bool deleted = false;
    if (HRESULT hr = pFolder->IsInDeletedItems(pItem->GetMessageId(), &deleted); FAILED(hr)) return hr;
    if (deleted) return S_OK;
    char szId[MAIL_ID_TEXT_SIZE];
    FormatMessageIdText(pItem->GetMessageId(), szId);
    const ULONG rc = pFolder->GetSimpleMapi().DeleteMail(szId);
    // Deleted, or already gone: either way the desktop no longer holds it.
    return rc == SUCCESS_SUCCESS || rc == MAPI_E_INVALID_MESSAGE ? S_OK : E_FAIL;
}
