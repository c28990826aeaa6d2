// Waits, mutexes, events, semaphores and the per-machine object namespace.
//
// One dispatcher lock guards the state of every waitable object. A thread
// that cannot be satisfied at once files a wait block with each object it
// waits on and sleeps on the block's own condition variable; whoever makes
// an object signalled satisfies the filed blocks in order (acquiring the
// objects on the waiter's behalf) and wakes exactly those threads. This is
// what lets PulseEvent release the threads waiting at that moment and lets a
// wait-all take every object at once.
#include "kernel/sync_objects.h"

#include <algorithm>
#include <chrono>

namespace qb {
namespace kernel {

// Built on first use, which C++ makes thread-safe, so it can be locked even from static
// initializers. It is not recursive: code that already holds it must not call anything that locks
// it again.
std::mutex& DispatcherMutex() {
    static std::mutex* m = new std::mutex;  // outlives thread-local destructors at exit
    return *m;
}

// One wait in progress, living on the stack of the waiting thread. The objects' waiter lists hold
// plain pointers to it, so it must be withdrawn from all of them before Wait returns. Its shared
// pointers keep the objects alive during the wait, even if their handles are closed.
struct WaitBlock {
    DWORD threadId = 0;
    bool waitAll = false;
    std::vector<std::shared_ptr<WaitableObject>> objects;
    bool done = false;
    // Meaningful only once done is true. Both are written together under the dispatcher lock.
    DWORD result = WAIT_FAILED;
    std::condition_variable wake;

