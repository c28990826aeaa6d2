// Threads, thread identity, ticks, sleeps and critical sections.
//
// Each thread that touches the kernel stand-in gets a thread-local record:
// its id (the host's thread id, which GetCurrentThreadId of the base
// stand-in reports too), its thread object (the one CreateThread made, or one made on
// demand) and the mutexes it acquired. The record's destructor runs when the
// thread ends, after the thread-local objects made later: it abandons the
// mutexes the thread still owns and signals the thread object.
#include "kernel/sync_objects.h"

#include <atomic>
#include <sys/syscall.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace qb::kernel {
namespace {

// Thread ids are the host's, as GetCurrentThreadId reports them.
DWORD HostThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

struct ThreadRecord;

// Records of the threads alive now, by id; under the dispatcher lock.
std::unordered_map<DWORD, ThreadRecord*>& LiveThreads() {
    static auto* live = new std::unordered_map<DWORD, ThreadRecord*>;
    return *live;
}

struct ThreadRecord {
    DWORD id;
    std::shared_ptr<ThreadObject> object;
    std::vector<std::weak_ptr<MutexObject>> owned;  // under the dispatcher lock

    explicit ThreadRecord(std::shared_ptr<ThreadObject> adopt) : id(HostThreadId()), object(std::move(adopt)) {
        std::lock_guard<std::mutex> lock(DispatcherMutex());
        LiveThreads()[id] = this;
        if (object) object->SetId(id);
    }

    ~ThreadRecord() {
        // References are dropped after the lock is released.
        std::vector<std::shared_ptr<MutexObject>> held;
        std::shared_ptr<ThreadObject> self;
        {
            std::lock_guard<std::mutex> lock(DispatcherMutex());
            for (auto& weak : owned)
                if (auto m = weak.lock()) {
                    m->Abandon(id);
                    held.push_back(std::move(m));
                }
            owned.clear();
            if (object) object->End();
            self = std::move(object);
            LiveThreads().erase(id);
        }
    }
};

// The calling thread's record; the first call decides which thread object
// it adopts.
ThreadRecord& Self(std::shared_ptr<ThreadObject> adopt = nullptr) {
    thread_local ThreadRecord record(std::move(adopt));
    return record;
}

const auto kProcessStart = std::chrono::steady_clock::now();

}  // namespace

DWORD CurrentThreadId() { return Self().id; }

std::shared_ptr<ThreadObject> CurrentThreadObject() {
    ThreadRecord& self = Self();
    if (!self.object) self.object = std::make_shared<ThreadObject>(self.id);
    return self.object;
}

void NoteOwnedMutex(DWORD threadId, const std::shared_ptr<MutexObject>& mutex) {
    auto it = LiveThreads().find(threadId);
    if (it == LiveThreads().end()) return;
    auto& owned = it->second->owned;
    std::erase_if(owned, [&](const std::weak_ptr<MutexObject>& w) {
        auto m = w.lock();
        return !m || m == mutex;
    });
    owned.push_back(mutex);
}

}  // namespace qb::kernel

using namespace qb::kernel;

namespace {
std::recursive_mutex& LockOf(LPCRITICAL_SECTION cs) {
    if (!cs || !cs->Lock) {
        std::fputs("critical section used before InitializeCriticalSection\n", stderr);
        std::abort();
    }
    return *static_cast<std::recursive_mutex*>(cs->Lock);
}
void NoteEntered(LPCRITICAL_SECTION cs) {
    std::atomic_ref<DWORD>(cs->OwningThread).store(CurrentThreadId(), std::memory_order_relaxed);
    std::atomic_ref<LONG>(cs->RecursionCount).fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {

QB_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                           DWORD creationFlags, LPDWORD threadId) {
    if (Injected("CreateThread")) return nullptr;
    if (!start) return FailWith<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
    auto object = std::make_shared<ThreadObject>(0, (creationFlags & CREATE_SUSPENDED) ? 1u : 0u);
    qb::Machine* machine = &qb::Current();
    HANDLE h = MakeHandle(object);
    try {
        std::thread([object, start, parameter, machine] {
            Self(object);  // first: its destructor must run after every later thread-local one
            qb::SetCurrent(*machine);
            {
                std::unique_lock<std::mutex> lock(DispatcherMutex());
                object->WaitWhileSuspended(lock);
            }
            DWORD code = start(parameter);
            std::lock_guard<std::mutex> lock(DispatcherMutex());
            object->SetExitCode(code);
        }).detach();
    } catch (const std::system_error&) {
        CloseHandle(h);
        return FailWith<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    // The id is the new thread's own: wait until it has told it.
    std::unique_lock<std::mutex> lock(DispatcherMutex());
    object->WaitForId(lock);
    if (threadId) *threadId = object->Id();
    return h;
}

QB_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    if (Injected("GetExitCodeThread")) return FALSE;
    auto object = thread == GetCurrentThread() ? CurrentThreadObject() : Lookup<ThreadObject>(thread);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (!exitCode) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(DispatcherMutex());
    *exitCode = object->ExitCode();
    return TRUE;
}

QB_API DWORD ResumeThread(HANDLE thread) {
    if (Injected("ResumeThread")) return static_cast<DWORD>(-1);
    auto object = Lookup<ThreadObject>(thread);
    if (!object) return FailWith(ERROR_INVALID_HANDLE, static_cast<DWORD>(-1));
    std::lock_guard<std::mutex> lock(DispatcherMutex());
    return object->Resume();
}

QB_API DWORD GetThreadId(HANDLE thread) {
    if (thread == GetCurrentThread()) return CurrentThreadId();
    auto object = Lookup<ThreadObject>(thread);
    if (!object) return FailWith(ERROR_INVALID_HANDLE, DWORD{0});
    std::lock_guard<std::mutex> lock(DispatcherMutex());
    return object->Id();
}

QB_API void Sleep(DWORD milliseconds) {
    if (milliseconds == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

QB_API DWORD GetTickCount() {
    auto elapsed = std::chrono::steady_clock::now() - kProcessStart;
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// ---- Critical sections ----------------------------------------------------------
// The owner and count fields are read by other threads (TryEnter, a wrong
// Leave), so they are accessed atomically.

QB_API void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    cs->Lock = new std::recursive_mutex;
    cs->OwningThread = 0;
    cs->RecursionCount = 0;
    cs->SpinCount = 0;
}

QB_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount) {
    InitializeCriticalSection(cs);
    cs->SpinCount = spinCount;
    return TRUE;
}


QB_API void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    LockOf(cs).lock();
    NoteEntered(cs);
}

QB_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    if (!LockOf(cs).try_lock()) return FALSE;
    NoteEntered(cs);
    return TRUE;
}

QB_API void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    auto& lock = LockOf(cs);
    // A leave by a thread that does not hold it would corrupt the lock; ignore it.
    if (std::atomic_ref<DWORD>(cs->OwningThread).load(std::memory_order_relaxed) != CurrentThreadId()) return;
    if (std::atomic_ref<LONG>(cs->RecursionCount).fetch_sub(1, std::memory_order_relaxed) == 1)
        std::atomic_ref<DWORD>(cs->OwningThread).store(0, std::memory_order_relaxed);
    lock.unlock();
}

QB_API void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs || !cs->Lock) return;
    delete static_cast<std::recursive_mutex*>(cs->Lock);
    cs->Lock = nullptr;
    cs->OwningThread = 0;
    cs->RecursionCount = 0;
}

}  // extern "C"
