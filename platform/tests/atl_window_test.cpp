// The class library's window layer over the engine: message maps, window
// and dialog objects, the hyperlink and the wait cursor.
#include <atl/cursor.h>
#include <atl/dialog.h>
#include <atl/hyperlink.h>
#include <atl/window.h>
#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/text.h>
#include <qb/ui_script.h>
#include <qb/window.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace qb::ui;

// The checkbox toggles itself when clicked, and the default push button is what Enter presses. The
// control ids are the ones the message map and the scripted clicks below use.
const qb::DialogItemTemplate kItems[] = {
    {u"STATIC", u"Visit us", 1008, SS_LEFT | WS_VISIBLE, 0, 5, 5, 60, 10},
    {u"BUTTON", u"Remember", 1010, BS_AUTOCHECKBOX | WS_TABSTOP | WS_VISIBLE, 0, 5, 20, 60, 10},
    {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 0, 40, 60, 40, 14},
};
// The trailing 3 is the number of entries in kItems and has to change with it.
const qb::DialogTemplate kDialog = {
    u"Sample", WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, 0, 140, 80, u"Shell Dlg", 8, kItems, 3};
// The id 300 must match CSampleDlg::IDD, by which the dialog class finds its template.
const qb::Resource kResources[] = {{RT_DIALOG, MAKEINTRESOURCEW(300), &kDialog, sizeof(kDialog)}};
const qb::ResourceTable kTable = {nullptr, 0, kResources, 1};

// A modal dialog that logs each handled step in seen, so a test can compare the order of events
// after the window is gone.
class CSampleDlg : public ATL::CDialogImpl<CSampleDlg> {
public:
    enum { IDD = 300 };
    std::vector<std::string> seen;
    bool finalMessage = false;
    WTL::CHyperLink link;

    // Points the template lookup at the process image, whose resources the fixture's SetUp
    // replaces with kTable.
    HINSTANCE GetResourceInstance() { return ::GetModuleHandleW(nullptr); }

    BEGIN_MSG_MAP(CSampleDlg)
    MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
    COMMAND_ID_HANDLER(IDOK, OnOK)
    COMMAND_HANDLER(1010, BN_CLICKED, OnRemember)
    MESSAGE_HANDLER(WM_SYSCOMMAND, OnSysCommand)
    END_MSG_MAP()

    LRESULT OnInitDialog(UINT, WPARAM, LPARAM lParam, BOOL&) {
        // lParam carries the second argument of DoModal, so DoModal(nullptr, 42) logs "init 42".
        seen.push_back("init " + std::to_string(lParam));
        // The controls exist by the time WM_INITDIALOG arrives, which makes this the first point
        // where the static can be subclassed. Label and target are set to different texts so the
        // test can tell them apart.
        link.SubclassWindow(GetDlgItem(1008));
        link.SetLabel(u"Our site");
        link.SetHyperLink(u"https://quillbridge.invalid/");
        return TRUE;
    }
    LRESULT OnOK(WORD, WORD, HWND, BOOL&) {
        seen.push_back("ok");
        EndDialog(IDOK);
        return 0;
    }
    LRESULT OnRemember(WORD, WORD, HWND, BOOL& handled) {
        // An automatic checkbox changes state before it sends BN_CLICKED, so the first click
        // already reads 1.
        seen.push_back("remember " + std::to_string(IsDlgButtonChecked(1010)));
        return 0;
    }
    LRESULT OnSysCommand(UINT, WPARAM w, LPARAM, BOOL&) {
        // The system uses the low four bits of wParam internally, so they are masked off before
        // comparing. Since handled is left as it is, other system commands also end here and get
        // no default processing.
        if ((w & 0xFFF0) == SC_CLOSE) EndDialog(2);
        return 0;
    }
    void OnFinalMessage(HWND) override { finalMessage = true; }
};

// Every test starts with an empty action script and the sample dialog as process resource.
// TearDown reads the script errors before ResetScript, so a scripted action that failed also fails
// its test.
class Atl : public ::testing::Test {
protected:
    void SetUp() override {
        ResetScript();
        qb::SetProcessImageResources(&kTable);
    }
    void TearDown() override {
        qb::SetProcessImageResources(nullptr);
        qb::ClearFaults();
        EXPECT_TRUE(ScriptErrors().empty());
        ResetScript();
    }
};

