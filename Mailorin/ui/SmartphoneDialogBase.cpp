/*
 * Adds the shared dialog behaviour around a message map that has already run. AfterMessageMap is
 * the way in: a handled message mostly just has its result passed on, while unhandled ones drive
 * the layout, the focus shift, the Back key and the scrolling. Two sets of child windows link the
 * steps. Caption codes and KeepWidth fill the one that Layout skips, and MoveNextToLabel keeps the
 * one of boxes shifted for lack of focus, which Layout needs for its widths.
 */
#include "SmartphoneDialogBase.h"

#include <device/aygshell.h>
#include <device/commctrl.h>
#include <qb/window.h>
#include <win/strings.h>

#include <algorithm>

namespace {

// The scroll position the shell keeps for a dialog is reset (wParam, lParam
// as the shell's request asks them).
void ResetScroll(HWND dialog, WPARAM wParam) { SendMessageW(dialog, DM_RESETSCROLL, wParam, 1); }

bool ClassIs(HWND hwnd, const char16_t* name) {
    WCHAR cls[64] = {};
    return GetClassNameW(hwnd, cls, 64) && _wcsicmp(cls, name) == 0;
}

// A child's rectangle in its dialog's client coordinates.
RECT ClientRectOf(HWND dialog, HWND child) {
    RECT r{};
    GetWindowRect(child, &r);
    // A null source window means screen coordinates; the rectangle is converted as its two corner
    // points.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

bool IsFocusCode(UINT code) {
    // List boxes and edit boxes use different numbers for the same two events, so both pairs are
    // tested.
    return code == LBN_SETFOCUS || code == LBN_KILLFOCUS || code == EN_SETFOCUS || code == EN_KILLFOCUS;
}

// The Back key comes to the dialog while an edit box has the focus (so that
// it deletes characters there), and goes back again once it loses it.
void OverrideBackKey(HWND dialog, bool toDialog) {
    HWND bar = SHFindMenuBar(dialog);
    if (!bar) return;
    constexpr WORD kMask = SHMBOF_NODEFAULT | SHMBOF_NOTIFY;
    // The low word says which flags change and the high word gives their values, so 0 there clears
    // both flags and gives the key back.
    SendMessageW(bar, SHCMBM_OVERRIDEKEY, VK_TBACK, MAKELPARAM(kMask, toDialog ? kMask : 0));
}

}  // namespace

CSmartphoneLayout::~CSmartphoneLayout() { Clear(); }

void CSmartphoneLayout::Clear() {
    m_unfocused.clear();
    m_keepWidth.clear();
    if (m_hBoldFont) DeleteObject(m_hBoldFont);
    // Reset so that Clear can run again: the dialog template's destructor calls it, and then this
    // class's own does.
    m_hBoldFont = nullptr;
}

INT_PTR CSmartphoneLayout::AfterMessageMap(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam, BOOL handled,
                                           LRESULT result) {
    if (handled) {
        // The derived handler has run by now, so captions it set are scanned as well. This happens
        // only when the map handles WM_INITDIALOG; the switch below has no case for it.
        if (msg == WM_INITDIALOG) {
            ApplyCaptionCodes(dialog);
            SHINITDLGINFO info{SHIDIM_FLAGS, dialog, SHIDIF_SIZEDLGFULLSCREEN};
            SHInitDialog(&info);
            return static_cast<INT_PTR>(result);
        }
        if (qb::DialogAnswersDirectly(msg)) return static_cast<INT_PTR>(result);
        // The handler may have destroyed the dialog, so the window is checked before the result is
        // stored in it.
        if (IsWindow(dialog)) SetWindowLongPtrW(dialog, DWLP_MSGRESULT, result);
        return TRUE;
    }
    switch (msg) {
    case WM_SIZE:
        Layout(dialog);
        break;
    case WM_SETTINGCHANGE:
        if (wParam == SETTINGCHANGE_RESET) ScrollFocusIntoView(dialog);
        break;
    case WM_COMMAND: {
        UINT code = HIWORD(wParam);
        if (!IsFocusCode(code)) break;
        MoveNextToLabel(reinterpret_cast<HWND>(lParam), code);
        // Only the edit box codes touch the Back key; a list box gaining or losing the focus just
        // moves.
        if (code == EN_SETFOCUS) OverrideBackKey(dialog, true);
        if (code == EN_KILLFOCUS) OverrideBackKey(dialog, false);
        break;
    }
    case WM_HOTKEY:
        if (HIWORD(lParam) == VK_TBACK) SHSendBackToFocusWindow(msg, wParam, lParam);
        break;
    default:
        break;
    }
    return FALSE;
}

void CSmartphoneLayout::ApplyCaptionCodes(HWND dialog) {
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        WCHAR text[MAX_PATH + 1] = {};
        int length = GetWindowTextW(child, text, MAX_PATH + 1);
        if (length <= 1 || text[0] != u'%') continue;
        int at = 0;
        // Codes are read in pairs until a character other than % stands at a pair's start.
        // "%b%wName" makes the control bold, keeps its width, stops at 4 and leaves "Name". A pair
        // with another letter is dropped without effect.
        for (; at + 1 < length && text[at] == u'%'; at += 2) {
            if (text[at + 1] == u'b') {
                // One bold font, made from the dialog's own at the first %b, serves all such
                // controls and must live until Clear.
                if (!m_hBoldFont) {
                    auto font = reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0));
                    if (!font) font = static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
                    LOGFONTW lf{};
                    if (GetObjectW(font, sizeof lf, &lf)) {
                        lf.lfWeight = FW_BOLD;
                        m_hBoldFont = CreateFontIndirectW(&lf);
                    }
                }
                if (m_hBoldFont) SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(m_hBoldFont), FALSE);
            } else if (text[at + 1] == u'w') {
                m_keepWidth.insert(child);
            }
        }
        SetWindowTextW(child, text + at);
    }
}

