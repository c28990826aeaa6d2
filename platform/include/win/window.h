// Windows, dialogs, controls, message boxes, fonts and icons of the
// stand-in, all headless.
//
// A window is an object with a class, an id, a text, a style, a rectangle,
// a parent and children, an owner thread and a window procedure. HWND values
// are process-wide and never reused; a window belongs to the machine that was
// current when it was created (class names are looked up there, and its
// procedure always runs with that machine current).
//
// Threads and messages:
// - Every thread gets a message queue the first time it creates a window or
//   calls a message function (PeekMessage is the usual way to make one before
//   another thread posts to it). PostThreadMessage to a thread without a
//   queue fails with ERROR_INVALID_THREAD_ID.
// - SendMessage to a window of the calling thread calls its procedure
//   directly. To a window of another thread it queues the message for that
//   thread and waits: the owner thread runs it inside GetMessage,
//   PeekMessage, WaitMessage or its own waiting SendMessage, so a window
//   procedure always runs on its own thread. A waiting sender runs messages
//   sent to it meanwhile, so two threads sending to each other do not
//   deadlock. A thread that never pumps blocks its senders, as on the
//   platform.
// - DestroyWindow of another thread's window is carried to the owner thread
//   the same way (WM_DESTROY and WM_NCDESTROY run there) and the caller waits
//   for it; when the owner thread has already ended the window is dropped.
// - When a thread ends, its remaining windows are dropped without messages
//   (IsWindow answers FALSE afterwards) and senders waiting on it get 0.
// - Destruction order: owned windows first, then WM_DESTROY to the window,
//   then each child is destroyed the same way (WM_DESTROY ... WM_NCDESTROY),
//   then WM_NCDESTROY to the window.
// - WM_TIMER is made from due timers when nothing else is queued; WM_QUIT
//   is answered when the queue holds nothing else that matches.
//
// Dialogs: DialogBoxParam / CreateDialogParam build a dialog from a
// qb::DialogTemplate found as RT_DIALOG in a module's resource table. The
// modal loop runs the thread's queue; when it is idle it asks the script of
// qb/ui_script.h for the next user action. Dialog units become pixels with
// base units of 6 x 13 (x * 6 / 4, y * 13 / 8).
//
// Failure injection (qb/faults.h, Win32 error codes): "CreateWindowEx",
// "DialogBoxParam", "CreateDialogParam", "RegisterClass", "CreateFontIndirect",
// "ShellExecute" (a code <= 32 answered as the result).
#pragma once

#include <qb/resources.h>
#include <win/types.h>

#ifndef ERROR_INVALID_INDEX
#define ERROR_INVALID_INDEX 1413L
#endif
#ifndef ERROR_TLW_WITH_WSCHILD
#define ERROR_TLW_WITH_WSCHILD 1406L
#endif
#ifndef ERROR_CANNOT_FIND_WND_CLASS
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#endif
#ifndef ERROR_WINDOW_OF_OTHER_THREAD
#define ERROR_WINDOW_OF_OTHER_THREAD 1408L
#endif
#ifndef ERROR_CONTROL_ID_NOT_FOUND
#define ERROR_CONTROL_ID_NOT_FOUND 1421L
#endif
#ifndef ERROR_INVALID_THREAD_ID
#define ERROR_INVALID_THREAD_ID 1444L
#endif
#ifndef ERROR_CLASS_HAS_WINDOWS
#define ERROR_CLASS_HAS_WINDOWS 1412L
#endif

using WNDPROC = LRESULT(CALLBACK*)(HWND, UINT, WPARAM, LPARAM);
using DLGPROC = INT_PTR(CALLBACK*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void(CALLBACK*)(HWND, UINT, UINT_PTR, DWORD);
using WNDENUMPROC = BOOL(CALLBACK*)(HWND, LPARAM);
using COLORREF = DWORD;
using LPCRECT = const RECT*;

#define RGB(r, g, b) \
    static_cast<COLORREF>(static_cast<BYTE>(r) | (static_cast<WORD>(static_cast<BYTE>(g)) << 8) | \
                          (static_cast<DWORD>(static_cast<BYTE>(b)) << 16))
#define MAKEWPARAM(l, h) static_cast<WPARAM>(static_cast<DWORD>(MAKELONG(l, h)))
#define MAKELPARAM(l, h) static_cast<LPARAM>(static_cast<DWORD>(MAKELONG(l, h)))
#define MAKELRESULT(l, h) static_cast<LRESULT>(static_cast<DWORD>(MAKELONG(l, h)))
#define GET_X_LPARAM(lp) static_cast<int>(static_cast<short>(LOWORD(lp)))
#define GET_Y_LPARAM(lp) static_cast<int>(static_cast<short>(HIWORD(lp)))

struct WNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
};
struct WNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
};
using LPWNDCLASSEXW = WNDCLASSEXW*;

