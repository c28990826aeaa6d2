// CWndHidden: the invisible window each mail folder registers with the
// store's Inbox. It turns the store's posted messages into item
// notifications for the manager, each with a new CMailItem, so that changes
// reach the device without waiting for a full enumeration. A change that
// names no single message only marks the folder changed.
#pragma once

#include <atl/window.h>
#include <desktop/mailstore.h>

class CMailFolder;

#define MAIL_WINDOW_TITLE u"{2BB830CC-B66C-4ca8-BBF8-34E03CD405BE}"

class CWndHidden : public ATL::CWindowImpl<CWndHidden> {
public:
    explicit CWndHidden(CMailFolder* pFolder) : m_pFolder(pFolder) {}
    ~CWndHidden() override = default;

    DECLARE_WND_CLASS(u"QbPostrelHidden")

    // Creates the (never shown) window on the calling thread.
    HWND CreateHidden();

    BEGIN_MSG_MAP(CWndHidden)
        MESSAGE_HANDLER(WM_CREATE, OnCreate)
        MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
        MESSAGE_HANDLER(WM_STORE_NEWMSGS, OnNewMessages)
        MESSAGE_HANDLER(WM_STORE_DELETEMSGS, OnDeleteMessages)
        MESSAGE_HANDLER(WM_STORE_MARKEDREAD, OnMarkedReadUnread)
        MESSAGE_HANDLER(WM_STORE_MARKEDUNREAD, OnMarkedReadUnread)
    END_MSG_MAP()

    void OnFinalMessage(HWND) override {}

    DWORD GetInboxFolderId() const { return m_dwInboxFolderId; }

private:
    LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnNewMessages(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnDeleteMessages(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnMarkedReadUnread(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    void NotifyItem(DWORD dwMessageId, UINT uCode);

    CMailFolder* m_pFolder;
    DWORD m_dwInboxFolderId = 0;
};
