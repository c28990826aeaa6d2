// Kernel objects: handles, mutexes, events, semaphores, waits, threads.
#include <qb/faults.h>
#include <qb/handles.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/base.h>
#include <win/files.h>
#include <win/kernel.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Runs fn on a platform thread and waits for its end; returns its exit code.
template <class Fn>
DWORD RunOnThread(Fn fn) {
    // The callable moves to the heap because the lambda passed to CreateThread captures nothing
    // and so converts to a plain function pointer; its only input is the void pointer. The new
    // thread owns the copy and deletes it.
    auto* heap = new Fn(std::move(fn));
    HANDLE t = CreateThread(nullptr, 0,
                            [](LPVOID p) -> DWORD {
                                auto* f = static_cast<Fn*>(p);
                                // The result is kept in a local because the callable, with
                                // everything it captured, is gone after the delete on the next
                                // line.
                                DWORD r = (*f)();
                                delete f;
                                return r;
                            },
                            heap, 0, nullptr);
    EXPECT_NE(t, nullptr);
    // Waiting without limit lets callers capture their own locals by reference and read them
    // afterwards without atomics: the thread has ended before this function returns. It also means
    // the exit code read below is final, not STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    CloseHandle(t);
    return code;
}

// Blocks until `count` threads wait on h (no timing: the wait registers
// before it sleeps).
void AwaitWaiters(HANDLE h, size_t count) {
    while (qb::kernel::WaitersOf(h) < count) std::this_thread::yield();
}

TEST(KernelHandles, CloseRejectsUnknownClosedAndGarbageHandles) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(CloseHandle(e));
    // The first handle was valid until the line above closed it, so this covers a double close as
    // well as null and two values no call returned.
    for (HANDLE h : {e, static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(0x12345), reinterpret_cast<HANDLE>(7)}) {
        // Cleared in each round, so that the error code left by the previous handle cannot satisfy
        // the check for this one.
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // Pseudo handles stay valid and closing them does nothing.
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    // Waiting on garbage fails instead of crashing.
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0xdead0), 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(KernelHandles, DuplicateReachesTheSameObjectAndCanCloseTheSource) {
    // Manual reset matters here: the zero-timeout waits below do not consume the signal, so the
    // single SetEvent can be seen first through dup and later through moved.
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_NE(dup, e);
    SetEvent(e);
    // The event was set through e and is seen through dup, which shows two handle values reaching
    // one object rather than a copy of its state.
    EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);

    HANDLE moved = nullptr;
    // Closing the source removes only the handle e. The event lives on through dup and moved,
    // still signalled, until both are closed.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &moved, 0, FALSE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    EXPECT_FALSE(CloseHandle(e));  // already closed by the duplication
    EXPECT_EQ(WaitForSingleObject(moved, 0), WAIT_OBJECT_0);
    CloseHandle(moved);
    CloseHandle(dup);
}

// A type derived from qb::KernelObject gets a handle from the same table as the built-in kinds.
// Lookup is typed: it yields the object only when the handle refers to the type asked for, and
// null otherwise.
TEST(KernelHandles, OtherStandInsRegisterTheirOwnKinds) {
    struct Volume : qb::KernelObject {
        const char* KindName() const override { return "volume"; }
        int id = 42;
    };
    // Compared with the count at the end instead of with zero, so handles that are already open
    // elsewhere in the process do not matter. Both handles made below must be closed before that
    // check.
    size_t before = qb::kernel::HandleCount();
    HANDLE h = qb::kernel::MakeHandle(std::make_shared<Volume>());
    ASSERT_NE(qb::kernel::Lookup<Volume>(h), nullptr);
    EXPECT_EQ(qb::kernel::Lookup<Volume>(h)->id, 42);
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The handle is valid but refers to an event, so the typed lookup must return null instead of
    // an object of the wrong type.
    EXPECT_EQ(qb::kernel::Lookup<Volume>(e), nullptr);
    // Not waitable, not a find handle.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    // The refused FindClose must leave the handle open, since the CloseHandle after it is expected
    // to succeed.
    EXPECT_FALSE(FindClose(h));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(CloseHandle(e));
    EXPECT_EQ(qb::kernel::HandleCount(), before);
}

