// Calls made for a machine on a thread of its own: device MAPI's advise
// sinks and the record-change feed's subscribers are called there, never
// on the thread whose change caused the call (which may hold the store's
// lock). Calls run one at a time, in the order posted.
#pragma once

#include <qb/world.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qb::devstores {

class CallQueue {
public:
    explicit CallQueue(Machine& machine) : machine_(machine) {}
    // Stops; what is still queued is dropped.
    ~CallQueue() { Stop(); }
    CallQueue(const CallQueue&) = delete;
    CallQueue& operator=(const CallQueue&) = delete;

    // Queues a call for a registration (`key`, never 0). The thread starts
    // with the first call.
    void Post(ULONG key, std::function<void()> call);
    // Drops the registration's queued calls and waits for its call in
    // flight, so that nothing of it runs once this returns; `after` then
    // runs on the caller's thread. Called from inside the registration's own
    // call there is nothing to wait for: `after` runs on this thread once
    // that call has returned.
    void Cancel(ULONG key, std::function<void()> after = {});
    // Ends the thread for good; later posts are dropped.
    void Stop();

private:
    struct Item {
        ULONG key;
        std::function<void()> call;
    };
    void Run();

    Machine& machine_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Item> queue_;
    std::vector<std::function<void()>> afterCall_;
    ULONG inFlight_ = 0;
    bool stop_ = false;
    std::thread thread_;
    std::thread::id threadId_;
};

}  // namespace qb::devstores
