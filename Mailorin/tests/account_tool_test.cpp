// The account tool driven by scripts: its start dialog, configuring the
// account, and the store chooser when no account can be made.
#include "ToolWorld.h"

#include <device/commctrl.h>

#include <algorithm>

namespace {

using namespace tooltest;
using qb::devshell::MenuCommand;
using qb::ui::Inspect;

// A test queues its steps first, then calls RunTool, then reads what is left: the ended dialogs,
// message boxes, registry values and running services. The steps are taken in order across both
// dialogs, so one meant for the chooser has to follow the IDM_CONFIGURE that opens it.
class AccountTool : public ToolWorld {
protected:
    // The chooser's list: each item's text, and which is selected.
    static std::vector<std::u16string> ListedStores(HWND chooser, int* selected) {
        // Needs an open chooser, so it is called from an Inspect step. With nothing selected
        // LVM_GETNEXTITEM gives -1, and so does *selected.
        HWND list = GetDlgItem(chooser, IDC_STORE_LIST);
        std::vector<std::u16string> names;
        for (LRESULT i = 0, n = SendMessageW(list, LVM_GETITEMCOUNT, 0, 0); i < n; ++i) {
            // Cleared for each item, so a failed read gives an empty name and not the text of the
            // item before.
            WCHAR text[128] = {};
            LVITEMW item{};
            item.pszText = text;
            item.cchTextMax = 128;
            SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
            names.emplace_back(text);
        }
        *selected = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
        return names;
    }
    // A device where no account can be made and ActiveSync syncs mail itself:
    // configuring warns and opens the chooser.
    void NoRoomForAnAccount() {
        // One letter makes one store, in order: the A at index 1 is the ActiveSync store, the
        // others are named Store 1 to Store 9.
        MakeStores("oAoooooooo");
        // This takes the ActiveSync store off the chooser's list; without it the same ten stores
        // are all listed.
        SetMailSync(true);
    }
};

TEST_F(AccountTool, TheStartDialogShowsWhetherTheAccountIsConfigured) {
    MakeStores("Ao");
    // The pass without a record has to come first: the second one records a store and nothing
    // takes it back.
    for (bool configured : {false, true}) {
        SCOPED_TRACE(configured ? "configured" : "not configured");
        if (configured) SetSyncStore(activeSyncStore_);
        qb::ui::PushActions({Inspect([&](HWND d) {
                                 WCHAR title[64] = {};
                                 GetWindowTextW(d, title, 64);
                                 EXPECT_EQ(std::u16string(title), u"Quillbridge");
                                 EXPECT_EQ(qb::devshell::MenuBarResource(SHFindMenuBar(d)),
                                           configured ? UINT(IDR_MENU_CONFIGURED) : UINT(IDR_MENU_NOT_CONFIGURED));
                                 for (int id : {IDC_START_NOT_CONFIGURED, IDC_START_HOW})
                                     EXPECT_EQ(IsWindowVisible(GetDlgItem(d, id)) != FALSE, !configured) << id;
                                 EXPECT_EQ(TextOf(d, IDC_START_PRODUCT), u"Quillbridge");
                                 // Laid out on the 240-pixel work area, the texts keep their width.
                                 RECT dialog{};
                                 GetWindowRect(d, &dialog);
                                 EXPECT_EQ(dialog.right - dialog.left, 240);
                                 RECT intro = RectOf(d, IDC_START_INTRO);
                                 EXPECT_EQ(intro.right - intro.left, 228);
                             }),
                             MenuCommand(IDM_CLOSE)});
        EXPECT_EQ(RunTool(), 0u);
        auto runs = qb::ui::DialogRuns();
        ASSERT_FALSE(runs.empty());
        // 2 is IDCANCEL, the result of closing; a successful configuration ends the dialog with 1,
        // IDOK.
        EXPECT_EQ(runs.back().result, 2);
        EXPECT_FALSE(runs.back().unscripted);
    }
    auto posted = TrayMessages();
    ASSERT_EQ(posted.size(), 2u) << "each start tells the tray";
    EXPECT_EQ(posted[0].msg, static_cast<UINT>(WM_USER));
    EXPECT_EQ(posted[0].wParam, 4u);
    EXPECT_EQ(posted[0].lParam, 0);
}

TEST_F(AccountTool, ConfiguringCreatesTheAccount) {
    MakeStores("Aoo");
    // Removed beforehand, so that finding the Store value below proves that configuring wrote it.
    qb::RegDeleteTreeOf(qb::Device(), HKEY_LOCAL_MACHINE, kMessageType);
    // One step is enough: after a successful configuration the start dialog ends by itself, with
    // result 1.
    qb::ui::PushAction(MenuCommand(IDM_CONFIGURE));
    EXPECT_EQ(RunTool(), 0u);
    EXPECT_EQ(AccountStores(), 1);
    EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kMessageType, u"Store"), kProviderPath) << "\"Message\" registered";
    auto boxes = qb::ui::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, Text(IDS_ACCOUNT_READY));
    EXPECT_EQ(boxes[0].style, static_cast<UINT>(MB_ICONINFORMATION));
    EXPECT_EQ(qb::ui::DialogRuns().back().result, 1);
    EXPECT_EQ(qb::RunningServices(), u"TRN0:");
}

