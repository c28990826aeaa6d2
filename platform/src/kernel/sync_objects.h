// The built-in waitable kinds. Their state is guarded by the dispatcher
// lock; their destructors never take it (the last reference may be dropped
// while it is held).
#pragma once

#include "kernel/kernel_internal.h"

#include <condition_variable>

namespace qb::kernel {

class MutexObject : public WaitableObject, public std::enable_shared_from_this<MutexObject> {
public:
    const char* KindName() const override { return "mutex"; }
    bool IsSignaledFor(DWORD threadId) const override { return owner_ == 0 || owner_ == threadId; }
    bool Acquire(DWORD threadId) override;
    // ERROR_NOT_OWNER when threadId does not own it.
    DWORD Release(DWORD threadId);
    // The owner ended while holding it.
    void Abandon(DWORD threadId);

private:
    DWORD owner_ = 0;
    LONG recursion_ = 0;
    bool abandoned_ = false;
};

class EventObject : public WaitableObject {
public:
    EventObject(bool manualReset, bool initialState) : manual_(manualReset), signaled_(initialState) {}
    const char* KindName() const override { return "event"; }
    bool IsSignaledFor(DWORD) const override { return signaled_; }
    bool Acquire(DWORD) override {
        if (!manual_) signaled_ = false;
        return false;
    }
    void Set() {
        signaled_ = true;
        Signaled();
    }
    void Reset() { signaled_ = false; }
    void Pulse() {
        signaled_ = true;
        Signaled();
        signaled_ = false;
    }

private:
    bool manual_;
    bool signaled_;
};

class SemaphoreObject : public WaitableObject {
public:
    SemaphoreObject(LONG initial, LONG maximum) : count_(initial), maximum_(maximum) {}
    const char* KindName() const override { return "semaphore"; }
    bool IsSignaledFor(DWORD) const override { return count_ > 0; }
    bool Acquire(DWORD) override {
        --count_;
        return false;
    }
    // False when the count would pass the maximum.
    bool Release(LONG n, LONG* previous);

private:
    LONG count_;
    LONG maximum_;
};

class ThreadObject : public WaitableObject {
public:
    // The id is set by the thread itself when it starts (ids are the host's
    // thread ids); a thread object made for a running thread has it at once.
    explicit ThreadObject(DWORD id, DWORD suspendCount = 0) : id_(id), suspendCount_(suspendCount) {}
    const char* KindName() const override { return "thread"; }
    bool IsSignaledFor(DWORD) const override { return ended_; }
    bool Acquire(DWORD) override { return false; }
    // All below with the dispatcher lock held.
    DWORD Id() const { return id_; }
    void SetId(DWORD id) {
        id_ = id;
        changed_.notify_all();
    }
    void WaitForId(std::unique_lock<std::mutex>& lock) {
        changed_.wait(lock, [this] { return id_ != 0; });
    }
    DWORD ExitCode() const { return ended_ ? exitCode_ : STILL_ACTIVE; }
    void SetExitCode(DWORD code) { exitCode_ = code; }
    void End() {
        ended_ = true;
        Signaled();
    }
    DWORD Resume() {
        DWORD previous = suspendCount_;
        if (suspendCount_ > 0 && --suspendCount_ == 0) changed_.notify_all();
        return previous;
    }
    // Blocks the calling (new) thread while it is suspended.
    void WaitWhileSuspended(std::unique_lock<std::mutex>& lock) {
        changed_.wait(lock, [this] { return suspendCount_ == 0; });
    }

private:
    DWORD id_;
    DWORD suspendCount_;
    DWORD exitCode_ = 0;
    bool ended_ = false;
    std::condition_variable changed_;
};

}  // namespace qb::kernel
