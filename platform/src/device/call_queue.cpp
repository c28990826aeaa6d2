/*
 * Posting threads append to a deque under one mutex, and a lazily started worker pops from its
 * front and runs each call with the mutex released. The key in flight is shared under that mutex,
 * which lets cancellation tell a queued call from a running one. Stopping sets a flag that the
 * worker checks before taking another item.
 */
#include "device/call_queue.h"

#include <algorithm>

namespace qb::devstores {

void CallQueue::Post(ULONG key, std::function<void()> call) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        queue_.push_back(Item{key, std::move(call)});
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    wake_.notify_all();
}

void CallQueue::Cancel(ULONG key, std::function<void()> after) {
    std::deque<Item> dropped;  // destroyed without the lock: captures may release things
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Stable, so other registrations keep their order: with keys 5, 7, 5, 9 queued, cancelling
        // 5 leaves 7, 9.
        auto keep = std::stable_partition(queue_.begin(), queue_.end(), [&](const Item& i) { return i.key != key; });
        std::move(keep, queue_.end(), std::back_inserter(dropped));
        queue_.erase(keep, queue_.end());
        bool onThread = std::this_thread::get_id() == threadId_;
        // Waiting here would deadlock, since this thread itself must return to clear inFlight_.
        if (onThread && inFlight_ == key) {
            if (after) afterCall_.push_back(std::move(after));
            return;
        }
        if (!onThread) idle_.wait(lock, [&] { return inFlight_ != key; });
    }
    if (after) after();
}

void CallQueue::Stop() {
    std::thread t;
    std::deque<Item> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        dropped.swap(queue_);
        // Taken out under the lock but joined outside it, because Run needs the mutex to see stop_
        // and exit.
        t = std::move(thread_);
    }
    wake_.notify_all();
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
        t.detach();  // stopped from inside a call: the thread ends when it returns
    else
        t.join();
}

void CallQueue::Run() {
    SetCurrent(machine_);
    std::unique_lock<std::mutex> lock(mutex_);
    threadId_ = std::this_thread::get_id();
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        inFlight_ = item.key;
        lock.unlock();
        item.call();
        // Destroys the captures before idle_ is signalled, so a waiting Cancel returns only after
        // they are gone.
        item.call = nullptr;
        lock.lock();
        inFlight_ = 0;
        std::vector<std::function<void()>> after;
        after.swap(afterCall_);
        idle_.notify_all();
        if (!after.empty()) {
            lock.unlock();
            for (auto& a : after) a();
            lock.lock();
        }
    }
}

}  // namespace qb::devstores