// A store recorded by an earlier installation that is gone since: the
// account counts as configured, and configuring again repairs the record.
TEST_F(AccountTool, ConfiguringAgainRecordsTheAccountsStoreWhenTheRecordedOneIsGone) {
    MakeStores("Aoo");
    qb::mapi::EntryId gone;
    ASSERT_EQ(qb::mapi::CreateStore(u"Quillbridge Mobile", u"Tessaril", &gone), S_OK);
    SetSyncStore(gone);
    ASSERT_EQ(qb::mapi::DeleteStore(gone), S_OK);
    qb::ui::PushAction(MenuCommand(IDM_CONFIGURE));
    EXPECT_EQ(RunTool(), 0u);
    EXPECT_EQ(qb::ui::DialogRuns().back().result, 1);
    auto stores = qb::mapi::ListStores();
    // The account's store is the one whose transport is Tessaril. The store made above had the
    // same transport, but it is deleted and cannot be found here.
    auto account = std::find_if(stores.begin(), stores.end(), [](const auto& r) { return r.transport == u"Tessaril"; });
    ASSERT_NE(account, stores.end());
    EXPECT_EQ(RegBinary(HKEY_CURRENT_USER, kProductKey, u"TREntryID"), account->entryId);
}

TEST_F(AccountTool, TheChooserOffersTheStoresThatMayBeSynchronized) {
    NoRoomForAnAccount();
    qb::mapi::EntryId sms, mms, own, pop, odd, nameless;
    ASSERT_EQ(qb::mapi::CreateStore(u"Text Messages", u"SMS", &sms), S_OK);
    ASSERT_EQ(qb::mapi::CreateStore(u"MMS", u"mms", &mms), S_OK);
    ASSERT_EQ(qb::mapi::CreateStore(u"Old account", u"Tessaril", &own), S_OK);
    ASSERT_EQ(qb::mapi::CreateStore(u"pop.example.org", u"POP3", &pop), S_OK);
    ASSERT_EQ(qb::mapi::CreateStore(u"Odd store", u"POP3\\Work", &odd), S_OK);
    ASSERT_EQ(qb::mapi::CreateStore(u"Nameless store", u"", &nameless), S_OK);
    auto& d = qb::Device();
    // A name at the services key itself: it would turn up in the list if an empty transport name
    // were looked up.
    qb::RegSetString(d, HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Inbox\\Svc", u"FriendlyName", u"Nor this one");
    // Gives the POP3 store the name Home mail, which the list shows in place of pop.example.org.
    qb::RegSetString(d, HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Inbox\\Svc\\POP3", u"FriendlyName", u"Home mail");
    // The backslash in the transport name would lead a lookup to this key below POP3. The list has
    // to show the store's own name, Odd store, instead.
    qb::RegSetString(d, HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Inbox\\Svc\\POP3\\Work", u"FriendlyName",
                     u"Not this one");
    SetSyncStore(pop);
    std::vector<std::u16string> listed;
    // -2 is neither an index nor the -1 for no selection, so it would show that the Inspect step
    // did not run.
    int selected = -2;
    // The first IDM_CLOSE closes the chooser, the second the start dialog, which stays open under
    // it.
    qb::ui::PushActions({MenuCommand(IDM_CONFIGURE), Inspect([&](HWND chooser) {
                             listed = ListedStores(chooser, &selected);
                         }),
                         MenuCommand(IDM_CLOSE), MenuCommand(IDM_CLOSE)});
    EXPECT_EQ(RunTool(), 0u);
    // The first of ten stores, nine others, the ActiveSync one left out since
    // ActiveSync syncs its mail itself; the SMS, MMS and account stores never
    // offered, nor one without a transport name (it would name the services
    // key itself); a transport name that would name another key names none.
    std::vector<std::u16string> expected;
    for (int i = 1; i <= 9; ++i) expected.push_back(u"Store " + qb::ToUtf16(std::to_string(i)));
    expected.push_back(u"Home mail");
    expected.push_back(u"Odd store");
    EXPECT_EQ(listed, expected);
    // Nine numbered stores fill the indexes 0 to 8, so Home mail is at 9.
    EXPECT_EQ(selected, 9) << "the synchronized store is selected";
    auto boxes = qb::ui::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, Text(IDS_SETUP_FAILED_TOOL));
}

TEST_F(AccountTool, TheActiveSyncStoreIsOfferedWhenActiveSyncLeavesMailAlone) {
    MakeStores("oAoooooooo");
    std::vector<std::u16string> listed;
    int selected = -2;
    // The IDNO answers a question that comes up between the configure command and the chooser;
    // without this step the later ones would meet the wrong window.
    qb::ui::PushActions({MenuCommand(IDM_CONFIGURE), qb::ui::Answer(IDNO), Inspect([&](HWND chooser) {
                             listed = ListedStores(chooser, &selected);
                         }),
                         MenuCommand(IDM_CLOSE), MenuCommand(IDM_CLOSE)});
    EXPECT_EQ(RunTool(), 0u);
    ASSERT_EQ(listed.size(), 10u);
    EXPECT_EQ(listed[1], u"Outlook Mobile") << "named by its account's FriendlyName";
    EXPECT_EQ(selected, -1);
}

TEST_F(AccountTool, AcceptingAChoiceMakesItTheAccountsStore) {
    NoRoomForAnAccount();
    // No product key at all: accepting makes it.
    qb::RegDeleteTreeOf(qb::Device(), HKEY_CURRENT_USER, kProductKey);
    // No IDM_CLOSE follows: accepting ends the chooser and then the start dialog.
    qb::ui::PushActions({MenuCommand(IDM_CONFIGURE), qb::ui::SelectList(IDC_STORE_LIST, 2), MenuCommand(IDM_ACCEPT)});
    EXPECT_EQ(RunTool(), 0u);
    auto stores = qb::mapi::ListStores();
    // Index 2 in the list is index 3 here, since ListStores also counts the ActiveSync store that
    // the chooser leaves out.
    EXPECT_EQ(RegBinary(HKEY_CURRENT_USER, kProductKey, u"TREntryID"), stores[3].entryId);
    EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kAccountKey, u"FriendlyName"), u"Store 3");
    EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kMessageType, u"Store"), kProviderPath);
    EXPECT_EQ(qb::RunningServices(), u"TRN0:");
    auto boxes = qb::ui::MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, Text(IDS_ACCOUNT_READY));
    auto runs = qb::ui::DialogRuns();
    // Runs are listed in the order in which the dialogs ended, so the chooser comes before the
    // start dialog that opened it.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].result, 1) << "the chooser";
    EXPECT_EQ(runs[1].result, 1) << "the start dialog ends with it";
}

