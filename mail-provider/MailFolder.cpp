/*
 * Presents the desktop's Inbox messages to the sync manager and sends the device the message
 * content it asked for. Open comes first, since it connects the mail store and loads the options.
 * FindFirstItem scans the Inbox folders into a queue that FindNextItem then empties. The same age
 * test decides what is enumerated and what still counts as valid. What the device wants of a
 * message is filed under its message and folder ids, and UpdateItem later uses that record up,
 * pushing body and attachments between an open and a close request.
 */
#include "MailFolder.h"

#include "MailHolders.h"
#include "MailOptDlg.h"
#include "MailStore.h"
#include "SyncDataRequests.h"
#include "WndHidden.h"

#include "FileTransfer.h"
#include "MailHandler.h"

#include <ObjectBytes.h>

#include <cstring>
#include <new>

namespace {

// Device-state status bits (PR_MSG_STATUS).
constexpr DWORD kStatusWholeMessage = 0x00001000;  // the device user wants the whole message
constexpr DWORD kStatusBodyCut = 0x00100000;       // the body was cut at the body limit
constexpr DWORD kStatusWantsAttachments = 0x00200000;
constexpr DWORD kStatusAttachmentsMissing = 0x04000000;  // not every attachment content was sent

// Joins the halves into one number, so that times can be compared with plain operators. The high
// half is widened before the shift, as shifting a 32-bit value by 32 bits is undefined.
ULONGLONG FileTimeValue(const FILETIME& ft) {
    return static_cast<ULONGLONG>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

// The size goes in after the clearing, which would otherwise wipe it. The enumerations below call
// this again before each further step.
void ClearFolderProps(FOLDERPROPS* pProps) {
    std::memset(pProps, 0, sizeof *pProps);
    pProps->cbSize = sizeof *pProps;  // 280 on the platform
}

void ClearMessageProps(MESSAGEPROPS* pProps) {
    std::memset(pProps, 0, sizeof *pProps);
    pProps->cbSize = sizeof *pProps;  // 68 on the platform
}

// A subject as two copies of one message compare: white space runs as one
// blank, none at the ends (a mail client may fold, unfold or trim it).
std::string SubjectKey(LPCSTR lpszSubject) {
    std::string key;
    bool blank = false;
    for (const char* p = lpszSubject ? lpszSubject : ""; *p; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
            // The blank is only noted here and written when another character follows, so none
            // ends up at the end; an empty key notes none, so none stands at the start. "  Re:\t
            // hello " becomes "Re: hello".
            blank = !key.empty();
            continue;
        }
        if (blank) key += ' ';
        blank = false;
        key += *p;
    }
    return key;
}

}  // namespace

// The options get their initial values here, as Open loads stored ones only when it has a notify
// interface and a partnership key.
CMailFolder::CMailFolder(CMailStore* pStore) : CFolder(pStore) { InitMailOptions(&m_options); }

CMailFolder::~CMailFolder() {
    // The window unregisters from the Inbox while the Inbox is still open.
    if (m_pWindow && m_pWindow->IsWindow()) m_pWindow->DestroyWindow();
    m_winMail.Close();
    m_pWindow.reset();
    // Reads kept for the device go while Simple MAPI can still free them.
    m_deviceStates.clear();
    m_simpleMapi.Unload();
    // Items an enumeration closed early left queued were never handed out:
    // they are still the folder's.
    DestroyPending();
}

CMailStore* CMailFolder::GetMailStore() const { return static_cast<CMailStore*>(m_pOwner); }

HRESULT CMailFolder::Open() {
    CMailStore* pStore = GetMailStore();
    m_simpleMapi.Load(pStore->GetWindowsMajor());
    // This result is what Open returns at the end. A failure does not stop the remaining steps:
    // options, handler and window are still set up.
    HRESULT hr = m_winMail.Open();

    if (pStore->GetNotify()) {
        if (HKEY hKey = pStore->OpenPartnershipKey()) {
            LoadMailOptions(&m_options, hKey);
            RegCloseKey(hKey);
        }
    }

    // The handler, like the window below, is made only if there is none yet, so a repeated Open
    // does not replace it. Running out of memory for either one does not make Open fail.
    if (!GetObjHandler()) {
        if (auto* pHandler = new (std::nothrow) CMailHandler()) SetObjHandler(static_cast<IReplObjHandler*>(pHandler));
    }

    if (!m_pWindow) {
        m_pWindow.reset(new (std::nothrow) CWndHidden(this));
        if (m_pWindow) m_pWindow->CreateHidden();
    }
    return hr;
}

