// Dialogs and message boxes driven by the script, as a user would drive
// them.
#include <qb/resources.h>
#include <qb/modules.h>
#include <qb/text.h>
#include <qb/ui_script.h>
#include <qb/world.h>
#include <win/base.h>
#include <win/module.h>
#include <win/window.h>

#include <gtest/gtest.h>

#include <thread>

#include <string>
#include <vector>

namespace {

using namespace qb::ui;

// One options dialog, described by a static template, is run again and again while a queue of
// scripted actions plays the user. The dialog procedure validates the input and leaves what it saw
// in a global that the tests read once the dialog has returned. The tests also cover what happens
// when the script runs out or asks for something impossible, and how message boxes pick their
// answers. Script and records persist between dialogs, so tests reset them before use, and those
// that provoke script errors on purpose clear them again.
enum { kLabel = 100, kSize = 101, kLimit = 102, kChoice = 103 };

// The label has no WS_TABSTOP, which makes the edit the first tab stop although it is second in
// the list.
const qb::DialogItemTemplate kItems[] = {
    {u"STATIC", u"Size limit", kLabel, SS_LEFT, 0, 5, 5, 60, 10},
    {u"EDIT", u"", kSize, ES_NUMBER | WS_TABSTOP | WS_VISIBLE, 0, 70, 5, 40, 12},
    {u"BUTTON", u"Limit", kLimit, BS_AUTOCHECKBOX | WS_TABSTOP | WS_VISIBLE, 0, 5, 20, 60, 10},
    {u"COMBOBOX", nullptr, kChoice, CBS_DROPDOWNLIST | WS_TABSTOP | WS_VISIBLE, 0, 5, 35, 80, 50},
    {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 0, 40, 60, 40, 14},
    {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 0, 90, 60, 40, 14},
};
// The final 6 is the number of entries in kItems and must change along with that array.
const qb::DialogTemplate kDialog = {
    u"Options", DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, 0, 140, 80, u"Shell Dlg", 8, kItems, 6};

// What the dialog procedure below saw and decided.
struct Outcome {
    UINT size = 0;
    UINT limit = 0;
    // -1 is also what a combo box reports for no selection, so it cannot be mistaken for a real
    // index.
    int choice = -1;
    int cancels = 0;
    HWND initialFocus = nullptr;
    HWND firstTabStop = nullptr;
};
// Global because the procedure is handed no context of its own: Run passes 0 as the init
// parameter. A test that runs several dialogs must reset it between them.
Outcome gOut;

// A small options dialog: the size must be 1 to 9999 when the limit is on.
INT_PTR CALLBACK OptionsProc(HWND dlg, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case WM_INITDIALOG:
        for (const char16_t* s : {u"one", u"two", u"three"})
            SendDlgItemMessageW(dlg, kChoice, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
        // Preselects "two", so that a final choice of 0 or 2 proves that the script changed it.
        SendDlgItemMessageW(dlg, kChoice, CB_SETCURSEL, 1, 0);
        SendDlgItemMessageW(dlg, kSize, EM_LIMITTEXT, 4, 0);
        SetDlgItemInt(dlg, kSize, 20, FALSE);
        // The limit box starts unchecked, and the edit is enabled just while that box is checked.
        EnableWindow(GetDlgItem(dlg, kSize), FALSE);
        // wParam names the control chosen for the focus before this message was sent, so disabling
        // the edit above does not change it.
        gOut.firstTabStop = reinterpret_cast<HWND>(w);
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(w)) {
        case kLimit:
            // An automatic check box flips its state before it sends BN_CLICKED, so the query
            // already returns the new state.
            if (HIWORD(w) == BN_CLICKED)
                EnableWindow(GetDlgItem(dlg, kSize), IsDlgButtonChecked(dlg, kLimit) == BST_CHECKED);
            return TRUE;
        case IDOK: {
            BOOL ok = FALSE;
            UINT size = GetDlgItemInt(dlg, kSize, &ok, FALSE);
            // With the limit off, whatever is in the edit is accepted. With it on, an unreadable
            // number, 0 or anything above 9999 is refused, and returning without EndDialog keeps
            // the dialog open.
            if (IsDlgButtonChecked(dlg, kLimit) && (!ok || size == 0 || size > 9999)) {
                MessageBoxW(dlg, u"The size limit must be a number from 1 to 9999.", u"Quillbridge", MB_ICONERROR);
                return TRUE;
            }
            gOut.size = size;
            gOut.limit = IsDlgButtonChecked(dlg, kLimit);
            gOut.choice = static_cast<int>(SendDlgItemMessageW(dlg, kChoice, CB_GETCURSEL, 0, 0));
            EndDialog(dlg, IDOK);
            return TRUE;
        }
        case IDCANCEL:
            ++gOut.cancels;
            EndDialog(dlg, IDCANCEL);
            return TRUE;
        default:
            return FALSE;
        }
    default:
        return FALSE;
    }
}

