// The list-control adapter over its three control kinds, and over controls
// that are no lists.
#include "DeviceWorld.h"
#include "ListControlAdapter.h"

#include <device/commctrl.h>
#include <qb/text.h>

namespace {

// Each test makes its controls as children of parent_, so destroying that one window in TearDown
// takes them along; the tests themselves destroy nothing.
class ListAdapter : public DeviceWorld {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DeviceWorld::SetUp());
        parent_ = CreateWindowExW(0, u"Static", u"host", WS_POPUP | WS_VISIBLE, 0, 0, 240, 300, nullptr, nullptr,
                                  nullptr, nullptr);
    }
    void TearDown() override {
        DestroyWindow(parent_);
        DeviceWorld::TearDown();
    }
    // The width of 200 is what the column test measures; the list view tests pass a height of 64
    // for a page of 4 rows, 16 pixels each.
    HWND Make(const char16_t* cls, DWORD style = 0, int height = 160) {
        return CreateWindowExW(0, cls, nullptr, WS_CHILD | WS_VISIBLE | style, 4, 4, 200, height, parent_, nullptr,
                               nullptr, nullptr);
    }
    HWND parent_ = nullptr;
};

TEST_F(ListAdapter, OneInterfaceOverTheThreeKinds) {
    struct Case {
        const char16_t* cls;
        DWORD style;
        CListControlAdapter::Kind kind;
    };
    for (const Case& c : {Case{u"ListBox", 0, CListControlAdapter::KIND_LISTBOX},
                          Case{u"COMBOBOX", CBS_DROPDOWNLIST, CListControlAdapter::KIND_COMBOBOX},
                          Case{WC_LISTVIEWW, LVS_REPORT | LVS_SINGLESEL, CListControlAdapter::KIND_LISTVIEW}}) {
        SCOPED_TRACE(qb::ToUtf8(c.cls));
        // A new adapter for each kind, so nothing carries over from the control before.
        CListControlAdapter list;
        ASSERT_TRUE(list.Attach(Make(c.cls, c.style)));
        EXPECT_EQ(list.GetKind(), c.kind);
        EXPECT_EQ(list.GetSelectedIndex(), -1);
        EXPECT_EQ(list.AddItem(u"Inbox"), 0);
        EXPECT_EQ(list.AddItem(u"Work"), 1);
        list.SetItemData(0, 100);
        list.SetItemData(1, 200);
        EXPECT_EQ(list.GetItemCount(), 2);
        list.SelectItem(1);
        EXPECT_EQ(list.GetSelectedIndex(), 1);
        EXPECT_EQ(list.GetItemData(1), 200);
        // -1 is what GetSelectedIndex gives for no selection, so its result can be passed on
        // without a check.
        EXPECT_EQ(list.GetItemData(-1), 0);
        WCHAR text[16] = {};
        EXPECT_EQ(list.GetItemText(0, text, 16), 5);
        EXPECT_EQ(std::u16string(text), u"Inbox");
        // A text longer than the buffer is cut, whatever the kind.
        EXPECT_EQ(list.GetItemText(0, text, 4), 3);
        // The 4 counts the terminator, so three characters are kept.
        EXPECT_EQ(std::u16string(text), u"Inb");
        // The buffer still holds Inb here; an index past the end has to clear it, not just return
        // 0.
        EXPECT_EQ(list.GetItemText(7, text, 16), 0);
        EXPECT_EQ(std::u16string(text), u"");
    }
}

