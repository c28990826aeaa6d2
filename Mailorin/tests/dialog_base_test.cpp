// The full-screen dialog base, run on the device with a template of its own:
// caption codes, the layout on the work area, the label shift that shows
// the focus, the Back key, and the input panel.
#include "DeviceWorld.h"
#include "SmartphoneDialogBase.h"

#include <device/aygshell.h>
#include <device/commctrl.h>
#include <qb/devshell.h>
#include <qb/modules.h>
#include <qb/window.h>

#include <map>
#include <vector>

namespace {

// The values run on from 10 to 20, clear of IDCANCEL, which the dialog handles as a command.
enum : WORD {
    IDC_TITLE = 10,
    IDC_NAME_LABEL,
    IDC_NAME,
    IDC_CODE_LABEL,
    IDC_CODE,
    IDC_KIND_LABEL,
    IDC_KIND,
    IDC_SPIN,
    IDC_KEPT,
    IDC_FAR,
    IDC_ODD,
};
constexpr WORD IDD_TEST = 200;
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

// Pixels: x = DLU * 6 / 4, y = DLU * 13 / 8.
const qb::DialogItemTemplate kItems[] = {
    {u"Static", u"%bTitle", IDC_TITLE, kChild | SS_RIGHT, 0, 4, 2, 80, 10},
    {u"Static", u"Name:", IDC_NAME_LABEL, kChild | SS_LEFT, 0, 4, 16, 60, 10},
    {u"Edit", nullptr, IDC_NAME, kChild | WS_TABSTOP | WS_BORDER, 0, 4, 28, 100, 12},
    {u"Static", u"Code:", IDC_CODE_LABEL, kChild | SS_LEFT, 0, 4, 44, 60, 10},
    {u"Edit", u"R-1", IDC_CODE, kChild | WS_TABSTOP | ES_READONLY, 0, 4, 56, 100, 12},
    {u"Static", u"Kind:", IDC_KIND_LABEL, kChild | SS_LEFT, 0, 4, 72, 60, 10},
    {u"ListBox", nullptr, IDC_KIND, kChild | WS_TABSTOP | LBS_NOTIFY, 0, 4, 84, 100, 40},
    {UPDOWN_CLASSW, nullptr, IDC_SPIN, kChild, 0, 110, 84, 8, 12},
    {u"Static", u"%w%bKept", IDC_KEPT, kChild | SS_LEFT, 0, 4, 130, 50, 10},
    {u"Static", u"Far", IDC_FAR, kChild | SS_LEFT, 0, 130, 140, 20, 10},
    {u"Static", u"%xOdd", IDC_ODD, kChild | SS_LEFT, 0, 4, 110, 30, 10},
};
// By the units above, 160 by 150 DLU is 240 by about 243 pixels. That fits the 294 pixels below
// the top bar of an upright 240 by 320 screen, but not the 214 of a turned one, and the scroll bar
// test rests on this difference.
const qb::DialogTemplate kTemplate = {u"Test", WS_POPUP | WS_VISIBLE, 0, 0, 0, 160, 150, u"Tahoma", 8,
                                      kItems, sizeof(kItems) / sizeof(kItems[0])};
const qb::StringResource kNoStrings[] = {{0, nullptr}};
const qb::Resource kResources[] = {{RT_DIALOG, MAKEINTRESOURCEW(IDD_TEST), &kTemplate, sizeof kTemplate}};
const qb::ResourceTable kTable = {kNoStrings, 0, kResources, 1};

// The smallest dialog that can show the base at work: it supplies the template, ends on IDCANCEL,
// and notes each DM_RESETSCROLL in resets for the tests to compare. The rest of the behaviour
// tested here comes from the base class.
class CTestDlg : public CSmartphoneDialogBase<CTestDlg> {
public:
    enum { IDD = IDD_TEST };
    // Null stands for the program itself, whose resources are kTable as long as a DialogBase test
    // is set up.
    HINSTANCE GetResourceInstance() { return nullptr; }  // the test program's own resources

    BEGIN_MSG_MAP(CTestDlg)
    MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
    MESSAGE_HANDLER(DM_RESETSCROLL, OnResetScroll)
    COMMAND_ID_HANDLER(IDCANCEL, OnCancel)
    END_MSG_MAP()

