/*
 * Connects the synchronized message store with the change database that records its messages. The
 * constructor logs on to MAPI and Init opens the store; the folder lookups depend on that store,
 * while OpenMessage and SameEntryId need just the session. ReadMessageRecord turns an object
 * identifier into the entry identifier with which a message can be opened. Entry identifiers of
 * messages still to be deleted collect in m_leftovers until DeleteLeftovers succeeds or the
 * handler ends.
 */
#include "MessageTypeHandler.h"

#include "MapiProps.h"
#include "Provider.h"
#include "TypeInfo.h"
#include "shared/ChangeDbDefs.h"
#include <EntryIdBlob.h>
#include "shared/SyncStoreId.h"

#include <win/base.h>

#include <new>

const CHANGEDBDESC CMessageTypeHandler::kChangeDb = {CHGDB_MESSAGES, 0, 0};

namespace {

// The special folders, in the order a message's parent is matched against
// them.
const ULONG kSpecialFolders[] = {MAIL_FOLDER_SUBTREE, MAIL_FOLDER_INBOX, MAIL_FOLDER_OUTBOX,
                                 MAIL_FOLDER_DELETED, MAIL_FOLDER_OTHER,  MAIL_FOLDER_SENT};

// A last error of 0 must not go through HRESULT_FROM_WIN32, which would turn it into S_OK and
// report a failure as success.
HRESULT LastErrorHr() {
    DWORD e = GetLastError();
    return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

}  // namespace

CMessageTypeHandler::CMessageTypeHandler(CProvider& provider)
    : CObjTypeHandler(provider, CHGDB_MESSAGE_MUTEX),
      m_pStore(nullptr),
      m_pOpenMessage(nullptr),
      m_fKept(false),
      m_kept{},
      m_fSyncLocked(false) {
    // A failed logon leaves no session; Init then refuses the type.
    m_session.Open();
}

// The order matters: the leftovers are deleted while the store is still open, and the store is
// released before the session it came from is closed. If Init never opened a store,
// OpenStoreFolder fails and the kept identifiers are simply dropped.
CMessageTypeHandler::~CMessageTypeHandler() {
    DropSyncMessage();
    ReleaseSyncLock();
    if (!m_leftovers.empty()) {
        IMAPIFolder* inbox = nullptr;
        if (SUCCEEDED(OpenStoreFolder(MAIL_FOLDER_INBOX, &inbox))) {
            DeleteLeftovers(inbox);
            inbox->Release();
        }
    }
    if (m_pStore) m_pStore->Release();
    m_pStore = nullptr;
    m_session.Close();
}

void CMessageTypeHandler::KeepLeftover(const SBinary& entryId) {
    m_leftovers.emplace_back(entryId.lpb, entryId.lpb + entryId.cb);
}

// Each identifier gets a call of its own, so one refused deletion keeps just that entry for a
// later try and does not hold back the others.
void CMessageTypeHandler::DeleteLeftovers(IMAPIFolder* pInbox) {
    std::erase_if(m_leftovers, [pInbox](std::vector<BYTE>& id) {
        SBinary entry{static_cast<ULONG>(id.size()), id.data()};
        ENTRYLIST list{1, &entry};
        return SUCCEEDED(pInbox->DeleteMessages(&list, 0, nullptr, 0));  // deleted, or gone already
    });
}

BOOL CMessageTypeHandler::Init(IReplObjHandler** ppObjHandler, UINT uPartnerBit) {
    *ppObjHandler = nullptr;
    // Every operation of the type needs the session and the store.
    IMAPISession* session = m_session.Session();
    if (!session) return FALSE;
    CEntryIdBlob storeId;
    if (!ReadSyncStoreId(storeId)) return FALSE;
    IMsgStore* store = nullptr;
    if (FAILED(session->OpenMsgStore(0, storeId.Count(), reinterpret_cast<LPENTRYID>(storeId.Bytes()), nullptr, 0,
                                     &store)) ||
        !store)
        return FALSE;
    // An earlier store is let go only once the new one is open, so a repeated Init that fails
    // before this point leaves the old store in place.
    if (m_pStore) m_pStore->Release();
    m_pStore = store;
    auto* handler = new (std::nothrow) CMessageObjHandler(*this);
    if (!handler) return FALSE;
    m_uPartnerBit = uPartnerBit;
    *ppObjHandler = handler;
    return TRUE;
}

BOOL CMessageTypeHandler::GetObjTypeInfo(OBJTYPEINFO* pInfo) {
    return FillObjTypeInfo(m_provider.Volume().VolumeId(), CHGDB_MESSAGES, pInfo);
}

BOOL CMessageTypeHandler::ObjectNotify(OBJNOTIFY* pNotify) { return NotifyChangedObject(*this, kChangeDb, pNotify); }

HRESULT CMessageTypeHandler::FindObjects(FINDOBJINFO* pInfo) { return FindChangedObjects(*this, kChangeDb, pInfo); }

// Both results are cleared first, and the state is written last, so it stays 0 on every failure.
HRESULT CMessageTypeHandler::ReadMessageRecord(CEOID oid, CMapiBinary& entryId, WORD* state) {
    *state = 0;
    entryId.Release();
    // Clears an error left by earlier calls, so that LastErrorHr reports one raised here, or
    // E_FAIL when none was set.
    SetLastError(0);
    CChangeDb db;
    if (FAILED(OpenChangeDb(m_provider, kChangeDb, db)) || !SeekRecord(db, oid)) return LastErrorHr();
    CRecordBuffer record;
    // The identifier is compared again after the read, so the entry identifier of a different
    // record is never returned.
    if (FAILED(record.Read(db, nullptr, 0)) || record.Oid() != oid) return LastErrorHr();
    const CEPROPVAL* v = record.FindPropVal(CHGPROP_ENTRYID);
    if (!v) return E_FAIL;
    const SBinary bin{v->val.blob.dwCount, v->val.blob.lpb};
    HRESULT hr = entryId.Assign(bin);
    if (FAILED(hr)) return hr;
    *state = RecordState(record);
    return S_OK;
}

HRESULT CMessageTypeHandler::OpenStoreFolder(ULONG tag, IMAPIFolder** ppFolder) {
    if (!ppFolder) return E_INVALIDARG;
    *ppFolder = nullptr;
    if (!m_pStore) return E_FAIL;
    CPropValues values;
    const SBinary* id = SUCCEEDED(values.Read(m_pStore, {tag})) ? values.Binary(tag) : nullptr;
    if (!id) return E_FAIL;
    ULONG type = 0;
    IUnknown* unknown = nullptr;
    HRESULT hr = m_pStore->OpenEntry(id->cb, reinterpret_cast<LPENTRYID>(id->lpb), nullptr, MAPI_MODIFY, &type, &unknown);
    if (FAILED(hr)) return hr;
    // The interface pointer may be cast only when the entry really is a folder; any other object
    // is released here. On success the caller owns the folder and must release it.
    if (!unknown || type != MAPI_FOLDER) {
        if (unknown) unknown->Release();
        return E_FAIL;
    }
    *ppFolder = static_cast<IMAPIFolder*>(unknown);
    return S_OK;
}

HRESULT CMessageTypeHandler::OpenMessage(ULONG cbEntryId, const BYTE* entryId, ULONG flags, IMessage** ppMessage) {
    *ppMessage = nullptr;
    IMAPISession* session = m_session.Session();
    if (!session) return E_FAIL;
    ULONG type = 0;
    IUnknown* unknown = nullptr;
    HRESULT hr = session->OpenEntry(cbEntryId, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(entryId)), nullptr, flags,
                                    &type, &unknown);
    if (FAILED(hr)) return hr;
    if (!unknown || type != MAPI_MESSAGE) {
        if (unknown) unknown->Release();
        return MAPI_E_INVALID_ENTRYID;
    }
    *ppMessage = static_cast<IMessage*>(unknown);
    return S_OK;
}

