/*
 * Gives list boxes, combo boxes and list views one set of item calls by looking up the window
 * class when called and sending the message that fits it. Attach comes first, since the other
 * methods send to the handle it stores. For a list view it also puts ListViewProc in front of the
 * control's own procedure and inserts a column, which ListViewProc refits whenever the list
 * changes size. The earlier procedure lives in a window property, so the static ListViewProc needs
 * no adapter object.
 */
#include "ListControlAdapter.h"

#include <device/commctrl.h>
#include <win/strings.h>

#include <algorithm>
#include <vector>

namespace {

// Shared by Attach and ListViewProc. The property holds the list view's earlier procedure, and its
// presence marks the control as already subclassed.
constexpr const char16_t* kOldProc = u"oldproc";

// A list or combo box item's text: its length is asked first, so that a
// text longer than the caller's buffer is cut instead of written past it.
int ReadListText(HWND control, UINT lengthMsg, UINT textMsg, int index, LPWSTR buffer, int size) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = 0;
    LRESULT length = SendMessageW(control, lengthMsg, static_cast<WPARAM>(index), 0);
    // List and combo boxes answer a bad index with a negative length; the caller then gets 0 and
    // the empty string set above.
    if (length < 0) return 0;
    // The length leaves out the NUL, so the text fits only when it is shorter than the buffer:
    // with size 10, nine characters are read directly and ten take the longer way.
    if (length < size) {
        LRESULT got = SendMessageW(control, textMsg, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer));
        return got < 0 ? 0 : static_cast<int>(got);
    }
    // The text messages carry no buffer size and write the whole text, so it needs room for every
    // character and the NUL.
    std::vector<WCHAR> whole(static_cast<size_t>(length) + 1, 0);
    if (SendMessageW(control, textMsg, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(whole.data())) < 0)
        return 0;
    // With size 10 and a text of 14 characters, nine are copied, the NUL goes to index 9 and the
    // result is 9.
    std::copy(whole.begin(), whole.begin() + (size - 1), buffer);
    buffer[size - 1] = 0;
    return size - 1;
}

}  // namespace

// KIND_BUTTON is told apart here, but the item methods treat it as they treat KIND_NONE.
CListControlAdapter::Kind CListControlAdapter::GetKind() const {
    WCHAR cls[64] = {};
    if (!m_hWnd || !GetClassNameW(m_hWnd, cls, 64)) return KIND_NONE;
    if (_wcsicmp(cls, u"listbox") == 0) return KIND_LISTBOX;
    if (_wcsicmp(cls, u"combobox") == 0) return KIND_COMBOBOX;
    if (_wcsicmp(cls, WC_LISTVIEWW) == 0) return KIND_LISTVIEW;
    if (_wcsicmp(cls, u"button") == 0) return KIND_BUTTON;
    return KIND_NONE;
}

BOOL CListControlAdapter::Attach(HWND control) {
    // The handle is kept even when the answer is FALSE, because GetKind reads it from the member.
    m_hWnd = control;
    Kind kind = GetKind();
    if (kind == KIND_NONE) return FALSE;
    if (kind != KIND_LISTVIEW) return TRUE;
    // Subclassed once: a second attach must not take its own procedure for
    // the control's.
    if (!GetPropW(control, kOldProc)) {
        // The property is set before the procedure is swapped, so ListViewProc finds the control's
        // own procedure from its first message. If the swap fails the property goes again, and a
        // later Attach can retry.
        auto own = GetWindowLongPtrW(control, GWLP_WNDPROC);
        SetPropW(control, kOldProc, reinterpret_cast<HANDLE>(own));
        if (!SetWindowLongPtrW(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ListViewProc)))
            RemovePropW(control, kOldProc);
    }
    RECT client{};
    GetClientRect(control, &client);
    LVCOLUMNW column{};
    column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
    column.fmt = LVCFMT_LEFT;
    column.cx = client.right - client.left;
    column.pszText = const_cast<LPWSTR>(u"");
    SendMessageW(control, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
    return TRUE;
}

LRESULT CALLBACK CListControlAdapter::ListViewProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto own = reinterpret_cast<WNDPROC>(GetPropW(hwnd, kOldProc));
    // The control handles the message first, so the size branch below asks about a list that
    // already has its new size.
    LRESULT result = own ? CallWindowProcW(own, hwnd, msg, wParam, lParam) : DefWindowProcW(hwnd, msg, wParam, lParam);
    if (msg == WM_DESTROY) {
        // The earlier procedure was read into a local before the property goes, so it can still be
        // put back, and messages after WM_DESTROY reach it directly.
        RemovePropW(hwnd, kOldProc);
        if (own) SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(own));
    } else if (msg == WM_SIZE) {
        // The column spans the list, less the scroll bar when the items do
        // not fit one page.
        int width = LOWORD(lParam);
        // With 8 rows to a page and 12 items, a 176-pixel list with a 13-pixel scroll bar gets a
        // 163-pixel column.
        if (SendMessageW(hwnd, LVM_GETCOUNTPERPAGE, 0, 0) < SendMessageW(hwnd, LVM_GETITEMCOUNT, 0, 0))
            width -= GetSystemMetrics(SM_CXVSCROLL);
        // A list narrower than the scroll bar would give a negative width, which the low word
        // would carry as a large number; it is held at 0.
        SendMessageW(hwnd, LVM_SETCOLUMNWIDTH, 0, MAKELPARAM(std::max(width, 0), 0));
    }
    return result;
}

