// The account tool's entry point and the helpers its dialogs share.
#include "Mailorin.h"
#include "StartDlg.h"

#include <TextHelpers.h>

#include <device/aygshell.h>
#include <win/base.h>
#include <win/com.h>
#include <win/kernel.h>
#include <win/module.h>
#include <win/strings.h>
#include <win/window.h>

namespace {
// Marks a running copy for the whole system. Each start has to ask for this same name, or a second
// copy would not notice the first.
constexpr const char16_t* kInstanceMutex = u"{53BC77EB-0D2B-45dd-A36B-C1CE2704D24E}";
constexpr const char16_t* kResourceLibrary = u"TRres.dll";
}  // namespace

void ProgramDirectory(LPWSTR buffer, DWORD size) {
    if (!buffer || size == 0) return;
    DWORD length = GetModuleFileNameW(nullptr, buffer, size);
    // GetModuleFileNameW returns the full buffer size when it had to cut the path, so a length
    // equal to `size` is a failure too. A cut path could name a wrong folder, hence the empty
    // text.
    if (length == 0 || length >= size) {
        buffer[0] = 0;
        return;
    }
    LPWSTR last = nullptr;
    for (LPWSTR p = buffer; *p; ++p)
        if (*p == u'\\') last = p;
    if (last)
        *last = 0;
    else
        lstrcpynW(buffer, u"\\", static_cast<int>(size));
}

std::u16string LoadText(HINSTANCE resources, UINT id) { return LoadResourceStringFrom(resources, id); }

int ShowText(HWND owner, HINSTANCE resources, UINT id, UINT style) {
    // The temporary string lives until the end of this statement, so its characters stay valid
    // while the box is open.
    return MessageBoxW(owner, LoadText(resources, id).c_str(), kCaption, style);
}

BOOL CreateMenuBar(HWND dialog, HINSTANCE resources, UINT id) {
    SHMENUBARINFO info{};
    info.cbSize = sizeof info;
    info.hwndParent = dialog;
    info.dwFlags = SHCMBF_HMENU;
    info.nToolBarId = id;
    info.hInstRes = resources;
    return SHCreateMenuBar(&info);
}

void NotifyTray() {
    // Posting does not wait, so a busy tray cannot hold up the dialog.
    if (HWND tray = FindWindowW(u"tray", u"tray")) PostMessageW(tray, WM_USER, 4, 0);
}

QB_EXPORT int WinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    bool comEntered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    HMODULE resources = LoadLibraryExW(kResourceLibrary, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    // The handle stays open until the dialog has closed, which is how later starts find the mutex.
    // GetLastError must be read before another call can change it. If no mutex can be made, the
    // dialog opens anyway.
    HANDLE instance = CreateMutexW(nullptr, TRUE, kInstanceMutex);
    if (instance && GetLastError() == ERROR_ALREADY_EXISTS) {
        // Running already: its start dialog, or the dialog it has open over
        // it, comes to the front instead.
        if (HWND first = FindWindowW(u"Dialog", kCaption))
            SetForegroundWindow(reinterpret_cast<HWND>(reinterpret_cast<ULONG_PTR>(first) | 1));
    } else {
        CStartDlg start(resources);
        start.DoModal(nullptr);
    }
    if (comEntered) CoUninitialize();
    if (instance) CloseHandle(instance);
    if (resources) FreeLibrary(resources);
    return 0;
}