class Dialog : public ::testing::Test {
protected:
    void SetUp() override {
        ResetScript();
        gOut = {};
    }
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    void TearDown() override { EXPECT_TRUE(ScriptErrors().empty()) << ScriptErrors().front(); }
    // Modal: returns once the dialog has ended, with the value given to EndDialog. The actions
    // must therefore be queued before the call.
    INT_PTR Run(HWND owner = nullptr, DLGPROC proc = OptionsProc) {
        return DialogBoxIndirectParamW(nullptr, &kDialog, owner, proc, 0);
    }
};

TEST_F(Dialog, ScriptFillsInTheDialogAndTheProcedureValidates) {
    // The first SetText has no effect but is no script error either, as TearDown confirms. Check
    // enables the edit, the 0 is refused on OK, and Answer closes the message box this raises.
    // "99999" is cut to "9999" by the limit of four, and Enter presses the default button, OK.
    PushActions({
        Inspect([](HWND dlg) { gOut.initialFocus = GetFocus(); }),
        SetText(kSize, u"55"),  // disabled: the user cannot type there yet
        Check(kLimit),
        SetText(kSize, u"0"),
        SelectCombo(kChoice, 2),
        Click(IDOK),  // refused with a message box
        Answer(IDOK),
        SetText(kSize, u"99999"),  // the edit takes four characters
        PressEnter(),
    });
    EXPECT_EQ(Run(), IDOK);
    EXPECT_EQ(gOut.size, 9999u);
    EXPECT_EQ(gOut.limit, 1u);
    EXPECT_EQ(gOut.choice, 2);
    EXPECT_EQ(gOut.initialFocus, gOut.firstTabStop) << "WM_INITDIALOG answering TRUE focuses the first tab stop";
    auto boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, u"Quillbridge");
    EXPECT_EQ(boxes[0].style, static_cast<UINT>(MB_ICONERROR));
    EXPECT_EQ(boxes[0].answer, IDOK);
    auto runs = DialogRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].caption, u"Options");
    EXPECT_EQ(runs[0].result, IDOK);
    EXPECT_FALSE(runs[0].unscripted);
    EXPECT_EQ(PendingActions(), 0u);
}

TEST_F(Dialog, KeysAndTheCloseBoxReachTheProcedureAsCancel) {
    struct Case {
        Action action;
        int cancels;
    };
    // Each pass starts from a clean script and outcome, so a count of 1 shows that each way of
    // closing reaches the procedure exactly once.
    for (const Case& c : {Case{PressEsc(), 1}, Case{Close(), 1}, Case{Click(IDCANCEL), 1}}) {
        ResetScript();
        gOut = {};
        PushAction(c.action);
        EXPECT_EQ(Run(), IDCANCEL);
        EXPECT_EQ(gOut.cancels, c.cancels);
        EXPECT_FALSE(DialogRuns().back().unscripted);
    }
}

