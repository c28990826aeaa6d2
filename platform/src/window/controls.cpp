// The built-in controls: button (push, check box, radio), static (text,
// icon), edit, list box and combo box, and the system classes.
#include "window/engine.h"

#include <qb/text.h>
#include <win/base.h>

#include <algorithm>

namespace qb::wnd {

namespace {

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)); }

// The coordinates are signed, so a drag to the left of or above the window gives negative values
// and fails. A window with no area counts as 1 by 1, so the point (0, 0) that BM_CLICK computes
// for it still hits.
bool PointInClient(HWND hwnd, LPARAM lParam) {
    RECT r{};
    GetClientRect(hwnd, &r);
    int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
    return x >= 0 && y >= 0 && x < std::max<LONG>(r.right, 1) && y < std::max<LONG>(r.bottom, 1);
}

// ---- Button ---------------------------------------------------------------------

struct ButtonData : ControlData {
    // One of the BST_ check values, 0 to 2 in the automatic types.
    int check = BST_UNCHECKED;
    // Set by the mouse going down or by BM_SETSTATE; a mouse release counts as a click only while
    // it is set.
    bool pushed = false;
    // Kept for the program, which gets the previous handle back when it sets another.
    HANDLE image = nullptr;
};

DWORD ButtonType(HWND hwnd) { return StyleOf(hwnd) & BS_TYPEMASK; }

bool IsAutoRadio(HWND hwnd) {
    WCHAR cls[16];
    // The class is checked first because the same style bits mean other things in other classes. A
    // longer name cut to the buffer still cannot equal "Button".
    if (!GetClassNameW(hwnd, cls, 16) || !EqualsNoCase(WView(cls), u"Button")) return false;
    return ButtonType(hwnd) == BS_AUTORADIOBUTTON;
}