TEST_F(AccountTool, AChoiceThatCannotBeWrittenIsReportedAndTheChooserStays) {
    NoRoomForAnAccount();
    // Without the key, accepting has to create it, and that call is the one made to fail.
    qb::RegDeleteTreeOf(qb::Device(), HKEY_CURRENT_USER, kProductKey);
    bool chooserOpen = false;
    // The fault is set by a step after the chooser is open and the choice made, so that starting
    // and configuring do not meet it.
    qb::ui::PushActions({MenuCommand(IDM_CONFIGURE), qb::ui::SelectList(IDC_STORE_LIST, 2),
                         Inspect([](HWND) { qb::InjectFault("RegCreateKeyEx", ERROR_ACCESS_DENIED, 0, -1, &qb::Device()); }),
                         MenuCommand(IDM_ACCEPT), Inspect([&](HWND chooser) {
                             // Lifted right after the refused accept, so that closing the dialogs
                             // and what follows run undisturbed.
                             qb::ClearFault("RegCreateKeyEx");
                             chooserOpen = GetDlgItem(chooser, IDC_STORE_LIST) != nullptr;
                         }),
                         MenuCommand(IDM_CLOSE), MenuCommand(IDM_CLOSE)});
    EXPECT_EQ(RunTool(), 0u);
    EXPECT_TRUE(chooserOpen);
    EXPECT_TRUE(RegBinary(HKEY_CURRENT_USER, kProductKey, u"TREntryID").empty());
    auto boxes = qb::ui::MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, Text(IDS_SETUP_IMPOSSIBLE));
    EXPECT_EQ(qb::RunningServices(), u"TRN0:") << "the service runs again";
}

