// The list view control (device/commctrl.h): items with a text, a parameter
// and a state, columns with a width, and a page of rows that LVM_ENSUREVISIBLE
// moves. State changes are told to the parent once the engine's lock is let
// go, so that a parent on another thread cannot deadlock with the control.
#include "window/engine.h"

#include <device/commctrl.h>
#include <qb/text.h>

#include <algorithm>

namespace qb::wnd {

namespace {

// Holds a list view's rows and columns and answers the LVM_ messages about them. ListViewProc
// takes the engine's lock, finds the control's data and lets ItemMessage do the work; state
// changes go through SetState, which writes them into a list instead of telling the parent at
// once. After the lock is released, Notify sends that list to the parent as LVN_ITEMCHANGED.
// Indexes in it are those at the time of the change.
struct ListViewItem {
    std::u16string text;
    LPARAM param = 0;
    UINT state = 0;
};

struct ListViewColumn {
    int fmt = LVCFMT_LEFT;
    int width = 0;
    std::u16string text;
};

// Columns and items are independent: an item stores one text, that of column 0, whatever the
// number of columns. The field top is the index of the first visible row and moves only in
// LVM_ENSUREVISIBLE.
struct ListViewData : ControlData {
    std::vector<ListViewItem> items;
    std::vector<ListViewColumn> columns;
    int top = 0;
};

// A snapshot of one change. It copies the item's parameter, because by the time the parent is told
// the item may have moved or changed.
struct StateChange {
    int item;
    UINT oldState;
    UINT newState;
    LPARAM param;
};

// Takes INT_PTR so that an index from wParam is tested at full width, before it is narrowed to
// int.
bool Valid(const ListViewData* d, INT_PTR i) { return d && i >= 0 && i < static_cast<INT_PTR>(d->items.size()); }

int PerPage(HWND hwnd) {
    RECT r{};
    GetClientRect(hwnd, &r);
    // Counts whole rows only; the division drops a partly visible last row. The clamp keeps a
    // rectangle of negative height from giving a negative count.
    return std::max<int>(0, (r.bottom - r.top) / QB_LISTVIEW_ROW_HEIGHT);
}

LRESULT CopyOut(const std::u16string& text, LPWSTR out, int size) {
    if (!out || size <= 0) return 0;
    return CopyTextOut(text, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(out));
}

// Applies (state & mask) to one item, keeping one focused item and, with
// LVS_SINGLESEL, one selected item; records what changed.
void SetState(HWND hwnd, ListViewData* d, int i, UINT state, UINT mask, std::vector<StateChange>* changes) {
    // Skips items whose state would stay the same, so the parent hears of real changes only.
    auto set = [&](int k, UINT newState) {
        ListViewItem& it = d->items[static_cast<size_t>(k)];
        if (it.state == newState) return;
        changes->push_back(StateChange{k, it.state, newState, it.param});
        it.state = newState;
    };
    // Bits outside the mask keep their old value. With selected (2) set, state 1 and mask 1 give
    // (2 & ~1) | 1 = 3, focused and selected.
    UINT wanted = (d->items[static_cast<size_t>(i)].state & ~mask) | (state & mask);
    bool single = (GetWindowLongPtrW(hwnd, GWL_STYLE) & LVS_SINGLESEL) != 0;
    UINT exclusive = LVIS_FOCUSED | (single ? LVIS_SELECTED : 0u);
    for (int k = 0; k < static_cast<int>(d->items.size()); ++k) {
        if (k == i) continue;
        // Other items lose only bits that this call sets. In the example above wanted is 3 but the
        // mask is 1, so with LVS_SINGLESEL others lose the focus and not the selection. Clearing a
        // bit takes nothing from the others. They are changed before item i, so the parent hears
        // of the loss before the gain.
        UINT drop = exclusive & wanted & mask;
        if (d->items[static_cast<size_t>(k)].state & drop) set(k, d->items[static_cast<size_t>(k)].state & ~drop);
    }
    set(i, wanted);
}

// Sends one WM_NOTIFY per change and waits for each. It must run without the engine's lock, since
// the parent may live on another thread or call back into this control.
void Notify(HWND hwnd, const std::vector<StateChange>& changes) {
    HWND parent = GetParent(hwnd);
    if (!parent) return;
    for (const StateChange& c : changes) {
        NMLISTVIEW nm{};
        nm.hdr.hwndFrom = hwnd;
        nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hwnd));
        nm.hdr.code = LVN_ITEMCHANGED;
        nm.iItem = c.item;
        nm.uNewState = c.newState;
        nm.uOldState = c.oldState;
        nm.uChanged = LVIF_STATE;
        nm.lParam = c.param;
        SendMessageW(parent, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm));
    }
}