    // With the lock held: satisfies the wait now when it can.
    bool TrySatisfy() {
        // Wait-all looks at every object before it takes any, so a wait that cannot finish yet
        // leaves all of them untouched.
        if (waitAll) {
            for (auto& o : objects)
                if (!o->IsSignaledFor(threadId)) return false;
            DWORD abandonedIndex = 0;
            bool abandoned = false;
            // Acquire must stay on the left of the &&, because it has to run for every object even
            // after an abandoned one was found. If objects 1 and 2 were both abandoned, both are
            // acquired and the result is WAIT_ABANDONED_0 + 1.
            for (size_t i = 0; i < objects.size(); ++i)
                if (objects[i]->Acquire(threadId) && !abandoned) {
                    abandoned = true;
                    abandonedIndex = static_cast<DWORD>(i);
                }
            result = abandoned ? WAIT_ABANDONED_0 + abandonedIndex : WAIT_OBJECT_0;
            done = true;
            return true;
        }
        // Wait-any takes the signalled object with the lowest index and leaves the others alone.
        // If objects 1 and 2 are signalled, only 1 is acquired and the result is WAIT_OBJECT_0 +
        // 1.
        for (size_t i = 0; i < objects.size(); ++i) {
            if (!objects[i]->IsSignaledFor(threadId)) continue;
            bool abandoned = objects[i]->Acquire(threadId);
            result = (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
            done = true;
            return true;
        }
        return false;
    }

    // Appending keeps each object's list in order of arrival, which is the order Signaled serves
    // it in. An object named twice in a wait-any gets the block twice.
    void File() {
        for (auto& o : objects) o->waiters_.push_back(this);
    }
    // Removes every occurrence of the block, so an object listed twice is left with no stale
    // pointer.
    void Withdraw() {
        for (auto& o : objects) {
            auto& w = o->waiters_;
            w.erase(std::remove(w.begin(), w.end(), this), w.end());
        }
    }
};

}  // namespace kernel

WaitableObject::~WaitableObject() = default;

// To be called with the dispatcher lock held, after the object's state has changed. Each block
// tests the state again, so a limited resource runs out by itself: a semaphore released by 2 with
// three single waits filed satisfies the first two, and the third finds the count at 0.
void WaitableObject::Signaled() {
    // Blocks withdraw themselves from this list when satisfied, so walk a copy.
    std::vector<kernel::WaitBlock*> filed = waiters_;
    for (kernel::WaitBlock* block : filed) {
        // The copy may hold a block twice, and the done test keeps it from acquiring a second
        // time. A wait-all block that still lacks another object stays filed.
        if (block->done || !block->TrySatisfy()) continue;
        block->Withdraw();
        // The notification is sent with the lock held on purpose. The condition variable is on the
        // waiter's stack, and the waiter cannot return and destroy it until the lock is released.
        block->wake.notify_one();
    }
}

namespace kernel {

// Counts the blocks filed with the object at this moment; an unknown handle gives 0.
size_t WaitersOf(HANDLE h) {
    auto object = Lookup<WaitableObject>(h);
    if (!object) return 0;
    std::lock_guard<std::mutex> lock(DispatcherMutex());
    return object->waiters_.size();
}

// Returns true when the previous owner ended while holding the mutex. The flag is cleared here, so
// just one acquirer learns of it. The caller must have checked IsSignaledFor, since a mutex owned
// by another thread would be taken over.
bool MutexObject::Acquire(DWORD threadId) {
    if (owner_ == threadId) {
        ++recursion_;
        return false;
    }
    owner_ = threadId;
    recursion_ = 1;
    // Noted once per ownership, not per recursion. shared_from_this requires that the mutex is
    // held by a shared_ptr, as the make_shared in CreateMutexW ensures.
    NoteOwnedMutex(threadId, shared_from_this());
    bool wasAbandoned = abandoned_;
    abandoned_ = false;
    return wasAbandoned;
}

// Each acquisition needs its own release: after three acquires the first two releases only count
// down, and the third frees the mutex. The zero test keeps an unowned mutex from matching a thread
// id of 0.
DWORD MutexObject::Release(DWORD threadId) {
    if (owner_ != threadId || owner_ == 0) return ERROR_NOT_OWNER;
    if (--recursion_ == 0) {
        // The owner must be cleared before Signaled runs, because the filed blocks ask
        // IsSignaledFor and would still see the mutex as taken.
        owner_ = 0;
        Signaled();
    }
    return 0;
}

void MutexObject::Abandon(DWORD threadId) {
    // A mutex that was released since it was noted, or that another thread owns by now, is left as
    // it is.
    if (owner_ != threadId) return;
    owner_ = 0;
    recursion_ = 0;
    abandoned_ = true;
    Signaled();
}

bool SemaphoreObject::Release(LONG n, LONG* previous) {
    // Written as a subtraction because count_ + n could overflow a LONG. With a count of 3 and a
    // maximum of 5, n = 3 is refused since 3 > 2, while n = 2 is accepted. A refused release
    // changes neither the count nor *previous.
    if (count_ > maximum_ - n) return false;
    if (previous) *previous = count_;
    count_ += n;
    Signaled();
    return true;
}

// The table holds weak references, so a name does not keep its object alive. An entry whose object
// is gone is erased on the way and reported as not found.
std::shared_ptr<KernelObject> NamedObjects::Find(const std::u16string& name) {
    auto it = names_.find(name);
    if (it == names_.end()) return nullptr;
    auto live = it->second.lock();
    if (!live) names_.erase(it);
    return live;
}

void NamedObjects::Add(const std::u16string& name, const std::shared_ptr<KernelObject>& object) {
    // Drop names whose objects are gone now and then, so the table does not grow without end.
    if (names_.size() > 64 && names_.size() % 64 == 0)
        std::erase_if(names_, [](const auto& e) { return e.second.expired(); });
    // An entry already under this name is replaced. The sweep above runs when the table holds 128,
    // 192 and so on entries, not at 64.
    names_[name] = object;
}

// Removes one scope prefix, so "Global\App", "Local\App" and "App" all name the same object. The
// comparison is case-sensitive, and only the first matching prefix goes.
std::u16string NormalizeObjectName(std::u16string_view name) {
    for (std::u16string_view prefix : {std::u16string_view(u"Global\\"), std::u16string_view(u"Local\\")})
        if (name.substr(0, prefix.size()) == prefix) return std::u16string(name.substr(prefix.size()));
    return std::u16string(name);
}

namespace {

// Runs fn on the object behind h when it is of kind T, under the lock.
template <class T, class Fn>
BOOL WithObject(HANDLE h, Fn fn) {
    // Declared outside the locked block, so that if this turns out to be the last reference, the
    // object is destroyed after the lock is released. A handle of another kind is treated like an
    // unknown one.
    auto object = Lookup<T>(h);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    DWORD error;
    {
        std::lock_guard<std::mutex> lock(DispatcherMutex());
        error = fn(*object);
    }
    if (error) return Fail(error);
    return TRUE;
}

// Collects the objects, tries to satisfy the wait at once, and only then files the block and
// sleeps. One bad handle fails the whole wait before anything is acquired.
DWORD Wait(const HANDLE* handles, DWORD count, bool waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) return FailWith(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    WaitBlock block;  // declared before the lock: its references are dropped after it
    block.threadId = CurrentThreadId();
    block.waitAll = waitAll;
    for (DWORD i = 0; i < count; ++i) {
        std::shared_ptr<WaitableObject> object;
        // The pseudo handle for the current thread is not looked up like other handles, so it is
        // replaced by the thread's own object.
        if (handles[i] == GetCurrentThread())
            object = CurrentThreadObject();
        else
            object = Lookup<WaitableObject>(handles[i]);
        if (!object) return FailWith(ERROR_INVALID_HANDLE, WAIT_FAILED);
        // Objects are compared rather than handle values, so two handles to one object are refused
        // too. Wait-any accepts duplicates.
        if (waitAll && std::find(block.objects.begin(), block.objects.end(), object) != block.objects.end())
            return FailWith(ERROR_INVALID_PARAMETER, WAIT_FAILED);
        block.objects.push_back(std::move(object));
    }
    // Taken before the lock, so time spent waiting for the lock counts against the timeout. An
    // infinite wait does not use it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(DispatcherMutex());
    if (block.TrySatisfy()) return block.result;
    // A zero timeout is a pure poll: the block is never filed and the thread never sleeps.
    if (milliseconds == 0) return WAIT_TIMEOUT;
    block.File();
    if (milliseconds == INFINITE) {
        block.wake.wait(lock, [&] { return block.done; });
    } else if (!block.wake.wait_until(lock, deadline, [&] { return block.done; })) {
        // Reached only when the block is still not done at the deadline, as the predicate is
        // tested once more under the lock. A wait satisfied at the last moment therefore returns
        // its result and the acquired object is not lost.
        block.Withdraw();
        return WAIT_TIMEOUT;
    }
    // Signaled has already withdrawn the block, so no list points to it any more.
    return block.result;
}

}  // namespace
}  // namespace kernel
}  // namespace qb

using namespace qb::kernel;

extern "C" {

QB_API HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
    if (Injected("CreateMutex")) return nullptr;
    DWORD self = CurrentThreadId();
    // Initial ownership is taken inside the factory, before CreateNamed has the object, so no
    // other thread can get the new mutex first. The factory locks the dispatcher mutex, so it must
    // not be called with that lock held.
    return CreateNamed<MutexObject>(name, [&] {
        auto m = std::make_shared<MutexObject>();
        if (initialOwner) {
            std::lock_guard<std::mutex> lock(DispatcherMutex());
            m->Acquire(self);
        }
        return m;
    });
}

QB_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
    // A null name stays null, so the object is unnamed rather than named by an empty string.
    if (!name) return CreateMutexW(attributes, initialOwner, nullptr);
    std::u16string wide = AnsiToWide(name);
    return CreateMutexW(attributes, initialOwner, wide.c_str());
}

