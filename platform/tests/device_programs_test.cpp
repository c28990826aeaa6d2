// The program runner: a program's WinMain on a thread of its own, and a
// second instance of it beside the first.
#include <qb/worldtest.h>

#include <qb/modules.h>
#include <qb/programs.h>
#include <qb/ui_script.h>
#include <win/base.h>
#include <win/kernel.h>
#include <win/module.h>
#include <win/strings.h>
#include <win/window.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

// The test starts QbWinMain on a program thread and waits while the first instance sits in this
// dialog; a second instance then finds the dialog by class and title. The title here must
// therefore stay equal to the one QbWinMain passes to FindWindowW.
const qb::DialogTemplate kMainDialog = {u"QbProgram", WS_POPUP, 0, 0, 0, 50, 50, nullptr, 0, nullptr, 0};
// Written on the program's thread and read on the test's, hence atomic. gImagePath is a plain
// string: it is written before the dialog opens, and the test reads it only after it has seen the
// dialog.
std::atomic<DWORD> gProgramThread{0};
std::u16string gImagePath;

INT_PTR CALLBACK MainProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM) {
    if (msg == WM_COMMAND && LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    }
    return msg == WM_INITDIALOG;
}

// A single-instance program: the first instance runs its dialog and answers
// the length of its command line; a second one brings the first forward and
// answers 99.
int QbWinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int show) {
    // CreateMutexW gives a handle even when the name is already taken, so only GetLastError tells
    // the two instances apart. It has to be read before another call can change it.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, u"QbProgramInstance");
    if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
        // The lowest bit set on the handle asks for the window's last active pop-up instead of the
        // window itself. This dialog has none, so it comes forward itself.
        if (HWND first = FindWindowW(u"Dialog", u"QbProgram"))
            SetForegroundWindow(reinterpret_cast<HWND>(reinterpret_cast<ULONG_PTR>(first) | 1));
        CloseHandle(mutex);
        return 99;
    }
    gProgramThread = GetCurrentThreadId();
    WCHAR path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    gImagePath = path;
    DialogBoxIndirectParamW(nullptr, &kMainDialog, nullptr, MainProc, 0);
    CloseHandle(mutex);
    // The exit code checks two arguments at once: "four" with SW_SHOW gives 4 + 0 = 4, and with
    // another show value it would give 1004.
    return lstrlenW(commandLine) + (show == SW_SHOW ? 0 : 1000);
}

// The initialiser registers both modules before the tests run. QbNoMain.exe exports nothing, so it
// is found but has no WinMain to start.
const bool kRegistered = [] {
    qb::RegisterBuiltinModule(u"QbProgram.exe", {qb::MakeExport("WinMain", 0, &QbWinMain)}, nullptr,
                              qb::BuiltinOn::Device);
    qb::RegisterBuiltinModule(u"QbNoMain.exe", {}, nullptr, qb::BuiltinOn::Device);
    return true;
}();

class Programs : public qb::DeviceWorldTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(qb::DeviceWorldTest::SetUp());
    }
    void TearDown() override {
        qb::ui::ResetScript();
        qb::DeviceWorldTest::TearDown();
    }
    static DWORD Finish(HANDLE program) {
        // Starts at a value that no test expects, so a wait that fails cannot pass for an exit
        // code of 4 or 99.
        DWORD code = 0xFFFFFFFF;
        EXPECT_TRUE(qb::FinishProgram(program, 60000, &code));
        return code;
    }
};

TEST_F(Programs, ASecondInstanceBringsTheFirstForward) {
    ASSERT_TRUE(kRegistered);
    std::atomic<HWND> running{nullptr};
    std::atomic<bool> release{false};
    // The first instance's dialog waits until the second has run.
    qb::ui::SetScriptHandler([&](HWND dialog) {
        running = dialog;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        qb::ui::SetScriptHandler(nullptr);
        qb::ui::Perform(dialog, qb::ui::PressEsc());
        return true;
    });
    HANDLE first = qb::StartProgram(u"\\Windows\\QbProgram.exe", u"four");
    ASSERT_NE(first, nullptr);
    // The wait has a limit, so a program that never shows its dialog fails the assertion below
    // instead of hanging the test.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!running && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(running.load(), nullptr);
    EXPECT_NE(gProgramThread.load(), GetCurrentThreadId()) << "the program runs on a thread of its own";
    EXPECT_EQ(GetWindowThreadProcessId(running, nullptr), gProgramThread.load());
    EXPECT_EQ(gImagePath, u"\\Windows\\QbProgram.exe");

    // Another window takes the foreground first; otherwise the check after the second instance
    // would hold even if that instance did nothing.
    HWND elsewhere = CreateWindowExW(0, u"Static", u"x", WS_POPUP | WS_VISIBLE, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                     nullptr);
    SetForegroundWindow(elsewhere);
    EXPECT_EQ(Finish(qb::StartProgram(u"\\Windows\\QbProgram.exe")), 99u);
    EXPECT_EQ(GetForegroundWindow(), running.load());

    // Set only after the second instance has ended, since the mutex and the dialog it looks for
    // must exist until then.
    release = true;
    EXPECT_EQ(Finish(first), 4u);
    DestroyWindow(elsewhere);
}

TEST_F(Programs, AProgramThatCannotStartIsReported) {
    EXPECT_EQ(qb::StartProgram(u"\\Windows\\NoSuchProgram.exe"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(qb::StartProgram(u"\\Windows\\QbNoMain.exe"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
}

}  // namespace
