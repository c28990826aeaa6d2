// Dialogs: creation from templates, the dialog manager's default procedure
// and keyboard handling, the modal loop and the dialog-item helpers.
#include "window/engine.h"

#include <qb/faults.h>
#include <qb/strings.h>
#include <qb/text.h>
#include <qb/window.h>
#include <win/base.h>
#include <win/module.h>
#include <win/strings.h>

#include <algorithm>

namespace qb::wnd {

// Deletes the font that Create made from the template. When ownedFont is null the dialog uses the
// stock system font, which is not the dialog's to delete.
DialogData::~DialogData() {
    if (ownedFont) DeleteObject(ownedFont);
}

// Recognises a dialog by its class, not by the window's current procedure, so a dialog whose
// GWLP_WNDPROC was replaced still counts. The lock is held across the lookup and the class test.
bool IsDialog(HWND hwnd) {
    std::lock_guard<std::recursive_mutex> lock(Lock());
    auto w = Find(hwnd);
    return w && w->cls->system && w->cls->proc == DefDlgProcW;
}

namespace {

// Pixels per dialog base unit, the same whatever font the dialog has. A horizontal dialog unit is
// a quarter of kBaseX and a vertical one an eighth of kBaseY.
constexpr int kBaseX = 6;
constexpr int kBaseY = 13;

// Multiplies before dividing so that the fraction is lost once, at the end: DluX(7) is 42 / 4 =
// 10, and DluY(14) is 182 / 8 = 22.
int DluX(int x) { return x * kBaseX / 4; }
int DluY(int y) { return y * kBaseY / 8; }

// The class test comes first, so control data of another kind of window is not read as DialogData.
// The pointer belongs to the window; code that may race with another thread calls this under
// Lock() and drops the pointer before unlocking.
DialogData* Data(HWND dialog) {
    if (!IsDialog(dialog)) return nullptr;
    return Control<DialogData>(dialog);
}

// The procedure lives in the window's extra bytes, which start as zero. Until Create stores it,
// DefDlgProcW finds null and goes straight to the default handling.
LONG_PTR DlgProcOf(HWND dialog) { return GetWindowLongPtrW(dialog, DWLP_DLGPROC); }

// Returns null when the template names no face, and Create then falls back to the system font.
// Otherwise the new font passes to the caller, which keeps it in DialogData.
HFONT TemplateFont(const qb::DialogTemplate* t) {
    if (!t->fontName) return nullptr;
    LOGFONTW lf{};
    // Points to pixels at 96 per inch; the minus sign asks for character height rather than cell
    // height. 9 points give -12, and 8 points give -(768 / 72) = -10.
    lf.lfHeight = -(static_cast<LONG>(t->pointSize) * 96 / 72);
    lf.lfWeight = FW_NORMAL;
    std::u16string face(qb::WView(t->fontName));
    // Leaves the last element of lfFaceName untouched; it is still zero from the initialisation
    // and ends the string.
    face.resize(std::min<size_t>(face.size(), LF_FACESIZE - 1));
    std::copy(face.begin(), face.end(), lf.lfFaceName);
    return CreateFontIndirectW(&lf);
}

// Looks at the control's own style bits, so a visible control in a hidden dialog counts. A dead
// handle reads as style 0 and is no tab stop.
bool IsTabStop(HWND h) {
    DWORD style = static_cast<DWORD>(GetWindowLongPtrW(h, GWL_STYLE));
    return (style & WS_TABSTOP) && !(style & WS_DISABLED) && (style & WS_VISIBLE);
}

// Builds the dialog for both the modal and the modeless calls: window, procedure, font, controls,
// WM_INITDIALOG, focus, then showing. Returns null when a window can't be created or when the
// dialog procedure destroys the dialog while it initialises.
HWND Create(HINSTANCE instance, const qb::DialogTemplate* t, HWND owner, DLGPROC proc, LPARAM param, bool modal) {
    if (!t) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Visibility is held back so that the dialog doesn't appear before its controls exist and
    // WM_INITDIALOG has run. The template's own style is consulted again at the end.
    DWORD style = t->style & ~static_cast<DWORD>(WS_VISIBLE);
    if (style & DS_CONTROL) style |= WS_CHILD;
    if (!(style & WS_CHILD)) style |= WS_POPUP;
    int x = DluX(t->x), y = DluY(t->y), cx = DluX(t->cx), cy = DluY(t->cy);
    HWND parent = owner;
    // CreateWindowExW refuses WS_CHILD without a parent, so an ownerless DS_CONTROL dialog becomes
    // a top-level window here.
    if ((style & WS_CHILD) && !owner) style &= ~static_cast<DWORD>(WS_CHILD);
    // Centring replaces the template's position. In a work area from 0 to 1000, a dialog 300 wide
    // gets x = 0 + (1000 - 300) / 2 = 350.
    if (t->style & DS_CENTER) {
        RECT work{};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        x = work.left + (work.right - work.left - cx) / 2;
        y = work.top + (work.bottom - work.top - cy) / 2;
    }
    HWND dialog =
        CreateWindowExW(t->exStyle, DialogClassName(Current()), t->caption, style, x, y, cx, cy, parent, nullptr,
                        instance, nullptr);
    if (!dialog) return nullptr;
    // Stored after creation, so the dialog procedure doesn't see WM_NCCREATE or WM_CREATE, but
    // before the controls are made, so it does see what they send while being created.
    SetWindowLongPtrW(dialog, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));
    DialogData* data = Data(dialog);
    data->modal = modal;
    data->ownedFont = TemplateFont(t);
    HFONT font = data->ownedFont ? data->ownedFont : static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
    // A template font is announced through the window procedure, so the dialog procedure sees
    // WM_SETFONT. The fallback font goes directly to DefWindowProcW, past the dialog procedure.
    if (data->ownedFont)
        SendMessageW(dialog, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    else
        DefWindowProcW(dialog, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    // Template order becomes child order, and GetDlgItem and GetNextDlgTabItem both search in that
    // order.
    for (UINT i = 0; i < t->itemCount; ++i) {
        const qb::DialogItemTemplate& it = t->items[i];
        // WS_CHILD is forced because CreateWindowExW takes the menu argument as the control id for
        // child windows alone.
        HWND control = CreateWindowExW(it.exStyle, it.className, it.text, it.style | WS_CHILD, DluX(it.x), DluY(it.y),
                                       DluX(it.cx), DluY(it.cy), dialog,
                                       reinterpret_cast<HMENU>(static_cast<UINT_PTR>(it.id)), instance, nullptr);
        // One failed control fails the whole dialog. The error is read before DestroyWindow, whose
        // handlers may overwrite it, and a zero is replaced so that the caller gets a reason.
        if (!control) {
            DWORD err = GetLastError();
            DestroyWindow(dialog);
            SetLastError(err ? err : ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        // The low style bits mean different things to different control classes, hence the class
        // check. If several default buttons are present, the last one wins.
        if ((it.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
            WCHAR cls[16];
            if (GetClassNameW(control, cls, 16) && EqualsNoCase(WView(cls), u"Button")) data->defId = it.id;
        }
    }
    HWND first = nullptr;
    // Finds the first visible, enabled tab stop among the direct children; it stays null if there
    // is none.
    for (HWND h = GetWindow(dialog, GW_CHILD); h && !first; h = GetWindow(h, GW_HWNDNEXT))
        if (IsTabStop(h)) first = h;
    // The procedure gets the proposed focus control in wParam. A nonzero answer accepts it; zero
    // means the procedure has dealt with the focus itself.
    LRESULT focusDefault = SendMessageW(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param);
    // The dialog procedure may have destroyed the dialog, or the control checked on the next line,
    // while it handled WM_INITDIALOG.
    if (!IsWindow(dialog)) return nullptr;
    if (focusDefault && first && IsWindow(first)) SetFocus(first);
    // A modal dialog is shown by RunModalLoop instead, whether or not its template has WS_VISIBLE.
    if (!modal && (t->style & WS_VISIBLE)) ShowWindow(dialog, SW_SHOWNORMAL);
    return dialog;
}

// Yields null when the resource is missing or can't be loaded. The result points at the locked
// resource data, which the callers read and don't free.
const qb::DialogTemplate* FindTemplate(HINSTANCE instance, LPCWSTR name) {
    HRSRC res = FindResourceW(instance, name, RT_DIALOG);
    if (!res) return nullptr;
    HGLOBAL data = LoadResource(instance, res);
    if (!data) return nullptr;
    return static_cast<const qb::DialogTemplate*>(LockResource(data));
}

// Owned pop-ups don't count as descendants, since IsChild follows parents and not owners.
HWND Descendant(HWND dialog, HWND h) { return h && (h == dialog || IsChild(dialog, h)) ? h : nullptr; }

// Enter: the focused push button, else the default button (DM_GETDEFID).
void PressEnter(HWND dialog, HWND focus) {
    // Stays in force when the dialog answers DM_GETDEFID without the DC_HASDEFID mark.
    int id = IDOK;
    HWND button = nullptr;
    if (focus && focus != dialog) {
        // The control's dialog code decides whether it is a push button, so a custom control can
        // take Enter by returning one of these flags.
        LRESULT code = SendMessageW(focus, WM_GETDLGCODE, 0, 0);
        if (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) {
            button = focus;
            id = GetDlgCtrlID(focus);
        }
    }
    if (!button) {
        LRESULT def = SendMessageW(dialog, DM_GETDEFID, 0, 0);
        if (HIWORD(def) == DC_HASDEFID) id = LOWORD(def);
        button = GetDlgItem(dialog, id);
    }
    // A disabled or hidden button swallows the key. With no button for the id, the command is
    // still sent, with a null control handle, so a dialog without an OK button can react to Enter.
    if (button && (!IsWindowEnabled(button) || !IsWindowVisible(button))) return;
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

// Sends IDCANCEL even when the dialog has no such control, while a disabled Cancel button blocks
// it. The Escape key, WM_CLOSE and the idle fallback of the modal loop share this path.
void PressEscape(HWND dialog) {
    HWND cancel = GetDlgItem(dialog, IDCANCEL);
    if (cancel && !IsWindowEnabled(cancel)) return;
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
}

// Whether the dialog was ended, and with what; false when it is gone. Read
// under the engine's lock: another thread may end the dialog.
bool Ended(HWND dialog, bool* ended, INT_PTR* result) {
    std::lock_guard<std::recursive_mutex> lock(Lock());
    DialogData* d = Data(dialog);
    if (!d) return false;
    *ended = d->ended;
    // While the dialog is still running the caller's result is left alone, which keeps the -1 that
    // RunModalLoop starts with.
    if (d->ended) *result = d->result;
    return true;
}

// If the focused control is the sole tab stop, the search returns it and SetFocus does nothing.
void MoveFocus(HWND dialog, bool previous) {
    HWND next = GetNextDlgTabItem(dialog, GetFocus(), previous ? TRUE : FALSE);
    if (next) SetFocus(next);
}

}  // namespace

// Runs a dialog until EndDialog sets its flag or the window disappears, then restores the owner
// and destroys the dialog. Queued messages go first; when the queue is empty, the script supplies
// the next user action.
INT_PTR RunModalLoop(HWND dialog, HWND owner) {
    // Remembered so that an owner which was already disabled stays disabled afterwards.
    bool ownerWasEnabled = owner && IsWindowEnabled(owner);
    if (ownerWasEnabled) EnableWindow(owner, FALSE);
    ShowWindow(dialog, SW_SHOWNORMAL);
    bool unscripted = false;
    int idleActions = 0;
    // The answer if the dialog is destroyed without EndDialog.
    INT_PTR result = -1;
    for (;;) {
        bool ended = false;
        if (!Ended(dialog, &ended, &result)) break;  // destroyed under the loop
        if (ended) break;
        MSG msg;
        // The null filter takes messages for other windows of the thread too, so they keep working
        // while the dialog is up.
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // The quit message has been taken off the queue, so it is posted again for the outer
            // loop. The flag set by EndDialog is tested before the next peek, otherwise this loop
            // would fetch the same quit message again.
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));
                EndDialog(dialog, 0);
                continue;
            }
            if (!IsDialogMessageW(dialog, &msg)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            continue;
        }
        // Idle: the script decides what the user does next.
        if (++idleActions <= 10000 && RunNextAction(dialog)) continue;
        // The count covers the whole run and isn't reset by messages: 10000 idle turns may ask the
        // script, and the next one cancels the dialog.
        if (idleActions > 10000) RecordScriptError("dialog script made no progress; dialog cancelled");
        unscripted = true;
        // Escape comes first so that the dialog procedure can end the dialog with its own result.
        // If it is still running after that, it is ended with IDCANCEL.
        PressEscape(dialog);
        bool endedNow = false;
        INT_PTR ignored = 0;
        if (Ended(dialog, &endedNow, &ignored) && !endedNow) EndDialog(dialog, IDCANCEL);
    }
    RecordDialogRun(dialog, result, unscripted);
    // The owner is enabled before the dialog goes away, the usual Win32 order, so that activation
    // returns to an enabled window.
    if (ownerWasEnabled && IsWindow(owner)) EnableWindow(owner, TRUE);
    // EndDialog merely marks a modal dialog; its window is destroyed here, after the run was
    // recorded.
    if (IsWindow(dialog)) DestroyWindow(dialog);
    if (owner && IsWindow(owner)) SetActiveWindow(owner);
    return result;
}

}  // namespace qb::wnd

using namespace qb::wnd;

extern "C" {

// Every failure before the loop gives -1. The owner is validated before anything is built, and a
// null owner is allowed.
INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, const qb::DialogTemplate* t, HWND owner, DLGPROC proc,
                                LPARAM param) {
    if (qb::Injected("DialogBoxParam")) return -1;
    if (owner && !FindOrFail(owner)) return -1;
    HWND dialog = Create(instance, t, owner, proc, param, true);
    if (!dialog) return -1;
    return RunModalLoop(dialog, owner);
}

INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC proc, LPARAM param) {
    const qb::DialogTemplate* t = FindTemplate(instance, name);
    if (!t) return -1;
    return DialogBoxIndirectParamW(instance, t, owner, proc, param);
}

INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR name, HWND owner, DLGPROC proc, LPARAM param) {
    // An integer resource id is a small number in a pointer, so it is passed on unchanged instead
    // of being read as a string.
    if (IS_INTRESOURCE(name)) return DialogBoxParamW(instance, reinterpret_cast<LPCWSTR>(name), owner, proc, param);
    std::u16string wide = qb::AnsiToWide(name, qb::Current().AnsiCodePage());
    return DialogBoxParamW(instance, wide.c_str(), owner, proc, param);
}

