// CMailItem: one message of the mail client's Inbox, as the manager sees it.
//
// An item is identified by the store's message id and folder id; it carries
// the received time and the unread flag, which is what the change test
// compares. Its object bytes (kind 5, 26 bytes, little-endian, packed):
//
//     0  u16  version 3          14  u32  message id
//     2  u32  kind 5             18  u32  folder id
//     6  u64  received time      22  u32  unread flag
//             (low word first)
#pragma once

#include "MailIds.h"

#include <Item.h>

class CMailItem : public CItem {
public:
    explicit CMailItem(CStore* pOwner) : CItem(pOwner) {}

    UINT GetObjKind() override;
    UINT ObjectToBytes(LPBYTE lpb) override;
    // Reads the 20 bytes of kind data; fewer refuse the bytes.
    HRESULT BytesToObject(const BYTE* lpb, UINT cb) override;
    void FreeObject() override;
    // Takes the source's owner, ids, received time and unread flag.
    BOOL CopyObject(CReplObject* pSource) override;
    // Folder id first, then message id, both unsigned.
    int CompareItem(CItem* pOther) override;

    DWORD GetMessageId() const { return m_dwMessageId; }
    DWORD GetFolderId() const { return m_dwFolderId; }
    const FILETIME& GetReceivedTime() const { return m_ftReceived; }
    DWORD GetUnread() const { return m_dwUnread; }
    void Set(DWORD dwMessageId, DWORD dwFolderId, const FILETIME& ftReceived, DWORD dwUnread);
    void SetReceivedTime(const FILETIME& ft) { m_ftReceived = ft; }

    static constexpr UINT kBytes = 26;

    static CMailItem* FromHandle(HREPLITEM h) { return static_cast<CMailItem*>(CItem::FromHandle(h)); }

private:
    DWORD m_dwMessageId = 0;
    DWORD m_dwFolderId = 0;
    FILETIME m_ftReceived = {0, 0};
    DWORD m_dwUnread = 0;  // 1 when the store's state has its unread bit
};
