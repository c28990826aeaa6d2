#include "ManagerWindow.h"

namespace qb::harness {

namespace {

constexpr const char16_t* kClassName = u"QuillbridgeSyncManager";
constexpr const char16_t* kTitle = u"Quillbridge";

}  // namespace

ManagerWindow::ManagerWindow() {
    // Classes belong to a machine: the first session on each registers it.
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = kClassName;
    if (!RegisterClassW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
    hwnd_ = CreateWindowExW(0, kClassName, kTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
}

ManagerWindow::~ManagerWindow() {
    if (hwnd_) DestroyWindow(hwnd_);
}

}  // namespace qb::harness
