// CSmartphoneDialogBase: the base of the account tool's full-screen dialogs.
// Its dialog procedure runs the derived dialog's message map first and then
// adds what the templates cannot say: formatting codes in control captions
// ("%b" bold, "%w" keep the template width, at the start of a caption), the
// controls stretched or centred to the work area with a vertical scroll bar
// when they do not fit, edit and list boxes kept beside their label with a
// one-pixel shift that shows the focus, the Back key deleting characters in
// edit boxes, and the focused control scrolled into view when the input
// panel changes the work area.
#pragma once

#include <atl/dialog.h>

#include <set>

// What the base keeps of its dialog, and what it does after the message map
// (the part that does not depend on the derived dialog).
class CSmartphoneLayout {
public:
    CSmartphoneLayout() = default;
    ~CSmartphoneLayout();
    CSmartphoneLayout(const CSmartphoneLayout&) = delete;
    CSmartphoneLayout& operator=(const CSmartphoneLayout&) = delete;

    // The dialog procedure's answer once the map has seen the message.
    INT_PTR AfterMessageMap(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam, BOOL handled, LRESULT result);

    BOOL MoveNextToLabel(HWND control, UINT code);
    BOOL IsUnfocused(HWND control) const { return m_unfocused.count(control) != 0; }
    void KeepWidth(HWND control) { m_keepWidth.insert(control); }
    void Clear();

private:
    void ApplyCaptionCodes(HWND dialog);
    void Layout(HWND dialog);
    void ScrollFocusIntoView(HWND dialog);

    HFONT m_hBoldFont = nullptr;
    std::set<HWND> m_unfocused;
    std::set<HWND> m_keepWidth;
};

template <class T>
class CSmartphoneDialogBase : public ATL::CDialogImpl<T> {
public:
    ~CSmartphoneDialogBase() override { m_layout.Clear(); }

    DLGPROC GetDialogProc() override { return SmartphoneDialogProc; }

    BOOL MoveNextToLabel(HWND control, UINT code) { return m_layout.MoveNextToLabel(control, code); }
    BOOL IsUnfocused(HWND control) const { return m_layout.IsUnfocused(control); }

protected:
    // A control the layout never moves or sizes.
    void KeepWidth(HWND control) { m_layout.KeepWidth(control); }

    static INT_PTR CALLBACK SmartphoneDialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        using Base = ATL::CDialogImplBaseT<ATL::CWindow>;
        ATL::CWndProcThunk* thunk = ATL::detail::ThunkOf(hwnd);
        auto* self = thunk ? static_cast<CSmartphoneDialogBase*>(static_cast<Base*>(thunk->pThis)) : nullptr;
        if (!self) return FALSE;
        ATL::_ATL_MSG current(hwnd, msg, wParam, lParam);
        const ATL::_ATL_MSG* outer = self->m_pCurrentMsg;
        self->m_pCurrentMsg = &current;
        LRESULT result = 0;
        BOOL handled = self->ProcessWindowMessage(self->m_hWnd, msg, wParam, lParam, result, 0);
        self->m_pCurrentMsg = outer;
        INT_PTR answer = self->m_layout.AfterMessageMap(hwnd, msg, wParam, lParam, handled, result);
        // The dialog is gone for the object once the outermost message ends.
        if (!handled && (msg == WM_DESTROY || msg == WM_NCDESTROY)) self->m_dwState |= WINSTATE_DESTROYED;
        Base::FinishIfDestroyed(self, outer);
        return answer;
    }

private:
    CSmartphoneLayout m_layout;
};