TEST_F(Atl, DialogObjectRunsItsMessageMap) {
    // Taken before the dialog exists; the inner block destroys the dialog and its link before the
    // count is compared again.
    size_t fonts = qb::LiveFontCount();
    {
        CSampleDlg dlg;
        std::u16string shownLabel;
        // DoModal doesn't return until the dialog ends, so the actions are queued beforehand. The
        // label is read by an action in the middle because the control no longer exists
        // afterwards.
        PushActions({Click(1010), Inspect([&](HWND h) {
                         WCHAR buf[64];
                         GetDlgItemTextW(h, 1008, buf, 64);
                         shownLabel = buf;
                     }),
                     Click(1008), PressEnter()});
        EXPECT_EQ(dlg.DoModal(nullptr, 42), IDOK);
        // The click on 1008 leaves no entry, as the map has no handler for it; its effect shows up
        // in ShellRequests instead. Enter presses the default button and so ends the log with
        // "ok".
        EXPECT_EQ(dlg.seen, (std::vector<std::string>{"init 42", "remember 1", "ok"}));
        EXPECT_TRUE(dlg.finalMessage);
        EXPECT_EQ(dlg.m_hWnd, nullptr);
        EXPECT_EQ(shownLabel, u"Our site");
        auto opens = ShellRequests();
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].verb, u"open");
        EXPECT_EQ(opens[0].file, u"https://quillbridge.invalid/");
        EXPECT_TRUE(dlg.link.m_bVisited);
        // The dialog sets no colours, so these are the ones the link has by default: blue, and
        // purple once visited.
        EXPECT_EQ(dlg.link.m_clrLink, RGB(0, 0, 255));
        EXPECT_EQ(dlg.link.m_clrVisited, RGB(128, 0, 128));
    }
    EXPECT_EQ(qb::LiveFontCount(), fonts) << "the link's underlined font goes with it";
}

TEST_F(Atl, SystemCommandsGoToTheMap) {
    CSampleDlg dlg;
    // Closing arrives as WM_SYSCOMMAND with SC_CLOSE, and OnSysCommand's EndDialog(2) supplies the
    // result checked below.
    PushAction(Close());
    EXPECT_EQ(dlg.DoModal(), 2);
}

TEST_F(Atl, DoModalFailsWithOutOfMemoryWhenTheThunkCannotBePrepared) {
    CSampleDlg dlg;
    qb::ScopedFault fault("AtlThunkInit", ERROR_OUTOFMEMORY);
    // Clears the last error so that a value left from earlier can't pass for the one DoModal
    // should set.
    SetLastError(0);
    EXPECT_EQ(dlg.DoModal(), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OUTOFMEMORY));
    // No WM_INITDIALOG was delivered and no dialog run was recorded: the failure comes before any
    // window appears.
    EXPECT_TRUE(dlg.seen.empty());
    EXPECT_TRUE(DialogRuns().empty());
}

// A plain window that logs its creation and destruction and can be told to refuse creation, to
// show which messages a window object receives in either case.
class CNotifyLike : public ATL::CWindowImpl<CNotifyLike> {
public:
    DECLARE_WND_CLASS(u"QbNotifyLike")
    bool refuse = false;
    std::vector<std::string> seen;
    HWND finalWindow = nullptr;

    BEGIN_MSG_MAP(CNotifyLike)
    MESSAGE_HANDLER(WM_CREATE, OnCreate)
    MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
    MESSAGE_HANDLER(WM_APP, OnApp)
    END_MSG_MAP()

    LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
        seen.push_back("create");
        // Returning -1 from WM_CREATE makes the window creation fail.
        return refuse ? -1 : 0;
    }
    LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&) {
        seen.push_back("destroy");
        return 0;
    }
    LRESULT OnApp(UINT, WPARAM w, LPARAM, BOOL& handled) {
        // With handled set to FALSE the 7 below is discarded and the default procedure's 0 is
        // returned, so the test sees 7 for wParam 1 and 0 for wParam 0.
        if (w == 0) handled = FALSE;  // lets the default procedure answer
        return 7;
    }
    void OnFinalMessage(HWND h) override { finalWindow = h; }
};

TEST_F(Atl, WindowObjectLivesFromCreateToItsFinalMessage) {
    CNotifyLike win;
    HWND h = win.Create(nullptr, ATL::CWindow::rcDefault, u"_notif_TR", WS_POPUP);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(win.m_hWnd, h);
    EXPECT_EQ(win.SendMessage(WM_APP, 1), 7);
    EXPECT_EQ(win.SendMessage(WM_APP, 0), 0);
    WCHAR cls[32];
    GetClassNameW(h, cls, 32);
    EXPECT_EQ(std::u16string(cls), u"QbNotifyLike");
    // Window class names are matched without regard to case.
    EXPECT_EQ(FindWindowW(u"qbnotifylike", u"_notif_TR"), h);
    EXPECT_TRUE(DestroyWindow(h));
    EXPECT_EQ(win.seen, (std::vector<std::string>{"create", "destroy"}));
    EXPECT_EQ(win.finalWindow, h);
    EXPECT_EQ(win.m_hWnd, nullptr);

    CNotifyLike refused;
    refused.refuse = true;
    EXPECT_EQ(refused.Create(nullptr, nullptr, u"x", WS_POPUP), nullptr);
    // A refused window still goes through destruction: OnDestroy and OnFinalMessage both run,
    // although the caller only gets a null handle from Create.
    EXPECT_EQ(refused.seen, (std::vector<std::string>{"create", "destroy"}));
    EXPECT_NE(refused.finalWindow, nullptr);
}