// MAPI may give one object entry identifiers with different bytes, so the comparison is left to
// the session. A missing session or a failed call counts as not equal.
bool CMessageTypeHandler::SameEntryId(const SBinary& a, const SBinary& b) {
    IMAPISession* session = m_session.Session();
    ULONG equal = 0;
    return session &&
           SUCCEEDED(session->CompareEntryIDs(a.cb, reinterpret_cast<LPENTRYID>(a.lpb), b.cb,
                                              reinterpret_cast<LPENTRYID>(b.lpb), 0, &equal)) &&
           equal;
}

// Compares the message's parent with the six folder identifiers read from the store. The result 0
// covers a parent outside these folders as well as a failed read.
DWORD CMessageTypeHandler::FindSpecialFolder(IMessage* pMessage) {
    if (!m_pStore) return 0;
    CPropValues folders, message;
    if (FAILED(folders.Read(m_pStore, {kSpecialFolders[0], kSpecialFolders[1], kSpecialFolders[2], kSpecialFolders[3],
                                       kSpecialFolders[4], kSpecialFolders[5]})) ||
        FAILED(message.Read(pMessage, {PR_PARENT_ENTRYID})))
        return 0;
    const SBinary* parent = message.Binary(PR_PARENT_ENTRYID);
    if (!parent) return 0;
    for (ULONG tag : kSpecialFolders) {
        const SBinary* folder = folders.Binary(tag);
        // A folder property the store lacks is passed over, and the first match in array order
        // wins.
        if (folder && SameEntryId(*folder, *parent)) return tag;
    }
    return 0;
}

// The name is passed as a pointer into the record, which must stay valid during the call. Nothing
// is saved here: the caller still has to call SaveChanges on the attachment and then on its
// message.
HRESULT SetAttachmentProps(IAttach* pAttach, const ATTACHRECORD& record, ULONG status) {
    SPropValue v[4] = {};
    v[0].ulPropTag = PR_ATTACH_FILENAME_W;
    v[0].Value.lpszW = const_cast<LPWSTR>(record.szName);
    v[1].ulPropTag = PR_ATTACH_SIZE;
    v[1].Value.ul = record.dwSize;
    v[2].ulPropTag = PR_ATTACH_METHOD;
    v[2].Value.ul = ATTACH_BY_VALUE;
    v[3].ulPropTag = PR_MSG_STATUS;
    v[3].Value.ul = status;
    return pAttach->SetProps(4, v, nullptr);
}