// Unchecks the other automatic radio buttons of the button's group: the
// siblings from the group's first control (WS_GROUP) to the next group.
void UncheckGroup(HWND button) {
    HWND parent = GetParent(button);
    if (!parent) return;
    // The siblings are collected before any message is sent, so a handler that reorders windows
    // cannot disturb the walk.
    std::vector<HWND> kids;
    for (HWND h = GetWindow(parent, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) kids.push_back(h);
    auto it = std::find(kids.begin(), kids.end(), button);
    if (it == kids.end()) return;
    // Walks back to the nearest WS_GROUP control, or to the first sibling if there is none. For A
    // (group), B, C, D (group) and button C, it stops at A; the loop below then clears A and B and
    // ends at D.
    auto first = it;
    while (first != kids.begin() && !(StyleOf(*first) & WS_GROUP)) --first;
    for (auto k = first; k != kids.end(); ++k) {
        // The first control normally carries WS_GROUP itself and must not end its own group.
        if (k != first && (StyleOf(*k) & WS_GROUP)) break;
        if (*k != button && IsAutoRadio(*k)) SendMessageW(*k, BM_SETCHECK, BST_UNCHECKED, 0);
    }
}

// Applies a completed click. The check state changes before BN_CLICKED goes out, so a parent that
// queries the button in its handler sees the new state. Types that are not automatic keep their
// state and leave it to the parent; a group box reports nothing.
void ButtonClicked(HWND hwnd) {
    auto* d = Control<ButtonData>(hwnd);
    if (!d) return;
    switch (ButtonType(hwnd)) {
    case BS_AUTOCHECKBOX:
        // Anything but checked becomes checked, the indeterminate state included.
        d->check = d->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        break;
    case BS_AUTO3STATE:
        // Cycles unchecked, checked, indeterminate: 0, 1, 2 and back to 0.
        d->check = (d->check + 1) % 3;
        break;
    case BS_AUTORADIOBUTTON:
        d->check = BST_CHECKED;
        UncheckGroup(hwnd);
        break;
    case BS_GROUPBOX:
        return;
    default:
        break;
    }
    NotifyParent(hwnd, BN_CLICKED);
}

// ---- Edit -------------------------------------------------------------------------

struct EditData : ControlData {
    size_t limit = 0x7FFFFFFE;
    // The selection runs from selStart up to but not including selEnd, in UTF-16 units; when they
    // are equal, it is the caret.
    size_t selStart = 0;
    size_t selEnd = 0;
    bool modified = false;
};

// Returns a copy made under the lock, so callers can work on it without holding the lock. An
// unknown window gives an empty text.
std::u16string WindowText(HWND hwnd) {
    std::lock_guard<std::recursive_mutex> lock(Lock());
    auto w = Find(hwnd);
    return w ? w->text : std::u16string();
}

// Stores the text without sending WM_SETTEXT or notifying the parent, so the handlers of
// WM_SETTEXT can use it without calling themselves.
void SetWindowTextRaw(HWND hwnd, std::u16string text) {
    std::lock_guard<std::recursive_mutex> lock(Lock());
    if (auto w = Find(hwnd)) w->text = std::move(text);
}

// Replaces the selection with text, keeping the limit; answers whether the
// text changed.
bool EditReplace(HWND hwnd, std::u16string insert) {
    auto* d = Control<EditData>(hwnd);
    if (!d) return false;
    std::u16string text = WindowText(hwnd);
    size_t a = std::min(d->selStart, text.size()), b = std::min(d->selEnd, text.size());
    if (a > b) std::swap(a, b);
    // Room is the limit less the text that survives. With limit 5, text "abcd" and one character
    // selected, 3 survive and 2 fit, so "xyz" is cut to "xy". The comparison gives 0 instead of
    // wrapping when the text already exceeds the limit.
    size_t room = d->limit > text.size() - (b - a) ? d->limit - (text.size() - (b - a)) : 0;
    bool cut = insert.size() > room;
    if (cut) {
        insert.resize(room);
        NotifyParent(hwnd, EN_MAXTEXT);
    }
    // Even when the limit cuts the insertion to nothing, a selection is still deleted and counts
    // as a change.
    if (insert.empty() && a == b) return false;
    text.replace(a, b - a, insert);
    // Leaves the caret behind the inserted text.
    d->selStart = d->selEnd = a + insert.size();
    d->modified = true;
    SetWindowTextRaw(hwnd, std::move(text));
    return true;
}

// Called after the new text is stored, so the parent can read it from either notification.
void EditChanged(HWND hwnd) {
    NotifyParent(hwnd, EN_UPDATE);
    NotifyParent(hwnd, EN_CHANGE);
}

// ---- List box and combo box ------------------------------------------------------

struct ListItem {
    std::u16string text;
    LRESULT data = 0;
};

// Items and selection of a list box or combo box. cursel is -1 for no selection, otherwise an
// index into items, so each insertion or removal has to adjust it.
struct ListData : ControlData {
    std::vector<ListItem> items;
    int cursel = -1;
};

bool Sorted(HWND hwnd, bool combo) { return (StyleOf(hwnd) & (combo ? CBS_SORT : LBS_SORT)) != 0; }

// Orders by the folded code units, not by the rules of a language.
int CompareNoCase(const std::u16string& a, const std::u16string& b) {
    std::u16string fa = FoldCase(a), fb = FoldCase(b);
    return fa < fb ? -1 : (fa > fb ? 1 : 0);
}

LRESULT ListAdd(HWND hwnd, std::u16string text, bool combo) {
    std::lock_guard<std::recursive_mutex> lock(Lock());
    auto* d = Control<ListData>(hwnd);
    if (!d) return -1;
    size_t at = d->items.size();
    // In a sorted list the item goes after those that compare equal: adding "b" to "a", "B" gives
    // index 2. The search relies on the items being in order already.
    if (Sorted(hwnd, combo)) {
        at = 0;
        while (at < d->items.size() && CompareNoCase(d->items[at].text, text) <= 0) ++at;
    }
    d->items.insert(d->items.begin() + static_cast<std::ptrdiff_t>(at), ListItem{std::move(text), 0});
    // Keeps the same item selected: with item 1 selected, an insertion at 0 moves the selection to
    // 2.
    if (d->cursel >= static_cast<int>(at)) ++d->cursel;
    return static_cast<LRESULT>(at);
}

// Inserts at the given place even in a sorted list. An index of -1 appends, and one equal to the
// item count is accepted as well.
LRESULT ListInsert(HWND hwnd, WPARAM index, std::u16string text) {
    std::lock_guard<std::recursive_mutex> lock(Lock());
    auto* d = Control<ListData>(hwnd);
    if (!d) return -1;
    auto i = static_cast<int>(static_cast<INT_PTR>(index));
    if (i == -1) i = static_cast<int>(d->items.size());
    if (i < 0 || i > static_cast<int>(d->items.size())) return -1;
    d->items.insert(d->items.begin() + i, ListItem{std::move(text), 0});
    if (d->cursel >= i) ++d->cursel;
    return i;
}

bool ValidIndex(ListData* d, WPARAM index) {
    // Read as signed, so an index of -1 is rejected instead of becoming a huge number.
    auto i = static_cast<INT_PTR>(index);
    return d && i >= 0 && i < static_cast<INT_PTR>(d->items.size());
}

// Finds an item from start + 1 onwards, wrapping around; exact or prefix.
LRESULT ListFind(ListData* d, WPARAM start, const std::u16string& text, bool exact) {
    if (!d || d->items.empty()) return -1;
    auto n = static_cast<INT_PTR>(d->items.size());
    auto s = static_cast<INT_PTR>(start);
    // A start of -1 or out of range begins the search at item 0.
    if (s < -1 || s >= n) s = -1;
    std::u16string want = FoldCase(text);
    for (INT_PTR k = 1; k <= n; ++k) {
        // With 3 items and start 1 the order is 2, 0, 1: the start item is tried last, so
        // repeating a search from the last hit steps through the matches.
        INT_PTR i = (s + k) % n;
        std::u16string have = FoldCase(d->items[static_cast<size_t>(i)].text);
        // An item shorter than the wanted prefix does not match; an empty prefix matches the first
        // item tried.
        if (exact ? have == want : have.compare(0, want.size(), want) == 0) return i;
    }
    return -1;
}

// The messages a list box and a combo box share (with their own codes).
struct ListCodes {
    UINT add, insert, del, reset, setcur, getcur, gettext, gettextlen, count, findstr, findexact, selstr, getdata,
        setdata;
};
constexpr ListCodes kListBox{LB_ADDSTRING,       LB_INSERTSTRING, LB_DELETESTRING, LB_RESETCONTENT, LB_SETCURSEL,
                             LB_GETCURSEL,       LB_GETTEXT,      LB_GETTEXTLEN,   LB_GETCOUNT,     LB_FINDSTRING,
                             LB_FINDSTRINGEXACT, LB_SELECTSTRING, LB_GETITEMDATA,  LB_SETITEMDATA};
constexpr ListCodes kComboBox{CB_ADDSTRING,       CB_INSERTSTRING, CB_DELETESTRING, CB_RESETCONTENT, CB_SETCURSEL,
                              CB_GETCURSEL,       CB_GETLBTEXT,    CB_GETLBTEXTLEN, CB_GETCOUNT,     CB_FINDSTRING,
                              CB_FINDSTRINGEXACT, CB_SELECTSTRING, CB_GETITEMDATA,  CB_SETITEMDATA};

// Answers a list message; false when msg is not one of them.
bool ListMessage(HWND hwnd, const ListCodes& c, bool combo, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* out) {
    // Adding and inserting come before the lock below because ListAdd and ListInsert take it
    // themselves.
    if (msg == c.add) {
        *out = ListAdd(hwnd, TextIn(lParam), combo);
        return true;
    }
    if (msg == c.insert) {
        *out = ListInsert(hwnd, wParam, TextIn(lParam));
        return true;
    }
    std::lock_guard<std::recursive_mutex> lock(Lock());
    auto* d = Control<ListData>(hwnd);
    if (!d) {
        *out = -1;
        return true;
    }
    if (msg == c.del) {
        if (!ValidIndex(d, wParam)) {
            *out = -1;
            return true;
        }
        auto i = static_cast<int>(wParam);
        d->items.erase(d->items.begin() + i);
        // Deleting the selected item leaves no selection; deleting one before it moves the index
        // down so that it still names the same item.
        if (d->cursel == i)
            d->cursel = -1;
        else if (d->cursel > i)
            --d->cursel;
        *out = static_cast<LRESULT>(d->items.size());
    } else if (msg == c.reset) {
        d->items.clear();
        d->cursel = -1;
        // A combo box shows the text of its selection, so its window text is emptied along with
        // the items.
        if (combo) SetWindowTextRaw(hwnd, u"");
        *out = 0;
    } else if (msg == c.setcur) {
        // An index that is not valid, -1 included, clears the selection and answers -1.
        if (ValidIndex(d, wParam)) {
            d->cursel = static_cast<int>(wParam);
            *out = d->cursel;
        } else {
            d->cursel = -1;
            *out = -1;
        }
        if (combo && d->cursel >= 0) SetWindowTextRaw(hwnd, d->items[static_cast<size_t>(d->cursel)].text);
    } else if (msg == c.getcur) {
        *out = d->cursel;
    } else if (msg == c.gettext) {
        if (!ValidIndex(d, wParam)) {
            *out = -1;
        } else {
            const auto& t = d->items[wParam].text;
            auto* buf = reinterpret_cast<WCHAR*>(lParam);
            // The buffer must hold the text and its terminator; the message carries no size, so
            // callers ask for the length first. The answer leaves the terminator out.
            if (buf) {
                std::copy(t.begin(), t.end(), buf);
                buf[t.size()] = 0;
            }
            *out = static_cast<LRESULT>(t.size());
        }
    } else if (msg == c.gettextlen) {
        *out = ValidIndex(d, wParam) ? static_cast<LRESULT>(d->items[wParam].text.size()) : -1;
    } else if (msg == c.count) {
        *out = static_cast<LRESULT>(d->items.size());
    } else if (msg == c.findstr || msg == c.findexact) {
        *out = ListFind(d, wParam, TextIn(lParam), msg == c.findexact);
    } else if (msg == c.selstr) {
        // Selects by prefix, searching after item wParam. When nothing matches, the selection
        // stays as it was.
        LRESULT i = ListFind(d, wParam, TextIn(lParam), false);
        if (i >= 0) {
            d->cursel = static_cast<int>(i);
            if (combo) SetWindowTextRaw(hwnd, d->items[static_cast<size_t>(i)].text);
        }
        *out = i;
    } else if (msg == c.getdata) {
        *out = ValidIndex(d, wParam) ? d->items[wParam].data : -1;
    } else if (msg == c.setdata) {
        if (ValidIndex(d, wParam)) {
            d->items[wParam].data = lParam;
            *out = 0;
        } else {
            *out = -1;
        }
    } else {
        // Tells the window procedure to handle the message itself.
        return false;
    }
    return true;
}

// The low two bits hold the combo box kind as a number, so they are compared as a whole:
// CBS_DROPDOWNLIST is 3 and shares a bit with each of the other kinds.
bool IsDropDownList(HWND hwnd) { return (StyleOf(hwnd) & 0x3) == CBS_DROPDOWNLIST; }

}  // namespace