// Item and column messages; everything here runs under the engine's lock.
LRESULT ItemMessage(HWND hwnd, ListViewData* d, UINT msg, WPARAM wParam, LPARAM lParam,
                    std::vector<StateChange>* changes) {
    auto* item = reinterpret_cast<LVITEMW*>(lParam);
    auto index = static_cast<INT_PTR>(wParam);
    switch (msg) {
    case LVM_GETITEMCOUNT:
        return static_cast<LRESULT>(d->items.size());
    case LVM_INSERTITEMW: {
        if (!item) return -1;
        // An index past the end appends and a negative one inserts at the front: with 3 items, 99
        // becomes 3. The caller gets the position really used.
        auto at = std::clamp<INT_PTR>(item->iItem, 0, static_cast<INT_PTR>(d->items.size()));
        ListViewItem it;
        if ((item->mask & LVIF_TEXT) && item->pszText) it.text = WView(item->pszText);
        if (item->mask & LVIF_PARAM) it.param = item->lParam;
        d->items.insert(d->items.begin() + at, std::move(it));
        // The item goes in with state 0 first and gets its state through SetState, so the single
        // focus and selection rules hold and the parent is told of it.
        if ((item->mask & LVIF_STATE) && item->stateMask)
            SetState(hwnd, d, static_cast<int>(at), item->state, item->stateMask, changes);
        return static_cast<LRESULT>(at);
    }
    case LVM_SETITEMW: {
        if (!item || !Valid(d, item->iItem) || item->iSubItem != 0) return FALSE;
        ListViewItem& it = d->items[static_cast<size_t>(item->iItem)];
        if (item->mask & LVIF_TEXT) it.text = item->pszText ? std::u16string(WView(item->pszText)) : std::u16string();
        // The parameter is stored before the state, so a notification caused by the same message
        // carries the new one.
        if (item->mask & LVIF_PARAM) it.param = item->lParam;
        if (item->mask & LVIF_STATE) SetState(hwnd, d, item->iItem, item->state, item->stateMask, changes);
        return TRUE;
    }
    case LVM_GETITEMW: {
        if (!item || !Valid(d, item->iItem)) return FALSE;
        const ListViewItem& it = d->items[static_cast<size_t>(item->iItem)];
        // Only column 0 has text, so other subitems read as empty.
        if (item->mask & LVIF_TEXT) CopyOut(item->iSubItem == 0 ? it.text : u"", item->pszText, item->cchTextMax);
        if (item->mask & LVIF_PARAM) item->lParam = it.param;
        if (item->mask & LVIF_STATE) item->state = it.state & item->stateMask;
        return TRUE;
    }
    case LVM_GETITEMTEXTW:
        if (!item || !Valid(d, index)) return 0;
        return CopyOut(item->iSubItem == 0 ? d->items[static_cast<size_t>(index)].text : u"", item->pszText,
                       item->cchTextMax);
    case LVM_SETITEMSTATE: {
        if (!item) return FALSE;
        // Index -1 means every item. The items are set in turn, so an exclusive bit such as the
        // focus passes along and ends on the last one.
        if (index == -1) {
            for (int k = 0; k < static_cast<int>(d->items.size()); ++k)
                SetState(hwnd, d, k, item->state, item->stateMask, changes);
            return TRUE;
        }
        if (!Valid(d, index)) return FALSE;
        SetState(hwnd, d, static_cast<int>(index), item->state, item->stateMask, changes);
        return TRUE;
    }
    case LVM_GETITEMSTATE:
        return Valid(d, index) ? static_cast<LRESULT>(d->items[static_cast<size_t>(index)].state & lParam) : 0;
    case LVM_GETNEXTITEM: {
        UINT want = static_cast<UINT>(lParam) & (LVNI_FOCUSED | LVNI_SELECTED);
        // The search starts after the given index, so -1 begins at item 0. With neither flag asked
        // for, each item matches and the answer is simply the next index.
        for (INT_PTR k = std::max<INT_PTR>(index + 1, 0); k < static_cast<INT_PTR>(d->items.size()); ++k)
            if ((d->items[static_cast<size_t>(k)].state & want) == want) return static_cast<LRESULT>(k);
        return -1;
    }
    case LVM_ENSUREVISIBLE: {
        if (!Valid(d, index)) return FALSE;
        // A window too low for one row still counts as a page of 1; with 0 the sum below would put
        // top one past the item.
        int page = std::max(PerPage(hwnd), 1);
        auto i = static_cast<int>(index);
        if (i < d->top) d->top = i;
        // Scrolls just far enough to make the item the last full row: with a page of 10 and top 0,
        // item 12 gives 12 - 10 + 1 = 3.
        if (i >= d->top + page) d->top = i - page + 1;
        return TRUE;
    }
    case LVM_GETTOPINDEX:
        return d->top;
    case LVM_GETCOUNTPERPAGE:
        return PerPage(hwnd);
    case LVM_INSERTCOLUMNW: {
        auto* col = reinterpret_cast<LVCOLUMNW*>(lParam);
        if (!col) return -1;
        auto at = std::clamp<INT_PTR>(index, 0, static_cast<INT_PTR>(d->columns.size()));
        ListViewColumn c;
        if (col->mask & LVCF_FMT) c.fmt = col->fmt;
        if (col->mask & LVCF_WIDTH) c.width = col->cx;
        if ((col->mask & LVCF_TEXT) && col->pszText) c.text = WView(col->pszText);
        d->columns.insert(d->columns.begin() + at, std::move(c));
        return static_cast<LRESULT>(at);
    }
    case LVM_SETCOLUMNWIDTH:
        if (index < 0 || index >= static_cast<INT_PTR>(d->columns.size())) return FALSE;
        // The width is the low 16 bits read as signed, so 0xFFFF is stored as -1.
        d->columns[static_cast<size_t>(index)].width = static_cast<short>(LOWORD(lParam));
        return TRUE;
    case LVM_GETCOLUMNWIDTH:
        if (index < 0 || index >= static_cast<INT_PTR>(d->columns.size())) return 0;
        return d->columns[static_cast<size_t>(index)].width;
    default:
        return 0;
    }
}