UINT CMailFolder::GetObjKind() { return MAIL_KIND_FOLDER; }

// Called with NULL it only answers the size needed. A folder is nothing but its header, which is
// why BytesToObject has nothing to restore.
UINT CMailFolder::ObjectToBytes(LPBYTE lpb) {
    if (lpb) WriteObjectHeader(lpb, MAIL_KIND_FOLDER);
    return OBJECT_BYTES_HEADER;
}

HRESULT CMailFolder::BytesToObject(const BYTE*, UINT) { return S_OK; }

// The folder must have been made with new, and must not be touched after this call.
void CMailFolder::FreeObject() { delete this; }

BOOL CMailFolder::CopyObject(CReplObject*) { return FALSE; }

LPCSTR CMailFolder::GetObjType() { return POSTREL_OBJTYPE; }

void CMailFolder::DestroyPending() {
    for (CMailItem* pItem : m_pending) pItem->FreeObject();
    m_pending.clear();
}

// Walks the whole tree below the given folder and descends into folders of every kind, so an Inbox
// nested under something else is found too. The ids are appended to the list, a parent before its
// children. The namespace must be open, which FindFirstItem checks.
void CMailFolder::CollectInboxFolders(DWORD dwFolderId, std::vector<DWORD>& ids) {
    IStoreNamespace* pNamespace = m_winMail.GetNamespace();
    FOLDERPROPS props;
    ClearFolderProps(&props);
    HENUMSTORE hEnum = nullptr;
    HRESULT hr = pNamespace->GetFirstSubFolder(dwFolderId, &props, &hEnum);
    // S_FALSE is a success code that marks the end of the list, so testing for success alone would
    // not stop the loop.
    while (SUCCEEDED(hr) && hr != S_FALSE && hEnum) {
        if (props.sfType == FOLDER_INBOX) ids.push_back(props.dwFolderId);
        // Each level has its own properties and enumeration handle, so the recursion leaves this
        // level's position alone.
        CollectInboxFolders(props.dwFolderId, ids);
        ClearFolderProps(&props);
        hr = pNamespace->GetNextSubFolder(hEnum, &props);
    }
    if (hEnum) pNamespace->GetSubFolderClose(hEnum);
}

void CMailFolder::ScanFolder(DWORD dwFolderId) {
    CComHolder<IStoreFolder> folder;
    // A folder that cannot be opened is passed over, and the scan goes on with the next one.
    if (FAILED(m_winMail.GetNamespace()->OpenFolder(dwFolderId, 0, folder.Receive())) || !folder) return;
    CMailStore* pStore = GetMailStore();
    MESSAGEPROPS props;
    ClearMessageProps(&props);
    HENUMSTORE hEnum = nullptr;
    HRESULT hr = folder->GetFirstMessage(0, 0, MESSAGEID_FIRST, &props, &hEnum);
    while (SUCCEEDED(hr) && hr != S_FALSE) {
        if (!(props.dwState & MSG_DELETED)) {
            // The age test needs an item, so one on the stack is filled first; only messages that
            // pass it cost an allocation.
            CMailItem scratch(pStore);
            scratch.Set(props.dwMessageId, dwFolderId, props.ftReceived, (props.dwState & MSG_UNREAD) ? 1 : 0);
            if (IsItemReplicated(&scratch)) {
                if (auto* pItem = new (std::nothrow) CMailItem(pStore)) {
                    // The queued item is a copy, because scratch ends with this round of the loop.
                    pStore->CopyObject(scratch.Handle(), pItem->Handle());
                    m_pending.push_back(pItem);
                }
            }
        }
        // The properties must be freed before they are cleared, since clearing wipes the pointers
        // that the freeing needs.
        folder->FreeMessageProps(&props);
        ClearMessageProps(&props);
        // Without a handle there is no way to ask for more, so the first message is the only one.
        if (!hEnum) break;
        hr = folder->GetNextMessage(hEnum, 0, &props);
    }
    if (hEnum) folder->GetMessageClose(hEnum);
}