// Returns as soon as the dialog is set up. The caller's message loop has to call IsDialogMessageW
// for the keyboard handling.
HWND CreateDialogIndirectParamW(HINSTANCE instance, const qb::DialogTemplate* t, HWND owner, DLGPROC proc,
                                LPARAM param) {
    if (qb::Injected("CreateDialogParam")) return nullptr;
    if (owner && !FindOrFail(owner)) return nullptr;
    return Create(instance, t, owner, proc, param, false);
}

HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC proc, LPARAM param) {
    const qb::DialogTemplate* t = FindTemplate(instance, name);
    if (!t) return nullptr;
    return CreateDialogIndirectParamW(instance, t, owner, proc, param);
}

// Records the result and returns at once; the window survives. A modal dialog is destroyed by its
// loop, a modeless one is just hidden.
BOOL EndDialog(HWND dialog, INT_PTR result) {
    // Both values are copied out under the lock, because the dialog and its data may be gone once
    // it is released.
    bool modal;
    DWORD thread;
    {
        // Under the lock: the owner thread may be reading the flag, or
        // destroying the dialog and its data.
        std::lock_guard<std::recursive_mutex> lock(Lock());
        DialogData* d = Data(dialog);
        auto w = Find(dialog);
        if (!d || !w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        d->ended = true;
        d->result = result;
        modal = d->modal;
        thread = w->thread;
    }
    if (!modal) ShowWindow(dialog, SW_HIDE);
    // Wake the owner thread's loop when another thread ended the dialog.
    if (auto q = QueueOf(thread)) Wake(*q);
    return TRUE;
}

// Window procedure of the dialog class: the dialog procedure gets the message first, and what it
// leaves unhandled falls through to the dialog manager's defaults.
LRESULT DefDlgProcW(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto proc = reinterpret_cast<DLGPROC>(DlgProcOf(dialog));
    if (proc) {
        // The result slot is cleared so that a handled message without an explicit result answers
        // 0. The old value is put back when the message wasn't handled, so a nested message
        // doesn't wipe the result of an outer one.
        LONG_PTR saved = GetWindowLongPtrW(dialog, DWLP_MSGRESULT);
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, 0);
        INT_PTR handled = proc(dialog, msg, wParam, lParam);
        if (qb::DialogAnswersDirectly(msg)) {
            // For these messages the procedure's return value is itself the answer. Zero from
            // WM_INITDIALOG is passed on too, because Create reads it as "leave the focus alone".
            if (handled || msg == WM_INITDIALOG) return handled;
        } else if (handled) {
            // The procedure may have destroyed the dialog, and its result slot with it.
            LRESULT r = IsWindow(dialog) ? GetWindowLongPtrW(dialog, DWLP_MSGRESULT) : 0;
            return r;
        }
        if (IsWindow(dialog)) SetWindowLongPtrW(dialog, DWLP_MSGRESULT, saved);
    }
    if (!IsWindow(dialog)) return 0;
    switch (msg) {
    // Closing is turned into a Cancel command; whether the dialog ends is up to its procedure.
    case WM_CLOSE:
        PressEscape(dialog);
        return 0;
    // The id travels in the low word and the mark that it is valid in the high word; PressEnter
    // takes them apart again.
    case DM_GETDEFID: {
        DialogData* d = Data(dialog);
        return d ? MAKELRESULT(d->defId, DC_HASDEFID) : 0;
    }
    case DM_SETDEFID: {
        DialogData* d = Data(dialog);
        if (d) d->defId = static_cast<WORD>(wParam);
        return TRUE;
    }
    case WM_NEXTDLGCTL:
        // With lParam set, wParam is the control to focus. Without it, wParam is a direction: zero
        // moves to the next tab stop, nonzero to the previous one.
        if (lParam) {
            if (wParam) SetFocus(reinterpret_cast<HWND>(wParam));
        } else {
            MoveFocus(dialog, wParam != 0);
        }
        return 0;
    case WM_INITDIALOG:
    case WM_COMMAND:
    case WM_NOTIFY:
        return 0;
    default:
        return DefWindowProcW(dialog, msg, wParam, lParam);
    }
}

