// The device's common controls (list view, up-down control) and
// ScrollWindowEx on the headless window engine.
#include <qb/worldtest.h>

#include <device/commctrl.h>
#include <qb/ui_script.h>
#include <win/window.h>

#include <memory>
#include <vector>

namespace {

// Builds child controls under one popup parent window, drives them with messages, and checks both
// the answers and the notifications that come back. The fixture registers and creates the parent
// before each test. Its window procedure reaches the running fixture's vector through this
// file-level pointer, because a window procedure gets no fixture argument. The pointer is
// therefore set once the parent exists and cleared before the parent is destroyed. Tests clear the
// vector themselves when they want to count from zero.
std::vector<NMLISTVIEW>* gChanges = nullptr;

LRESULT CALLBACK ParentProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Every WM_NOTIFY structure begins with the common header, so hdr.code can be read before the
    // type is known; the other fields count only once the code matches.
    if (msg == WM_NOTIFY && gChanges) {
        auto* nm = reinterpret_cast<NMLISTVIEW*>(lParam);
        // The structure is the sender's and is only good during the call, so a copy is kept.
        if (nm->hdr.code == LVN_ITEMCHANGED) gChanges->push_back(*nm);
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class DeviceControls : public qb::DeviceWorldTest {
protected:
    void SetUp() override {
        // A fatal assertion leaves only the function it is in; the wrapper makes this SetUp stop
        // too when the base one fails.
        ASSERT_NO_FATAL_FAILURE(qb::DeviceWorldTest::SetUp());
        WNDCLASSW wc{};
        wc.lpfnWndProc = ParentProc;
        wc.lpszClassName = u"QbControlsParent";
        RegisterClassW(&wc);
        parent_ = CreateWindowExW(0, u"QbControlsParent", u"p", WS_POPUP | WS_VISIBLE, 0, 0, 240, 300, nullptr,
                                  nullptr, nullptr, nullptr);
        gChanges = &changes_;
    }
    void TearDown() override {
        // Cleared first, so that nothing sent while the windows go down is recorded.
        gChanges = nullptr;
        DestroyWindow(parent_);
        qb::DeviceWorldTest::TearDown();
    }
    // For a child window the menu argument carries the control's identifier; 77 comes back as
    // idFrom in its notifications.
    HWND ListView(DWORD style, int height = 64) {
        return CreateWindowExW(0, WC_LISTVIEWW, nullptr, WS_CHILD | WS_VISIBLE | style, 0, 0, 200, height, parent_,
                               reinterpret_cast<HMENU>(static_cast<UINT_PTR>(77)), nullptr, nullptr);
    }
    // Returns the index the control really used, which may differ from the one asked for. The cast
    // is needed because LVITEMW shares one non-const text pointer between reading and writing
    // calls.
    static int Insert(HWND view, int at, const char16_t* text, LPARAM param) {
        LVITEMW item{};
        item.mask = LVIF_TEXT | LVIF_PARAM;
        item.iItem = at;
        item.pszText = const_cast<LPWSTR>(text);
        item.lParam = param;
        return static_cast<int>(SendMessageW(view, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    }
    // The item index travels in wParam, with -1 meaning all items. Only the bits in mask change,
    // so a zero state with LVIS_SELECTED in the mask deselects.
    static BOOL SetState(HWND view, int index, UINT state, UINT mask) {
        LVITEMW item{};
        item.state = state;
        item.stateMask = mask;
        return static_cast<BOOL>(
            SendMessageW(view, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item)));
    }
    // The buffer has one more character than the control is told of, filled with '#'. With size 7
    // it holds 8, and element 7 must still be '#' afterwards.
    static std::u16string Text(HWND view, int index, int size = 32) {
        std::vector<WCHAR> buffer(static_cast<size_t>(size) + 1, u'#');
        LVITEMW item{};
        item.pszText = buffer.data();
        item.cchTextMax = size;
        SendMessageW(view, LVM_GETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
        EXPECT_EQ(buffer[static_cast<size_t>(size)], u'#') << "nothing past the buffer";
        return buffer.data();
    }

    HWND parent_ = nullptr;
    std::vector<NMLISTVIEW> changes_;
};

TEST_F(DeviceControls, AListViewKeepsItemsInOrder) {
    HWND view = ListView(LVS_REPORT);
    // "b" goes to 0, "a" takes 0 and pushes "b" to 1, and index 99 is brought down to 2, the end
    // of the list.
    EXPECT_EQ(Insert(view, 0, u"b", 2), 0);
    EXPECT_EQ(Insert(view, 0, u"a", 1), 0);
    EXPECT_EQ(Insert(view, 99, u"c", 3), 2) << "past the end inserts at the end";
    EXPECT_EQ(SendMessageW(view, LVM_GETITEMCOUNT, 0, 0), 3);
    EXPECT_EQ(Text(view, 0), u"a");
    EXPECT_EQ(Text(view, 2), u"c");
    LVITEMW item{};
    item.mask = LVIF_PARAM | LVIF_TEXT;
    item.iItem = 1;
    item.pszText = const_cast<LPWSTR>(u"B");
    item.lParam = 20;
    EXPECT_TRUE(SendMessageW(view, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    LVITEMW read{};
    read.mask = LVIF_PARAM;
    read.iItem = 1;
    EXPECT_TRUE(SendMessageW(view, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&read)));
    EXPECT_EQ(read.lParam, 20);
    EXPECT_EQ(Text(view, 1), u"B");
    // Three items have indices 0 to 2, so 3 is the first invalid one.
    read.iItem = 3;
    EXPECT_FALSE(SendMessageW(view, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&read)));

    // Texts are cut at the caller's buffer.
    Insert(view, 3, u"a rather long name", 4);
    // The size counts the terminator, so 7 leaves room for six characters.
    EXPECT_EQ(Text(view, 3, 7), u"a rath");
    EXPECT_EQ(SendMessageW(view, LVM_GETITEMTEXTW, 9, reinterpret_cast<LPARAM>(&read)), 0);
}

TEST_F(DeviceControls, AListViewKeepsOneFocusAndWithSingleSelOneSelection) {
    for (DWORD style : {DWORD{LVS_REPORT}, DWORD{LVS_REPORT | LVS_SINGLESEL}}) {
        bool single = style & LVS_SINGLESEL;
        HWND view = ListView(style);
        for (int i = 0; i < 4; ++i) Insert(view, i, u"x", 10 + i);
        // Drops what the inserts and the previous style's round recorded, so the count below
        // covers just the two state changes.
        changes_.clear();
        const UINT both = LVIS_FOCUSED | LVIS_SELECTED;
        ASSERT_TRUE(SetState(view, 1, both, both));
        ASSERT_TRUE(SetState(view, 3, both, both));
        // Focus moved to item 3 in both styles; item 1 keeps its selection only where several
        // items may be selected.
        EXPECT_EQ(SendMessageW(view, LVM_GETITEMSTATE, 1, both), single ? 0 : LVIS_SELECTED);
        EXPECT_EQ(SendMessageW(view, LVM_GETITEMSTATE, 3, both), static_cast<LRESULT>(both));
        EXPECT_EQ(SendMessageW(view, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), single ? 3 : 1);
        // The search starts after the given index, so from 1 it finds 3 and from 3 it finds
        // nothing; -1 starts before the first item.
        EXPECT_EQ(SendMessageW(view, LVM_GETNEXTITEM, 1, LVNI_SELECTED), 3);
        EXPECT_EQ(SendMessageW(view, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED), 3);
        EXPECT_EQ(SendMessageW(view, LVM_GETNEXTITEM, 3, LVNI_SELECTED), -1);
        // The parent hears of every change, after it is made.
        ASSERT_EQ(changes_.size(), 3u);
        // Three notifications from two calls: item 1 gains both bits, then item 1 loses focus
        // (and, with single selection, its selection in the same notification), then item 3 gains
        // both. The lParam is 10 + 1 from the insert loop.
        EXPECT_EQ(changes_[0].iItem, 1);
        EXPECT_EQ(changes_[0].lParam, 11);
        EXPECT_EQ(changes_[1].iItem, 1) << "item 1 gave up its focus";
        EXPECT_EQ(changes_[1].uNewState, single ? 0u : UINT(LVIS_SELECTED));
        EXPECT_EQ(changes_[2].uNewState, both);
        EXPECT_EQ(changes_[2].hdr.idFrom, 77u);
        EXPECT_TRUE(SetState(view, -1, 0, LVIS_SELECTED));
        EXPECT_EQ(SendMessageW(view, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), -1);
        EXPECT_FALSE(SetState(view, 4, both, both));
        DestroyWindow(view);
    }
}

TEST_F(DeviceControls, AListViewPagesAndColumns) {
    HWND view = ListView(LVS_REPORT, 64);  // 4 rows of 16 pixels
    EXPECT_EQ(SendMessageW(view, LVM_GETCOUNTPERPAGE, 0, 0), 4);
    for (int i = 0; i < 10; ++i) Insert(view, i, u"x", 0);
    // Rows 0 to 3 are showing. Row 6 is brought in as the last visible row, so the top becomes 6 -
    // 4 + 1 = 3; row 1 then lies above the top and becomes the top itself.
    EXPECT_TRUE(SendMessageW(view, LVM_ENSUREVISIBLE, 6, FALSE));
    EXPECT_EQ(SendMessageW(view, LVM_GETTOPINDEX, 0, 0), 3);
    SendMessageW(view, LVM_ENSUREVISIBLE, 1, FALSE);
    EXPECT_EQ(SendMessageW(view, LVM_GETTOPINDEX, 0, 0), 1);
    EXPECT_FALSE(SendMessageW(view, LVM_ENSUREVISIBLE, 10, FALSE));

    LVCOLUMNW column{};
    column.mask = LVCF_WIDTH | LVCF_FMT;
    column.cx = 150;
    EXPECT_EQ(SendMessageW(view, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column)), 0);
    EXPECT_EQ(SendMessageW(view, LVM_GETCOLUMNWIDTH, 0, 0), 150);
    EXPECT_TRUE(SendMessageW(view, LVM_SETCOLUMNWIDTH, 0, MAKELPARAM(120, 0)));
    EXPECT_EQ(SendMessageW(view, LVM_GETCOLUMNWIDTH, 0, 0), 120);
    EXPECT_FALSE(SendMessageW(view, LVM_SETCOLUMNWIDTH, 1, MAKELPARAM(120, 0)));
}

TEST_F(DeviceControls, AScriptPicksAListViewRow) {
    // The templates and the result are static so that the dialog procedure needs no captures,
    // which it must not have to convert to a plain function pointer.
    static const qb::DialogItemTemplate kItems[] = {
        {WC_LISTVIEWW, nullptr, 1001, WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_SINGLESEL, 0, 0, 0, 100, 100}};
    static const qb::DialogTemplate kDialog = {u"Pick", WS_POPUP, 0, 0, 0, 100, 100, nullptr, 0, kItems, 1};
    // Starts at -2 because -1 is what the list view answers when no row is selected.
    static int picked = -2;
    auto proc = [](HWND d, UINT msg, WPARAM wParam, LPARAM) -> INT_PTR {
        if (msg == WM_INITDIALOG) {
            for (int i = 0; i < 3; ++i) Insert(GetDlgItem(d, 1001), i, u"row", i);
            return TRUE;
        }
        if (msg == WM_COMMAND && LOWORD(wParam) == IDOK) {
            picked = static_cast<int>(
                SendDlgItemMessageW(d, 1001, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
            EndDialog(d, IDOK);
            return TRUE;
        }
        return FALSE;
    };
    // Queued beforehand, since the modal call below returns only after the dialog ends. The failed
    // pick of row 5 leaves row 2 selected, and Enter arrives as IDOK.
    qb::ui::PushActions({qb::ui::SelectList(1001, 2), qb::ui::SelectList(1001, 5), qb::ui::PressEnter()});
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &kDialog, parent_, proc, 0), IDOK);
    EXPECT_EQ(picked, 2);
    EXPECT_EQ(qb::ui::ScriptErrors().size(), 1u) << "row 5 does not exist";
    qb::ui::ResetScript();
}

TEST_F(DeviceControls, AnUpDownControlKeepsItsBuddy) {
    HWND edit = CreateWindowExW(0, u"Edit", nullptr, WS_CHILD, 0, 0, 50, 20, parent_, nullptr, nullptr, nullptr);
    HWND spin = CreateWindowExW(0, UPDOWN_CLASSW, nullptr, WS_CHILD, 50, 0, 10, 20, parent_, nullptr, nullptr, nullptr);
    ASSERT_NE(spin, nullptr);
    // Setting a buddy returns the previous one: none at first, then the edit control when the
    // buddy is taken away.
    EXPECT_EQ(SendMessageW(spin, UDM_SETBUDDY, reinterpret_cast<WPARAM>(edit), 0), 0);
    EXPECT_EQ(SendMessageW(spin, UDM_GETBUDDY, 0, 0), reinterpret_cast<LRESULT>(edit));
    EXPECT_EQ(SendMessageW(spin, UDM_SETBUDDY, 0, 0), reinterpret_cast<LRESULT>(edit));
}

TEST_F(DeviceControls, ScrollingMovesTheChildrenInTheArea) {
    HWND a = CreateWindowExW(0, u"Static", nullptr, WS_CHILD, 0, 10, 50, 20, parent_, nullptr, nullptr, nullptr);
    HWND b = CreateWindowExW(0, u"Static", nullptr, WS_CHILD, 0, 200, 50, 20, parent_, nullptr, nullptr, nullptr);
    // Window rectangles are in screen coordinates; this gives a child's top relative to the
    // parent's client area.
    auto top = [&](HWND h) {
        RECT r{};
        GetWindowRect(h, &r);
        POINT p{r.left, r.top};
        ScreenToClient(parent_, &p);
        return p.y;
    };
    // Child a spans 10 to 30, outside the area; b spans 200 to 220, inside it. Moving up by 30
    // puts b at 170 and uncovers the strip from 300 - 30 = 270 to 300.
    RECT area{0, 100, 240, 300}, uncovered{};
    EXPECT_EQ(ScrollWindowEx(parent_, 0, -30, &area, nullptr, nullptr, &uncovered, SW_SCROLLCHILDREN), SIMPLEREGION);
    EXPECT_EQ(top(a), 10) << "outside the area";
    EXPECT_EQ(top(b), 170);
    EXPECT_EQ(uncovered.top, 270);
    EXPECT_EQ(uncovered.bottom, 300);
    EXPECT_EQ(ScrollWindowEx(parent_, 0, -5, nullptr, nullptr, nullptr, nullptr, 0), SIMPLEREGION);
    EXPECT_EQ(top(a), 10) << "without SW_SCROLLCHILDREN nothing moves";
    // Without an area the whole client area scrolls, so a now moves as well, from 10 to 15.
    EXPECT_EQ(ScrollWindowEx(parent_, 0, 5, nullptr, nullptr, nullptr, nullptr, SW_SCROLLCHILDREN), SIMPLEREGION);
    EXPECT_EQ(top(a), 15);
    // No distance uncovers nothing, which is NULLREGION; the 0 expected below for an unknown
    // window is the error value and differs from it.
    EXPECT_EQ(ScrollWindowEx(parent_, 0, 0, nullptr, nullptr, nullptr, nullptr, SW_SCROLLCHILDREN), NULLREGION);
    EXPECT_EQ(ScrollWindowEx(reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7779)), 0, 5, nullptr, nullptr, nullptr,
                             nullptr, SW_SCROLLCHILDREN),
              0);
}

}  // namespace