LRESULT CALLBACK ButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case BM_GETCHECK: {
        auto* d = Control<ButtonData>(hwnd);
        return d ? d->check : 0;
    }
    case BM_SETCHECK: {
        auto* d = Control<ButtonData>(hwnd);
        // The mask keeps the value inside the two check bits, clear of the pushed and focus bits
        // that BM_GETSTATE adds.
        if (d) d->check = static_cast<int>(wParam) & 3;
        return 0;
    }
    case BM_GETSTATE: {
        auto* d = Control<ButtonData>(hwnd);
        if (!d) return 0;
        // The check value takes the low two bits and the flags lie above: checked with the focus
        // is 1 | 8 = 9.
        return d->check | (d->pushed ? BST_PUSHED : 0) | (GetFocus() == hwnd ? BST_FOCUS : 0);
    }
    case BM_SETSTATE: {
        auto* d = Control<ButtonData>(hwnd);
        if (d) d->pushed = wParam != 0;
        return 0;
    }
    case BM_SETSTYLE: {
        // Only the low 16 bits, the button's own styles, are replaced; the general window styles
        // above them stay.
        DWORD style = (StyleOf(hwnd) & ~static_cast<DWORD>(0xFFFF)) | static_cast<DWORD>(wParam & 0xFFFF);
        SetWindowLongPtrW(hwnd, GWL_STYLE, static_cast<LONG>(style));
        return 0;
    }
    case BM_SETIMAGE: {
        auto* d = Control<ButtonData>(hwnd);
        if (!d) return 0;
        // The old handle goes back to the sender, which can then release it.
        HANDLE old = d->image;
        d->image = reinterpret_cast<HANDLE>(lParam);
        return reinterpret_cast<LRESULT>(old);
    }
    case BM_GETIMAGE: {
        auto* d = Control<ButtonData>(hwnd);
        return d ? reinterpret_cast<LRESULT>(d->image) : 0;
    }
    case BM_CLICK: {
        // A click by message takes the same path as the mouse: a press and a release at the
        // center, (40, 10) for an 80 by 20 button. Disabled or hidden buttons ignore it.
        if (!IsWindowEnabled(hwnd) || !IsWindowVisible(hwnd)) return 0;
        RECT r{};
        GetClientRect(hwnd, &r);
        LPARAM at = MAKELPARAM(r.right / 2, r.bottom / 2);
        SendMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, at);
        SendMessageW(hwnd, WM_LBUTTONUP, 0, at);
        return 0;
    }
    case WM_LBUTTONDOWN: {
        auto* d = Control<ButtonData>(hwnd);
        if (d && IsWindowEnabled(hwnd)) d->pushed = true;
        return 0;
    }
    case WM_LBUTTONUP: {
        auto* d = Control<ButtonData>(hwnd);
        // A release without a press on this button is not a click.
        if (!d || !d->pushed) return 0;
        // Cleared before the click is reported, so the parent's handler finds the button released.
        d->pushed = false;
        // Releasing outside the button cancels the click.
        if (PointInClient(hwnd, lParam)) ButtonClicked(hwnd);
        return 0;
    }
    case WM_CHAR:
        // Space clicks at once, without passing through the pushed state; other characters are
        // swallowed.
        if (wParam == u' ' && IsWindowEnabled(hwnd)) ButtonClicked(hwnd);
        return 0;
    case WM_GETDLGCODE: {
        DWORD type = ButtonType(hwnd);
        if (type == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        if (type == BS_PUSHBUTTON) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        if (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) return DLGC_BUTTON | DLGC_RADIOBUTTON;
        if (type == BS_GROUPBOX) return DLGC_STATIC;
        return DLGC_BUTTON;
    }
    case WM_SETFOCUS:
        // Focus changes are reported only on request through BS_NOTIFY, unlike BN_CLICKED.
        if (StyleOf(hwnd) & BS_NOTIFY) NotifyParent(hwnd, BN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        if (StyleOf(hwnd) & BS_NOTIFY) NotifyParent(hwnd, BN_KILLFOCUS);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

struct StaticData : ControlData {
    HANDLE image = nullptr;
};

LRESULT CALLBACK StaticProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_NCCREATE: {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        if ((static_cast<DWORD>(cs->style) & SS_TYPEMASK) == SS_ICON && cs->lpszName) {
            // The text of an icon control names the icon resource: "#101" or a name.
            LPCWSTR name = cs->lpszName;
            std::u16string text(WView(name));
            UINT id = 0;
            // "#101" gives id 101, while "#" alone or "#1x" is taken as a resource name.
            bool numeric = text.size() > 1 && text[0] == u'#';
            for (size_t i = 1; numeric && i < text.size(); ++i) {
                if (text[i] < u'0' || text[i] > u'9')
                    numeric = false;
                else
                    id = id * 10 + static_cast<UINT>(text[i] - u'0');
            }
            HICON icon = LoadIconW(cs->hInstance, numeric ? MAKEINTRESOURCEW(id) : name);
            // Creation goes on even when the icon is not found; the control then just has no
            // image.
            if (icon) Control<StaticData>(hwnd)->image = icon;
            return TRUE;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    case STM_SETICON:
    case STM_SETIMAGE: {
        auto* d = Control<StaticData>(hwnd);
        if (!d) return 0;
        HANDLE old = d->image;
        // STM_SETICON carries the handle in wParam, STM_SETIMAGE in lParam.
        d->image = reinterpret_cast<HANDLE>(msg == STM_SETICON ? static_cast<LPARAM>(wParam) : lParam);
        return reinterpret_cast<LRESULT>(old);
    }
    case STM_GETICON:
    case STM_GETIMAGE: {
        auto* d = Control<StaticData>(hwnd);
        return d ? reinterpret_cast<LRESULT>(d->image) : 0;
    }
    case WM_LBUTTONUP:
        // A static control reports clicks only with SS_NOTIFY, and needs no press beforehand.
        if ((StyleOf(hwnd) & SS_NOTIFY) && IsWindowEnabled(hwnd) && PointInClient(hwnd, lParam))
            NotifyParent(hwnd, STN_CLICKED);
        return 0;
    case WM_GETDLGCODE:
        return DLGC_STATIC;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

LRESULT CALLBACK EditProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_NCCREATE:
        Control<EditData>(hwnd);
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    case WM_SETTEXT: {
        auto* d = Control<EditData>(hwnd);
        if (!d) return FALSE;
        SetWindowTextRaw(hwnd, TextIn(lParam));
        // Text set by the program starts afresh: caret at the beginning and not modified, though
        // the parent is still notified.
        d->selStart = d->selEnd = 0;
        d->modified = false;
        EditChanged(hwnd);
        return TRUE;
    }
    case EM_LIMITTEXT: {
        auto* d = Control<EditData>(hwnd);
        // 0 restores the default. The limit applies to what EditReplace inserts; text already
        // present is not cut, and WM_SETTEXT does not consult it.
        if (d) d->limit = wParam ? static_cast<size_t>(wParam) : 0x7FFFFFFE;
        return 0;
    }
    case EM_GETLIMITTEXT: {
        auto* d = Control<EditData>(hwnd);
        return d ? static_cast<LRESULT>(d->limit) : 0;
    }
    case EM_SETSEL: {
        auto* d = Control<EditData>(hwnd);
        if (!d) return 0;
        size_t len = WindowText(hwnd).size();
        auto start = static_cast<INT_PTR>(wParam), end = static_cast<INT_PTR>(lParam);
        // A start of -1 drops the selection and leaves the caret at its end.
        if (start == -1) {
            d->selStart = d->selEnd = std::min(d->selEnd, len);
            return 0;
        }
        // An end of -1 means the end of the text, so 0 and -1 select everything. The ends may come
        // in either order: 5 and 2 store 2 to 5.
        if (end == -1 || end > static_cast<INT_PTR>(len)) end = static_cast<INT_PTR>(len);
        start = std::clamp<INT_PTR>(start, 0, static_cast<INT_PTR>(len));
        end = std::max<INT_PTR>(end, 0);
        d->selStart = static_cast<size_t>(std::min(start, end));
        d->selEnd = static_cast<size_t>(std::max(start, end));
        return 0;
    }
    case EM_GETSEL: {
        auto* d = Control<EditData>(hwnd);
        if (!d) return 0;
        if (wParam) *reinterpret_cast<DWORD*>(wParam) = static_cast<DWORD>(d->selStart);
        if (lParam) *reinterpret_cast<DWORD*>(lParam) = static_cast<DWORD>(d->selEnd);
        // The result packs each position into 16 bits; larger ones are complete only through the
        // pointers.
        return MAKELRESULT(d->selStart, d->selEnd);
    }
    case EM_REPLACESEL:
        // Works on a read-only control too: ES_READONLY is tested for typed characters only.
        if (EditReplace(hwnd, TextIn(lParam))) EditChanged(hwnd);
        return 0;
    case EM_SETREADONLY: {
        DWORD style = StyleOf(hwnd);
        // The flag is kept in the window style, where WM_CHAR looks for it at each key.
        style = wParam ? (style | ES_READONLY) : (style & ~static_cast<DWORD>(ES_READONLY));
        SetWindowLongPtrW(hwnd, GWL_STYLE, static_cast<LONG>(style));
        return TRUE;
    }
    case EM_GETMODIFY: {
        auto* d = Control<EditData>(hwnd);
        return d && d->modified ? TRUE : FALSE;
    }
    case EM_SETMODIFY: {
        auto* d = Control<EditData>(hwnd);
        if (d) d->modified = wParam != 0;
        return 0;
    }
    case WM_CHAR: {
        DWORD style = StyleOf(hwnd);
        if ((style & ES_READONLY) || !IsWindowEnabled(hwnd)) return 0;
        auto ch = static_cast<char16_t>(wParam);
        if (ch == 0x08) {
            auto* d = Control<EditData>(hwnd);
            if (!d) return 0;
            // Backspace with no selection first selects the character before the caret: a caret at
            // 3 becomes 2 to 3. At position 0 nothing is selected and nothing happens.
            if (d->selStart == d->selEnd && d->selStart > 0) --d->selStart;
            if (d->selStart != d->selEnd) {
                EditReplace(hwnd, u"");
                EditChanged(hwnd);
            }
            return 0;
        }
        if (ch == u'\r') {
            // Enter breaks the line only in a multiline control that asks for it; elsewhere it is
            // dropped.
            if ((style & ES_MULTILINE) && (style & ES_WANTRETURN) && EditReplace(hwnd, u"\r\n")) EditChanged(hwnd);
            return 0;
        }
        // Other control characters, such as Tab and Escape, never enter the text.
        if (ch < 0x20) return 0;
        // Filters typing only; EM_REPLACESEL and WM_SETTEXT can still bring in other characters.
        if ((style & ES_NUMBER) && (ch < u'0' || ch > u'9')) return 0;
        if (style & ES_UPPERCASE) ch = FoldCase(std::u16string(1, ch))[0];
        if (EditReplace(hwnd, std::u16string(1, ch))) EditChanged(hwnd);
        return 0;
    }
    case WM_SETFOCUS:
        NotifyParent(hwnd, EN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        NotifyParent(hwnd, EN_KILLFOCUS);
        return 0;
    case WM_GETDLGCODE: {
        LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
        DWORD style = StyleOf(hwnd);
        // Makes a dialog pass Enter to the control instead of pressing the default button,
        // matching the condition in WM_CHAR.
        if ((style & ES_MULTILINE) && (style & ES_WANTRETURN)) code |= DLGC_WANTALLKEYS;
        return code;
    }
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

LRESULT CALLBACK ListBoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    LRESULT out = 0;
    // List messages are tried first; the switch sees only what ListMessage declined.
    if (ListMessage(hwnd, kListBox, false, msg, wParam, lParam, &out)) return out;
    switch (msg) {
    case WM_SETFOCUS:
        NotifyParent(hwnd, LBN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        NotifyParent(hwnd, LBN_KILLFOCUS);
        return 0;
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

LRESULT CALLBACK ComboBoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    LRESULT out = 0;
    if (ListMessage(hwnd, kComboBox, true, msg, wParam, lParam, &out)) return out;
    switch (msg) {
    case WM_SETTEXT: {
        // The other kinds take any text, so the default handling stores it.
        if (!IsDropDownList(hwnd)) return DefWindowProcW(hwnd, msg, wParam, lParam);
        // A drop-down list shows only its items: the text selects one.
        std::lock_guard<std::recursive_mutex> lock(Lock());
        auto* d = Control<ListData>(hwnd);
        LRESULT i = ListFind(d, static_cast<WPARAM>(-1), TextIn(lParam), true);
        // Text that matches no item changes neither the selection nor the shown text.
        if (i < 0) return CB_ERR;
        d->cursel = static_cast<int>(i);
        // The item's own spelling is shown: setting "red" selects "Red" and displays "Red".
        SetWindowTextRaw(hwnd, d->items[static_cast<size_t>(i)].text);
        return TRUE;
    }
    case CB_LIMITTEXT:
    case CB_SHOWDROPDOWN:
        return TRUE;
    case WM_SETFOCUS:
        NotifyParent(hwnd, CBN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        NotifyParent(hwnd, CBN_KILLFOCUS);
        return 0;
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

// RegisterSystemClasses makes the same choice for its dialog entry; the two must agree, or dialogs
// would look for a class that is not registered.
const char16_t* DialogClassName(Machine& m) { return m.IsDesktop() ? u"#32770" : u"Dialog"; }

// Appends the system classes and gives them consecutive atoms in list order, advancing the
// caller's counter. It does not look for classes already present, so a second call on the same
// list would add them again.
void RegisterSystemClasses(std::vector<std::shared_ptr<WindowClass>>& classes, ATOM& nextAtom, bool desktop) {
    struct Sys {
        const char16_t* name;
        WNDPROC proc;
        // Extra bytes per window; only the dialog class asks for them.
        int extra;
    };
    const Sys list[] = {
        {u"Button", ButtonProc, 0},
        {u"Static", StaticProc, 0},
        {u"Edit", EditProc, 0},
        {u"ComboBox", ComboBoxProc, 0},
        {u"ListBox", ListBoxProc, 0},
        {desktop ? u"#32770" : u"Dialog", DefDlgProcW, DLGWINDOWEXTRA},
        {u"#32769", DefWindowProcW, 0},
        {u"SysListView32", ListViewProc, 0},
        {u"msctls_updown32", UpDownProc, 0},
    };
    for (const Sys& s : list) {
        auto c = std::make_shared<WindowClass>();
        c->name = s.name;
        c->proc = s.proc;
        c->wndExtra = s.extra;
        c->system = true;
        c->atom = nextAtom++;
        classes.push_back(c);
    }
}

}  // namespace qb::wnd
