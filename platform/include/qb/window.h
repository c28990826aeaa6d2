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
}  // namespace qb