int CListControlAdapter::AddItem(LPCWSTR text, int index) {
    switch (GetKind()) {
    case KIND_LISTBOX:
        return static_cast<int>(SendMessageW(m_hWnd, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)));
    case KIND_COMBOBOX:
        return static_cast<int>(SendMessageW(m_hWnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)));
    case KIND_LISTVIEW: {
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        // The item count is the index just past the last item: with items 0 to 2, the new one is
        // inserted at 3.
        item.iItem = index == -1 ? static_cast<int>(SendMessageW(m_hWnd, LVM_GETITEMCOUNT, 0, 0)) : index;
        item.pszText = const_cast<LPWSTR>(text);
        return static_cast<int>(SendMessageW(m_hWnd, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    }
    default:
        return -1;
    }
}

void CListControlAdapter::SetItemData(int index, LPARAM data) {
    switch (GetKind()) {
    case KIND_LISTBOX:
        SendMessageW(m_hWnd, LB_SETITEMDATA, static_cast<WPARAM>(index), data);
        break;
    case KIND_COMBOBOX:
        SendMessageW(m_hWnd, CB_SETITEMDATA, static_cast<WPARAM>(index), data);
        break;
    case KIND_LISTVIEW: {
        LVITEMW item{};
        // Only the data is marked as valid, so the item's text stays as it is.
        item.mask = LVIF_PARAM;
        item.iItem = index;
        item.lParam = data;
        SendMessageW(m_hWnd, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        break;
    }
    default:
        break;
    }
}

void CListControlAdapter::SelectItem(int index) {
    switch (GetKind()) {
    case KIND_LISTBOX:
        SendMessageW(m_hWnd, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
        break;
    case KIND_COMBOBOX:
        SendMessageW(m_hWnd, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        break;
    case KIND_LISTVIEW: {
        LVITEMW item{};
        // The mask names the same two bits as the state, so the item's other state bits are left
        // alone.
        item.state = item.stateMask = LVIS_FOCUSED | LVIS_SELECTED;
        // FALSE asks for the whole item to be visible, not just part of it.
        if (SendMessageW(m_hWnd, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item)))
            SendMessageW(m_hWnd, LVM_ENSUREVISIBLE, static_cast<WPARAM>(index), FALSE);
        break;
    }
    default:
        break;
    }
}

int CListControlAdapter::GetItemText(int index, LPWSTR buffer, int size) {
    switch (GetKind()) {
    case KIND_LISTBOX:
        return ReadListText(m_hWnd, LB_GETTEXTLEN, LB_GETTEXT, index, buffer, size);
    case KIND_COMBOBOX:
        return ReadListText(m_hWnd, CB_GETLBTEXTLEN, CB_GETLBTEXT, index, buffer, size);
    case KIND_LISTVIEW: {
        if (!buffer || size <= 0) return 0;
        // Cleared first, so a failed read leaves an empty string.
        buffer[0] = 0;
        LVITEMW item{};
        item.iSubItem = 0;
        item.pszText = buffer;
        item.cchTextMax = size;
        return static_cast<int>(
            SendMessageW(m_hWnd, LVM_GETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item)));
    }
    default:
        return 0;
    }
}

LPARAM CListControlAdapter::GetItemData(int index) {
    // GetSelectedIndex answers -1 for no selection, so its result can be passed straight in and
    // gives 0.
    if (index == -1) return 0;
    switch (GetKind()) {
    case KIND_LISTBOX:
        return SendMessageW(m_hWnd, LB_GETITEMDATA, static_cast<WPARAM>(index), 0);
    case KIND_COMBOBOX:
        return SendMessageW(m_hWnd, CB_GETITEMDATA, static_cast<WPARAM>(index), 0);
    case KIND_LISTVIEW: {
        LVITEMW item{};
        item.mask = LVIF_PARAM;
        item.iItem = index;
        return SendMessageW(m_hWnd, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)) ? item.lParam : 0;
    }
    default:
        return 0;
    }
}

int CListControlAdapter::GetItemCount() {
    switch (GetKind()) {
    case KIND_LISTBOX:
        return static_cast<int>(SendMessageW(m_hWnd, LB_GETCOUNT, 0, 0));
    case KIND_COMBOBOX:
        return static_cast<int>(SendMessageW(m_hWnd, CB_GETCOUNT, 0, 0));
    case KIND_LISTVIEW:
        return static_cast<int>(SendMessageW(m_hWnd, LVM_GETITEMCOUNT, 0, 0));
    default:
        return 0;
    }
}

int CListControlAdapter::GetSelectedIndex() {
    switch (GetKind()) {
    case KIND_LISTBOX:
        return static_cast<int>(SendMessageW(m_hWnd, LB_GETCURSEL, 0, 0));
    case KIND_COMBOBOX:
        return static_cast<int>(SendMessageW(m_hWnd, CB_GETCURSEL, 0, 0));
    case KIND_LISTVIEW:
        // The search begins after the given index, so -1 lets item 0 be found too; the first
        // selected item is the answer.
        return static_cast<int>(SendMessageW(m_hWnd, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    default:
        return -1;
    }
}