struct CREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};
using LPCREATESTRUCTW = CREATESTRUCTW*;

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};
using LPNMHDR = NMHDR*;

#define LF_FACESIZE 32
struct LOGFONTW {
    LONG lfHeight;
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    WCHAR lfFaceName[LF_FACESIZE];
};
struct LOGFONTA {
    LONG lfHeight;
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    CHAR lfFaceName[LF_FACESIZE];
};
using LPLOGFONTW = LOGFONTW*;
using LPLOGFONTA = LOGFONTA*;
#define FW_DONTCARE 0
#define FW_NORMAL 400
#define FW_BOLD 700

// ---- Messages -------------------------------------------------------------------
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_ERASEBKGND 0x0014
#define WM_SHOWWINDOW 0x0018
#define WM_SETTINGCHANGE 0x001A
#define WM_WININICHANGE 0x001A
#define WM_SETCURSOR 0x0020
#define WM_NEXTDLGCTL 0x0028
#define WM_VKEYTOITEM 0x002E
#define WM_CHARTOITEM 0x002F
#define WM_SETFONT 0x0030
#define WM_GETFONT 0x0031
#define WM_QUERYDRAGICON 0x0037
#define WM_COMPAREITEM 0x0039
#define WM_NOTIFY 0x004E
#define WM_GETICON 0x007F
#define WM_SETICON 0x0080
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_GETDLGCODE 0x0087
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_HSCROLL 0x0114
#define WM_VSCROLL 0x0115
#define WM_CTLCOLORMSGBOX 0x0132
#define WM_CTLCOLOREDIT 0x0133
#define WM_CTLCOLORLISTBOX 0x0134
#define WM_CTLCOLORBTN 0x0135
#define WM_CTLCOLORDLG 0x0136
#define WM_CTLCOLORSCROLLBAR 0x0137
#define WM_CTLCOLORSTATIC 0x0138
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_CAPTURECHANGED 0x0215
#define WM_HOTKEY 0x0312
#define WM_USER 0x0400
#define WM_APP 0x8000

#define MK_LBUTTON 0x0001

// WM_SIZE
#define SIZE_RESTORED 0

// WM_SYSCOMMAND
#define SC_SIZE 0xF000
#define SC_MOVE 0xF010
#define SC_MINIMIZE 0xF020
#define SC_MAXIMIZE 0xF030
#define SC_CLOSE 0xF060
#define SC_RESTORE 0xF120

// WM_SETICON / WM_GETICON
#define ICON_SMALL 0
#define ICON_BIG 1

// WM_GETDLGCODE answers
#define DLGC_WANTARROWS 0x0001
#define DLGC_WANTTAB 0x0002
#define DLGC_WANTALLKEYS 0x0004
#define DLGC_WANTMESSAGE 0x0004
#define DLGC_HASSETSEL 0x0008
#define DLGC_DEFPUSHBUTTON 0x0010
#define DLGC_UNDEFPUSHBUTTON 0x0020
#define DLGC_RADIOBUTTON 0x0040
#define DLGC_WANTCHARS 0x0080
#define DLGC_STATIC 0x0100
#define DLGC_BUTTON 0x2000

// Virtual keys
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28

