// The window stand-in's helpers: the dialog procedure's answer rule and
// what tests count.
#pragma once

#include <win/window.h>

namespace qb {
// The messages whose answer a dialog procedure returns itself; for every
// other message it answers TRUE/FALSE and leaves the result in
// DWLP_MSGRESULT.
inline bool DialogAnswersDirectly(UINT msg) {
    switch (msg) {
    case WM_INITDIALOG:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
    case WM_COMPAREITEM:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
        return true;
    default:
        return false;
    }
}

// Live fonts made by CreateFontIndirect and not yet deleted (tests check
// that owners delete theirs).
QB_API size_t LiveFontCount();

// Waiting for what another thread's window was posted so far: a window that
// learns of changes through posted messages must have run them before a
// test (or a manager) looks at their effect, and a sent message would
// overtake them (a thread runs what it is sent before its posted messages).
// Posts to `window` a WM_TIMER message carrying a timer procedure, which the
// window's thread calls from DispatchMessage once it reaches the message,
// after everything posted before it. True once that happened, false when
// the message could not be posted or did not run within `seconds` (the
// window went away, its thread is stuck).
QB_API bool WaitForPostedMessages(HWND window, int seconds);
}  // namespace qb