TEST(KernelMutex, RecursionOwnershipAndLastError) {
    // Seeds a nonzero error, so that the check for 0 below proves a successful creation of a new
    // named mutex resets the last error.
    SetLastError(1234);
    HANDLE m = CreateMutexW(nullptr, TRUE, u"Quill.Recursive");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    // The mutex is now held twice, once from the initial ownership and once from this wait, and
    // needs two releases to become free.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // owner re-enters
    // Another thread neither gets it nor may release it.
    DWORD otherWait = 0, otherError = 0;
    // Ownership belongs to a thread, so the refusal can only be seen from another one. The zero
    // timeout turns what would be a deadlock into WAIT_TIMEOUT.
    RunOnThread([&] {
        otherWait = WaitForSingleObject(m, 0);
        otherError = ReleaseMutex(m) ? 0 : GetLastError();
        return 0u;
    });
    EXPECT_EQ(otherWait, WAIT_TIMEOUT);
    EXPECT_EQ(otherError, static_cast<DWORD>(ERROR_NOT_OWNER));
    // These two releases balance the creation with initial ownership and the re-entering wait. The
    // third has nothing left to undo and fails.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));  // released twice: no longer the owner
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    RunOnThread([&] {
        otherWait = WaitForSingleObject(m, 0);
        // Released before the thread ends; otherwise the mutex would be left abandoned.
        ReleaseMutex(m);
        return 0u;
    });
    EXPECT_EQ(otherWait, WAIT_OBJECT_0);
    CloseHandle(m);
}

TEST(KernelMutex, TheNextWaiterGetsAnAbandonedMutex) {
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    // A platform thread and a plain host thread both end holding it.
    RunOnThread([&] { return WaitForSingleObject(m, INFINITE); });
    // WAIT_ABANDONED still grants ownership; it only adds that the previous owner ended without
    // releasing.
    EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_ABANDONED);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // now owned: recursion
    // Two releases are needed: one for the abandoned acquisition, one for the recursive wait after
    // it.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));

    // WAIT_OBJECT_0 shows that the abandoned state was reported once and then cleared. This thread
    // ends without a release, which abandons the mutex again for the wait below.
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0); }).join();
    HANDLE pair[2] = {CreateEventW(nullptr, TRUE, TRUE, nullptr), m};
    // The event at index 0 is already set, so the mutex alone decides the result. The added 1 is
    // the mutex's index in the array.
    EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, INFINITE), WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(pair[0]);
    CloseHandle(m);
}

// Here the waiter is already blocked when the owner ends, unlike in the test above, where the
// owner is gone before the wait begins. Two events and AwaitWaiters fix the order: the owner takes
// the mutex, the waiter blocks, the owner ends.
TEST(KernelMutex, AWaiterBlockedOnTheOwnerIsHandedTheAbandonedMutex) {
    // The thread function captures nothing, so the handles reach it through a pointer to this
    // struct, which must outlive the thread's use of it.
    struct Shared {
        HANDLE mutex, owned, release;
    } h{CreateMutexW(nullptr, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr),
        CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE owner = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* s = static_cast<Shared*>(p);
            WaitForSingleObject(s->mutex, INFINITE);
            SetEvent(s->owned);
            WaitForSingleObject(s->release, INFINITE);
            return 0;  // ends holding the mutex
        },
        &h, 0, nullptr);
    // Without this the waiter might take the free mutex before the owner does and never block.
    WaitForSingleObject(h.owned, INFINITE);
    DWORD result = 0;
    std::thread waiter([&] {
        result = WaitForSingleObject(h.mutex, INFINITE);
        ReleaseMutex(h.mutex);
    });
    // The owner may only be let go once the waiter is registered; otherwise the wait might start
    // after the mutex was abandoned and miss the hand-over being tested.
    AwaitWaiters(h.mutex, 1);
    SetEvent(h.release);
    // The join comes before the read of result, a plain variable written by the waiter thread.
    waiter.join();
    EXPECT_EQ(result, WAIT_ABANDONED);
    WaitForSingleObject(owner, INFINITE);
    for (HANDLE x : {owner, h.mutex, h.owned, h.release}) CloseHandle(x);
}