// TRUE means the message has been dealt with, dispatching included, so the caller must not
// dispatch it again. FALSE leaves a message for a window outside the dialog to the caller.
BOOL IsDialogMessageW(HWND dialog, LPMSG msg) {
    if (!msg || !IsWindow(dialog) || !Descendant(dialog, msg->hwnd)) return FALSE;
    if (msg->message == WM_KEYDOWN) {
        HWND target = msg->hwnd;
        // The target is asked about this very key before the dialog claims it. A control that
        // wants it gets it through the normal dispatch below.
        LRESULT code = SendMessageW(target, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg));
        switch (msg->wParam) {
        case VK_RETURN:
            if (code & DLGC_WANTALLKEYS) break;
            PressEnter(dialog, target);
            return TRUE;
        case VK_ESCAPE:
            if (code & DLGC_WANTALLKEYS) break;
            PressEscape(dialog);
            return TRUE;
        case VK_TAB:
            if (code & (DLGC_WANTTAB | DLGC_WANTALLKEYS)) break;
            MoveFocus(dialog, false);
            return TRUE;
        default:
            break;
        }
    }
    TranslateMessage(msg);
    DispatchMessageW(msg);
    return TRUE;
}

// Searches direct children and returns the first match, so with duplicate ids the control created
// earlier wins.
HWND GetDlgItem(HWND dialog, int id) {
    std::lock_guard<std::recursive_mutex> lock(Lock());
    auto w = FindOrFail(dialog);
    if (!w) return nullptr;
    for (HWND h : w->children) {
        auto c = Find(h);
        if (c && static_cast<int>(c->id) == id) return h;
    }
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

int GetDlgCtrlID(HWND hwnd) { return static_cast<int>(GetWindowLongPtrW(hwnd, GWLP_ID)); }

// A missing control yields 0, which looks the same as a control that answers 0; GetLastError tells
// them apart.
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT msg, WPARAM wParam, LPARAM lParam) {
    HWND h = GetDlgItem(dialog, id);
    return h ? SendMessageW(h, msg, wParam, lParam) : 0;
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT msg, WPARAM wParam, LPARAM lParam) {
    HWND h = GetDlgItem(dialog, id);
    return h ? SendMessageA(h, msg, wParam, lParam) : 0;
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
    HWND h = GetDlgItem(dialog, id);
    return h ? SetWindowTextW(h, text) : FALSE;
}

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
    HWND h = GetDlgItem(dialog, id);
    return h ? SetWindowTextA(h, text) : FALSE;
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int size) {
    // Emptied first, so the caller finds an empty string even if the control doesn't exist.
    if (buffer && size > 0) buffer[0] = 0;
    HWND h = GetDlgItem(dialog, id);
    return h ? static_cast<UINT>(GetWindowTextW(h, buffer, size)) : 0;
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int size) {
    if (buffer && size > 0) buffer[0] = 0;
    HWND h = GetDlgItem(dialog, id);
    return h ? static_cast<UINT>(GetWindowTextA(h, buffer, size)) : 0;
}

