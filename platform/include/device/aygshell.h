// The device shell's programming interface for full-screen dialogs: dialog
// sizing, menu bars (soft keys), the hardware Back key, and the
// settings-change message of the input panel.
//
// Behaviour of the stand-in (qb/devshell.h drives it):
// - SHInitDialog with SHIDIF_SIZEDLGFULLSCREEN sizes the dialog to the work
//   area the task bar leaves (the input panel's room included); with
//   SHIDIF_SIZEDLG to the current work area (above a raised input panel). A
//   rotation resizes such dialogs again, and raising or lowering the input
//   panel resizes the SHIDIF_SIZEDLG ones.
// - SHCreateMenuBar makes a menu bar: a top-level window of class
//   "menu_worker" owned by hwndParent, holding the commands of menu resource
//   nToolBarId of hInstRes (an RT_MENU qb::MenuTemplate; SHCMBF_EMPTYBAR
//   makes a bar without commands). It goes with its owner. A command the
//   user picks reaches the owner as WM_COMMAND (id, 0, 0).
// - The Back key (VK_TBACK) goes back by default: the dialog in front gets
//   WM_COMMAND IDCANCEL. A menu bar that was sent SHCMBM_OVERRIDEKEY for
//   VK_TBACK with SHMBOF_NODEFAULT drops that; with SHMBOF_NOTIFY its owner
//   gets WM_HOTKEY (0, MAKELPARAM(modifiers, VK_TBACK)) for the key going
//   down and again with MOD_KEYUP for it going up.
// - SHSendBackToFocusWindow hands such a WM_HOTKEY to the focused window as
//   the backspace key (WM_KEYDOWN and WM_CHAR VK_BACK, or WM_KEYUP), so an
//   edit box deletes the character before the caret.
// - Raising or lowering the input panel changes the work area and posts
//   WM_SETTINGCHANGE (SETTINGCHANGE_RESET, 0) to every top-level window.
//
// Failure injection: "SHCreateMenuBar", "SHInitDialog" (Win32 codes).
#pragma once

#include <win/window.h>

// SHINITDLGINFO
#define SHIDIM_FLAGS 0x0001
#define SHIDIF_DONEBUTTON 0x0001
#define SHIDIF_SIZEDLG 0x0002
#define SHIDIF_SIZEDLGFULLSCREEN 0x0004
#define SHIDIF_SIPDOWN 0x0008
#define SHIDIF_FULLSCREENNOMENUBAR 0x0010
#define SHIDIF_EMPTYMENU 0x0020
#define SHIDIF_WANTSCROLLBAR 0x0040

struct SHINITDLGINFO {
    DWORD dwMask;
    HWND hDlg;
    DWORD dwFlags;
};
using PSHINITDLGINFO = SHINITDLGINFO*;

// SHMENUBARINFO
#define SHCMBF_EMPTYBAR 0x0001
#define SHCMBF_HIDDEN 0x0002
#define SHCMBF_HIDESIPBUTTON 0x0004
#define SHCMBF_COLORBK 0x0008
#define SHCMBF_HMENU 0x0010

// cbSize must be sizeof(SHMENUBARINFO) (36 bytes in the 32-bit layout).
struct SHMENUBARINFO {
    DWORD cbSize;
    HWND hwndParent;
    DWORD dwFlags;
    UINT nToolBarId;
    HINSTANCE hInstRes;
    int nBmpId;
    int cBmpImages;
    HWND hwndMB;
    COLORREF clrBk;
};
using PSHMENUBARINFO = SHMENUBARINFO*;

// Flags of a menu item (qb::MenuItemTemplate::flags).
#ifndef MF_STRING
#define MF_STRING 0x0000
#define MF_GRAYED 0x0001
#define MF_DISABLED 0x0002
#define MF_POPUP 0x0010
#define MF_SEPARATOR 0x0800
#endif

// Menu bar messages and key overrides.
#define SHCMBM_OVERRIDEKEY (WM_USER + 403)
#define SHMBOF_NODEFAULT 0x00000001
#define SHMBOF_NOTIFY 0x00000002

// The hardware Back key, and the key-up flag of WM_HOTKEY's modifiers.
#define VK_TBACK VK_ESCAPE
#define MOD_KEYUP 0x1000

// WM_SETTINGCHANGE's wParam when the input panel changed the work area.
#define SETTINGCHANGE_RESET 0x3002
// A dialog's request to the shell to reset its scroll position.
#define DM_RESETSCROLL (WM_USER + 2)

extern "C" {
QB_API BOOL SHInitDialog(PSHINITDLGINFO info);
QB_API BOOL SHCreateMenuBar(PSHMENUBARINFO info);
// The menu bar owned by the window, or NULL.
QB_API HWND SHFindMenuBar(HWND hwnd);
QB_API void SHSendBackToFocusWindow(UINT msg, WPARAM wParam, LPARAM lParam);
}
