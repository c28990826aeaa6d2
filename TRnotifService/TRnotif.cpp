// The service's exports: the services manager's entry points (prefix
// "TRN"), registration and the library entry point.
#include "NotifyWindow.h"

HMODULE g_hModule = nullptr;
CNotifyWindow g_notifyWindow;

namespace {
HANDLE g_hThread = nullptr;
HANDLE g_hStop = nullptr;
}  // namespace

HANDLE StopEvent() { return g_hStop; }

extern "C" {

// Open, Close, Read, Seek and Write are this one function, as are the
// advise sink's AddRef and Release: it answers 0 whatever it is given.
DWORD_PTR TRN_NoOp(DWORD_PTR) { return 0; }
QB_EXPORT DWORD_PTR TRN_Open(DWORD_PTR) __attribute__((alias("TRN_NoOp")));
QB_EXPORT DWORD_PTR TRN_Close(DWORD_PTR) __attribute__((alias("TRN_NoOp")));
QB_EXPORT DWORD_PTR TRN_Read(DWORD_PTR) __attribute__((alias("TRN_NoOp")));
QB_EXPORT DWORD_PTR TRN_Seek(DWORD_PTR) __attribute__((alias("TRN_NoOp")));
QB_EXPORT DWORD_PTR TRN_Write(DWORD_PTR) __attribute__((alias("TRN_NoOp")));

QB_EXPORT BOOL DllMain(HINSTANCE hInstance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) g_hModule = hInstance;
    return TRUE;
}

// Starts the worker thread; answers the service's context, 1, at once.
QB_EXPORT DWORD_PTR TRN_Init(DWORD_PTR) {
    if (!g_hStop) g_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hThread = CreateThread(nullptr, 0, ServiceThread, &g_notifyWindow, 0, nullptr);
    return 1;
}

// Stops the service and returns once the worker thread has ended. A worker
// still waiting for the shell or creating its window is stopped through the
// stop event; a running one is asked to destroy its window on its own thread.
QB_EXPORT BOOL TRN_Deinit(DWORD_PTR) {
    if (!g_hThread) return 0;
    if (g_hStop) SetEvent(g_hStop);
    if (HWND h = g_notifyWindow.WindowHandle()) PostMessageW(h, WM_TRN_STOP, 0, 0);
    WaitForSingleObject(g_hThread, INFINITE);
    CloseHandle(g_hThread);
    g_hThread = nullptr;
    if (g_hStop) CloseHandle(g_hStop);
    g_hStop = nullptr;
    return 0;
}

// Every control code is accepted; no buffer is touched.
QB_EXPORT BOOL TRN_IOControl(DWORD_PTR, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD) { return TRUE; }

}  // extern "C"