TEST_F(AccountTool, AcceptingWithoutAChoiceChangesNothing) {
    NoRoomForAnAccount();
    std::u16string nameBefore = Reg(HKEY_LOCAL_MACHINE, kAccountKey, u"FriendlyName");
    // No store is recorded, so the chooser opens without a selection and IDM_ACCEPT finds nothing
    // chosen. It still ends both dialogs with 1, as a real choice does.
    qb::ui::PushActions({MenuCommand(IDM_CONFIGURE), MenuCommand(IDM_ACCEPT)});
    EXPECT_EQ(RunTool(), 0u);
    EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kAccountKey, u"FriendlyName"), nameBefore);
    EXPECT_TRUE(RegBinary(HKEY_CURRENT_USER, kProductKey, u"TREntryID").empty());
    auto runs = qb::ui::DialogRuns();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].result, 1);
    EXPECT_EQ(runs[1].result, 1);
}

// The store the user chose stays the synchronized one when the device side
// is installed again and removed and installed again, also by installations
// that make the account: only a "TREntryID" naming a store that is gone is
// replaced by the account's own.
TEST_F(AccountTool, AChosenStoreStaysChosenAcrossReinstallations) {
    // Three stores leave room for an account, as ConfiguringCreatesTheAccount shows, so the
    // refusal has to be forced by the fault below.
    MakeStores("Aoo");
    {
        // This time the account cannot be made: configuring offers the chooser.
        qb::ScopedFault refused("DMProcessConfigXML", static_cast<DWORD>(E_FAIL), 0, -1);
        // The steps run while the fault is in force; it ends with the block, so the installations
        // below can make the account.
        qb::ui::PushActions({MenuCommand(IDM_CONFIGURE), qb::ui::SelectList(IDC_STORE_LIST, 2), MenuCommand(IDM_ACCEPT)});
        EXPECT_EQ(RunTool(), 0u);
    }
    auto stores = qb::mapi::ListStores();
    ASSERT_EQ(stores.size(), 3u);
    // Index 2 is the same in the list and here, because the ActiveSync store is offered this time
    // and takes index 0 in both.
    const qb::mapi::EntryId chosen = stores[2].entryId;
    ASSERT_EQ(RegBinary(HKEY_CURRENT_USER, kProductKey, u"TREntryID"), chosen);
    EXPECT_EQ(AccountStores(), 0);

    const qb::cab::Package p = QuillbridgePackage(true);
    ASSERT_EQ(qb::cab::Install(p), S_OK);
    EXPECT_EQ(AccountStores(), 1) << "the installation made the account";
    EXPECT_EQ(RegBinary(HKEY_CURRENT_USER, kProductKey, u"TREntryID"), chosen);
    ASSERT_EQ(qb::cab::Uninstall(p), S_OK);
    ASSERT_EQ(qb::cab::Install(p), S_OK);
    // One and not two: installing again must not leave a second account store.
    EXPECT_EQ(AccountStores(), 1);
    EXPECT_EQ(RegBinary(HKEY_CURRENT_USER, kProductKey, u"TREntryID"), chosen);
}

