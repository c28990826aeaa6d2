// The object type "Message": the messages of the synchronized message store
// (named by "TREntryID"). Each message has a record in "_notif_TRMSG"; the
// record's identifier is the message's object identifier, and the record
// holds the message's entry identifier and its state word. The type's mutex
// is "Message{...}".
//
// Sync-data requests (codes of MessageSync.h) work on one message at a time:
// SYNC_MSG_OPEN opens it and takes the Message mutex, SYNC_MSG_CLOSE sets its
// status, closes it and releases the mutex. The handler holds the mutex at
// most once (a second open does not take it again) and releases it when it
// is destroyed, so an open that is never closed does not leave it held. As
// every mutex belongs to a thread, the requests, the handler's termination
// and its destruction come on the manager's replication thread.
#pragma once

#include "ChangeRecords.h"
#include "ObjHandler.h"
#include "TempFiles.h"
#include "shared/MapiBinary.h"
#include "shared/MapiSessionHolder.h"

#include <MessageSync.h>

#include <vector>

struct MAILPACKETIN;

class CMessageTypeHandler : public CObjTypeHandler {
public:
    // Logs on to device MAPI (a failure leaves no session) and creates the
    // Message mutex.
    explicit CMessageTypeHandler(CProvider& provider);

    // FALSE without a MAPI session, without "TREntryID" or when the store it
    // names cannot be opened: the type is then not synchronized.
    BOOL Init(IReplObjHandler** ppObjHandler, UINT uPartnerBit) override;
    HRESULT DataRequest(SDREQUEST* pRequest) override;
    BOOL GetObjTypeInfo(OBJTYPEINFO* pInfo) override;
    BOOL ObjectNotify(OBJNOTIFY* pNotify) override;
    HRESULT FindObjects(FINDOBJINFO* pInfo) override;

    static const CHANGEDBDESC kChangeDb;

    // The entry identifier and state word of a change record; the platform's
    // failure (E_FAIL when it names none) when the record cannot be read or
    // has no entry identifier.
    HRESULT ReadMessageRecord(CEOID oid, CMapiBinary& entryId, WORD* state);
    // Opens a folder of the store named by a store property.
    HRESULT OpenStoreFolder(ULONG tag, IMAPIFolder** ppFolder);
    // Opens a message by its entry identifier through the session.
    HRESULT OpenMessage(ULONG cbEntryId, const BYTE* entryId, ULONG flags, IMessage** ppMessage);
    // The tag of the special folder that holds the message (the order of
    // MessageSync.h's markers), or 0.
    DWORD FindSpecialFolder(IMessage* pMessage);
    bool SameEntryId(const SBinary& a, const SBinary& b);

    IMAPISession* Session() const { return m_session.Session(); }
    IMsgStore* Store() const { return m_pStore; }
    bool HoldsSyncLock() const { return m_fSyncLocked; }

    // A new message whose write failed and that could not be deleted again
    // (a full store refuses the deletion too) is kept in mind and deleted at
    // the type's next write, or when the type ends: a message never stays
    // in the Inbox without its record, where no sync would ever list it and
    // the desktop's second try makes another.
    void KeepLeftover(const SBinary& entryId);
    void DeleteLeftovers(IMAPIFolder* pInbox);

private:
    ~CMessageTypeHandler() override;

    // The sync-data requests.
    HRESULT OpenSyncMessage(const BYTE* entryId, UINT cbEntryId);
    HRESULT CloseSyncMessage(DWORD status);
    // Releases the open message and the kept record.
    void DropSyncMessage();
    // Releases the Message mutex when SYNC_MSG_OPEN took it.
    void ReleaseSyncLock();
    HRESULT PutMessageContent(const ATTACHRECORD& record);
    HRESULT WriteAttachmentFile(BYTE* answer);

    CMapiSessionHolder m_session;
    IMsgStore* m_pStore;
    IMessage* m_pOpenMessage;
    bool m_fKept;
    ATTACHRECORD m_kept;
    bool m_fSyncLocked;
    std::vector<std::vector<BYTE>> m_leftovers;  // entry identifiers
};

// Names an attachment after its record, by value, with its size and status.
HRESULT SetAttachmentProps(IAttach* pAttach, const ATTACHRECORD& record, ULONG status);

class CMessageObjHandler : public CObjHandler {
public:
    explicit CMessageObjHandler(CMessageTypeHandler& owner) : CObjHandler(owner), m_type(owner) {}

    // One packet per message: RWRN_LAST_PACKET, or E_FAIL.
    STDMETHODIMP GetPacket(LPBYTE* lppbData, DWORD* pcbData, DWORD cbRecommend) override;
    // A new message in the store's Inbox, or the read flag of an existing
    // one. A new message whose recipients, properties, body, attachments or
    // change record cannot be stored is deleted again and the failure is the
    // answer.
    STDMETHODIMP SetPacket(LPBYTE lpbData, DWORD cbData) override;
    // Deletes the message, first copying a sent one from the Outbox to Sent
    // Items when the device's settings keep sent mail.
    STDMETHODIMP DeleteObj(PREPLSETUP pSetup) override;

private:
    ~CMessageObjHandler() override = default;
    HRESULT UpdateReadFlag(const MAILPACKETIN& in);
    HRESULT FillNewMessage(IMessage* pMessage, const MAILPACKETIN& in, std::vector<std::u16string>& consumed);
    HRESULT WriteBodyFile(CEOID record, IMessage* pMessage, DWORD status, WCHAR (&path)[TEMP_PATH_CHARS]);
    HRESULT WriteRecipientLists(IMessage* pMessage);
    HRESULT WriteAttachmentList(IMessage* pMessage);

    CMessageTypeHandler& m_type;
};