    std::vector<std::pair<WPARAM, LPARAM>> resets;

private:
    // The menu bar is made here because the Back key test looks it up with SHFindMenuBar.
    // Returning TRUE leaves the first focus to the dialog manager, which gives it to the first tab
    // stop, IDC_NAME; the layout and Back key tests count on that.
    LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
        SHMENUBARINFO bar{};
        bar.cbSize = sizeof bar;
        bar.hwndParent = m_hWnd;
        bar.dwFlags = SHCMBF_EMPTYBAR;
        SHCreateMenuBar(&bar);
        SendDlgItemMessage(IDC_KIND, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"Mail"));
        return TRUE;
    }
    LRESULT OnResetScroll(UINT, WPARAM wParam, LPARAM lParam, BOOL&) {
        resets.emplace_back(wParam, lParam);
        return 0;
    }
    LRESULT OnCancel(WORD, WORD, HWND, BOOL&) {
        EndDialog(IDCANCEL);
        return 0;
    }
};

// A control's rectangle in its dialog's client coordinates.
RECT RectOf(HWND dialog, int id) {
    RECT r{};
    GetWindowRect(GetDlgItem(dialog, id), &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}
LONG WidthOf(HWND dialog, int id) {
    RECT r = RectOf(dialog, id);
    return r.right - r.left;
}
std::u16string TextOf(HWND dialog, int id) {
    WCHAR text[64] = {};
    GetDlgItemTextW(dialog, id, text, 64);
    return text;
}
LONG WorkRight() {
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    return work.right;
}
// Sent and not posted, so the new layout is in place on return. The size in lParam is left at 0:
// the layout does not take it from there.
void Relayout(HWND dialog) { SendMessageW(dialog, WM_SIZE, 0, 0); }

class DialogBase : public DeviceWorld {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DeviceWorld::SetUp());
        qb::SetProcessImageResources(&kTable);
        fontsBefore_ = qb::LiveFontCount();
    }
    void TearDown() override {
        qb::SetProcessImageResources(nullptr);
        DeviceWorld::TearDown();
    }
    // Runs the dialog with these steps, then closes it.
    INT_PTR Run(CTestDlg& dialog, std::vector<qb::ui::Action> steps) {
        // Put last so that the modal loop in DoModal is sure to end; a test that checks what ends
        // the dialog cannot use Run.
        steps.push_back(qb::ui::PressEsc());
        qb::ui::PushActions(std::move(steps));
        INT_PTR result = dialog.DoModal(nullptr);
        EXPECT_TRUE(qb::ui::ScriptErrors().empty());
        return result;
    }
    size_t fontsBefore_ = 0;
};

TEST_F(DialogBase, CaptionCodesSetBoldAndKeepWidth) {
    {
        // The inner block destroys the dialog object before the fonts are counted again.
        CTestDlg dialog;
        Run(dialog, {qb::ui::Inspect([&](HWND d) {
            EXPECT_EQ(TextOf(d, IDC_TITLE), u"Title");
            EXPECT_EQ(TextOf(d, IDC_KEPT), u"Kept");
            EXPECT_EQ(TextOf(d, IDC_ODD), u"Odd") << "an unknown code only goes";
            EXPECT_EQ(TextOf(d, IDC_NAME_LABEL), u"Name:");
            LOGFONTW lf{};
            auto font = reinterpret_cast<HFONT>(SendDlgItemMessageW(d, IDC_KEPT, WM_GETFONT, 0, 0));
            ASSERT_TRUE(GetObjectW(font, sizeof lf, &lf));
            EXPECT_EQ(lf.lfWeight, FW_BOLD);
            EXPECT_EQ(SendDlgItemMessageW(d, IDC_TITLE, WM_GETFONT, 0, 0), reinterpret_cast<LRESULT>(font))
                << "one bold font serves every bold caption";
            EXPECT_NE(SendDlgItemMessageW(d, IDC_NAME_LABEL, WM_GETFONT, 0, 0), reinterpret_cast<LRESULT>(font));
            // "%w" keeps the template width (50 DLU); "%x" is laid out as usual.
            EXPECT_EQ(WidthOf(d, IDC_KEPT), 75);
            RECT odd = RectOf(d, IDC_ODD);
            EXPECT_EQ(odd.right - odd.left, WorkRight() - 2 * odd.left);
        })});
    }
    EXPECT_EQ(qb::LiveFontCount(), fontsBefore_) << "the bold font goes with the dialog object";
}