TEST_F(AccountTool, TheBackKeyLeavesTheChooserAndThenTheTool) {
    NoRoomForAnAccount();
    bool startStayed = false;
    // The first Back key reaches the chooser, the second the start dialog. The step between them
    // looks for a control of the start dialog to see which one is open.
    qb::ui::PushActions({MenuCommand(IDM_CONFIGURE), qb::devshell::BackKey(), Inspect([&](HWND d) {
                             startStayed = GetDlgItem(d, IDC_START_INTRO) != nullptr;
                         }),
                         qb::devshell::BackKey()});
    EXPECT_EQ(RunTool(), 0u);
    EXPECT_TRUE(startStayed) << "cancelling the chooser leaves the start dialog open";
    auto runs = qb::ui::DialogRuns();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].result, 2);
    EXPECT_EQ(runs[1].result, 2);
    EXPECT_FALSE(runs[1].unscripted);
}

TEST_F(AccountTool, DialogsGainAndLoseTheScrollBarWhenTheScreenTurns) {
    NoRoomForAnAccount();
    // Looks at the window style alone, which changes at once when the screen turns; the controls
    // are placed anew only by a later WM_SIZE.
    auto scrolls = [](HWND d) { return (GetWindowLongPtrW(d, GWL_STYLE) & WS_VSCROLL) != 0; };
    qb::ui::PushActions({Inspect([&](HWND start) {
                             EXPECT_FALSE(scrolls(start));
                             // A screen 240 pixels high leaves 214 below the 26 pixels at the top.
                             qb::devshell::SetScreenSize(320, 240);
                             EXPECT_TRUE(scrolls(start)) << "the texts reach below 214 pixels";
                             qb::devshell::SetScreenSize(240, 320);
                             EXPECT_FALSE(scrolls(start));
                         }),
                         MenuCommand(IDM_CONFIGURE), Inspect([&](HWND chooser) {
                             RECT list = RectOf(chooser, IDC_STORE_LIST);
                             EXPECT_EQ(list.right - list.left, 240 - 2 * list.left) << "the list spans the screen";
                             EXPECT_FALSE(scrolls(chooser));
                             qb::devshell::SetScreenSize(320, 240);
                             EXPECT_TRUE(scrolls(chooser));
                             SendMessageW(chooser, WM_SIZE, 0, 0);  // laid out again: the bar takes its room
                             list = RectOf(chooser, IDC_STORE_LIST);
                             EXPECT_EQ(list.right, 320 - GetSystemMetrics(SM_CXVSCROLL) - list.left);
                             qb::devshell::SetScreenSize(240, 320);
                             EXPECT_FALSE(scrolls(chooser));
                         }),
                         MenuCommand(IDM_CLOSE), MenuCommand(IDM_CLOSE)});
    EXPECT_EQ(RunTool(), 0u);
}

}  // namespace
