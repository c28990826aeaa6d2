// The device shell for full-screen dialogs: sizing, menu bars, the Back
// key, the input panel and rotation, the tray; the device's dialog class
// and the machine's foreground window.
#include <qb/worldtest.h>

#include <device/aygshell.h>
#include <qb/devshell.h>
#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/ui_script.h>
#include <win/base.h>
#include <win/window.h>

#include <memory>
#include <vector>

namespace {

// The bar's menu is registered under this id and requested by it in MenuBar. Commands chosen from
// the bar travel to the owner window, where RecordingProc stores them in the fixture's list for
// the tests to compare.
constexpr UINT kMenuId = 300;
constexpr UINT kCmdLeft = 40100, kCmdOne = 40101, kCmdGrey = 40102;

// One item is greyed so that a test can try to press a command that exists but is disabled.
const qb::MenuItemTemplate kPopup[] = {{u"One", kCmdOne, MF_STRING, nullptr, 0},
                                       {u"Grey", kCmdGrey, MF_GRAYED, nullptr, 0}};
// The "Menu" entry only opens the popup and is no command itself, so the bar yields three commands
// in this order: Left, One, Grey.
const qb::MenuItemTemplate kBar[] = {{u"Left", kCmdLeft, MF_STRING, nullptr, 0},
                                     {u"Menu", 0, MF_POPUP, kPopup, 2}};
const qb::MenuTemplate kMenu = {kBar, 2};
// An array needs at least one element, so this one holds a filler entry, while kTable gives the
// count of strings as 0.
const qb::StringResource kNoStrings[] = {{0, nullptr}};
const qb::Resource kResources[] = {{RT_MENU, MAKEINTRESOURCEW(kMenuId), &kMenu, sizeof kMenu}};
const qb::ResourceTable kTable = {kNoStrings, 0, kResources, 1};

// Records what reaches a window.
struct Seen {
    std::vector<MSG> messages;
};
// Points at the running test's record and is null between tests, since a window procedure has no
// other way to reach the fixture.
Seen* gSeen = nullptr;

// Keeps only the three messages the tests ask about, so creation, painting and activation do not
// disturb the counts. Messages sent directly are recorded as well as those dispatched from the
// queue.
LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (gSeen && (msg == WM_COMMAND || msg == WM_HOTKEY || msg == WM_SETTINGCHANGE))
        gSeen->messages.push_back(MSG{hwnd, msg, wParam, lParam, 0, {0, 0}});
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class DeviceShell : public qb::DeviceWorldTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(qb::DeviceWorldTest::SetUp());
        qb::SetProcessImageResources(&kTable);
        WNDCLASSW wc{};
        wc.lpfnWndProc = RecordingProc;
        wc.lpszClassName = u"QbShellTest";
        RegisterClassW(&wc);
        gSeen = &seen_;
    }
    void TearDown() override {
        // Cleared first, so that messages arriving while the windows are taken down are no longer
        // recorded.
        gSeen = nullptr;
        qb::SetProcessImageResources(nullptr);
        qb::ui::ResetScript();
        qb::DeviceWorldTest::TearDown();
    }
    HWND Window(const char16_t* title = u"w") {
        return CreateWindowExW(0, u"QbShellTest", title, WS_POPUP | WS_VISIBLE, 0, 0, 100, 100, nullptr, nullptr,
                               nullptr, nullptr);
    }
    HWND MenuBar(HWND owner, DWORD flags = SHCMBF_HMENU) {
        SHMENUBARINFO info{};
        info.cbSize = sizeof info;
        info.hwndParent = owner;
        info.dwFlags = flags;
        info.nToolBarId = kMenuId;
        EXPECT_TRUE(SHCreateMenuBar(&info));
        return info.hwndMB;
    }
    // Empties the thread's queue, then returns a copy of all that was recorded since the test
    // began or since seen_ was last cleared, not just what this call dispatched.
    std::vector<MSG> Pumped() {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        return seen_.messages;
    }
    Seen seen_;
};