TEST_F(Dialog, WhenTheScriptRunsOutTheDialogIsCancelled) {
    EXPECT_EQ(Run(), IDCANCEL);
    EXPECT_EQ(gOut.cancels, 1) << "cancelled the way Esc would";
    EXPECT_TRUE(DialogRuns().back().unscripted);

    // A dialog that ignores Cancel is still ended, never left hanging.
    auto deaf = [](HWND dlg, UINT msg, WPARAM w, LPARAM) -> INT_PTR {
        if (msg == WM_COMMAND && LOWORD(w) == IDCANCEL) ++gOut.cancels;
        // TRUE for WM_INITDIALOG alone: the cancel is counted, but EndDialog is never called.
        return msg == WM_INITDIALOG;
    };
    gOut = {};
    PushActions({PressEsc(), Close()});
    EXPECT_EQ(Run(nullptr, deaf), IDCANCEL);
    EXPECT_EQ(gOut.cancels, 3) << "Esc, the close box and the final cancel all reached it";
    EXPECT_TRUE(DialogRuns().back().unscripted);
}

TEST_F(Dialog, TheOwnerIsDisabledWhileTheDialogRuns) {
    HWND owner = CreateWindowExW(0, u"#32770", u"owner", WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    // Starts as true so that the test fails if the script never gets to look.
    bool enabledDuring = true;
    PushActions({Inspect([&](HWND dlg) {
                     enabledDuring = IsWindowEnabled(owner);
                     // For a popup window GetParent returns the owner, not a parent.
                     EXPECT_EQ(GetParent(dlg), owner);
                 }),
                 PressEsc()});
    EXPECT_EQ(Run(owner), IDCANCEL);
    EXPECT_FALSE(enabledDuring);
    EXPECT_TRUE(IsWindowEnabled(owner));
    DestroyWindow(owner);
}

TEST_F(Dialog, ActionsThatCannotBePerformedAreRecorded) {
    // There is no control 999, the list has just three items, no message box is open to answer,
    // and a drop-down list has no text to type into. Each failure is recorded and the script moves
    // on, so the Esc still ends the dialog.
    PushActions({Click(999), SelectCombo(kChoice, 7), Answer(IDYES), SetText(kChoice, u"x"), PressEsc()});
    EXPECT_EQ(Run(), IDCANCEL);
    EXPECT_EQ(ScriptErrors().size(), 4u);
    // TearDown expects no script errors, so the four provoked ones are cleared here.
    ResetScript();
}

TEST_F(Dialog, HandlerActsWhenTheQueueIsEmpty) {
    int calls = 0;
    SetScriptHandler([&](HWND dlg) {
        ++calls;
        // The first call selects an item and the second presses Enter. OK accepts at once because
        // the limit box is unchecked.
        return Perform(dlg, calls == 1 ? SelectCombo(kChoice, 0) : PressEnter());
    });
    EXPECT_EQ(Run(), IDOK);
    EXPECT_EQ(gOut.choice, 0);
    EXPECT_EQ(calls, 2);
}

TEST_F(Dialog, TemplatesComeFromTheModulesResources) {
    const qb::Resource resources[] = {{RT_DIALOG, MAKEINTRESOURCEW(7), &kDialog, sizeof(kDialog)}};
    const qb::ResourceTable table = {nullptr, 0, resources, 1};
    qb::SetProcessImageResources(&table);
    PushAction(PressEnter());
    EXPECT_EQ(DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(7), nullptr, OptionsProc, 0), IDOK);
    // A missing template gives -1, which cannot be confused with a button id passed to EndDialog.
    EXPECT_EQ(DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(8), nullptr, OptionsProc, 0), -1);
    EXPECT_NE(GetLastError(), 0u);
    // The table is a local, so it must be unregistered before the test returns.
    qb::SetProcessImageResources(nullptr);

    // One item of an unknown class makes the creation of the whole dialog fail.
    const qb::DialogItemTemplate bad[] = {{u"NoSuchControl", u"", 5, WS_VISIBLE, 0, 0, 0, 10, 10}};
    const qb::DialogTemplate broken = {u"Broken", WS_POPUP, 0, 0, 0, 50, 50, nullptr, 0, bad, 1};
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &broken, nullptr, OptionsProc, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
    EXPECT_EQ(DialogRuns().size(), 1u) << "only the dialog that ran";
}