// Accepts one decimal number with optional spaces around it, and a minus sign if isSigned. " 42 "
// gives 42, while "42a" and "+5" give 0. Since 0 is also a valid value, success shows in
// translated alone.
UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned) {
    if (translated) *translated = FALSE;
    HWND h = GetDlgItem(dialog, id);
    if (!h) return 0;
    WCHAR buf[64];
    GetWindowTextW(h, buf, 64);
    std::u16string s(buf);
    size_t i = 0;
    while (i < s.size() && s[i] == u' ') ++i;
    bool negative = false;
    if (isSigned && i < s.size() && s[i] == u'-') {
        negative = true;
        ++i;
    }
    if (i >= s.size() || s[i] < u'0' || s[i] > u'9') return 0;
    unsigned long long v = 0;
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
        v = v * 10 + static_cast<unsigned>(s[i] - u'0');
        // Tested after each digit, so v is at most 0xFFFFFFFF before the next multiplication and
        // can't wrap in 64 bits.
        if (v > 0xFFFFFFFFull) return 0;
    }
    while (i < s.size() && s[i] == u' ') ++i;
    if (i != s.size()) return 0;
    if (isSigned) {
        // The negative range reaches one further: 2147483648 passes with a minus sign and fails
        // without.
        if (negative ? v > 0x80000000ull : v > 0x7FFFFFFFull) return 0;
        if (translated) *translated = TRUE;
        // Negative values come back in two's complement: "-5" gives 0xFFFFFFFB, which the caller
        // casts to int.
        return negative ? static_cast<UINT>(-static_cast<long long>(v)) : static_cast<UINT>(v);
    }
    if (translated) *translated = TRUE;
    return static_cast<UINT>(v);
}

