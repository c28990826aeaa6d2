/*
 * Turns a message's ids, received time and unread flag into a fixed-size record and back, and
 * copies and orders such items. The writer puts a header before the fields and the reader starts
 * after it, so a field moved in one must move in the other.
 */
#include "MailItem.h"

#include <ObjectBytes.h>

namespace {
constexpr UINT kKindData = CMailItem::kBytes - OBJECT_BYTES_HEADER;  // 20
}

UINT CMailItem::GetObjKind() { return MAIL_KIND_ITEM; }

UINT CMailItem::ObjectToBytes(LPBYTE lpb) {
    // A null buffer skips the writing, so a caller can ask for the size first and allocate that
    // many bytes.
    if (lpb) {
        LPBYTE p = lpb + WriteObjectHeader(lpb, MAIL_KIND_ITEM);
        PutObjectU32(p, m_ftReceived.dwLowDateTime);
        PutObjectU32(p + 4, m_ftReceived.dwHighDateTime);
        PutObjectU32(p + 8, m_dwMessageId);
        PutObjectU32(p + 12, m_dwFolderId);
        PutObjectU32(p + 16, m_dwUnread);
    }
    return kBytes;
}

HRESULT CMailItem::BytesToObject(const BYTE* lpb, UINT cb) {
    // The manager's files hand the bytes back; a record too short for the
    // kind's fields is refused rather than read past its end.
    if (!lpb || cb < kKindData) return E_INVALIDARG;
    m_ftReceived.dwLowDateTime = GetObjectU32(lpb);
    m_ftReceived.dwHighDateTime = GetObjectU32(lpb + 4);
    m_dwMessageId = GetObjectU32(lpb + 8);
    m_dwFolderId = GetObjectU32(lpb + 12);
    m_dwUnread = GetObjectU32(lpb + 16);
    return S_OK;
}

void CMailItem::FreeObject() { delete this; }

BOOL CMailItem::CopyObject(CReplObject* pSource) {
    auto* pItem = static_cast<CMailItem*>(pSource);
    m_pOwner = pItem->m_pOwner;
    m_dwMessageId = pItem->m_dwMessageId;
    m_dwFolderId = pItem->m_dwFolderId;
    m_ftReceived = pItem->m_ftReceived;
    m_dwUnread = pItem->m_dwUnread;
    return TRUE;
}

int CMailItem::CompareItem(CItem* pOther) {
    auto* pItem = static_cast<CMailItem*>(pOther);
    // Compared rather than subtracted, since an unsigned difference could wrap to the wrong sign.
    // Folder 4, message 9 sorts before folder 5, message 1; time and unread flag play no part.
    if (m_dwFolderId != pItem->m_dwFolderId) return m_dwFolderId < pItem->m_dwFolderId ? -1 : 1;
    if (m_dwMessageId != pItem->m_dwMessageId) return m_dwMessageId < pItem->m_dwMessageId ? -1 : 1;
    return 0;
}

void CMailItem::Set(DWORD dwMessageId, DWORD dwFolderId, const FILETIME& ftReceived, DWORD dwUnread) {
    m_dwMessageId = dwMessageId;
    m_dwFolderId = dwFolderId;
    m_ftReceived = ftReceived;
    m_dwUnread = dwUnread;
}
