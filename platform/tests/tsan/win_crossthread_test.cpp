// Window calls made from threads that do not own the window: the desktop
// window asked for by several threads at once.
#include <win/base.h>
#include <win/window.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(WindowCrossThread, TheDesktopWindowIsOne) {
    std::vector<std::thread> threads;
    std::vector<HWND> seen(6);
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = GetDesktopWindow(); });
    for (auto& t : threads) t.join();
    for (HWND h : seen) EXPECT_EQ(h, seen[0]);
    EXPECT_TRUE(IsWindow(seen[0]));
}

}  // namespace