// ---- Window styles ------------------------------------------------------------------
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CLIPSIBLINGS 0x04000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_MAXIMIZE 0x01000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_DLGFRAME 0x00400000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_OVERLAPPEDWINDOW (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_POPUPWINDOW (WS_POPUP | WS_BORDER | WS_SYSMENU)

#define WS_EX_DLGMODALFRAME 0x00000001L
#define WS_EX_NOPARENTNOTIFY 0x00000004L
#define WS_EX_TOPMOST 0x00000008L
#define WS_EX_TOOLWINDOW 0x00000080L
#define WS_EX_WINDOWEDGE 0x00000100L
#define WS_EX_CLIENTEDGE 0x00000200L
#define WS_EX_CONTROLPARENT 0x00010000L
#define WS_EX_STATICEDGE 0x00020000L
#define WS_EX_APPWINDOW 0x00040000L

#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define CS_DBLCLKS 0x0008
#define CS_GLOBALCLASS 0x4000

#define DS_3DLOOK 0x0004L
#define DS_FIXEDSYS 0x0008L
#define DS_SETFONT 0x0040L
#define DS_MODALFRAME 0x0080L
#define DS_SETFOREGROUND 0x0200L
#define DS_CONTROL 0x0400L
#define DS_CENTER 0x0800L
#define DS_SHELLFONT (DS_SETFONT | DS_FIXEDSYS)

// Buttons
#define BS_PUSHBUTTON 0x00000000L
#define BS_DEFPUSHBUTTON 0x00000001L
#define BS_CHECKBOX 0x00000002L
#define BS_AUTOCHECKBOX 0x00000003L
#define BS_RADIOBUTTON 0x00000004L
#define BS_3STATE 0x00000005L
#define BS_AUTO3STATE 0x00000006L
#define BS_GROUPBOX 0x00000007L
#define BS_AUTORADIOBUTTON 0x00000009L
#define BS_TYPEMASK 0x0000000FL
#define BS_NOTIFY 0x00004000L
#define BST_UNCHECKED 0x0000
#define BST_CHECKED 0x0001
#define BST_INDETERMINATE 0x0002
#define BST_PUSHED 0x0004
#define BST_FOCUS 0x0008
#define BN_CLICKED 0
#define BN_SETFOCUS 6
#define BN_KILLFOCUS 7
#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BM_GETSTATE 0x00F2
#define BM_SETSTATE 0x00F3
#define BM_SETSTYLE 0x00F4
#define BM_CLICK 0x00F5
#define BM_GETIMAGE 0x00F6
#define BM_SETIMAGE 0x00F7

// Edit controls
#define ES_LEFT 0x0000L
#define ES_CENTER 0x0001L
#define ES_RIGHT 0x0002L
#define ES_MULTILINE 0x0004L
#define ES_UPPERCASE 0x0008L
#define ES_LOWERCASE 0x0010L
#define ES_PASSWORD 0x0020L
#define ES_AUTOVSCROLL 0x0040L
#define ES_AUTOHSCROLL 0x0080L
#define ES_NOHIDESEL 0x0100L
#define ES_READONLY 0x0800L
#define ES_WANTRETURN 0x1000L
#define ES_NUMBER 0x2000L
#define EN_SETFOCUS 0x0100
#define EN_KILLFOCUS 0x0200
#define EN_CHANGE 0x0300
#define EN_UPDATE 0x0400
#define EN_MAXTEXT 0x0501
#define EM_GETSEL 0x00B0
#define EM_SETSEL 0x00B1
#define EM_GETMODIFY 0x00B8
#define EM_SETMODIFY 0x00B9
#define EM_REPLACESEL 0x00C2
#define EM_LIMITTEXT 0x00C5
#define EM_SETLIMITTEXT EM_LIMITTEXT
#define EM_SETREADONLY 0x00CF
#define EM_GETLIMITTEXT 0x00D5

// Static controls
#define SS_LEFT 0x00000000L
#define SS_CENTER 0x00000001L
#define SS_RIGHT 0x00000002L
#define SS_ICON 0x00000003L
#define SS_SIMPLE 0x0000000BL
#define SS_LEFTNOWORDWRAP 0x0000000CL
#define SS_BITMAP 0x0000000EL
#define SS_TYPEMASK 0x0000001FL
#define SS_NOTIFY 0x00000100L
#define SS_CENTERIMAGE 0x00000200L
#define STN_CLICKED 0
#define STN_DBLCLK 1
#define STM_SETICON 0x0170
#define STM_GETICON 0x0171
#define STM_SETIMAGE 0x0172
#define STM_GETIMAGE 0x0173
#define IMAGE_BITMAP 0
#define IMAGE_ICON 1
#define IMAGE_CURSOR 2

// Combo boxes
#define CBS_SIMPLE 0x0001L
#define CBS_DROPDOWN 0x0002L
#define CBS_DROPDOWNLIST 0x0003L
#define CBS_AUTOHSCROLL 0x0040L
#define CBS_SORT 0x0100L
#define CBS_HASSTRINGS 0x0200L
#define CB_OKAY 0
#define CB_ERR (-1)
#define CB_ERRSPACE (-2)
#define CBN_SELCHANGE 1
#define CBN_SETFOCUS 3
#define CBN_KILLFOCUS 4
#define CBN_EDITCHANGE 5
#define CBN_SELENDOK 9
#define CB_GETEDITSEL 0x0140
#define CB_LIMITTEXT 0x0141
#define CB_SETEDITSEL 0x0142
#define CB_ADDSTRING 0x0143
#define CB_DELETESTRING 0x0144
#define CB_GETCOUNT 0x0146
#define CB_GETCURSEL 0x0147
#define CB_GETLBTEXT 0x0148
#define CB_GETLBTEXTLEN 0x0149
#define CB_INSERTSTRING 0x014A
#define CB_RESETCONTENT 0x014B
#define CB_FINDSTRING 0x014C
#define CB_SELECTSTRING 0x014D
#define CB_SETCURSEL 0x014E
#define CB_SHOWDROPDOWN 0x014F
#define CB_GETITEMDATA 0x0150
#define CB_SETITEMDATA 0x0151
#define CB_FINDSTRINGEXACT 0x0158

// List boxes
#define LBS_NOTIFY 0x0001L
#define LBS_SORT 0x0002L
#define LBS_MULTIPLESEL 0x0008L
#define LBS_HASSTRINGS 0x0040L
#define LBS_EXTENDEDSEL 0x0800L
#define LBS_STANDARD (LBS_NOTIFY | LBS_SORT | WS_VSCROLL | WS_BORDER)
#define LB_OKAY 0
#define LB_ERR (-1)
#define LB_ERRSPACE (-2)
#define LBN_SELCHANGE 1
#define LBN_DBLCLK 2
#define LBN_SETFOCUS 4
#define LBN_KILLFOCUS 5
#define LB_ADDSTRING 0x0180
#define LB_INSERTSTRING 0x0181
#define LB_DELETESTRING 0x0182
#define LB_RESETCONTENT 0x0184
#define LB_SETCURSEL 0x0186
#define LB_GETCURSEL 0x0188
#define LB_GETTEXT 0x0189
#define LB_GETTEXTLEN 0x018A
#define LB_GETCOUNT 0x018B
#define LB_SELECTSTRING 0x018C
#define LB_FINDSTRING 0x018F
#define LB_GETITEMDATA 0x0199
#define LB_SETITEMDATA 0x019A
#define LB_FINDSTRINGEXACT 0x01A2

// Dialogs
#define DM_GETDEFID (WM_USER + 0)
#define DM_SETDEFID (WM_USER + 1)
#define DC_HASDEFID 0x534B
// Offsets into a dialog's extra bytes (64-bit layout).
#define DWLP_MSGRESULT 0
#define DWLP_DLGPROC 8
#define DWLP_USER 16
#define DLGWINDOWEXTRA 48

// Window longs
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)
#define GWL_ID GWLP_ID
#define GWL_USERDATA GWLP_USERDATA

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDCLOSE 8
#define IDHELP 9
#define IDTRYAGAIN 10
#define IDCONTINUE 11

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10