HRESULT CMailFolder::FindFirstItem(HREPLITEM* phItem, BOOL* pfExist) {
    if (pfExist) *pfExist = FALSE;
    // An earlier enumeration the manager closed early may have left items
    // queued; this scan finds every current message again, so they go
    // rather than being handed out twice (or never freed).
    DestroyPending();
    // With no open namespace the queue stays empty and the call reports success with no item, just
    // as for an empty Inbox.
    if (m_winMail.GetNamespace()) {
        std::vector<DWORD> inboxes;
        CollectInboxFolders(FOLDERID_ROOT, inboxes);
        for (DWORD dwFolderId : inboxes) ScanFolder(dwFolderId);
    }
    return FindNextItem(phItem, pfExist);
}

// The end of the list is not an error: the result is S_OK in either case, and only *pfExist and a
// null handle tell that nothing is left.
HRESULT CMailFolder::FindNextItem(HREPLITEM* phItem, BOOL* pfExist) {
    if (m_pending.empty()) {
        if (phItem) *phItem = nullptr;
        if (pfExist) *pfExist = FALSE;
        return S_OK;
    }
    CMailItem* pItem = m_pending.front();
    // Taken off the queue before it is handed out, so that DestroyPending cannot free an item the
    // caller now holds.
    m_pending.pop_front();
    if (phItem)
        *phItem = pItem->Handle();
    else
        pItem->FreeObject();  // nobody receives it
    if (pfExist) *pfExist = TRUE;
    return S_OK;
}

// Items still queued are left alone here; the next FindFirstItem or the destructor frees them.
HRESULT CMailFolder::FindItemClose() { return S_OK; }

BOOL CMailFolder::IsItemReplicated(CItem* pItem) {
    if (!pItem) return FALSE;
    FILETIME ftNow = {0, 0};
    CoFileTimeNow(&ftNow);
    // The cutoff is worked out from the current time at every call, so a message that passed
    // earlier can be too old later. One received exactly at the cutoff still counts.
    const ULONGLONG cutoff = MailAgeCutoff(&m_options, FileTimeValue(ftNow));
    return FileTimeValue(static_cast<CMailItem*>(pItem)->GetReceivedTime()) >= cutoff;
}

// On success the caller must free the properties through the folder handed back in pFolder, which
// is why the folder is not kept local. If the folder cannot be opened, *pProps is left untouched
// and must not be read.
HRESULT CMailFolder::ReadMessageProps(const CMailItem* pItem, DWORD dwFlags, CComHolder<IStoreFolder>* pFolder,
                                      MESSAGEPROPS* pProps) {
    IStoreNamespace* pNamespace = m_winMail.GetNamespace();
    if (!pNamespace) return E_UNEXPECTED;
    HRESULT hr = pNamespace->OpenFolder(pItem->GetFolderId(), 0, pFolder->Receive());
    if (FAILED(hr) || !*pFolder) return FAILED(hr) ? hr : E_FAIL;
    ClearMessageProps(pProps);
    return (*pFolder)->GetMessageProps(pItem->GetMessageId(), dwFlags, pProps);
}

// The store's state bits of an item's message; a failure when its folder or
// the message cannot be read.
HRESULT CMailFolder::ReadMessageState(const CMailItem* pItem, DWORD* pdwState) {
    CComHolder<IStoreFolder> folder;
    MESSAGEPROPS props;
    if (HRESULT hr = ReadMessageProps(pItem, MSGPROPS_FAST, &folder, &props); FAILED(hr)) return hr;
    *pdwState = props.dwState;
    folder->FreeMessageProps(&props);
    return S_OK;
}

