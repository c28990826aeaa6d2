// CListControlAdapter: one interface over a list box, a combo box or a list
// view, chosen by the control's window class each time it is used.
#pragma once

#include <win/window.h>

class CListControlAdapter {
public:
    // The control's kind, from its class name (compared without regard to
    // case): "listbox", "combobox", "SysListView32", "button"; anything else
    // (or a handle that is no window) is KIND_NONE.
    enum Kind { KIND_NONE = 0, KIND_LISTBOX = 1, KIND_COMBOBOX = 2, KIND_LISTVIEW = 3, KIND_BUTTON = 4 };

    CListControlAdapter() : m_hWnd(nullptr) {}
    virtual ~CListControlAdapter() = default;
    CListControlAdapter(const CListControlAdapter&) = delete;
    CListControlAdapter& operator=(const CListControlAdapter&) = delete;

    // Keeps the handle; FALSE for a control of no list kind. A list view is
    // subclassed (its own procedure kept in the property "oldproc", so that
    // its one column follows its width) and gets its column.
    BOOL Attach(HWND control);
    Kind GetKind() const;
    HWND Handle() const { return m_hWnd; }

    // The new item's index (-1 when it cannot be added). A list view inserts
    // at `index`, or at the end for -1; the other kinds add at the end (in
    // their sort order).
    int AddItem(LPCWSTR text, int index = -1);
    void SetItemData(int index, LPARAM data);
    void SelectItem(int index);
    // Copies at most size - 1 characters of the item's text and a NUL; the
    // count copied (0 when there is no such item).
    int GetItemText(int index, LPWSTR buffer, int size);
    LPARAM GetItemData(int index);
    int GetItemCount();
    // -1 when no item is selected.
    int GetSelectedIndex();

private:
    static LRESULT CALLBACK ListViewProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

    HWND m_hWnd;
};