TEST_F(DialogBase, LayoutStretchesCentresAndShiftsOnTheWorkArea) {
    CTestDlg dialog;
    Run(dialog, {qb::ui::Inspect([&](HWND d) {
        RECT dlg{};
        GetWindowRect(d, &dlg);
        EXPECT_EQ(dlg.top, 26);
        EXPECT_EQ(dlg.right - dlg.left, 240) << "sized to the work area";
        Relayout(d);
        EXPECT_EQ(WorkRight(), 240);
        // A right-aligned static is centred, keeping its width.
        RECT title = RectOf(d, IDC_TITLE);
        // The title is 80 DLU or 120 pixels wide, so it starts at 60 in place of the template's 6.
        EXPECT_EQ(title.left, (240 - 120) / 2);
        EXPECT_EQ(title.right - title.left, 120);
        // A left-aligned static is stretched: equal margins.
        RECT label = RectOf(d, IDC_NAME_LABEL);
        EXPECT_EQ(label.right, 240 - label.left);
        // The focused edit sits one pixel right of its label; unfocused ones
        // one pixel left, one pixel narrower.
        HWND name = GetDlgItem(d, IDC_NAME), kind = GetDlgItem(d, IDC_KIND);
        EXPECT_EQ(GetFocus(), name);
        RECT nameRect = RectOf(d, IDC_NAME), kindRect = RectOf(d, IDC_KIND);
        EXPECT_EQ(nameRect.left, label.left + 1);
        EXPECT_FALSE(dialog.IsUnfocused(name));
        // The label starts at 4 DLU or 6 pixels, so the focused edit is at 7 and 240 - 14 = 226
        // wide.
        EXPECT_EQ(nameRect.right - nameRect.left, 240 - 2 * nameRect.left);
        EXPECT_TRUE(dialog.IsUnfocused(kind));
        EXPECT_EQ(kindRect.left, RectOf(d, IDC_KIND_LABEL).left - 1);
        // At 5 the list is 240 - 1 - 10 = 229 wide and ends at 234, where its label ends too.
        EXPECT_EQ(kindRect.right - kindRect.left, 240 - 1 - 2 * kindRect.left);
        // A read-only edit stays where it is.
        EXPECT_EQ(RectOf(d, IDC_CODE).left, RectOf(d, IDC_CODE_LABEL).left);
        // So IsUnfocused is not the same as lacking the focus: this edit has no focus, but it was
        // not shifted either.
        EXPECT_FALSE(dialog.IsUnfocused(GetDlgItem(d, IDC_CODE)));
        // No room between the margins: the control keeps its width.
        EXPECT_EQ(WidthOf(d, IDC_FAR), 30);
        // The up-down control works with the control before it.
        EXPECT_EQ(SendDlgItemMessageW(d, IDC_SPIN, UDM_GETBUDDY, 0, 0), reinterpret_cast<LRESULT>(kind));
        EXPECT_FALSE(GetWindowLongPtrW(d, GWL_STYLE) & WS_VSCROLL);
    })});
}

TEST_F(DialogBase, TheFocusMovesControlsBesideTheirLabels) {
    CTestDlg dialog;
    Run(dialog, {qb::ui::Inspect([&](HWND d) {
        HWND name = GetDlgItem(d, IDC_NAME), kind = GetDlgItem(d, IDC_KIND);
        LONG nameLabel = RectOf(d, IDC_NAME_LABEL).left, kindLabel = RectOf(d, IDC_KIND_LABEL).left;
        LONG nameRight = RectOf(d, IDC_NAME).right;
        // SetFocus sends its notifications before it returns, so both controls have moved by the
        // next line. The list box reports the focus only because it has LBS_NOTIFY.
        SetFocus(kind);
        EXPECT_EQ(RectOf(d, IDC_KIND).left, kindLabel + 1);
        EXPECT_FALSE(dialog.IsUnfocused(kind));
        EXPECT_EQ(RectOf(d, IDC_NAME).left, nameLabel - 1);
        EXPECT_EQ(RectOf(d, IDC_NAME).right, nameRight) << "only the left edge moves";
        EXPECT_TRUE(dialog.IsUnfocused(name));
        EXPECT_FALSE(dialog.MoveNextToLabel(GetDlgItem(d, IDC_TITLE), EN_SETFOCUS)) << "no label before it";
        // This edit does have a label, so it is the code that is refused: BN_CLICKED is no focus
        // notification.
        EXPECT_FALSE(dialog.MoveNextToLabel(name, BN_CLICKED));
    })});
}