std::string CMailFolder::DescribeUnreadable(const CMailItem* pItem) {
    std::string subject;
    CComHolder<IStoreFolder> folder;
    MESSAGEPROPS props;
    // The flags are 0 here, not MSGPROPS_FAST as in ReadMessageState, because the subject is
    // wanted and not just the state bits.
    const bool known = SUCCEEDED(ReadMessageProps(pItem, 0, &folder, &props));
    if (known) {
        // Copied into a string of its own, as the properties are freed on the next line.
        subject = props.pszSubject ? props.pszSubject : "";
        folder->FreeMessageProps(&props);
    }
    return known ? "the desktop's copy of \"" + subject + "\" cannot be read"
                 : "the desktop's copy of a message cannot be read";
}

// Given two items, it compares just their unread flags and leaves the store alone. Given one, it
// compares the item with the message in the store, where a deletion also counts as a change. A
// message whose state cannot be read is reported as unchanged.
BOOL CMailFolder::IsItemChanged(CItem* pItem, CItem* pItemComp) {
    if (!pItem) return FALSE;
    auto* pMail = static_cast<CMailItem*>(pItem);
    if (pItemComp) return pMail->GetUnread() != static_cast<CMailItem*>(pItemComp)->GetUnread();
    DWORD dwState = 0;
    if (FAILED(ReadMessageState(pMail, &dwState))) return FALSE;
    if (dwState & MSG_DELETED) return TRUE;
    // Both sides are reduced to true or false first, because the store's flag is a bit in a mask
    // and the item's is a number.
    return ((dwState & MSG_UNREAD) != 0) != (pMail->GetUnread() != 0);
}

HRESULT CMailFolder::IsValidObject(CItem* pItem) {
    if (!pItem) return S_OK;
    // A message that has grown too old is answered like a deleted one, without asking the store.
    if (!IsItemReplicated(pItem)) return SYNC_E_OBJECT_GONE;
    DWORD dwState = 0;
    // An unreadable message gets a code of its own, so that a failed read is not mistaken for a
    // deletion.
    if (FAILED(ReadMessageState(static_cast<CMailItem*>(pItem), &dwState))) return SYNC_E_OBJECT_UNREADABLE;
    return (dwState & MSG_DELETED) ? SYNC_E_OBJECT_GONE : S_OK;
}

BOOL CMailFolder::IsFolderChanged() { return TakeChanged() ? TRUE : FALSE; }

HRESULT CMailFolder::GetConflictInfo(PCONFINFO) { return SYNC_E_IGNORE_CONFLICT; }

HRESULT CMailFolder::GetObjTypeUIData(POBJUIDATA pData) {
    std::strcpy(pData->szSyncText, "Internet Mail");
    std::strcpy(pData->szTypeText, "Database");
    std::strcpy(pData->szPlTypeText, "Databases");
    pData->hIconLarge = GetMailStore()->GetLargeIcon();
    pData->hIconSmall = GetMailStore()->GetSmallIcon();
    return S_OK;
}

HRESULT CMailFolder::ActivateDialog(UINT, HWND hwndParent, IEnumReplItem*) {
    CMailStore* pStore = GetMailStore();
    if (!pStore->GetNotify()) return SYNC_E_CANCELLED;
    HKEY hKey = pStore->OpenPartnershipKey();
    if (!hKey) return E_FAIL;
    CAutoRegKey key(hKey);

    HRESULT hr = SYNC_E_CANCELLED;
    // Loaded afresh, so the dialog starts from the stored values. It edits a copy, and cancelling
    // therefore leaves m_options as just loaded.
    LoadMailOptions(&m_options, key);
    CMailOptDlg dlg;
    dlg.m_options = m_options;
    dlg.m_hIcon = pStore->GetLargeIcon();
    dlg.m_uWinMajor = pStore->GetWindowsMajor();
    if (dlg.DoModal(hwndParent) == IDOK) {
        hr = S_OK;
        // OK without a real difference still returns S_OK, but nothing is saved and the folder is
        // not marked as changed.
        if (MailOptionsDiffer(&dlg.m_options, &m_options)) {
            m_options = dlg.m_options;
            SaveMailOptions(&m_options, key);
            SetChanged();
        }
    }
    return hr;
}