#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOREDRAW 0x0008
#define SWP_NOACTIVATE 0x0010
#define SWP_FRAMECHANGED 0x0020
#define SWP_SHOWWINDOW 0x0040
#define SWP_HIDEWINDOW 0x0080

#define GW_HWNDFIRST 0
#define GW_HWNDLAST 1
#define GW_HWNDNEXT 2
#define GW_HWNDPREV 3
#define GW_OWNER 4
#define GW_CHILD 5

#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define PM_NOYIELD 0x0002

#define HWND_DESKTOP (static_cast<HWND>(nullptr))
#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3)))
#define HWND_TOP (static_cast<HWND>(nullptr))
#define HWND_BOTTOM (reinterpret_cast<HWND>(static_cast<LONG_PTR>(1)))
#define HWND_TOPMOST (reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)))
#define HWND_NOTOPMOST (reinterpret_cast<HWND>(static_cast<LONG_PTR>(-2)))
#define CW_USEDEFAULT (static_cast<int>(0x80000000))

// Message boxes
#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_ABORTRETRYIGNORE 0x00000002L
#define MB_YESNOCANCEL 0x00000003L
#define MB_YESNO 0x00000004L
#define MB_RETRYCANCEL 0x00000005L
#define MB_CANCELTRYCONTINUE 0x00000006L
#define MB_ICONHAND 0x00000010L
#define MB_ICONQUESTION 0x00000020L
#define MB_ICONEXCLAMATION 0x00000030L
#define MB_ICONASTERISK 0x00000040L
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_DEFBUTTON1 0x00000000L
#define MB_DEFBUTTON2 0x00000100L
#define MB_DEFBUTTON3 0x00000200L
#define MB_DEFBUTTON4 0x00000300L
#define MB_APPLMODAL 0x00000000L
#define MB_SYSTEMMODAL 0x00001000L
#define MB_TASKMODAL 0x00002000L
#define MB_SETFOREGROUND 0x00010000L
#define MB_TOPMOST 0x00040000L
#define MB_TYPEMASK 0x0000000FL
#define MB_ICONMASK 0x000000F0L
#define MB_DEFMASK 0x00000F00L

