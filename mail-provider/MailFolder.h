// CMailFolder: the provider's one folder, the "Message" folder the manager
// gets from GetFolderInfo.
//
// It owns everything that talks to the mail client: the Simple MAPI library
// with its logons, the store namespace with the Inbox, the partnership's
// mail options, the object handler (created by Open, handed to the manager)
// and the store notification window. Its items are the Inbox messages
// received within the options' age window, taken from every folder of the
// Inbox type. It also keeps, per message, the device-state record that the
// handler files when a device packet asks for more content, and pushes that
// content to the device in UpdateItem.
//
// Enumeration: FindFirstItem scans into a queue of new items, FindNextItem
// hands them out one by one. Items still queued when the manager closes an
// enumeration early are destroyed by the next FindFirstItem before it scans
// (its scan finds every current message again) and by the destructor, so
// none leaks and none is handed out twice in one pass.
#pragma once

#include "MailHolders.h"
#include "MailItem.h"
#include "MailOptions.h"
#include "SimpleMapi.h"
#include "WinMailAPI.h"

#include <EntryIdBlob.h>
#include <Folder.h>
#include <MessageSync.h>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <vector>

class CMailStore;
class CWndHidden;

// One attachment record as it travels in packets and sync-data requests
// (its bytes; ReadAttachRecord / WriteAttachRecord of MessageSync.h).
constexpr UINT MAIL_ATTACH_RECORD_SIZE = ATTACH_RECORD_SIZE;
using MAILATTACHRECORD = std::array<BYTE, MAIL_ATTACH_RECORD_SIZE>;

// The key of an item: ordered by folder id, then message id (unsigned).
struct MAILITEMKEY {
    DWORD dwMessageId;
    DWORD dwFolderId;
    bool operator<(const MAILITEMKEY& o) const {
        return dwFolderId != o.dwFolderId ? dwFolderId < o.dwFolderId : dwMessageId < o.dwMessageId;
    }
};

// The device's view of one message, filed from a device packet.
struct MAILDEVICESTATE {
    DWORD dwFlags = 0;      // PR_MESSAGE_FLAGS of the packet
    DWORD dwStatus = 0;     // PR_MSG_STATUS: 0x1000 whole message, 0x200000 attachments, ...
    DWORD dwFolderTag = 0;  // second word of the special-folder marker (0: none)
    CEntryIdBlob entryId;   // PR_ENTRYID
    std::vector<MAILATTACHRECORD> attachments;  // the device's records, in its order
    // The message as SetPacket read it whole for the content the device
    // wants, served by UpdateItem (NULL: UpdateItem reads it).
    std::unique_ptr<CReadMail> message;
};

class CMailFolder : public CFolder {
public:
    explicit CMailFolder(CMailStore* pStore);
    ~CMailFolder() override;

    // CReplObject
    HRESULT Open() override;
    UINT GetObjKind() override;
    UINT ObjectToBytes(LPBYTE lpb) override;
    HRESULT BytesToObject(const BYTE* lpb, UINT cb) override;
    void FreeObject() override;
    BOOL CopyObject(CReplObject* pSource) override;

    // CFolder
    LPCSTR GetObjType() override;
    HRESULT FindFirstItem(HREPLITEM* phItem, BOOL* pfExist) override;
    HRESULT FindNextItem(HREPLITEM* phItem, BOOL* pfExist) override;
    HRESULT FindItemClose() override;
    HRESULT IsValidObject(CItem* pItem) override;
    BOOL IsFolderChanged() override;
    BOOL IsItemChanged(CItem* pItem, CItem* pItemComp) override;
    BOOL IsItemReplicated(CItem* pItem) override;
    void UpdateItem(CItem* pItemDst, CItem* pItemSrc) override;
    HRESULT GetConflictInfo(PCONFINFO pConfInfo) override;
    HRESULT GetObjTypeUIData(POBJUIDATA pData) override;
    HRESULT ActivateDialog(UINT uDlg, HWND hwndParent, IEnumReplItem* pEnum) override;
    HRESULT RemoveDuplicates(UINT uFlags) override;

