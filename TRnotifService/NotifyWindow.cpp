/*
 * Runs a background service on a worker thread around one hidden window. ServiceThread waits for
 * the shell or a stop, registers the class, creates the window and pumps messages until quit.
 * WindowProc ties the window to the CNotifyWindow passed at creation and hands messages to
 * ProcessWindowMessage, which routes them to start-up, shutdown and the PIM watcher. OnCreate
 * mounts the volume before any database is opened on it, and OnDestroy takes things down so that
 * the volume goes after its databases.
 */
#include "NotifyWindow.h"

#include "shared/ChangeDbDefs.h"
#include "shared/ChangeDbLock.h"

#include <device/kernelshell.h>
#include <win/base.h>
#include <win/strings.h>

#include <cstring>

namespace {

const WCHAR kClassName[] = u"TRnotifWindow";

// Polls with a zero timeout, so it never blocks; without a stop event the answer is false.
bool StopRequested() {
    HANDLE stop = StopEvent();
    return stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
}

}  // namespace

CNotifyWindow::CNotifyWindow() : m_hWnd(nullptr), m_pStore(nullptr), m_ulConnection(0), m_hAddressMutex(nullptr),
                                 m_hMessageMutex(nullptr) {}

// After OnDestroy has run, m_pStore is already null, so the store is not released twice.
CNotifyWindow::~CNotifyWindow() {
    for (CMapiBinary& f : m_folders) f.Release();
    if (m_pStore) {
        m_pStore->Release();
        m_pStore = nullptr;
    }
    m_session.Close();
    m_dbCalendar.Close();
    m_dbMessages.Close();
    m_dbContacts.Close();
    // The Pocket Outlook holder releases without logging off and the volume
    // holder unmounts in their own destructors.
}

// The object pointer arrives in the creation parameters and is then kept in the window's user
// data. Messages that come before it is stored get default handling.
LRESULT CALLBACK CNotifyWindow::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CNotifyWindow*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    if (!self && (uMsg == WM_NCCREATE || uMsg == WM_CREATE) && lParam) {
        self = static_cast<CNotifyWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    LRESULT result = 0;
    if (self && self->ProcessWindowMessage(hWnd, uMsg, wParam, lParam, result)) return result;
    LRESULT r = DefWindowProcW(hWnd, uMsg, wParam, lParam);
    if (self && uMsg == WM_NCDESTROY) self->OnFinalMessage(hWnd);
    return r;
}

BOOL CNotifyWindow::ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult) {
    switch (uMsg) {
    case WM_CREATE:
        lResult = OnCreate(hWnd);
        return TRUE;
    case WM_DESTROY:
        lResult = OnDestroy(hWnd);
        return TRUE;
    case PIM_ITEM_CREATED_REMOTE:
    case PIM_ITEM_DELETED_REMOTE:
    case PIM_ITEM_CHANGED_REMOTE:
        lResult = OnPimItemNotify(uMsg, static_cast<CEOID>(wParam), static_cast<int>(lParam));
        return TRUE;
    case WM_TRN_RESCAN:
        lResult = RescanPim(wParam);
        return TRUE;
    case WM_TRN_STOP:
        // A window can be destroyed only by the thread that owns it, which is why a stop arrives
        // here as a message.
        DestroyWindow(hWnd);
        lResult = 0;
        return TRUE;
    default:
        return FALSE;
    }
}