void CSmartphoneLayout::Layout(HWND dialog) {
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    auto style = static_cast<DWORD>(GetWindowLongPtrW(dialog, GWL_STYLE));
    if (style & WS_VSCROLL) work.right -= GetSystemMetrics(SM_CXVSCROLL);
    // The scroll bar is dropped and asked for again by any child that reaches below the work area.
    // Widths in this pass go by the bar present at its start.
    DWORD newStyle = style & ~static_cast<DWORD>(WS_VSCROLL);
    HWND focus = GetFocus();
    HWND previous = nullptr;
    for (HWND child = GetWindow(dialog, GW_CHILD); child; previous = child, child = GetWindow(child, GW_HWNDNEXT)) {
        RECT r = ClientRectOf(dialog, child);
        if (r.bottom > work.bottom - work.top) newStyle |= WS_VSCROLL;
        if (ClassIs(child, UPDOWN_CLASSW)) {
            // An up-down control is tied to the child just before it in window order, which
            // already has its new width, so the two must be neighbours in the template.
            if (previous) SendMessageW(child, UDM_SETBUDDY, reinterpret_cast<WPARAM>(previous), 0);
            continue;
        }
        if (m_keepWidth.count(child)) continue;
        auto childStyle = static_cast<DWORD>(GetWindowLongPtrW(child, GWL_STYLE));
        // SS_LEFT is 0, so left-aligned labels are stretched below, while the other types found in
        // these bits are centred at their own width.
        if (ClassIs(child, u"static") && (childStyle & 0x000F)) {
            LONG width = r.right - r.left;
            SetWindowPos(child, nullptr, (work.right - width) / 2, r.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        } else {
            // Its right margin equals its left one; a control whose margin
            // leaves no room keeps the width it has.
            LONG width = work.right - (IsUnfocused(child) ? 1 : 0) - 2 * r.left;
            // The extra pixel lines a shifted box up with its label. In a 176-pixel area a label
            // at 8 becomes 160 wide and ends at 168; its unfocused box at 7 becomes 161 wide and
            // also ends at 168.
            if (width > 0) SetWindowPos(child, nullptr, 0, 0, width, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER);
        }
        bool editable = ClassIs(child, u"edit") && !(childStyle & ES_READONLY);
        if ((editable || ClassIs(child, u"listbox")) && child != focus && !IsUnfocused(child))
            MoveNextToLabel(child, EN_KILLFOCUS);
    }
    if (newStyle != style) SetWindowLongPtrW(dialog, GWL_STYLE, static_cast<LONG_PTR>(static_cast<LONG>(newStyle)));
}

// Looks backwards in window order for the nearest static control and sets the box's left edge from
// it: for a label at 10, 11 with the focus and 9 without. The right edge stays, and since the
// label is the reference, repeated calls do not drift.
BOOL CSmartphoneLayout::MoveNextToLabel(HWND control, UINT code) {
    HWND label = nullptr;
    for (HWND h = GetWindow(control, GW_HWNDPREV); h && !label; h = GetWindow(h, GW_HWNDPREV))
        if (ClassIs(h, u"static")) label = h;
    if (!label) return FALSE;
    RECT labelRect{}, r{};
    GetWindowRect(label, &labelRect);
    GetWindowRect(control, &r);
    if (code == LBN_SETFOCUS || code == EN_SETFOCUS) {
        r.left = labelRect.left + 1;
        m_unfocused.erase(control);
    } else if (code == LBN_KILLFOCUS || code == EN_KILLFOCUS) {
        r.left = labelRect.left - 1;
        m_unfocused.insert(control);
    } else {
        return FALSE;
    }
    MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
    // The width is held at 0 when the label starts to the right of the box's right edge.
    return MoveWindow(control, r.left, r.top, std::max<LONG>(0, r.right - r.left), r.bottom - r.top, TRUE);
}

void CSmartphoneLayout::ScrollFocusIntoView(HWND dialog) {
    HWND focus = GetFocus();
    if (!focus || GetParent(focus) != dialog) {
        ResetScroll(dialog, 1);
        return;
    }
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    RECT r = ClientRectOf(dialog, focus);
    // How far the focused control reaches below the work area: a bottom at 200 in a height of 180
    // gives 20, and the contents move up 21.
    LONG below = r.bottom - (work.bottom - work.top);
    if (below <= 0) {
        ResetScroll(dialog, 1);
        return;
    }
    // The area that scrolls reaches down to the lowest control that follows
    // the focused one.
    RECT area = work;
    for (HWND h = GetWindow(focus, GW_HWNDNEXT); h; h = GetWindow(h, GW_HWNDNEXT)) {
        RECT s{};
        GetWindowRect(h, &s);
        area.bottom = std::max(area.bottom, s.bottom + 1);
    }
    // Converted only now, because the work area and the window rectangles compared above are all
    // in screen coordinates.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&area), 2);
    ScrollWindowEx(dialog, 0, -(below + 1), &area, nullptr, nullptr, nullptr, SW_SCROLLCHILDREN);
    ResetScroll(dialog, 0);
}
