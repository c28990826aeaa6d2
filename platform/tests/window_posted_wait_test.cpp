/*
 * Checks that WaitForPostedMessages answers only after the messages already posted to another
 * thread's window have been handled. The owner thread creates the window and then blocks, so fifty
 * messages queue up while nothing pumps them. The wait is launched on a third thread, the owner is
 * released, and the count must be fifty once the wait answers. Two promises order the threads: one
 * hands the window to the test, the other lets the message loop begin.
 */
#include <qb/window.h>
#include <qb/world.h>
#include <qb/worldtest.h>
#include <win/windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace qb {
namespace {

using PostedWaitTest = WorldTest;

std::atomic<int> gHandled{0};

LRESULT CALLBACK CountingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_USER) {
        ++gHandled;
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

TEST_F(PostedWaitTest, WaitsForAllPostedBefore) {
    // A window on a thread of its own that is busy when the messages come,
    // as the notification service is while it writes a record.
    gHandled = 0;
    std::promise<HWND> made;
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::thread owner([&, machine = &Current()] {
        MachineScope scope(*machine);
        WNDCLASSW wc{};
        wc.lpfnWndProc = CountingProc;
        wc.lpszClassName = u"QbPostedCounter";
        RegisterClassW(&wc);
        HWND window = CreateWindowExW(0, u"QbPostedCounter", u"counter", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                      nullptr);
        made.set_value(window);
        started.wait();
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        DestroyWindow(window);
    });
    HWND window = made.get_future().get();
    ASSERT_NE(window, nullptr);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(PostMessageW(window, WM_USER, 0, 0));
    std::future<bool> waited = std::async(std::launch::async, [&] { return WaitForPostedMessages(window, 30); });
    go.set_value();
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(gHandled.load(), 50) << "a sent message would have run ahead of them";
    // GetMessageW answers 0 for WM_QUIT, which ends the owner's loop and lets join return.
    PostMessageW(window, WM_QUIT, 0, 0);
    owner.join();
    EXPECT_FALSE(WaitForPostedMessages(nullptr, 1)) << "nothing to post to";
}

}  // namespace
}  // namespace qb
