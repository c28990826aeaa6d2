// Window calls made from threads that do not own the window, while its owner
// runs it: a modal dialog ended from outside, window data read and written
// across threads, the desktop window asked for by several threads at once.
#include <qb/ui_script.h>
#include <win/base.h>
#include <win/window.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

const qb::DialogItemTemplate kItems[] = {
    {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 0, 10, 10, 50, 14},
    {u"EDIT", u"", 100, WS_TABSTOP | WS_VISIBLE, 0, 10, 30, 50, 14},
};
const qb::DialogTemplate kDialog = {u"Cross", WS_POPUP | WS_CAPTION, 0, 0, 0, 100, 60, nullptr, 0, kItems, 2};

std::atomic<HWND> gDialog{nullptr};

INT_PTR CALLBACK RememberingProc(HWND dialog, UINT msg, WPARAM, LPARAM) {
    if (msg == WM_INITDIALOG) gDialog = dialog;
    return FALSE;
}

TEST(WindowCrossThread, ADialogEndedFromAnotherThread) {
    for (int round = 0; round < 20; ++round) {
        gDialog = nullptr;
        std::atomic<bool> stop{false};
        INT_PTR result = 0;
        std::thread owner([&] {
            qb::ui::ResetScript();
            // The user does nothing; the dialog waits for the other thread.
            qb::ui::SetScriptHandler([](HWND) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                return true;
            });
            result = DialogBoxIndirectParamW(nullptr, &kDialog, nullptr, RememberingProc, 0);
            qb::ui::ResetScript();
        });
        while (!gDialog.load()) std::this_thread::yield();
        HWND dialog = gDialog.load();
        std::thread reader([&] {
            WCHAR text[32];
            while (!stop.load()) {
                GetWindowTextW(dialog, text, 32);
                IsWindowEnabled(GetDlgItem(dialog, IDOK));
                GetParent(GetDlgItem(dialog, 100));
                GetParent(dialog);
                FindWindowW(nullptr, u"Cross");
                IsWindowVisible(dialog);
            }
        });
        SetDlgItemTextW(dialog, 100, u"from outside");
        EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
        SetWindowLongPtrW(dialog, GWLP_HWNDPARENT, 0);
        EXPECT_TRUE(EndDialog(dialog, 40 + round));
        owner.join();
        stop = true;
        reader.join();
        EXPECT_EQ(result, 40 + round);
        EXPECT_FALSE(IsWindow(dialog));
    }
}

TEST(WindowCrossThread, TheDesktopWindowIsOne) {
    std::vector<std::thread> threads;
    std::vector<HWND> seen(6);
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = GetDesktopWindow(); });
    for (auto& t : threads) t.join();
    for (HWND h : seen) EXPECT_EQ(h, seen[0]);
    EXPECT_TRUE(IsWindow(seen[0]));
}

}  // namespace