TEST_F(DeviceShell, DialogsAreSizedToTheWorkArea) {
    HWND full = Window(), sized = Window();
    SHINITDLGINFO info{SHIDIM_FLAGS, full, SHIDIF_SIZEDLGFULLSCREEN};
    ASSERT_TRUE(SHInitDialog(&info));
    info = SHINITDLGINFO{SHIDIM_FLAGS, sized, SHIDIF_SIZEDLG};
    ASSERT_TRUE(SHInitDialog(&info));
    auto rect = [](HWND h) {
        RECT r{};
        GetWindowRect(h, &r);
        return r;
    };
    EXPECT_EQ(rect(full).top, 26);
    EXPECT_EQ(rect(full).right, 240);
    EXPECT_EQ(rect(full).bottom, 320);

    // The input panel: the work area shrinks; only the dialog sized above
    // the panel follows it, and every top-level window hears of it.
    qb::devshell::SetInputPanel(true);
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // The panel takes its height off the bottom of the 320 high screen. The dialog sized with
    // SHIDIF_SIZEDLG ends there too, while the full-screen one still reaches 320.
    EXPECT_EQ(work.bottom, 320 - qb::devshell::kInputPanelHeight);
    EXPECT_EQ(rect(sized).bottom, work.bottom);
    EXPECT_EQ(rect(full).bottom, 320);
    int changes = 0;
    for (const MSG& m : Pumped())
        if (m.message == WM_SETTINGCHANGE && m.wParam == SETTINGCHANGE_RESET) ++changes;
    // Two top-level windows exist, full and sized, and each hears of the change once.
    EXPECT_EQ(changes, 2);

    // Turning the screen lowers the panel and sizes both again.
    qb::devshell::SetScreenSize(320, 240);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 320);
    EXPECT_EQ(rect(full).right, 320);
    EXPECT_EQ(rect(full).bottom, 240);
    // A bottom of 240 also shows that the panel is down; with it up, this dialog would end at 240
    // less the panel's height.
    EXPECT_EQ(rect(sized).bottom, 240);

    // Without a dialog window there is nothing to size, and the call fails.
    info = SHINITDLGINFO{SHIDIM_FLAGS, nullptr, SHIDIF_SIZEDLG};
    EXPECT_FALSE(SHInitDialog(&info));
}

TEST_F(DeviceShell, MenuBarsCarryTheirCommandsToTheirOwner) {
    HWND owner = Window();
    HWND bar = MenuBar(owner);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(SHFindMenuBar(owner), bar);
    EXPECT_EQ(GetWindow(bar, GW_OWNER), owner);
    EXPECT_TRUE(IsWindowVisible(bar));
    EXPECT_NE(GetActiveWindow(), bar) << "a menu bar never takes the activation";
    EXPECT_EQ(qb::devshell::MenuBarResource(bar), kMenuId);
    auto commands = qb::devshell::MenuBarCommands(bar);
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].id, kCmdLeft);
    EXPECT_EQ(commands[1].text, u"One");
    EXPECT_FALSE(commands[2].enabled);

    EXPECT_TRUE(qb::devshell::PressMenuCommand(owner, kCmdOne));
    // Neither a greyed command nor an id the bar lacks reaches the owner. Each adds a script error
    // instead, which makes the two counted below.
    EXPECT_FALSE(qb::devshell::PressMenuCommand(owner, kCmdGrey));
    EXPECT_FALSE(qb::devshell::PressMenuCommand(owner, 1));
    auto seen = Pumped();
    ASSERT_EQ(seen.size(), 1u);
    // The high word of 0 marks the command as coming from a menu.
    EXPECT_EQ(seen[0].wParam, MAKEWPARAM(kCmdOne, 0));
    EXPECT_EQ(qb::ui::ScriptErrors().size(), 2u);

    // An empty bar holds nothing; a missing menu makes no bar.
    HWND other = Window();
    // MenuBar still passes kMenuId here, but with SHCMBF_EMPTYBAR no menu is put on the bar.
    EXPECT_TRUE(qb::devshell::MenuBarCommands(MenuBar(other, SHCMBF_EMPTYBAR)).empty());
    SHMENUBARINFO info{};
    info.cbSize = sizeof info;
    info.hwndParent = other;
    info.dwFlags = SHCMBF_HMENU;
    // No resource in kResources has this id.
    info.nToolBarId = 999;
    EXPECT_FALSE(SHCreateMenuBar(&info));
    // A cbSize that does not match the structure is refused as well.
    info.cbSize = 12;
    EXPECT_FALSE(SHCreateMenuBar(&info));

    DestroyWindow(owner);
    EXPECT_FALSE(IsWindow(bar)) << "the bar goes with its owner";
}