TEST_F(Dialog, ModelessDialogsAreDrivenDirectly) {
    HWND dlg = CreateDialogIndirectParamW(nullptr, &kDialog, nullptr, OptionsProc, 0);
    ASSERT_NE(dlg, nullptr);
    // The template lacks WS_VISIBLE, so the dialog stays hidden until ShowWindow. Perform still
    // reports success here, which is why the state of the box is checked as well.
    EXPECT_TRUE(Perform(dlg, Check(kLimit)));
    EXPECT_EQ(IsDlgButtonChecked(dlg, kLimit), 0u) << "a hidden dialog takes no input";
    ShowWindow(dlg, SW_SHOW);
    EXPECT_TRUE(Perform(dlg, Check(kLimit)));
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dlg, kSize)));
    EXPECT_TRUE(Perform(dlg, SetText(kSize, u"12")));
    EXPECT_TRUE(Perform(dlg, Click(IDOK)));
    EXPECT_EQ(gOut.size, 12u);
    EXPECT_FALSE(IsWindowVisible(dlg)) << "EndDialog hides a modeless dialog";
    // Ending a modeless dialog leaves the window in existence, so it must be destroyed explicitly.
    DestroyWindow(dlg);
}

TEST(MessageBox, DefaultAnswersFollowTheStyle) {
    ResetScript();
    struct Case {
        UINT style;
        int answer;
    };
    // With no script the default button answers: the second of Yes and No is No. MB_DEFBUTTON4
    // points past the three buttons of the last case, where Ignore, the last one, is expected.
    for (const Case& c : {Case{MB_OK, IDOK}, Case{MB_OKCANCEL, IDOK}, Case{MB_YESNO | MB_DEFBUTTON2, IDNO},
                          Case{MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL}, Case{MB_RETRYCANCEL, IDRETRY},
                          Case{MB_ABORTRETRYIGNORE | MB_DEFBUTTON4, IDIGNORE}})
        EXPECT_EQ(MessageBoxW(nullptr, u"t", u"c", c.style), c.answer) << c.style;
}

TEST(MessageBox, ScriptAnswersAndRecords) {
    ResetScript();
    // The second Yes meets a box that has just OK: it is used up, recorded as an error, and the
    // box falls back to its default.
    PushActions({Answer(IDYES), Answer(IDYES)});
    EXPECT_EQ(MessageBoxW(nullptr, u"Keep it?", nullptr, MB_YESNO | MB_DEFBUTTON2), IDYES);
    EXPECT_EQ(MessageBoxW(nullptr, u"Done.", u"Quillbridge", MB_OK), IDOK) << "not a button of this box";
    EXPECT_EQ(ScriptErrors().size(), 1u);
    // With the queue used up, the handler decides the two remaining answers.
    SetMessageBoxHandler([](const MessageBoxRecord& box) { return box.text == u"Retry?" ? IDCANCEL : IDOK; });
    EXPECT_EQ(MessageBoxW(nullptr, u"Retry?", u"Q", MB_RETRYCANCEL), IDCANCEL);
    // In code page 1252 the byte E9 is an e with an acute accent. UTF-8 is put back afterwards so
    // that later tests are not affected.
    qb::Current().SetAnsiCodePage(1252);
    EXPECT_EQ(MessageBoxA(nullptr, "Caf\xe9", "Quillbridge", MB_ICONERROR), IDOK);
    qb::Current().SetAnsiCodePage(65001);
    auto boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[0].caption, u"Error") << "the platform's caption when none is given";
    EXPECT_EQ(boxes[3].text, u"Caf\u00e9");
    EXPECT_EQ(boxes[3].style, static_cast<UINT>(MB_ICONERROR));
    ResetScript();
}

TEST(MessageBox, EachMachineHasItsOwnScript) {
    ResetScript();
    {
        qb::MachineScope scope(qb::Device());
        ResetScript();
        PushAction(Answer(IDNO));
    }
    // The default, Yes, shows that the No queued for the device was not used up here.
    EXPECT_EQ(MessageBoxW(nullptr, u"desktop", u"", MB_YESNO), IDYES);
    std::thread([] {
        qb::MachineScope scope(qb::Device());
        EXPECT_EQ(MessageBoxW(nullptr, u"device", u"", MB_YESNO), IDNO);
    }).join();
    qb::MachineScope scope(qb::Device());
    // Two boxes were shown in all, but the device has a record of its own one only.
    EXPECT_EQ(MessageBoxes().size(), 1u);
    ResetScript();
}

}  // namespace
