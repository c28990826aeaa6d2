// The common controls of the device's user interface on the headless window
// engine: the list view ("SysListView32") and the up-down control
// ("msctls_updown32"), both system classes of every machine, and
// ScrollWindowEx.
//
// List view (one column of text per item; what the system's dialogs ask of
// it): items hold a text, a parameter and a state (focused, selected).
// Rows are 16 pixels high, so a page holds the client height / 16 rows;
// LVM_ENSUREVISIBLE moves the top row so that the item lies on the page. At
// most one item is focused; with LVS_SINGLESEL at most one is selected. A
// state change is told to the parent as WM_NOTIFY LVN_ITEMCHANGED (after
// the change). Texts are copied in and out; an item text read is cut at the
// caller's buffer (cchTextMax - 1 characters and a NUL). Sub-items other
// than 0 hold no text.
//
// Up-down control: keeps its buddy window (UDM_SETBUDDY answers the
// previous one).
#pragma once

#include <win/window.h>

#define WC_LISTVIEWW u"SysListView32"
#define UPDOWN_CLASSW u"msctls_updown32"

// ---- List view ----------------------------------------------------------------------
#define LVS_ICON 0x0000
#define LVS_REPORT 0x0001
#define LVS_SINGLESEL 0x0004
#define LVS_SHOWSELALWAYS 0x0008
#define LVS_NOCOLUMNHEADER 0x4000

#define LVM_FIRST 0x1000
#define LVM_GETITEMCOUNT (LVM_FIRST + 4)
#define LVM_GETNEXTITEM (LVM_FIRST + 12)
#define LVM_ENSUREVISIBLE (LVM_FIRST + 19)
#define LVM_GETCOLUMNWIDTH (LVM_FIRST + 29)
#define LVM_SETCOLUMNWIDTH (LVM_FIRST + 30)
#define LVM_GETTOPINDEX (LVM_FIRST + 39)
#define LVM_GETCOUNTPERPAGE (LVM_FIRST + 40)
#define LVM_SETITEMSTATE (LVM_FIRST + 43)
#define LVM_GETITEMSTATE (LVM_FIRST + 44)
#define LVM_GETITEMW (LVM_FIRST + 75)
#define LVM_SETITEMW (LVM_FIRST + 76)
#define LVM_INSERTITEMW (LVM_FIRST + 77)
#define LVM_INSERTCOLUMNW (LVM_FIRST + 97)
#define LVM_GETITEMTEXTW (LVM_FIRST + 115)

#define LVIF_TEXT 0x0001
#define LVIF_IMAGE 0x0002
#define LVIF_PARAM 0x0004
#define LVIF_STATE 0x0008

#define LVIS_FOCUSED 0x0001
#define LVIS_SELECTED 0x0002

#define LVNI_ALL 0x0000
#define LVNI_FOCUSED 0x0001
#define LVNI_SELECTED 0x0002

#define LVCF_FMT 0x0001
#define LVCF_WIDTH 0x0002
#define LVCF_TEXT 0x0004
#define LVCF_SUBITEM 0x0008
#define LVCFMT_LEFT 0x0000

#define LVN_FIRST (0U - 100U)
#define LVN_ITEMCHANGED (LVN_FIRST - 1)

// The row height of a list view, in pixels.
#define QB_LISTVIEW_ROW_HEIGHT 16

struct LVITEMW {
    UINT mask;
    int iItem;
    int iSubItem;
    UINT state;
    UINT stateMask;
    LPWSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
};
using LPLVITEMW = LVITEMW*;

struct LVCOLUMNW {
    UINT mask;
    int fmt;
    int cx;
    LPWSTR pszText;
    int cchTextMax;
    int iSubItem;
};
using LPLVCOLUMNW = LVCOLUMNW*;

struct NMLISTVIEW {
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
};
using LPNMLISTVIEW = NMLISTVIEW*;

// ---- Up-down control ------------------------------------------------------------------
#define UDM_SETBUDDY (WM_USER + 105)
#define UDM_GETBUDDY (WM_USER + 106)

// ---- Scrolling -------------------------------------------------------------------------
#define SW_SCROLLCHILDREN 0x0001
#define SW_INVALIDATE 0x0002
#define SW_ERASE 0x0004
#define NULLREGION 1
#define SIMPLEREGION 2

QB_DECLARE_HANDLE(HRGN);

extern "C" {
// Nothing is drawn. With SW_SCROLLCHILDREN every child whose rectangle meets
// `scroll` (every child when it is NULL) moves by (dx, dy); `update`, when
// given, receives the strip of `scroll` that the move uncovered. Answers
// SIMPLEREGION, NULLREGION when nothing moved by 0, or 0 for a window that
// does not exist.
QB_API int ScrollWindowEx(HWND hwnd, int dx, int dy, const RECT* scroll, const RECT* clip, HRGN updateRegion,
                          LPRECT update, UINT flags);
}