// The flag decides how the bits are read: 0xFFFFFFFF is written as "-1" when signed and as
// "4294967295" otherwise.
BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned) {
    std::string s = isSigned ? std::to_string(static_cast<INT>(value)) : std::to_string(value);
    return SetDlgItemTextW(dialog, id, qb::ToUtf16(s).c_str());
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
    HWND h = GetDlgItem(dialog, id);
    if (!h) return FALSE;
    SendMessageW(h, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
    HWND h = GetDlgItem(dialog, id);
    return h ? static_cast<UINT>(SendMessageW(h, BM_GETCHECK, 0, 0)) : 0;
}

// Covers both ends of the id range and skips ids without a control. If checkId lies outside the
// range, the whole group ends up unchecked.
BOOL CheckRadioButton(HWND dialog, int firstId, int lastId, int checkId) {
    for (int id = firstId; id <= lastId; ++id) {
        HWND h = GetDlgItem(dialog, id);
        if (h) SendMessageW(h, BM_SETCHECK, id == checkId ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    return TRUE;
}

// Walks the direct children as a ring, starting beside `control`, and returns the first tab stop
// it meets.
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
    std::vector<HWND> kids;
    for (HWND h = GetWindow(dialog, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) kids.push_back(h);
    if (kids.empty()) return nullptr;
    auto n = static_cast<int>(kids.size());
    int at = static_cast<int>(std::find(kids.begin(), kids.end(), control) - kids.begin());
    // For a control that isn't a direct child, or null, the start is chosen so that the first step
    // lands on an end: n - 1 wraps forward to 0, and 0 wraps back to n - 1.
    if (at >= n) at = previous ? 0 : n - 1;
    for (int k = 1; k <= n; ++k) {
        // The remainder of a negative number is negative in C++, hence the added n: with n = 3, at
        // = 0 and one step back, -1 becomes 2. The last step, k = n, tries the starting control
        // itself.
        int i = ((previous ? at - k : at + k) % n + n) % n;
        if (IsTabStop(kids[static_cast<size_t>(i)])) return kids[static_cast<size_t>(i)];
    }
    return control;
}

// Converts dialog units to pixels in place: a right edge of 40 becomes 60 and a bottom of 14
// becomes 22. A null rectangle is reported with the same error as a bad window.
BOOL MapDialogRect(HWND dialog, LPRECT rect) {
    if (!IsDialog(dialog) || !rect) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    rect->left = DluX(rect->left);
    rect->right = DluX(rect->right);
    rect->top = DluY(rect->top);
    rect->bottom = DluY(rect->bottom);
    return TRUE;
}

LONG GetDialogBaseUnits() { return MAKELONG(kBaseX, kBaseY); }

}  // extern "C"