class CTypingWatch : public ATL::CWindowImpl<CTypingWatch> {
public:
    int chars = 0;
    BEGIN_MSG_MAP(CTypingWatch)
    MESSAGE_HANDLER(WM_CHAR, OnChar)
    END_MSG_MAP()
    LRESULT OnChar(UINT, WPARAM, LPARAM, BOOL& handled) {
        ++chars;
        // Otherwise the character would stop here and never reach the edit's own procedure.
        handled = FALSE;  // the edit still types it
        return 0;
    }
};

TEST_F(Atl, SubclassedControlKeepsItsOwnBehaviour) {
    HWND parent = CreateWindowExW(0, u"#32770", u"", WS_VISIBLE, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    HWND edit =
        CreateWindowExW(0, u"Edit", u"", WS_CHILD | WS_VISIBLE, 0, 0, 50, 10, parent, nullptr, nullptr, nullptr);
    CTypingWatch watch;
    ASSERT_TRUE(watch.SubclassWindow(edit));
    SendMessageW(edit, WM_CHAR, u'a', 0);
    SendMessageW(edit, WM_CHAR, u'b', 0);
    EXPECT_EQ(watch.chars, 2);
    WCHAR buf[8];
    GetWindowTextW(edit, buf, 8);
    EXPECT_EQ(std::u16string(buf), u"ab");
    // Detaching returns the control's handle and leaves the control alive; the next character no
    // longer reaches the counter.
    EXPECT_EQ(watch.UnsubclassWindow(), edit);
    SendMessageW(edit, WM_CHAR, u'c', 0);
    EXPECT_EQ(watch.chars, 2);
    DestroyWindow(parent);
}

TEST_F(Atl, HyperlinkWithoutLabelShowsItsOwnTextAndOpensIt) {
    HWND parent = CreateWindowExW(0, u"#32770", u"", WS_VISIBLE, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    HWND label = CreateWindowExW(0, u"Static", u"https://example.invalid/a", WS_CHILD | WS_VISIBLE, 0, 0, 50, 10,
                                 parent, nullptr, nullptr, nullptr);
    {
        WTL::CHyperLink link;
        ASSERT_TRUE(link.SubclassWindow(label));
        WCHAR buf[64];
        ASSERT_TRUE(link.GetHyperLink(buf, 64));
        EXPECT_EQ(std::u16string(buf), u"https://example.invalid/a");
        // Four characters can't hold the address, so the call reports failure.
        EXPECT_FALSE(link.GetLabel(buf, 4)) << "too small a buffer";
        // The static was created without SS_NOTIFY, and a static reports clicks only with that
        // style, so subclassing must have added it.
        EXPECT_TRUE(GetWindowLongPtrW(label, GWL_STYLE) & SS_NOTIFY);
        // Enter in the link opens it, which accounts for the single request counted at the end.
        SendMessageW(label, WM_CHAR, VK_RETURN, 0);
        {
            qb::ScopedFault fault("ShellExecute", SE_ERR_NOASSOC);
            // Cleared first, so the check after Navigate shows that a failed open doesn't mark the
            // link as visited.
            link.m_bVisited = false;
            EXPECT_FALSE(link.Navigate());
            EXPECT_FALSE(link.m_bVisited);
        }
        // The label is destroyed with its parent while the link object is still attached to it.
        DestroyWindow(parent);
    }
    auto opens = ShellRequests();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].file, u"https://example.invalid/a");
    EXPECT_EQ(opens[0].show, SW_SHOWNORMAL);
}

TEST(WaitCursor, ShowsTheBusyCursorForItsLifetime) {
    HCURSOR before = GetCursor();
    {
        WTL::CWaitCursor wait;
        EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_WAIT));
        EXPECT_NE(GetCursor(), before);
        EXPECT_TRUE(wait.Restore());
        EXPECT_EQ(GetCursor(), before);
        EXPECT_TRUE(wait.Set());
        // The wait cursor is already showing, so a second Set reports false. The object's
        // destructor then has to bring back the earlier cursor.
        EXPECT_FALSE(wait.Set());
    }
    EXPECT_EQ(GetCursor(), before);
}

}  // namespace
