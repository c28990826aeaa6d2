// The class library's hyperlink control: a static control taken over
// (SubclassWindow) that shows a label and opens its target with the shell's
// "open" when clicked or when Enter or Space reach it.
//
// Headless, the control's text is its label: SetLabel changes the text the
// window shows, so a dialog's reader sees the label. Without a label the
// control's own text is the label; without a target the label is the
// target. Link colours default to blue (RGB(0, 0, 255)) and, once visited,
// purple (RGB(128, 0, 128)).
#pragma once

#include <atl/window.h>


namespace WTL {

template <class T, class TBase = ATL::CWindow, class TWinTraits = ATL::CControlWinTraits>
class CHyperLinkImpl : public ATL::CWindowImpl<T, TBase, TWinTraits> {
public:
    LPWSTR m_lpstrLabel = nullptr;
    LPWSTR m_lpstrHyperLink = nullptr;
    HCURSOR m_hCursor = nullptr;
    HFONT m_hFont = nullptr;  // the underlined form of the control's font
    COLORREF m_clrLink = RGB(0, 0, 255);
    COLORREF m_clrVisited = RGB(128, 0, 128);
    bool m_bVisited = false;

    CHyperLinkImpl() = default;
    CHyperLinkImpl(const CHyperLinkImpl&) = delete;
    CHyperLinkImpl& operator=(const CHyperLinkImpl&) = delete;
    ~CHyperLinkImpl() {
        delete[] m_lpstrLabel;
        delete[] m_lpstrHyperLink;
        if (m_hFont) ::DeleteObject(m_hFont);
    }

    BOOL SubclassWindow(HWND hwnd) {
        if (!ATL::CWindowImpl<T, TBase, TWinTraits>::SubclassWindow(hwnd)) return FALSE;
        Init();
        return TRUE;
    }

    // Copies of the label and target; FALSE when the buffer is too small.
    bool GetLabel(LPWSTR buffer, int length) const { return CopyOut(m_lpstrLabel, buffer, length); }
    bool GetHyperLink(LPWSTR buffer, int length) const { return CopyOut(m_lpstrHyperLink, buffer, length); }

    bool SetLabel(LPCWSTR label) {
        if (!Replace(&m_lpstrLabel, label)) return false;
        if (this->IsWindow()) ::SetWindowTextW(this->m_hWnd, m_lpstrLabel);
        return true;
    }
    bool SetHyperLink(LPCWSTR link) { return Replace(&m_lpstrHyperLink, link); }

    // Opens the target with the shell; true when the shell took it.
    bool Navigate() {
        if (!m_lpstrHyperLink) return false;
        HINSTANCE r = ::ShellExecuteW(nullptr, u"open", m_lpstrHyperLink, nullptr, nullptr, SW_SHOWNORMAL);
        bool ok = reinterpret_cast<ULONG_PTR>(r) > 32;
        if (ok) {
            m_bVisited = true;
            this->Invalidate();
        }
        return ok;
    }

    BEGIN_MSG_MAP(CHyperLinkImpl)
    MESSAGE_HANDLER(WM_LBUTTONDOWN, OnLButtonDown)
    MESSAGE_HANDLER(WM_LBUTTONUP, OnLButtonUp)
    MESSAGE_HANDLER(WM_CHAR, OnChar)
    MESSAGE_HANDLER(WM_GETDLGCODE, OnGetDlgCode)
    MESSAGE_HANDLER(WM_SETCURSOR, OnSetCursor)
    MESSAGE_HANDLER(WM_SETFONT, OnSetFont)
    END_MSG_MAP()

    LRESULT OnLButtonDown(UINT, WPARAM, LPARAM, BOOL&) {
        this->SetFocus();
        this->SetCapture();
        return 0;
    }
    LRESULT OnLButtonUp(UINT, WPARAM, LPARAM lParam, BOOL&) {
        if (::GetCapture() != this->m_hWnd) return 0;
        ::ReleaseCapture();
        RECT r{};
        this->GetClientRect(&r);
        int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
        if (x >= 0 && y >= 0 && x < (r.right > 0 ? r.right : 1) && y < (r.bottom > 0 ? r.bottom : 1)) Navigate();
        return 0;
    }
    LRESULT OnChar(UINT, WPARAM wParam, LPARAM, BOOL&) {
        if (wParam == VK_RETURN || wParam == VK_SPACE || wParam == u'\r') Navigate();
        return 0;
    }
    LRESULT OnGetDlgCode(UINT, WPARAM, LPARAM, BOOL&) { return DLGC_WANTCHARS; }
    LRESULT OnSetCursor(UINT, WPARAM, LPARAM, BOOL&) {
        ::SetCursor(m_hCursor);
        return TRUE;
    }
    LRESULT OnSetFont(UINT msg, WPARAM wParam, LPARAM lParam, BOOL&) {
        LRESULT r = this->DefWindowProc(msg, wParam, lParam);
        MakeUnderlineFont(reinterpret_cast<HFONT>(wParam));
        return r;
    }

private:
    void Init() {
        ATL::CWindow(this->m_hWnd).ModifyStyle(0, SS_NOTIFY);
        if (!m_lpstrLabel) {
            int n = this->GetWindowTextLength();
            auto* text = new WCHAR[static_cast<size_t>(n) + 1];
            this->GetWindowText(text, n + 1);
            delete[] m_lpstrLabel;
            m_lpstrLabel = text;
        } else {
            ::SetWindowTextW(this->m_hWnd, m_lpstrLabel);
        }
        if (!m_lpstrHyperLink) SetHyperLink(m_lpstrLabel);
        m_hCursor = ::LoadCursorW(nullptr, IDC_HAND);
        MakeUnderlineFont(this->GetFont());
    }

    void MakeUnderlineFont(HFONT base) {
        if (!base) base = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
        LOGFONTW lf{};
        if (!::GetObjectW(base, sizeof(lf), &lf)) return;
        lf.lfUnderline = TRUE;
        HFONT font = ::CreateFontIndirectW(&lf);
        if (!font) return;
        if (m_hFont) ::DeleteObject(m_hFont);
        m_hFont = font;
    }

    static bool Replace(LPWSTR* slot, LPCWSTR text) {
        size_t n = 0;
        while (text && text[n]) ++n;
        auto* copy = new WCHAR[n + 1];
        for (size_t i = 0; i < n; ++i) copy[i] = text[i];
        copy[n] = 0;
        delete[] *slot;
        *slot = copy;
        return true;
    }

    static bool CopyOut(LPCWSTR text, LPWSTR buffer, int length) {
        if (!buffer || length <= 0) return false;
        size_t n = 0;
        while (text && text[n]) ++n;
        if (static_cast<int>(n) >= length) return false;
        for (size_t i = 0; i < n; ++i) buffer[i] = text[i];
        buffer[n] = 0;
        return true;
    }
};

class CHyperLink : public CHyperLinkImpl<CHyperLink> {
public:
    DECLARE_WND_CLASS(u"QbHyperLink")
};

}  // namespace WTL
