// The service's hidden window: it owns every object of the service, its
// creation starts the watchers and its destruction stops them. One static
// instance per process; the window itself lives on the worker thread.
#pragma once

#include "MessageRecordIndex.h"
#include "PoomAppHolder.h"
#include "StoreAdviseSink.h"
#include "shared/ChangeDb.h"
#include "shared/ChangeDbVolume.h"
#include "shared/MapiBinary.h"
#include "shared/MapiSessionHolder.h"

#include <win/windows.h>

#include <atomic>
#include <list>
#include <memory>

class CEntryIdBlob;

// Messages that Pocket Outlook posts (wParam: the item's OID, lParam: the
// folder) and the window's own requests.
#ifndef PIM_ITEM_CREATED_REMOTE
#define PIM_ITEM_CREATED_REMOTE (WM_APP + 0x105)
#define PIM_ITEM_DELETED_REMOTE (WM_APP + 0x106)
#define PIM_ITEM_CHANGED_REMOTE (WM_APP + 0x107)
#endif
#define WM_TRN_RESCAN WM_APP           // wParam 0: contacts, 3: calendar and tasks
#define WM_TRN_STOP (WM_APP + 0x10)    // TRN_Deinit asks the worker to destroy its window

// Indexes of the watched folders.
enum WatchedFolder { WF_TOP = 0, WF_INBOX = 1, WF_OUTBOX = 2, WF_DELETED = 3, WF_COUNT = 4 };

class CNotifyWindow {
public:
    CNotifyWindow();
    virtual ~CNotifyWindow();
    CNotifyWindow(const CNotifyWindow&) = delete;
    CNotifyWindow& operator=(const CNotifyWindow&) = delete;

    // The message map; TRUE when the message was handled (lResult set).
    virtual BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult);
    static LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    virtual void OnFinalMessage(HWND) {}

    HWND WindowHandle() const { return m_hWnd.load(); }
    void SetWindowHandle(HWND h) { m_hWnd.store(h); }

    // Start-up and shutdown (worker thread).
    LRESULT OnCreate(HWND hWnd);
    LRESULT OnDestroy(HWND hWnd);

    // PIM watcher.
    LRESULT OnPimItemNotify(UINT uMsg, CEOID oid, int folder);
    HRESULT RescanPim(WPARAM which);
    HRESULT BuildPimChangeDbs();

    // Message-store watcher.
    LRESULT OpenAccountStore();
    HRESULT BuildMessageChangeDb();
    ULONG OnStoreNotify(ULONG cNotif, LPNOTIFICATION lpNotifications);

    // Fields, in the order the service keeps them.
    std::atomic<HWND> m_hWnd;
    CChangeDbVolume m_volume;
    CChangeDb m_dbContacts;
    CChangeDb m_dbMessages;
    CChangeDb m_dbCalendar;
    CPoomAppHolder m_poom;
    CMapiSessionHolder m_session;
    IMsgStore* m_pStore;
    CStoreAdviseSink m_sink;
    CMapiBinary m_folders[WF_COUNT];
    ULONG m_ulConnection;
    HANDLE m_hAddressMutex;
    HANDLE m_hMessageMutex;
    // Beside "_notif_TRMSG": where each message's record was last found
    // (touched under the Message mutex, like the database).
    CMessageRecordIndex m_messageRecords;

private:
    // The most Pocket Outlook notifications taken in one hold of the
    // Address mutex (so that a stop request waits for a bounded batch).
    static constexpr int kPimBatch = 256;
    bool ApplyPimItemNotify(UINT uMsg, CEOID oid, int folder);

    // Message-store helpers (MessageWatcher.cpp).
    bool EnumFolderMessages(const CMapiBinary& folder, std::list<std::unique_ptr<CEntryIdBlob>>& found);
    HRESULT ClassifyMessage(ULONG cbEntryId, LPENTRYID entryId, const SBinary* parent, ULONG* status, ULONG* folderTag);
    HRESULT FindMessageRecord(ULONG cbEntryId, LPENTRYID entryId, CEOID* record);
    bool SameEntryId(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2);
    // Gives the sink its owner and advises it for the whole store.
    void AdviseStore();
};

// The worker thread and the creation of the window.
DWORD WINAPI ServiceThread(LPVOID param);
HWND CreateNotifyWindow(CNotifyWindow* window);
// The event TRN_Deinit sets to stop a worker that is still starting.
HANDLE StopEvent();

// PIM watcher steps (PimWatcher.cpp).
void PoomLogonAndAdvise(CPoomAppHolder& app, HWND hWnd);
HRESULT PurgePimChangeDb(IPOutlookApp2* app, CChangeDb& db);
HRESULT SeedPimChangeDb(IPOutlookApp2* app, CChangeDb& db, int folder);

// The one instance, the worker thread and its stop event (TRnotif.cpp).
extern CNotifyWindow g_notifyWindow;
extern HMODULE g_hModule;
