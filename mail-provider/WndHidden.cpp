/*
 * Forwards changes in the Inbox to the synchronization manager. Creating the window registers it
 * with the Inbox and destroying it ends the registration; in between, each handler reaches the
 * Inbox, the store and the manager's notify through the folder, and gives up quietly when one it
 * needs is missing. The folder pointer is not owned and must outlive the window.
 */
#include "WndHidden.h"

#include "MailFolder.h"
#include "MailItem.h"
#include "MailStore.h"

#include <new>

HWND CWndHidden::CreateHidden() {
    RECT rcEmpty = {0, 0, 0, 0};
    return Create(nullptr, rcEmpty, MAIL_WINDOW_TITLE, WS_POPUP, 0);
}

LRESULT CWndHidden::OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
    // The Inbox must be open before the window is created: without it the window still comes up
    // but receives no store messages.
    IStoreFolder* pInbox = m_pFolder ? m_pFolder->GetWinMailAPI().GetInbox() : nullptr;
    if (!pInbox) return 0;
    FOLDERPROPS props = {};
    props.cbSize = sizeof props;  // 280 on the platform
    if (SUCCEEDED(pInbox->GetFolderProps(0, &props))) m_dwInboxFolderId = props.dwFolderId;
    pInbox->RegisterNotification(0, m_hWnd);
    return 0;
}

LRESULT CWndHidden::OnDestroy(UINT, WPARAM, LPARAM, BOOL&) {
    IStoreFolder* pInbox = m_pFolder ? m_pFolder->GetWinMailAPI().GetInbox() : nullptr;
    if (pInbox) pInbox->UnregisterNotification(0, m_hWnd);
    return 0;
}

// Here wParam is the message id itself, while the deletion and read-state handlers get a pointer
// to the id.
LRESULT CWndHidden::OnNewMessages(UINT, WPARAM wParam, LPARAM, BOOL&) {
    NotifyItem(static_cast<DWORD>(wParam), RNC_CREATED);
    return 0;
}

LRESULT CWndHidden::OnDeleteMessages(UINT, WPARAM wParam, LPARAM, BOOL&) {
    CMailStore* pStore = m_pFolder ? m_pFolder->GetMailStore() : nullptr;
    IReplNotify* pNotify = pStore ? pStore->GetNotify() : nullptr;
    const auto* pdwId = reinterpret_cast<const DWORD*>(wParam);
    if (!pNotify || !pdwId) return 0;
    // The message is gone from the store: its properties cannot be read,
    // so the item carries the time of the deletion.
    auto* pItem = new (std::nothrow) CMailItem(pStore);
    if (!pItem) return 0;
    FILETIME ftNow = {0, 0};
    CoFileTimeNow(&ftNow);
    pItem->Set(*pdwId, m_dwInboxFolderId, ftNow, 0);
    pNotify->OnItemNotify(RNC_DELETED, const_cast<LPSTR>(POSTREL_PROGID), const_cast<LPSTR>(POSTREL_OBJTYPE),
                          pItem->Handle(), 0);
    return 0;
}

LRESULT CWndHidden::OnMarkedReadUnread(UINT, WPARAM wParam, LPARAM, BOOL&) {
    // This test comes before the cast below, since this value is a marker and not an address to
    // read from.
    if (wParam == STORE_WHOLE_FOLDER) {
        // No single message: the manager enumerates the folder again.
        if (m_pFolder) m_pFolder->SetChanged();
        return 0;
    }
    if (const auto* pdwId = reinterpret_cast<const DWORD*>(wParam)) NotifyItem(*pdwId, RNC_MODIFIED);
    return 0;
}

void CWndHidden::NotifyItem(DWORD dwMessageId, UINT uCode) {
    IStoreFolder* pInbox = m_pFolder ? m_pFolder->GetWinMailAPI().GetInbox() : nullptr;
    CMailStore* pStore = m_pFolder ? m_pFolder->GetMailStore() : nullptr;
    IReplNotify* pNotify = pStore ? pStore->GetNotify() : nullptr;
    if (!pInbox || !pNotify) return;

    MESSAGEPROPS props = {};
    props.cbSize = sizeof props;  // 68 on the platform
    if (FAILED(pInbox->GetMessageProps(dwMessageId, 0, &props))) return;
    if (auto* pItem = new (std::nothrow) CMailItem(pStore)) {
        // The item is filled before the manager hears of it; the last argument is 1 for an unread
        // message and 0 for a read one.
        pItem->Set(dwMessageId, m_dwInboxFolderId, props.ftReceived, (props.dwState & MSG_UNREAD) ? 1 : 0);
        pNotify->OnItemNotify(uCode, const_cast<LPSTR>(POSTREL_PROGID), const_cast<LPSTR>(POSTREL_OBJTYPE),
                              pItem->Handle(), 0);
    }
    // Runs even when no item could be allocated, so properties that were read are given back on
    // both paths.
    pInbox->FreeMessageProps(&props);
}