HRESULT CMailFolder::RemoveDuplicates(UINT) { return E_NOTIMPL; }

void CMailFolder::ReloadOptions(HKEY hPartnership) { LoadMailOptions(&m_options, hPartnership); }

// A state filed earlier for the same message is replaced. Both ids form the key, and finding or
// removing the state needs the same pair.
void CMailFolder::FileDeviceState(const CMailItem* pItem, MAILDEVICESTATE state) {
    m_deviceStates[MAILITEMKEY{pItem->GetMessageId(), pItem->GetFolderId()}] = std::move(state);
}

MAILDEVICESTATE* CMailFolder::FindDeviceState(const CMailItem* pItem) {
    auto it = m_deviceStates.find(MAILITEMKEY{pItem->GetMessageId(), pItem->GetFolderId()});
    // The pointer leads into the table itself, so it must not be used once the entry has been
    // removed, which UpdateItem does too.
    return it == m_deviceStates.end() ? nullptr : &it->second;
}

void CMailFolder::RemoveDeviceState(const CMailItem* pItem) {
    m_deviceStates.erase(MAILITEMKEY{pItem->GetMessageId(), pItem->GetFolderId()});
}

// Turns a Simple MAPI error into the result for the sync manager. An invalid message passes as
// success, and shortage of disk or memory gets a code of its own because it says nothing about the
// message. Whatever remains is shown in the status text, if there is a notify interface, and
// reported as unreadable.
HRESULT CMailFolder::ReadFailed(const CMailItem* pItem, ULONG ulCode) {
    switch (ulCode) {
    case MAPI_E_INVALID_MESSAGE:
        return S_OK;
    case MAPI_E_DISK_FULL:
    case MAPI_E_ATTACHMENT_WRITE_FAILURE:
        return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    case MAPI_E_INSUFFICIENT_MEMORY:
        return E_OUTOFMEMORY;
    default:
        break;
    }
    if (IReplNotify* pNotify = GetMailStore()->GetNotify()) {
        std::string line = DescribeUnreadable(pItem);
        pNotify->SetStatusText(line.data());
    }
    return SYNC_E_OBJECT_UNREADABLE;
}

// Looks for a sent message in two steps: the folder's index narrows the list down by subject, then
// the conversation id of each remaining message decides. S_OK with *pfFound false means it was
// looked for and not found, while a failure means the question could not be answered, as with an
// empty conversation id.
HRESULT CMailFolder::FindSentMessage(LPCSTR lpszConversation, LPCSTR lpszSubject, bool* pfFound) {
    *pfFound = false;
    IStoreNamespace* pNamespace = m_winMail.GetNamespace();
    if (!pNamespace || !lpszConversation || !*lpszConversation) return E_UNEXPECTED;
    CComHolder<IStoreFolder> sent;
    HRESULT hr = pNamespace->OpenSpecialFolder(FOLDER_SENT, 0, sent.Receive());
    if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) return S_OK;  // no Sent Items: nothing was sent
    if (FAILED(hr) || !sent) return FAILED(hr) ? hr : E_FAIL;

    // The index gives the subjects; only messages of this one are read.
    const std::string wanted = SubjectKey(lpszSubject);
    // Ids are gathered first and read only after the enumeration has been closed.
    std::vector<DWORD> candidates;
    MESSAGEPROPS props;
    ClearMessageProps(&props);
    HENUMSTORE hEnum = nullptr;
    hr = sent->GetFirstMessage(0, 0, MESSAGEID_FIRST, &props, &hEnum);
    while (hr == S_OK) {
        if (SubjectKey(props.pszSubject) == wanted) candidates.push_back(props.dwMessageId);
        sent->FreeMessageProps(&props);
        ClearMessageProps(&props);
        if (!hEnum) break;
        hr = sent->GetNextMessage(hEnum, 0, &props);
    }
    if (hEnum) sent->GetMessageClose(hEnum);
    // A list that broke off early cannot show that the message is absent, so the error is returned
    // instead of "not found".
    if (FAILED(hr)) return hr;

    // A candidate that cannot be read is not taken for the message: its
    // copy, if it were, is no longer one the user can read either.
    for (DWORD dwId : candidates) {
        char szId[MAIL_ID_TEXT_SIZE];
        FormatMessageIdText(dwId, szId);
        lpMapiMessage pMessage = nullptr;
        // MAPI_PEEK keeps the message from being marked as read, and MAPI_ENVELOPE_ONLY leaves out
        // body and attachments, which the comparison does not need.
        if (m_simpleMapi.ReadMail(szId, MAPI_PEEK | MAPI_ENVELOPE_ONLY, &pMessage) != SUCCESS_SUCCESS || !pMessage)
            continue;
        *pfFound = pMessage->lpszConversationID && std::strcmp(pMessage->lpszConversationID, lpszConversation) == 0;
        // Freed only after the comparison, as the conversation id lies in this buffer.
        m_simpleMapi.FreeBuffer(pMessage);
        if (*pfFound) break;
    }
    return S_OK;
}