TEST(KernelNames, NamesAreSharedPerMachineAndTypedAndCaseSensitive) {
    HANDLE a = CreateMutexW(nullptr, FALSE, u"Address{C901BAA6-3A79-4d75-8395-CBF7AD3DDC89}");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    // A second library of the same machine gets the same mutex.
    HANDLE b = CreateMutexW(nullptr, TRUE, u"Address{C901BAA6-3A79-4d75-8395-CBF7AD3DDC89}");
    // The call succeeds and returns a usable handle although the name exists; only the last error
    // tells opening from creating, so it must be read before another call changes it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ASSERT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // initial ownership was ignored, so this takes it
    DWORD seen = 0;
    // Checked from another thread because on this one the wait would succeed by recursion whether
    // or not a and b were the same mutex.
    RunOnThread([&] { seen = WaitForSingleObject(a, 0); return 0u; });
    EXPECT_EQ(seen, WAIT_TIMEOUT);
    // Undoes the wait made through b: both handles reach one mutex, so either can release it.
    ReleaseMutex(a);

    struct Case {
        const char16_t* name;
        DWORD lastError;
    };
    for (const Case& c : {Case{u"Local\\Address{C901BAA6-3A79-4d75-8395-CBF7AD3DDC89}", ERROR_ALREADY_EXISTS},
                          Case{u"address{C901BAA6-3A79-4d75-8395-CBF7AD3DDC89}", 0}}) {
        HANDLE h = CreateMutexW(nullptr, FALSE, c.name);
        EXPECT_EQ(GetLastError(), c.lastError) << qb::ToUtf8(c.name);
        CloseHandle(h);
    }
    // The same name as an event: another kind.
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Address{C901BAA6-3A79-4d75-8395-CBF7AD3DDC89}"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Opening a name that belongs to another kind reports an invalid handle, not a missing file,
    // so a caller can tell a clash of kinds from an absent name.
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Address{C901BAA6-3A79-4d75-8395-CBF7AD3DDC89}"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    {
        // The device has its own namespace.
        qb::MachineScope device(qb::Device());
        EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Address{C901BAA6-3A79-4d75-8395-CBF7AD3DDC89}"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    // Back outside the device scope the name is found again. This handle also keeps the name
    // alive, so it must be closed before the last check along with a and b.
    HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, u"Address{C901BAA6-3A79-4d75-8395-CBF7AD3DDC89}");
    EXPECT_NE(opened, nullptr);
    CloseHandle(opened);
    CloseHandle(a);
    CloseHandle(b);
    // The name goes with the last handle.
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Address{C901BAA6-3A79-4d75-8395-CBF7AD3DDC89}"), nullptr);
}

TEST(KernelEvents, AutoAndManualReset) {
    struct Case {
        BOOL manual;
        DWORD second;  // result of a second wait after one SetEvent
    };
    // The first successful wait consumes an auto-reset event, so the second times out. A
    // manual-reset event stays set until ResetEvent.
    for (const Case& c : {Case{FALSE, WAIT_TIMEOUT}, Case{TRUE, WAIT_OBJECT_0}}) {
        HANDLE e = CreateEventW(nullptr, c.manual, FALSE, nullptr);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        SetEvent(e);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(e, 0), c.second);
        ResetEvent(e);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        CloseHandle(e);
    }
    // Created signalled, so the first wait succeeds without any SetEvent.
    HANDLE initiallySet = CreateEventA(nullptr, FALSE, TRUE, "Quill.Initial");
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_OBJECT_0);
    CloseHandle(initiallySet);
}

TEST(KernelEvents, PulseReleasesTheCurrentWaitersAndLeavesTheEventReset) {
    struct Case {
        BOOL manual;
        int released;
    };
    // With two threads waiting, a pulse frees both on a manual-reset event but just one on an
    // auto-reset event.
    for (const Case& c : {Case{TRUE, 2}, Case{FALSE, 1}}) {
        HANDLE e = CreateEventW(nullptr, c.manual, FALSE, nullptr);
        std::atomic<int> woken{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 2; ++i)
            waiters.emplace_back([&] {
                if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0) ++woken;
            });
        // A pulse is not remembered, so a thread that started to wait after it would stay blocked.
        // Both must be registered first.
        AwaitWaiters(e, 2);
        EXPECT_TRUE(PulseEvent(e));
        // AwaitWaiters waits for a lower bound only: in the manual case the bound is 2 - 2 = 0 and
        // it returns at once. The exact check below therefore needs the released waiters to be off
        // the list when PulseEvent returns.
        AwaitWaiters(e, static_cast<size_t>(2 - c.released));
        EXPECT_EQ(qb::kernel::WaitersOf(e), static_cast<size_t>(2 - c.released));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // reset again
        // In the auto-reset case one thread still waits, and the join below would hang without
        // this.
        SetEvent(e);                                          // lets the rest go
        for (auto& t : waiters) t.join();
        EXPECT_EQ(woken, 2);
        CloseHandle(e);
    }
}