// Stock icons and cursors
#define IDI_APPLICATION MAKEINTRESOURCEW(32512)
#define IDI_HAND MAKEINTRESOURCEW(32513)
#define IDI_QUESTION MAKEINTRESOURCEW(32514)
#define IDI_EXCLAMATION MAKEINTRESOURCEW(32515)
#define IDI_ASTERISK MAKEINTRESOURCEW(32516)
#define IDI_WINLOGO MAKEINTRESOURCEW(32517)
#define IDI_ERROR IDI_HAND
#define IDI_WARNING IDI_EXCLAMATION
#define IDI_INFORMATION IDI_ASTERISK
#define IDC_ARROW MAKEINTRESOURCEW(32512)
#define IDC_IBEAM MAKEINTRESOURCEW(32513)
#define IDC_WAIT MAKEINTRESOURCEW(32514)
#define IDC_HAND MAKEINTRESOURCEW(32649)
#define IDC_APPSTARTING MAKEINTRESOURCEW(32650)

#define LR_DEFAULTCOLOR 0x00000000
#define LR_LOADFROMFILE 0x00000010
#define LR_DEFAULTSIZE 0x00000040
#define LR_SHARED 0x00008000

// Stock GDI objects
#define SYSTEM_FONT 13
#define DEVICE_DEFAULT_FONT 14
#define DEFAULT_GUI_FONT 17
#define ANSI_VAR_FONT 12

// System metrics
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXVSCROLL 2
#define SM_CYHSCROLL 3
#define SM_CYCAPTION 4
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXSMICON 49
#define SM_CYSMICON 50
#define SPI_GETWORKAREA 0x0030

// ShellExecute
#define SE_ERR_FNF 2
#define SE_ERR_NOASSOC 31

extern "C" {

// ---- Classes and windows ------------------------------------------------------------
// Local classes are found by (name, instance); CS_GLOBALCLASS and system
// classes ("Button", "Static", "Edit", "ComboBox", "ListBox", the dialog
// class "#32770" on the desktop and "Dialog" on the device, and the common
// controls of device/commctrl.h) by name alone. Class names are
// case-insensitive.
QB_API ATOM RegisterClassW(const WNDCLASSW* wc);
QB_API ATOM RegisterClassExW(const WNDCLASSEXW* wc);
QB_API BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
QB_API BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR className, WNDCLASSEXW* wc);
QB_API int GetClassNameW(HWND hwnd, LPWSTR buffer, int size);
QB_API int GetClassNameA(HWND hwnd, LPSTR buffer, int size);