// A missing folder and a missing message both answer S_OK with *pfThere false. Other errors are
// passed on, so the caller can tell "not there" from "not known".
HRESULT CMailFolder::IsInDeletedItems(DWORD dwMessageId, bool* pfThere) {
    *pfThere = false;
    IStoreNamespace* pNamespace = m_winMail.GetNamespace();
    if (!pNamespace) return E_UNEXPECTED;
    CComHolder<IStoreFolder> deleted;
    HRESULT hr = pNamespace->OpenSpecialFolder(FOLDER_DELETED, 0, deleted.Receive());
    if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) return S_OK;  // no Deleted Items
    if (FAILED(hr) || !deleted) return FAILED(hr) ? hr : E_FAIL;
    MESSAGEPROPS props;
    ClearMessageProps(&props);
    hr = deleted->GetMessageProps(dwMessageId, MSGPROPS_FAST, &props);
    if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) return S_OK;
    if (FAILED(hr)) return hr;
    deleted->FreeMessageProps(&props);
    *pfThere = true;
    return S_OK;
}

// Does two separate jobs. With a source item it only carries that item's state over; without one
// it acts on the state filed for the message, and does nothing if none is filed.
void CMailFolder::UpdateItem(CItem* pItemDst, CItem* pItemSrc) {
    if (!pItemDst) return;
    if (pItemSrc) {
        // The stored identity takes the state being carried over (unread
        // flag, received time), so the same change is not found again.
        pItemDst->CopyObject(pItemSrc);
        return;
    }
    auto* pItem = static_cast<CMailItem*>(pItemDst);
    auto it = m_deviceStates.find(MAILITEMKEY{pItem->GetMessageId(), pItem->GetFolderId()});
    if (it == m_deviceStates.end()) return;
    MAILDEVICESTATE& state = it->second;

    char szId[MAIL_ID_TEXT_SIZE];
    FormatMessageIdText(pItem->GetMessageId(), szId);
    // The read SetPacket made whole, else one of its own. Attachment copies
    // of the read hold mail content: none outlives it.
    std::unique_ptr<CReadMail> message = std::move(state.message);
    if (!message) {
        message = std::make_unique<CReadMail>(m_simpleMapi);
        // If this read fails too, nothing is pushed, but the filed state is still removed below.
        if (!message->Read(szId)) message.reset();
    }
    if (message) {
        // The wish for attachments counts only if the message has files, so a message without any
        // is not opened on the device for that wish alone.
        const bool fWantsFiles = (state.dwStatus & kStatusWantsAttachments) && (*message)->nFileCount > 0;
        IReplNotify* pNotify = GetMailStore()->GetNotify();
        if ((fWantsFiles || (state.dwStatus & kStatusWholeMessage)) && pNotify) PushToDevice(pNotify, state, szId, **message);
    }
    // Comes last because state refers into this entry and PushToDevice reads it. The entry goes
    // whether or not anything was pushed, so each filed state is acted on once.
    m_deviceStates.erase(it);
}