QB_API HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
    if (Injected("OpenMutex")) return nullptr;
    return OpenNamed<MutexObject>(name);
}

QB_API BOOL ReleaseMutex(HANDLE mutex) {
    if (Injected("ReleaseMutex")) return FALSE;
    DWORD self = CurrentThreadId();
    return WithObject<MutexObject>(mutex, [&](MutexObject& m) { return m.Release(self); });
}

QB_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (Injected("CreateEvent")) return nullptr;
    return CreateNamed<EventObject>(
        name, [&] { return std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE); });
}

QB_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (!name) return CreateEventW(attributes, manualReset, initialState, nullptr);
    std::u16string wide = AnsiToWide(name);
    return CreateEventW(attributes, manualReset, initialState, wide.c_str());
}

QB_API HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
    if (Injected("OpenEvent")) return nullptr;
    return OpenNamed<EventObject>(name);
}

QB_API BOOL SetEvent(HANDLE event) {
    if (Injected("SetEvent")) return FALSE;
    return WithObject<EventObject>(event, [](EventObject& e) {
        e.Set();
        return DWORD{0};
    });
}

QB_API BOOL ResetEvent(HANDLE event) {
    if (Injected("ResetEvent")) return FALSE;
    return WithObject<EventObject>(event, [](EventObject& e) {
        e.Reset();
        return DWORD{0};
    });
}

// Releases only threads whose blocks are filed at this moment. With none waiting, the event simply
// ends up unsignalled.
QB_API BOOL PulseEvent(HANDLE event) {
    if (Injected("PulseEvent")) return FALSE;
    return WithObject<EventObject>(event, [](EventObject& e) {
        e.Pulse();
        return DWORD{0};
    });
}

QB_API HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
    if (Injected("CreateSemaphore")) return nullptr;
    // Establishes the range 0 <= count <= maximum with a maximum of at least 1, which
    // SemaphoreObject::Release relies on when it subtracts.
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount)
        return FailWith<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
    return CreateNamed<SemaphoreObject>(
        name, [&] { return std::make_shared<SemaphoreObject>(initialCount, maximumCount); });
}

QB_API HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCSTR name) {
    if (!name) return CreateSemaphoreW(attributes, initialCount, maximumCount, nullptr);
    std::u16string wide = AnsiToWide(name);
    return CreateSemaphoreW(attributes, initialCount, maximumCount, wide.c_str());
}

QB_API HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) {
    if (Injected("OpenSemaphore")) return nullptr;
    return OpenNamed<SemaphoreObject>(name);
}

QB_API BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount) {
    if (Injected("ReleaseSemaphore")) return FALSE;
    // Zero and negative counts are stopped here because SemaphoreObject::Release does not test for
    // them; a negative one would lower the count.
    if (releaseCount <= 0) return Fail(ERROR_INVALID_PARAMETER);
    return WithObject<SemaphoreObject>(semaphore, [&](SemaphoreObject& s) {
        return s.Release(releaseCount, previousCount) ? DWORD{0} : DWORD{ERROR_TOO_MANY_POSTS};
    });
}

QB_API DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
    if (Injected("WaitForSingleObject")) return WAIT_FAILED;
    return Wait(&h, 1, false, milliseconds);
}

QB_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (Injected("WaitForMultipleObjects")) return WAIT_FAILED;
    return Wait(handles, count, waitAll != FALSE, milliseconds);
}

}  // extern "C"