TEST_F(DialogBase, TheScrollBarComesAndGoesWithTheWorkArea) {
    CTestDlg dialog;
    Run(dialog, {qb::ui::Inspect([&](HWND d) {
        qb::devshell::SetScreenSize(320, 240);  // landscape: 214 pixels of work area height
        EXPECT_TRUE(GetWindowLongPtrW(d, GWL_STYLE) & WS_VSCROLL);
        // Turning the screen changes the style at once, but the controls are placed for the new
        // width by this layout.
        Relayout(d);
        RECT label = RectOf(d, IDC_NAME_LABEL);
        EXPECT_EQ(label.right, 320 - GetSystemMetrics(SM_CXVSCROLL) - label.left) << "the scroll bar takes its room";
        qb::devshell::SetScreenSize(240, 320);
        EXPECT_FALSE(GetWindowLongPtrW(d, GWL_STYLE) & WS_VSCROLL);
        Relayout(d);
        EXPECT_EQ(RectOf(d, IDC_NAME_LABEL).right, 240 - label.left);
    })});
}

TEST_F(DialogBase, TheBackKeyDeletesInAnEditBoxAndLeavesElsewhere) {
    CTestDlg dialog;
    bool stillOpen = false;
    // Not through Run, whose added Esc would end the dialog even if the second Back key did
    // nothing.
    qb::ui::PushActions({qb::ui::SetText(IDC_NAME, u"abc"), qb::devshell::BackKey(),
                         qb::ui::Inspect([&](HWND d) {
                             EXPECT_EQ(TextOf(d, IDC_NAME), u"ab");
                             stillOpen = IsWindow(d) != FALSE;
                             SetFocus(GetDlgItem(d, IDC_KIND));
                             // With the focus off the edit the Back key is no longer overridden,
                             // so the next one closes the dialog.
                             EXPECT_EQ(qb::devshell::MenuBarKeyOverride(SHFindMenuBar(d), VK_TBACK), 0u);
                         }),
                         qb::devshell::BackKey()});
    EXPECT_EQ(dialog.DoModal(nullptr), IDCANCEL);
    EXPECT_TRUE(stillOpen);
    auto runs = qb::ui::DialogRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_FALSE(runs[0].unscripted) << "the Back key ended it, not the end of the script";
}

TEST_F(DialogBase, TheInputPanelScrollsTheFocusedControlIntoView) {
    CTestDlg dialog;
    std::map<int, LONG> tops;
    const int ids[] = {IDC_TITLE, IDC_KEPT, IDC_FAR};
    Run(dialog, {qb::ui::Inspect([&](HWND d) {
                     // The list ends at 124 DLU or about 201 pixels, above the panel, whose top is
                     // at 214 in the dialog.
                     SetFocus(GetDlgItem(d, IDC_KIND));  // fits above the panel
                     qb::devshell::SetInputPanel(true);
                 }),
                 qb::ui::Inspect([&](HWND) {
                     // Checked one step after the panel opens, when the dialog has dealt with the
                     // change. The first value is 1 here, where nothing had to scroll, and 0
                     // below, where the controls were moved.
                     ASSERT_EQ(dialog.resets.size(), 1u);
                     EXPECT_EQ(dialog.resets[0], (std::pair<WPARAM, LPARAM>(1, 1)));
                     qb::devshell::SetInputPanel(false);
                 }),
                 qb::ui::Inspect([&](HWND d) {
                     ASSERT_EQ(dialog.resets.size(), 2u);
                     // Taken with the panel shut and nothing scrolled, to compare with the
                     // positions after the next opening.
                     for (int id : ids) tops[id] = RectOf(d, id).top;
                     SetFocus(GetDlgItem(d, IDC_KEPT));  // ends 13 pixels below the panel's top
                     qb::devshell::SetInputPanel(true);
                 }),
                 qb::ui::Inspect([&](HWND d) {
                     ASSERT_EQ(dialog.resets.size(), 3u);
                     EXPECT_EQ(dialog.resets[2], (std::pair<WPARAM, LPARAM>(0, 1)));
                     // The caption ends 13 pixels too low, and moving by 14 brings its end above
                     // the panel's top. The other two controls move as far, so it is the whole
                     // content that scrolls.
                     for (int id : ids) EXPECT_EQ(RectOf(d, id).top, tops[id] - 14) << id;
                     EXPECT_LT(RectOf(d, IDC_KEPT).bottom, 320 - 26 - qb::devshell::kInputPanelHeight);
                 })});
}

}  // namespace
