// The desktop manager's main window: a top-level window of the window
// engine, on the desktop machine and the thread that runs the session, that
// owns every message box a provider shows (IReplNotify::GetWindow). The
// harness runs headless, so it is never shown.
#pragma once

#include <win/windows.h>

namespace qb::harness {

class ManagerWindow {
public:
    // Creates the window on the calling thread; Handle() is NULL when the
    // engine refused (the error is the thread's last error).
    ManagerWindow();
    ~ManagerWindow();
    ManagerWindow(const ManagerWindow&) = delete;
    ManagerWindow& operator=(const ManagerWindow&) = delete;

    HWND Handle() const { return hwnd_; }

private:
    HWND hwnd_ = nullptr;
};

}  // namespace qb::harness