// Sends one message's content as a fixed sequence: open, the body if wanted, the attachments, then
// close with the new status. The close is sent on both ways out.
void CMailFolder::PushToDevice(IReplNotify* pNotify, const MAILDEVICESTATE& state, LPCSTR lpszId,
                               const MapiMessage& message) {
    CSyncDataRequests requests(pNotify);
    auto send = [&requests](UINT uCode, const BYTE* pData, UINT cbData) { return requests.Set(uCode, pData, cbData); };
    BYTE bytes[ATTACH_RECORD_SIZE];
    BYTE status[4];

    // A message the device could not open takes no content: nothing is
    // pushed, and the close still goes so that the device lets go of its
    // lock. The status goes back as the device sent it, every wish still
    // standing.
    if (FAILED(send(SYNC_MSG_OPEN, state.entryId.Bytes(), state.entryId.Count()))) {
        WriteLE32(status, state.dwStatus);
        send(SYNC_MSG_CLOSE, status, sizeof status);
        return;
    }
    // A working copy whose bits are cleared as the wishes are dealt with; state.dwStatus keeps
    // what the device asked for.
    DWORD dwStatus = state.dwStatus;

    // The body, when the device user asked for the whole message.
    if ((dwStatus & kStatusWholeMessage) && message.lpszNoteText) {
        const DWORD cch = static_cast<DWORD>(std::strlen(message.lpszNoteText));
        if (cch > 0) {
            ATTACHRECORD record = {};
            const DWORD cb = WriteTextToDevice(message.lpszNoteText, cch, lpszId, record.szName);
            if (cb) {
                record.dwKind = ATTACH_KIND_CONTENT;
                record.dwSize = cb;
                WriteAttachRecord(record, bytes);
                send(SYNC_MSG_PUT_CONTENT, bytes, ATTACH_RECORD_SIZE);
            }
        }
        dwStatus &= ~(kStatusWholeMessage | kStatusBodyCut);
    }

    // Records pair with the message's files by position.
    CMailNameSet names;
    size_t cSent = 0;
    // Stops at the shorter of the two lists. With 3 records and 2 files at most 2 are sent, so the
    // bit for missing attachments stays set.
    for (size_t i = 0; i < state.attachments.size() && i < message.nFileCount; ++i) {
        ATTACHRECORD record;
        ReadAttachRecord(state.attachments[i].data(), &record);
        // Goes by the status as filed, not by dwStatus, where the whole-message bit may already
        // have been cleared after the body. Testing dwStatus would skip records not marked as
        // content even though the whole message was asked for.
        if (record.dwKind != ATTACH_KIND_CONTENT && !(state.dwStatus & kStatusWholeMessage)) continue;
        WCHAR szDevicePath[MAIL_NAME_CHARS] = {};
        WCHAR szName[MAIL_NAME_CHARS] = {};
        const DWORD cb = PushAttachmentToDevice(pNotify, message.lpFiles[i].lpszPathName, szDevicePath, szName, &names);
        SetAttachRecordName(&record, szName);
        // A size of 0 means there is no content to announce, so no record is sent and the
        // attachment is not counted.
        if (cb) {
            record.dwKind = ATTACH_KIND_CONTENT;
            record.dwSize = cb;
            WriteAttachRecord(record, bytes);
            send(SYNC_MSG_PUT_CONTENT, bytes, ATTACH_RECORD_SIZE);
            ++cSent;
        }
    }

    dwStatus &= ~kStatusWantsAttachments;
    // Compared with the number of records, not of files. If one of three records was sent, 1 is
    // not 3 and the bit stays; with no records at all, 0 equals 0 and it is cleared.
    if (cSent == state.attachments.size()) dwStatus &= ~kStatusAttachmentsMissing;
    WriteLE32(status, dwStatus);
    // The close carries the updated status back, so the device learns which wishes still stand.
    send(SYNC_MSG_CLOSE, status, sizeof status);
}
