// The kernel handle table and how a stand-in adds its own kinds of object.
//
// Every HANDLE the platform hands out (files, find handles, mutexes, events,
// semaphores, threads, file mappings, and whatever other stand-ins register,
// such as open CE databases) is a slot of one process-wide table that holds a
// shared reference to a qb::KernelObject. CloseHandle drops the slot; the
// object lives until its last handle (or other holder) lets go, so a
// duplicated handle keeps it alive and an object in use by a wait survives a
// concurrent close. Handle values are never reused, so a stale handle fails
// with ERROR_INVALID_HANDLE instead of reaching a newer object.
//
//     struct Volume : qb::KernelObject { const char* KindName() const override { return "volume"; } ... };
//     HANDLE h = qb::kernel::MakeHandle(std::make_shared<Volume>(...));
//     if (auto v = qb::kernel::Lookup<Volume>(h)) ...   // null for other kinds and bad handles
//
// Waitable kinds derive from qb::WaitableObject and answer two questions
// under the dispatcher lock; WaitForSingleObject and WaitForMultipleObjects
// then work on them like on the built-in kinds.
#pragma once

#include <win/types.h>

#include <memory>
#include <mutex>
#include <vector>

namespace qb {

class QB_API KernelObject {
public:
    virtual ~KernelObject();
    // Short name of the kind ("file", "mutex", "volume"...), for diagnostics.
    virtual const char* KindName() const = 0;
};

namespace kernel {
struct WaitBlock;
// Number of threads waiting on the object behind h now: tests use it to know
// that a thread has begun to wait before they signal.
QB_API size_t WaitersOf(HANDLE h);
}

// An object a thread can wait on. Every member below runs with the
// dispatcher lock (qb::kernel::DispatcherMutex()) held.
class QB_API WaitableObject : public KernelObject {
public:
    ~WaitableObject() override;
    // Whether a wait by thread `threadId` would be satisfied now (a mutex
    // owned by that thread is signalled for it).
    virtual bool IsSignaledFor(DWORD threadId) const = 0;
    // Consumes the signal for that thread (an auto-reset event resets, a
    // semaphore counts down, a mutex becomes owned). Answers true when the
    // wait is satisfied by abandonment (a mutex whose owner ended).
    virtual bool Acquire(DWORD threadId) = 0;

protected:
    // Call after the object may have become signalled: satisfies waiting
    // threads, oldest first, for as long as the object stays signalled.
    void Signaled();

private:
    friend struct kernel::WaitBlock;
    friend size_t kernel::WaitersOf(HANDLE h);
    std::vector<kernel::WaitBlock*> waiters_;
};

namespace kernel {

// Puts an object into the handle table; returns its new handle.
QB_API HANDLE MakeHandle(std::shared_ptr<KernelObject> object);
// The object behind a handle, or null for an unknown or closed handle (any
// value at all may be passed).
QB_API std::shared_ptr<KernelObject> LookupHandle(HANDLE h);
template <class T>
std::shared_ptr<T> Lookup(HANDLE h) {
    return std::dynamic_pointer_cast<T>(LookupHandle(h));
}
// Removes a handle from the table when it refers to an object of kind T
// (FindClose closes only find handles); false otherwise.
QB_API bool CloseHandleIf(HANDLE h, bool (*accept)(const KernelObject&));
template <class T>
bool CloseHandleOf(HANDLE h) {
    return CloseHandleIf(h, [](const KernelObject& o) { return dynamic_cast<const T*>(&o) != nullptr; });
}
// Number of live handles (for tests that check nothing leaks).
QB_API size_t HandleCount();

// The one lock that guards the state of every waitable object.
QB_API std::mutex& DispatcherMutex();

}  // namespace kernel
}  // namespace qb