QB_API HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                            int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
QB_API BOOL DestroyWindow(HWND hwnd);
QB_API BOOL IsWindow(HWND hwnd);
QB_API BOOL IsWindowEnabled(HWND hwnd);
QB_API BOOL IsWindowVisible(HWND hwnd);
QB_API BOOL EnableWindow(HWND hwnd, BOOL enable);
QB_API BOOL ShowWindow(HWND hwnd, int cmdShow);
QB_API BOOL UpdateWindow(HWND hwnd);
QB_API BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
QB_API HWND GetParent(HWND hwnd);
QB_API HWND GetWindow(HWND hwnd, UINT cmd);
QB_API HWND GetDesktopWindow();
QB_API BOOL IsChild(HWND parent, HWND hwnd);
QB_API BOOL EnumChildWindows(HWND parent, WNDENUMPROC fn, LPARAM lParam);
// Top-level windows of the current machine, by class and/or title (exact,
// case-insensitive for the class); HWND_MESSAGE as parent searches the
// message-only windows.
QB_API HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
QB_API HWND FindWindowExW(HWND parent, HWND childAfter, LPCWSTR className, LPCWSTR windowName);
QB_API DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId);

QB_API LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
QB_API LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
QB_API LONG GetWindowLongW(HWND hwnd, int index);
QB_API LONG SetWindowLongW(HWND hwnd, int index, LONG value);

QB_API BOOL SetWindowTextW(HWND hwnd, LPCWSTR text);
QB_API BOOL SetWindowTextA(HWND hwnd, LPCSTR text);
QB_API int GetWindowTextW(HWND hwnd, LPWSTR buffer, int size);
QB_API int GetWindowTextA(HWND hwnd, LPSTR buffer, int size);
QB_API int GetWindowTextLengthW(HWND hwnd);

QB_API BOOL SetPropW(HWND hwnd, LPCWSTR name, HANDLE data);
QB_API HANDLE GetPropW(HWND hwnd, LPCWSTR name);
QB_API HANDLE RemovePropW(HWND hwnd, LPCWSTR name);

// Rectangles: a child's rectangle is kept in its parent's client
// coordinates; windows have no non-client area, so the client rectangle is
// (0, 0, width, height).
QB_API BOOL GetWindowRect(HWND hwnd, LPRECT rect);
QB_API BOOL GetClientRect(HWND hwnd, LPRECT rect);
QB_API BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
QB_API BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
QB_API BOOL ScreenToClient(HWND hwnd, POINT* pt);
QB_API BOOL ClientToScreen(HWND hwnd, POINT* pt);
QB_API int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count);
// Desktop 1024 x 768, device 240 x 320; the work area is the screen less
// 26 pixels at the top on the device, the whole screen on the desktop. The
// device shell rotates the screen and moves the work area (qb/devshell.h).
QB_API int GetSystemMetrics(int index);
QB_API BOOL SystemParametersInfoW(UINT action, UINT param, PVOID data, UINT winIni);

// ---- Focus, capture, cursor ---------------------------------------------------------
// Per thread. SetFocus sends WM_KILLFOCUS / WM_SETFOCUS; the controls turn
// them into their parent notifications (EN_SETFOCUS, LBN_SETFOCUS, ...).
QB_API HWND SetFocus(HWND hwnd);
QB_API HWND GetFocus();
QB_API HWND GetActiveWindow();
QB_API HWND SetActiveWindow(HWND hwnd);
// The foreground window is the machine's (any thread may set it). A handle
// with its lowest bit set brings the window's last active pop-up forward
// (the visible, enabled window it owns that was activated last).
QB_API BOOL SetForegroundWindow(HWND hwnd);
QB_API HWND GetForegroundWindow();
QB_API HWND SetCapture(HWND hwnd);
QB_API HWND GetCapture();
QB_API BOOL ReleaseCapture();
QB_API HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
QB_API HCURSOR SetCursor(HCURSOR cursor);
QB_API HCURSOR GetCursor();