TEST_F(ListAdapter, AListViewInsertsWhereAskedAndShowsTheSelection) {
    CListControlAdapter list;
    HWND view = Make(WC_LISTVIEWW, LVS_REPORT | LVS_SINGLESEL, 64);  // a page of 4 rows
    ASSERT_TRUE(list.Attach(view));
    for (const char16_t* name : {u"b", u"c", u"d", u"e", u"f", u"g"}) list.AddItem(name);
    // Goes in front of the six, which move up by one: g is now at index 6.
    EXPECT_EQ(list.AddItem(u"a", 0), 0);
    WCHAR text[4] = {};
    list.GetItemText(0, text, 4);
    EXPECT_EQ(std::u16string(text), u"a");
    list.SelectItem(6);
    EXPECT_EQ(SendMessageW(view, LVM_GETITEMSTATE, 6, LVIS_FOCUSED | LVIS_SELECTED), LVIS_FOCUSED | LVIS_SELECTED);
    // With 4 rows to a page, item 6 is the last one in view when the top one is 6 - 3 = 3.
    EXPECT_EQ(SendMessageW(view, LVM_GETTOPINDEX, 0, 0), 3) << "the selected item is scrolled into view";
    list.SelectItem(2);
    EXPECT_EQ(list.GetSelectedIndex(), 2);
    EXPECT_EQ(SendMessageW(view, LVM_GETITEMSTATE, 6, LVIS_SELECTED), 0) << "one selected item";
}

TEST_F(ListAdapter, AListViewsColumnFollowsItsWidth) {
    CListControlAdapter list;
    HWND view = Make(WC_LISTVIEWW, LVS_REPORT, 64);
    ASSERT_TRUE(list.Attach(view));
    EXPECT_EQ(SendMessageW(view, LVM_GETCOLUMNWIDTH, 0, 0), 200);
    EXPECT_TRUE(list.Attach(view)) << "attached again: still one subclassing";
    MoveWindow(view, 4, 4, 180, 64, TRUE);
    EXPECT_EQ(SendMessageW(view, LVM_GETCOLUMNWIDTH, 0, 0), 180);
    // Five rows of 16 pixels need 80 of the 64 there are, so the scroll bar appears and narrows
    // the column at the next resizing.
    for (int i = 0; i < 5; ++i) list.AddItem(u"row");  // more than the 4 a page holds
    MoveWindow(view, 4, 4, 200, 64, TRUE);
    EXPECT_EQ(SendMessageW(view, LVM_GETCOLUMNWIDTH, 0, 0), 200 - GetSystemMetrics(SM_CXVSCROLL));
    // Destroyed, the list view has its own procedure back and no property.
    auto own = reinterpret_cast<LONG_PTR>(GetPropW(view, u"oldproc"));
    ASSERT_NE(own, 0);
    // Sent by hand and not through DestroyWindow, because the window has to outlive it for the two
    // checks below. The old procedure was read beforehand, as this message removes the property.
    SendMessageW(view, WM_DESTROY, 0, 0);
    EXPECT_EQ(GetWindowLongPtrW(view, GWLP_WNDPROC), own);
    EXPECT_EQ(GetPropW(view, u"oldproc"), nullptr);
}

TEST_F(ListAdapter, ControlsThatAreNoListsAnswerNothing) {
    for (const char16_t* cls : {u"Button", u"Edit"}) {
        SCOPED_TRACE(qb::ToUtf8(cls));
        CListControlAdapter list;
        bool isButton = std::u16string(cls) == u"Button";
        // A button is accepted and gets a kind of its own, but as a list it answers just as the
        // refused edit does.
        EXPECT_EQ(list.Attach(Make(cls)), isButton ? TRUE : FALSE);
        EXPECT_EQ(list.GetKind(), isButton ? CListControlAdapter::KIND_BUTTON : CListControlAdapter::KIND_NONE);
        EXPECT_EQ(list.AddItem(u"x"), -1);
        // Neither call reports anything; the zero data and the -1 selection below show that they
        // had no effect.
        list.SetItemData(0, 5);
        list.SelectItem(0);
        WCHAR text[8] = {u'?'};
        EXPECT_EQ(list.GetItemText(0, text, 8), 0);
        EXPECT_EQ(list.GetItemData(0), 0);
        EXPECT_EQ(list.GetItemCount(), 0);
        EXPECT_EQ(list.GetSelectedIndex(), -1);
    }
    CListControlAdapter gone;
    // A handle that is no window, so there is no class to tell a kind from.
    EXPECT_FALSE(gone.Attach(reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7777))));
    EXPECT_EQ(gone.GetKind(), CListControlAdapter::KIND_NONE);
}

}  // namespace