// Returning -1 makes CreateWindowExW fail and give null; 0 lets the window live.
LRESULT CNotifyWindow::OnCreate(HWND hWnd) {
    WCHAR path[MAX_PATH];
    path[0] = u'\\';
    size_t n = 1;
    // Copies after the leading backslash and stops at index MAX_PATH - 1, which keeps a slot for
    // the terminator.
    for (const WCHAR* p = CHGDB_VOLUME_NAME; *p && n < MAX_PATH - 1; ++p) path[n++] = *p;
    path[n] = 0;
    if (FAILED(m_volume.Mount(path, OPEN_ALWAYS))) {
        // The window is refused and the worker ends: say why, once, for
        // whoever waits for the service (a read-only or full disk, a damaged
        // volume).
        const DWORD error = GetLastError();
        WCHAR text[160];
        // The count excludes the terminator and is 0 on failure, which leaves the text empty and
        // drops the ": " below. A 19-character "Access is denied." with its line break is cut to
        // 16. This n hides the path index above.
        DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                 160, nullptr);
        while (n > 0 && (text[n - 1] == u'\r' || text[n - 1] == u'\n' || text[n - 1] == u'.')) --n;
        text[n] = 0;
        WCHAR line[MAX_PATH + 256];
        if (SUCCEEDED(StringCchPrintfW(line, MAX_PATH + 256, u"TRnotif: %s cannot be mounted (error %u%s%s); the service stops\r\n",
                                       path, static_cast<unsigned>(error), n ? u": " : u"", text)))
            OutputDebugStringW(line);
        return -1;
    }

    // Created unowned; if a mutex of that name already exists, the handle refers to that same one.
    m_hAddressMutex = CreateMutexW(nullptr, FALSE, CHGDB_ADDRESS_MUTEX);
    m_hMessageMutex = CreateMutexW(nullptr, FALSE, CHGDB_MESSAGE_MUTEX);

    // No mutex is held across the logon: the message database is rebuilt
    // under its own mutex inside OpenAccountStore.
    if (!m_session.IsInitialized()) {
        // A failed MAPI start or logon does not end start-up: the PIM watcher can still run alone.
        if (SUCCEEDED(MAPIInitialize(nullptr))) {
            m_session.SetInitialized(TRUE);
            if (SUCCEEDED(MAPILogonEx(0, nullptr, nullptr, 0, m_session.SessionSlot()))) OpenAccountStore();
        }
    } else {
        OpenAccountStore();
    }

    // Must precede the build, which uses the application object this call stores to purge and seed
    // the databases.
    PoomLogonAndAdvise(m_poom, hWnd);
    BuildPimChangeDbs();

    // One open database is enough to keep the service running.
    if (!m_dbContacts.IsOpen() && !m_dbMessages.IsOpen() && !m_dbCalendar.IsOpen()) {
        OutputDebugStringW(u"TRnotif: no change database can be opened; the service stops\r\n");
        return -1;
    }
    // BuildPimChangeDbs can return before its own flush, for instance when there is no Pocket
    // Outlook object.
    CeFlushDBVol(m_volume.VolumeId());
    return 0;
}

LRESULT CNotifyWindow::OnDestroy(HWND) {
    if (m_pStore) {
        // The sink stops looking at the store before the store goes: a batch
        // in flight either finished under the mutex or finds no owner.
        {
            CChangeDbLock lock(m_hMessageMutex);
            m_sink.m_pOwner.store(nullptr);
        }
        // Needs the store still alive, so it comes before the release.
        m_pStore->Unadvise(m_ulConnection);
        m_ulConnection = 0;
        m_pStore->Release();
        m_pStore = nullptr;
    }
    for (CMapiBinary& f : m_folders) f.Release();
    m_session.Close();
    m_poom.Logoff();
    m_dbContacts.Close();
    m_dbCalendar.Close();
    m_dbMessages.Close();
    m_messageRecords.Clear();
    // Comes after the databases on the volume are closed, and is skipped when no valid volume was
    // mounted.
    if (!CHECK_INVALIDGUID(m_volume.VolumeId())) m_volume.Unmount();
    if (m_hMessageMutex) CloseHandle(m_hMessageMutex);
    m_hMessageMutex = nullptr;
    if (m_hAddressMutex) CloseHandle(m_hAddressMutex);
    m_hAddressMutex = nullptr;
    m_hWnd.store(nullptr);
    // Ends the message loop in ServiceThread.
    PostQuitMessage(0);
    return 0;
}

HWND CreateNotifyWindow(CNotifyWindow* window) {
    HWND h = CreateWindowExW(0, kClassName, u"_notif_TR", WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, nullptr, nullptr, g_hModule, window);
    // OnCreate has already run inside CreateWindowExW, so it works with its hWnd argument, not the
    // stored handle. A failed creation stores null.
    window->SetWindowHandle(h);
    return h;
}

DWORD WINAPI ServiceThread(LPVOID param) {
    auto* window = static_cast<CNotifyWindow*>(param);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    // Wait for the shell, or for a stop that comes first.
    bool stop = false;
    // If the event cannot be opened, start-up goes on without waiting.
    if (HANDLE ready = OpenEventW(EVENT_ALL_ACCESS, FALSE, SHELL_API_READY_EVENT)) {
        HANDLE stopEvent = StopEvent();
        if (stopEvent) {
            // The stop event comes first because the lowest signalled index is reported: when both
            // are set, stop wins.
            HANDLE waits[2] = {stopEvent, ready};
            stop = WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0;
        } else {
            WaitForSingleObject(ready, INFINITE);
        }
        CloseHandle(ready);
    }

    // Checks again, since the paths that did not wait on the stop event leave the flag false.
    if (!stop && !StopRequested()) {
        WNDCLASSW wc;
        std::memset(&wc, 0, sizeof wc);
        wc.lpfnWndProc = &CNotifyWindow::WindowProc;
        wc.hInstance = g_hModule;
        wc.lpszClassName = kClassName;
        RegisterClassW(&wc);
        if (HWND h = CreateNotifyWindow(window)) {
            // A stop that arrived while the window was being created.
            if (StopRequested()) DestroyWindow(h);
            MSG msg;
            // Zero means quit and -1 an error; both end the loop. If the window was destroyed just
            // above, the quit message is already pending.
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        UnregisterClassW(kClassName, g_hModule);
    }
    CoUninitialize();
    return 0;
}