// ---- Messages --------------------------------------------------------------------------
QB_API LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Converts the text of WM_SETTEXT, WM_GETTEXT, WM_GETTEXTLENGTH, CB_/LB_
// ADDSTRING, INSERTSTRING, GETLBTEXT/GETTEXT(LEN), FINDSTRING(EXACT),
// SELECTSTRING and EM_REPLACESEL with the current machine's ANSI code page.
QB_API LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
QB_API BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
QB_API BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
QB_API LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
QB_API LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
QB_API BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax);
QB_API BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg);
QB_API BOOL WaitMessage();
QB_API BOOL TranslateMessage(const MSG* msg);
QB_API LRESULT DispatchMessageW(const MSG* msg);
QB_API void PostQuitMessage(int exitCode);
QB_API BOOL InSendMessage();
QB_API UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC fn);
QB_API BOOL KillTimer(HWND hwnd, UINT_PTR id);

// ---- Dialogs ----------------------------------------------------------------------------
// `name` names an RT_DIALOG resource of `instance` whose data is a
// qb::DialogTemplate. -1 with the last error when the template is missing or
// the dialog (or one of its controls) cannot be created.
QB_API INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC proc, LPARAM param);
QB_API INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR name, HWND owner, DLGPROC proc, LPARAM param);
QB_API HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC proc, LPARAM param);
// The same from a template in memory (the stand-in's template form, not the
// packed binary one).
QB_API INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, const qb::DialogTemplate* tmpl, HWND owner,
                                       DLGPROC proc, LPARAM param);
QB_API HWND CreateDialogIndirectParamW(HINSTANCE instance, const qb::DialogTemplate* tmpl, HWND owner,
                                       DLGPROC proc, LPARAM param);
QB_API BOOL EndDialog(HWND dialog, INT_PTR result);
QB_API LRESULT DefDlgProcW(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam);
QB_API BOOL IsDialogMessageW(HWND dialog, LPMSG msg);
QB_API HWND GetDlgItem(HWND dialog, int id);
QB_API int GetDlgCtrlID(HWND hwnd);
QB_API LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT msg, WPARAM wParam, LPARAM lParam);
QB_API LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT msg, WPARAM wParam, LPARAM lParam);
QB_API BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
QB_API BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
QB_API UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int size);
QB_API UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int size);
QB_API UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned);
QB_API BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned);
QB_API BOOL CheckDlgButton(HWND dialog, int id, UINT check);
QB_API UINT IsDlgButtonChecked(HWND dialog, int id);
QB_API BOOL CheckRadioButton(HWND dialog, int firstId, int lastId, int checkId);
QB_API HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous);
QB_API BOOL MapDialogRect(HWND dialog, LPRECT rect);
QB_API LONG GetDialogBaseUnits();

// ---- Message boxes ------------------------------------------------------------------------
// Recorded and answered by the script (qb/ui_script.h); the default answer
// is the style's default button.
QB_API int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
QB_API int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
QB_API BOOL MessageBeep(UINT type);

// ---- Icons and images --------------------------------------------------------------------
// Icons are handles of the base platform (qb::CreateIconHandle). LoadIcon
// answers a shared handle per (module, name) that is never destroyed; so
// does LoadImage with LR_SHARED, otherwise each call makes a handle the
// caller destroys. A module icon must exist as RT_GROUP_ICON or RT_ICON in
// its resource table (ERROR_RESOURCE_NAME_NOT_FOUND otherwise); with a NULL
// instance the stock IDI_ icons are answered.
QB_API HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
QB_API HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags);

// ---- Fonts -------------------------------------------------------------------------------
// A font is a handle to its LOGFONT; stock fonts are never deleted.
QB_API HFONT CreateFontIndirectW(const LOGFONTW* lf);
QB_API HFONT CreateFontIndirectA(const LOGFONTA* lf);
QB_API int GetObjectW(HGDIOBJ object, int size, LPVOID buffer);
QB_API int GetObjectA(HGDIOBJ object, int size, LPVOID buffer);
QB_API BOOL DeleteObject(HGDIOBJ object);
QB_API HGDIOBJ GetStockObject(int index);

// ---- Shell execute -------------------------------------------------------------------------
// Nothing is started: the request is recorded (qb::ui::ShellRequests) and
// answered with a value above 32.
QB_API HINSTANCE ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                               INT showCmd);
QB_API HINSTANCE ShellExecuteA(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                               INT showCmd);

}  // extern "C"