TEST(KernelWaits, WaitForMultipleObjects) {
    // Indexes 0 and 2 are auto-reset and index 1 is manual-reset; the results below depend on this
    // mix.
    HANDLE e[3] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr),
                   CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_TIMEOUT);
    // The higher index is set first, so the result of index 1 shows that position in the array
    // decides, not the order of signalling.
    SetEvent(e[2]);
    SetEvent(e[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);  // lowest signalled index
    // Wait-all takes nothing until everything is signalled.
    EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(e[2], 0), WAIT_OBJECT_0);  // still set: the failed wait-all left it
    // The wait above consumed the event, so it is set again. With e[1] still set, only e[0] is
    // missing for the wait-all below.
    SetEvent(e[2]);

    DWORD result = 0;
    std::thread all([&] { result = WaitForMultipleObjects(3, e, TRUE, INFINITE); });
    // Makes sure the wait-all is really blocked before its last missing event is set.
    AwaitWaiters(e[0], 1);
    SetEvent(e[0]);
    all.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    // Both auto-reset events were consumed together, the manual one stays set.
    EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(e[2], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(e[1], 0), WAIT_OBJECT_0);

    struct Bad {
        DWORD count;
        HANDLE second;
        BOOL all;
        DWORD error;
    };
    // The cases are no handles, one more than the limit of 64, the same handle twice in a
    // wait-all, and an unknown handle.
    for (const Bad& b : {Bad{0, e[1], FALSE, ERROR_INVALID_PARAMETER}, Bad{65, e[1], FALSE, ERROR_INVALID_PARAMETER},
                         Bad{2, e[0], TRUE, ERROR_INVALID_PARAMETER},
                         Bad{2, reinterpret_cast<HANDLE>(0x777), FALSE, ERROR_INVALID_HANDLE}}) {
        // Entries from the third on are null. For a count of 65 the expected error is the
        // parameter error, so the count must be refused before the null handles are judged.
        HANDLE list[65] = {e[0], b.second};
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(b.count, list, b.all, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), b.error);
    }
    for (HANDLE h : e) CloseHandle(h);
}

TEST(KernelSemaphores, CountsAndLimits) {
    // Starts at 1 with a maximum of 2: the first wait takes the count to 0 and the second times
    // out.
    HANDLE s = CreateSemaphoreW(nullptr, 1, 2, nullptr);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    LONG previous = -1;
    // The count goes from 0 to 2, and previous receives the value before the release.
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
    EXPECT_EQ(previous, 0);
    // 2 + 1 would pass the maximum, so the release is refused and the count stays at 2. That is
    // why exactly two of the three waits below succeed.
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    CloseHandle(s);
    EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(KernelThreads, ThreadsInheritTheMachineAndReportIdsAndExitCodes) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    struct Seen {
        HANDLE go;
        bool device = false;
        DWORD id = 0;
    } seen{go};
    HANDLE t;
    DWORD id = 0;
    {
        qb::MachineScope scope(qb::Device());
        // The thread is created suspended inside the device scope but resumed after the scope has
        // ended. Seeing the device in the thread therefore proves that the machine is taken from
        // the creator at creation, not at the first run.
        t = CreateThread(nullptr, 0,
                         [](LPVOID p) -> DWORD {
                             auto* s = static_cast<Seen*>(p);
                             s->device = !qb::Current().IsDesktop();
                             s->id = GetCurrentThreadId();
                             WaitForSingleObject(s->go, INFINITE);
                             return 77;
                         },
                         &seen, CREATE_SUSPENDED, &id);
    }
    ASSERT_NE(t, nullptr);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // ResumeThread returns the suspend count from before the call, which is 1 for a thread created
    // suspended.
    EXPECT_EQ(ResumeThread(t), 1u);
    // Cannot race: the thread does not end before go is set, however far it has run.
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    SetEvent(go);
    // The fields of seen are plain, so they may be read only after the thread has ended.
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 77u);
    EXPECT_TRUE(seen.device);
    EXPECT_EQ(seen.id, id);
    EXPECT_EQ(GetThreadId(t), id);
    EXPECT_NE(id, GetCurrentThreadId());
    CloseHandle(t);
    CloseHandle(go);
}

TEST(KernelCriticalSection, IsRecursiveAndOwnedByOneThread) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // Succeeds because this thread already owns the section. It counts as a second entry and needs
    // its own leave.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    bool other = true;
    std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
    EXPECT_FALSE(other);
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    // The section is free only after both leaves above. This thread must leave it again if it got
    // in, because the section is deleted next.
    std::thread([&] {
        other = TryEnterCriticalSection(&cs);
        if (other) LeaveCriticalSection(&cs);
    }).join();
    EXPECT_TRUE(other);
    DeleteCriticalSection(&cs);
}

TEST(KernelFaults, InjectedFailuresReportTheArmedError) {
    {
        // The fault is named without the W suffix and is armed only within this block; the same
        // call after it succeeds.
        qb::ScopedFault fault("CreateMutex", ERROR_ACCESS_DENIED);
        EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"Quill.Fault"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    HANDLE m = CreateMutexW(nullptr, FALSE, u"Quill.Fault");
    ASSERT_NE(m, nullptr);
    {
        // The mutex is free and the wait has no time limit, so WAIT_FAILED can only come from the
        // fault.
        qb::ScopedFault fault("WaitForSingleObject", ERROR_INVALID_HANDLE);
        EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_FAILED);
    }
    EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
    ReleaseMutex(m);
    CloseHandle(m);
}

}  // namespace