// Must list the same messages as the switch in ItemMessage. One missing here would go to
// DefWindowProcW and never reach its case.
bool IsListViewMessage(UINT msg) {
    switch (msg) {
    case LVM_GETITEMCOUNT:
    case LVM_INSERTITEMW:
    case LVM_SETITEMW:
    case LVM_GETITEMW:
    case LVM_GETITEMTEXTW:
    case LVM_SETITEMSTATE:
    case LVM_GETITEMSTATE:
    case LVM_GETNEXTITEM:
    case LVM_ENSUREVISIBLE:
    case LVM_GETTOPINDEX:
    case LVM_GETCOUNTPERPAGE:
    case LVM_INSERTCOLUMNW:
    case LVM_SETCOLUMNWIDTH:
    case LVM_GETCOLUMNWIDTH:
        return true;
    default:
        return false;
    }
}

}  // namespace

LRESULT CALLBACK ListViewProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (IsListViewMessage(msg)) {
        std::vector<StateChange> changes;
        LRESULT result;
        {
            std::lock_guard<std::recursive_mutex> lock(Lock());
            auto* d = Control<ListViewData>(hwnd);
            // Without control data, messages that answer an index give -1, because 0 would name a
            // real item or column.
            if (!d) return msg == LVM_INSERTITEMW || msg == LVM_INSERTCOLUMNW || msg == LVM_GETNEXTITEM ? -1 : 0;
            result = ItemMessage(hwnd, d, msg, wParam, lParam, &changes);
        }
        Notify(hwnd, changes);
        return result;
    }
    if (msg == WM_GETDLGCODE) return DLGC_WANTARROWS;
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace qb::wnd