TEST_F(DeviceShell, TheBackKeyGoesBackUnlessTheBarKeepsIt) {
    HWND owner = Window();
    HWND bar = MenuBar(owner);
    // With no override on the bar, Back reaches the window as a single cancel command.
    qb::devshell::PressBack(owner);
    auto seen = Pumped();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, static_cast<UINT>(WM_COMMAND));
    EXPECT_EQ(LOWORD(seen[0].wParam), IDCANCEL);

    constexpr WORD kBoth = SHMBOF_NODEFAULT | SHMBOF_NOTIFY;
    // The low word of the last parameter says which flags to change and the high word gives their
    // new values, so (kBoth, kBoth) sets both flags and (kBoth, 0) further down clears them.
    EXPECT_TRUE(SendMessageW(bar, SHCMBM_OVERRIDEKEY, VK_TBACK, MAKELPARAM(kBoth, kBoth)));
    EXPECT_EQ(qb::devshell::MenuBarKeyOverride(bar, VK_TBACK), static_cast<UINT>(kBoth));
    // Pumped returns everything recorded so far, so the cancel command from the first press has to
    // go before counting again.
    seen_.messages.clear();
    qb::devshell::PressBack(owner);
    seen = Pumped();
    // The owner now gets the key itself, as one hotkey for the press and one for the release, and
    // no cancel command.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, static_cast<UINT>(WM_HOTKEY));
    EXPECT_EQ(seen[0].lParam, MAKELPARAM(0, VK_TBACK));
    EXPECT_EQ(seen[1].lParam, MAKELPARAM(MOD_KEYUP, VK_TBACK));

    SendMessageW(bar, SHCMBM_OVERRIDEKEY, VK_TBACK, MAKELPARAM(kBoth, 0));
    EXPECT_EQ(qb::devshell::MenuBarKeyOverride(bar, VK_TBACK), 0u);
}

TEST_F(DeviceShell, TheBackKeyHandedToAnEditBoxDeletesACharacter) {
    HWND owner = Window();
    HWND edit = CreateWindowExW(0, u"Edit", nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 80, 20, owner, nullptr, nullptr,
                                nullptr);
    SetFocus(edit);
    for (char16_t c : std::u16string(u"abc")) SendMessageW(edit, WM_CHAR, c, 1);
    // Press and release together delete one character, and the Return key deletes none, so "abc"
    // becomes "ab". Counting the release as a second press would leave "a".
    SHSendBackToFocusWindow(WM_HOTKEY, 0, MAKELPARAM(0, VK_TBACK));
    SHSendBackToFocusWindow(WM_HOTKEY, 0, MAKELPARAM(MOD_KEYUP, VK_TBACK));
    SHSendBackToFocusWindow(WM_HOTKEY, 0, MAKELPARAM(0, VK_RETURN));
    WCHAR text[8] = {};
    GetWindowTextW(edit, text, 8);
    EXPECT_EQ(std::u16string(text), u"ab");
}

TEST_F(DeviceShell, TheTrayRecordsWhatIsPostedToIt) {
    HWND tray = qb::devshell::CreateTray();
    ASSERT_EQ(FindWindowW(u"tray", u"tray"), tray);
    PostMessageW(tray, WM_USER, 4, 0);
    // The message was posted, not sent, so the tray sees it only when the queue is pumped.
    Pumped();
    auto posted = qb::devshell::TrayMessages();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].wParam, 4u);
}

TEST_F(DeviceShell, DialogsAreFoundByTheDevicesDialogClass) {
    static const qb::DialogTemplate kDialog = {u"Found", WS_POPUP, 0, 0, 0, 50, 50, nullptr, 0, nullptr, 0};
    HWND dialog = CreateDialogIndirectParamW(nullptr, &kDialog, nullptr, nullptr, 0);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(FindWindowW(u"Dialog", u"Found"), dialog);
    EXPECT_EQ(FindWindowW(u"#32770", u"Found"), nullptr) << "that is the desktop's name";
    DestroyWindow(dialog);
}

TEST_F(DeviceShell, TheForegroundGoesToTheLastActivePopUp) {
    HWND main = Window(u"main"), other = Window(u"other");
    // Owned by main, so it is the pop-up that a request for main can lead to. The bar made next is
    // owned by this pop-up in turn, one level further down.
    HWND popup = CreateWindowExW(0, u"QbShellTest", u"popup", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, main, nullptr,
                                 nullptr, nullptr);
    HWND bar = MenuBar(popup);
    ASSERT_TRUE(SetForegroundWindow(other));
    EXPECT_EQ(GetForegroundWindow(), other);
    // The lowest bit asks for main's last active pop-up; the handle without it, as used at the
    // end, names main itself.
    ASSERT_TRUE(SetForegroundWindow(reinterpret_cast<HWND>(reinterpret_cast<ULONG_PTR>(main) | 1)));
    EXPECT_EQ(GetForegroundWindow(), popup) << "its pop-up, not the pop-up's menu bar";
    EnableWindow(popup, FALSE);
    SetForegroundWindow(reinterpret_cast<HWND>(reinterpret_cast<ULONG_PTR>(main) | 1));
    EXPECT_EQ(GetForegroundWindow(), main) << "a disabled pop-up is passed over";
    SetForegroundWindow(main);
    EXPECT_EQ(GetForegroundWindow(), main);
    // This number is not a window's handle, with or without its lowest bit, so the call fails.
    EXPECT_FALSE(SetForegroundWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7771))));
    EXPECT_NE(bar, nullptr);
}

}  // namespace
