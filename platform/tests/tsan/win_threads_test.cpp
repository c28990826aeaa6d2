// The window engine under concurrent use: several threads own windows and
// pump, others send, post and destroy across threads.
#include <win/base.h>
#include <win/window.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Four threads each create a message-only window and pump it, while four senders mix synchronous
// sends with posts to windows they do not own. The window procedure answers WM_APP with twice
// wParam, so a reply handed to the wrong sender shows up as a wrong value, and it counts each
// WM_APP + 1 through the atomic whose address travels in lParam. Destroying a window posts a quit
// that ends its owner's loop, so the windows must be destroyed before the owners are joined.
LRESULT CALLBACK CountingProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_APP) return static_cast<LRESULT>(w * 2);
    if (msg == WM_APP + 1) {
        auto* n = reinterpret_cast<std::atomic<int>*>(l);
        ++*n;
        return 0;
    }
    if (msg == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(h, msg, w, l);
}

TEST(WindowThreads, SendsPostsAndDestroysAcrossThreads) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpszClassName = u"QbTsanCounter";
    wc.lpfnWndProc = CountingProc;
    wc.style = CS_GLOBALCLASS;
    RegisterClassExW(&wc);

    constexpr int kOwners = 4, kSenders = 4, kRounds = 200;
    std::vector<std::atomic<HWND>> windows(kOwners);
    std::vector<std::thread> owners;
    for (int i = 0; i < kOwners; ++i) {
        owners.emplace_back([&, i] {
            windows[i] =
                CreateWindowExW(0, u"QbTsanCounter", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
            MSG m;
            while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
        });
    }
    for (auto& w : windows)
        while (!w.load()) std::this_thread::yield();

    std::atomic<int> posted{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int r = 0; r < kRounds; ++r) {
                // Sender 3 in round 2 picks (3 + 2) % 4 = window 1, so each sender walks all four
                // windows and they collide often.
                HWND h = windows[(s + r) % kOwners];
                if (SendMessageW(h, WM_APP, static_cast<WPARAM>(r), 0) != r * 2) ++wrong;
                // The message carries a pointer to a local, which stays valid because the owners
                // are joined before the test returns.
                PostMessageW(h, WM_APP + 1, 0, reinterpret_cast<LPARAM>(&posted));
            }
        });
    }
    for (auto& t : senders) t.join();
    // Posted messages for a window that is gone are dropped, so let them land first.
    for (int spin = 0; spin < 5000 && posted.load() < kSenders * kRounds; ++spin)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto& w : windows) EXPECT_TRUE(DestroyWindow(w));  // from this thread: carried to each owner
    for (auto& t : owners) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(posted.load(), kSenders * kRounds);
    for (auto& w : windows) EXPECT_FALSE(IsWindow(w));
}

}  // namespace