    // What the handler and the notification window use.
    CMailStore* GetMailStore() const;
    MAILOPTIONS& GetOptions() { return m_options; }
    CSimpleMapi& GetSimpleMapi() { return m_simpleMapi; }
    CWinMailAPI& GetWinMailAPI() { return m_winMail; }
    // Re-reads the mail options from a partnership key (the store's options
    // reload after the options dialog).
    void ReloadOptions(HKEY hPartnership);

    // The device-state records (filed by the handler's SetPacket, read by its
    // Reset, removed by its DeleteObj; served and removed by UpdateItem).
    // Filing a record for a key that has one replaces it.
    void FileDeviceState(const CMailItem* pItem, MAILDEVICESTATE state);
    MAILDEVICESTATE* FindDeviceState(const CMailItem* pItem);
    void RemoveDeviceState(const CMailItem* pItem);

    // Whether the mail client's Sent Items hold a message sent in this
    // conversation (Simple MAPI's lpszConversationID, which the store keeps
    // with a sent message). Only the sent messages whose subject is this one
    // (white space aside) are read. S_OK with the answer; a failure when Sent
    // Items cannot be listed, so that nobody takes "cannot tell" for "no".
    HRESULT FindSentMessage(LPCSTR lpszConversation, LPCSTR lpszSubject, bool* pfFound);

    // The line that names an item's message when it cannot be read whole:
    // the desktop's copy of "<subject>" cannot be read (the subject from the
    // store's index, since the message itself cannot be read).
    std::string DescribeUnreadable(const CMailItem* pItem);
    // What a failed Simple MAPI read of an item's message comes to: S_OK for
    // a message gone from the store (nothing to give); the failure for one
    // whose copy the desktop could not make (no room for its attachment
    // files, no memory); else SYNC_E_OBJECT_UNREADABLE, once the manager
    // was told the line above (IReplNotify::SetStatusText, the one text a
    // provider hands the manager).
    HRESULT ReadFailed(const CMailItem* pItem, ULONG ulCode);

    // Whether a message lies in the mail client's Deleted Items (where
    // Simple MAPI's deletion moves it): S_OK with the answer, or the failure
    // that kept it from being looked up.
    HRESULT IsInDeletedItems(DWORD dwMessageId, bool* pfThere);

    static CMailFolder* FromHandle(HREPLFLD h) { return static_cast<CMailFolder*>(CFolder::FromHandle(h)); }

private:
    void DestroyPending();
    // Adds the ids of every folder of the Inbox type below folderId, depth
    // first in the store's order.
    void CollectInboxFolders(DWORD dwFolderId, std::vector<DWORD>& ids);
    void ScanFolder(DWORD dwFolderId);
    HRESULT ReadMessageState(const CMailItem* pItem, DWORD* pdwState);
    // UpdateItem's sync-data sequence: open, the body and the wanted
    // attachment contents, close with the new status.
    void PushToDevice(IReplNotify* pNotify, const MAILDEVICESTATE& state, LPCSTR lpszId, const MapiMessage& message);
    // The item's message with the store's properties of the given flags
    // (FreeMessageProps when done); a failure when its folder or it cannot
    // be read.
    HRESULT ReadMessageProps(const CMailItem* pItem, DWORD dwFlags, CComHolder<IStoreFolder>* pFolder,
                             MESSAGEPROPS* pProps);

    MAILOPTIONS m_options;
    std::deque<CMailItem*> m_pending;  // scanned, not yet handed out (owned)
    std::map<MAILITEMKEY, MAILDEVICESTATE> m_deviceStates;
    CSimpleMapi m_simpleMapi;
    CWinMailAPI m_winMail;
    std::unique_ptr<CWndHidden> m_pWindow;
};
