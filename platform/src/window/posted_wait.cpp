/*
 * Blocks the calling thread until the window's thread has dispatched a timer message carrying a
 * fresh token; the callback records that token under the lock and wakes the waiters.
 */
#include <qb/window.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace qb {

namespace {

std::mutex gLock;
std::condition_variable gReachedOne;
std::set<UINT_PTR> gReached;
std::atomic<UINT_PTR> gNextToken{1};

void CALLBACK Reached(HWND, UINT, UINT_PTR token, DWORD) {
    {
        std::lock_guard<std::mutex> guard(gLock);
        gReached.insert(token);
    }
    gReachedOne.notify_all();
}

}  // namespace

bool WaitForPostedMessages(HWND window, int seconds) {
    const UINT_PTR token = gNextToken++;
    // DispatchMessage calls the function in a timer message's lParam, so no window procedure is
    // involved.
    if (!window || !PostMessageW(window, WM_TIMER, token, reinterpret_cast<LPARAM>(&Reached))) return false;
    std::unique_lock<std::mutex> guard(gLock);
    const bool reached =
        gReachedOne.wait_for(guard, std::chrono::seconds(seconds), [&] { return gReached.count(token) != 0; });
    gReached.erase(token);
    return reached;
}

}  // namespace qb
