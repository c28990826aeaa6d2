// Kernel objects under many threads: run under ThreadSanitizer too.
#include <qb/handles.h>
#include <qb/world.h>
#include <qb/text.h>
#include <win/base.h>
#include <win/files.h>
#include <win/kernel.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Some tests run kRounds / 4 or kRounds / 8 rounds and multiply back for the expected total, so
// keep kRounds divisible by 8.
constexpr int kThreads = 8;
constexpr int kRounds = 400;

// Starts `count` platform threads running fn(index) and waits for all of them.
template <class Fn>
void RunThreads(int count, Fn fn) {
    struct Start {
        Fn* fn;
        int index;
    };
    std::vector<Start> starts;
    // Each thread gets a pointer to its element. Without the reserve, a later push_back could move
    // the elements while threads already started are reading them.
    starts.reserve(count);
    std::vector<HANDLE> threads;
    for (int i = 0; i < count; ++i) {
        starts.push_back(Start{&fn, i});
        threads.push_back(CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                // A thread function must be a plain function pointer, so the lambda captures
                // nothing and gets fn and index through p.
                auto* s = static_cast<Start*>(p);
                (*s->fn)(s->index);
                return 0;
            },
            &starts.back(), 0, nullptr));
        ASSERT_NE(threads.back(), nullptr);
    }
    // One wait takes at most MAXIMUM_WAIT_OBJECTS (64) handles, so larger counts go in batches: 70
    // threads would be 64 and then 6. All of them must have ended before this returns, since they
    // use fn and starts from this frame.
    for (size_t first = 0; first < threads.size(); first += MAXIMUM_WAIT_OBJECTS) {
        DWORD n = static_cast<DWORD>(std::min<size_t>(MAXIMUM_WAIT_OBJECTS, threads.size() - first));
        EXPECT_EQ(WaitForMultipleObjects(n, threads.data() + first, TRUE, INFINITE), WAIT_OBJECT_0);
    }
    for (HANDLE t : threads) CloseHandle(t);
}

TEST(KernelStress, ANamedMutexSharedByEveryLibraryGuardsPlainData) {
    long counter = 0;  // guarded by the mutex only
    RunThreads(kThreads, [&](int) {
        // All threads pass the same name, so each gets its own handle to one shared mutex.
        HANDLE m = CreateMutexW(nullptr, FALSE, u"Message{C901BAA6-3A79-4d75-8395-CBF7AD3DDC89}");
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
            // The owner may wait again without blocking, but each wait needs its own release.
            // Every third round therefore takes and releases the mutex twice.
            if (i % 3 == 0) WaitForSingleObject(m, INFINITE);  // recursion
            ++counter;
            if (i % 3 == 0) ReleaseMutex(m);
            ASSERT_TRUE(ReleaseMutex(m));
        }
        CloseHandle(m);
    });
    // 8 * 400 = 3200; an increment made without real exclusion could get lost and leave the total
    // short.
    EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(KernelStress, EventsPingPong) {
    // Both events reset themselves when a wait succeeds, so one SetEvent lets exactly one wait
    // through. A signal set before the other side waits is kept, so it does not matter which
    // thread starts first.
    HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    int ball = 0;  // handed over by the events
    RunThreads(2, [&](int index) {
        for (int i = 0; i < kRounds; ++i) {
            if (index == 0) {
                ++ball;
                SetEvent(ping);
                WaitForSingleObject(pong, INFINITE);
            } else {
                WaitForSingleObject(ping, INFINITE);
                ++ball;
                SetEvent(pong);
            }
        }
    });
    EXPECT_EQ(ball, 2 * kRounds);
    CloseHandle(ping);
    CloseHandle(pong);
}

TEST(KernelStress, WaitAllTakesBothForksAtOnce) {
    constexpr int kSeats = 5;
    HANDLE forks[kSeats];
    int used[kSeats] = {};  // each guarded by its fork
    for (HANDLE& f : forks) f = CreateMutexW(nullptr, FALSE, nullptr);
    RunThreads(kSeats, [&](int seat) {
        // Seat 4 lists forks 4 and 0, the reverse of the numeric order the others use. Taken one
        // at a time, the forks could end up with every seat holding one and waiting for the next;
        // the wait for all takes both or neither.
        HANDLE mine[2] = {forks[seat], forks[(seat + 1) % kSeats]};
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(WaitForMultipleObjects(2, mine, TRUE, INFINITE), WAIT_OBJECT_0);
            ++used[seat];
            ++used[(seat + 1) % kSeats];
            ReleaseMutex(mine[0]);
            ReleaseMutex(mine[1]);
        }
    });
    // Each fork is shared by two neighbouring seats, so it is used 2 * 400 times.
    for (int u : used) EXPECT_EQ(u, 2 * kRounds);
    for (HANDLE f : forks) CloseHandle(f);
}

TEST(KernelStress, SemaphoresAndHandlesFromManyThreads) {
    HANDLE slots = CreateSemaphoreW(nullptr, 2, 2, nullptr);
    std::atomic<int> inside{0}, most{0};
    // Taken after the semaphore exists, so the count at the end matches only if every handle
    // opened by the threads was closed.
    size_t before = qb::kernel::HandleCount();
    RunThreads(kThreads, [&](int) {
        for (int i = 0; i < kRounds / 4; ++i) {
            // A manual-reset event stays signalled, so the combined wait below uses up only a
            // semaphore slot. Setting it through the duplicate must also signal e, since both
            // handles refer to one object.
            HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            HANDLE dup = nullptr;
            DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS);
            SetEvent(dup);
            HANDLE both[2] = {e, slots};
            ASSERT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
            int now = ++inside;
            int seen = most.load();
            // Raises most to now unless it is already as high. A failed exchange reloads seen, so
            // the loop ends as soon as another thread has stored an equal or larger value.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Must come before the release: otherwise the next thread could enter and be counted
            // while this one still is, and most could reach 3.
            --inside;
            ReleaseSemaphore(slots, 1, nullptr);
            CloseHandle(e);
            CloseHandle(dup);
            EXPECT_FALSE(CloseHandle(dup));
        }
    });
    EXPECT_LE(most.load(), 2);
    EXPECT_EQ(qb::kernel::HandleCount(), before);
    CloseHandle(slots);
}

TEST(KernelStress, MutexesOfEndingThreadsAreAbandonedToWaiters) {
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    std::atomic<int> abandoned{0}, clean{0};
    RunThreads(kThreads, [&](int) {
        for (int i = 0; i < kRounds / 8; ++i) {
            // A helper thread takes the mutex and ends without releasing it.
            std::thread([&] {
                // The wait that takes over a mutex from an ended owner still gains ownership, but
                // reports WAIT_ABANDONED. The join makes sure this helper has ended before its
                // starter goes on.
                DWORD r = WaitForSingleObject(m, INFINITE);
                (r == WAIT_ABANDONED ? abandoned : clean)++;
            }).join();
        }
    });
    // The last helper also ended as owner, so this thread inherits the mutex abandoned as well and
    // has to release it below.
    DWORD last = WaitForSingleObject(m, INFINITE);
    EXPECT_EQ(last, WAIT_ABANDONED);
    EXPECT_EQ(abandoned + clean, kThreads * (kRounds / 8));
    // Of 8 * 50 = 400 takes, one is clean and 399 are abandoned.
    EXPECT_EQ(clean, 1);  // only the very first taker found it free
    ReleaseMutex(m);
    CloseHandle(m);
}

TEST(KernelStress, CriticalSectionsAndThreadsOnBothMachines) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    long total = 0;
    std::atomic<int> onDevice{0};
    qb::Device();
    {
        qb::MachineScope device(qb::Device());
        RunThreads(kThreads, [&](int) {
            // The threads never switch machines themselves, so a count of 8 shows that they run on
            // the machine that was current where they were created.
            if (!qb::Current().IsDesktop()) ++onDevice;
            for (int i = 0; i < kRounds; ++i) {
                // Entering twice checks that the owner is not blocked by itself; the section is
                // free again only after the second leave.
                EnterCriticalSection(&cs);
                EnterCriticalSection(&cs);
                ++total;
                LeaveCriticalSection(&cs);
                LeaveCriticalSection(&cs);
            }
        });
    }
    EXPECT_EQ(total, kThreads * kRounds);
    EXPECT_EQ(onDevice, kThreads);
    DeleteCriticalSection(&cs);
}

TEST(KernelStress, ThreadsCreateAndFindFilesOfOneFolderUnderOtherCases) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Shared", nullptr));
    std::atomic<int> wrong{0};
    RunThreads(kThreads, [&](int index) {
        for (int i = 0; i < kRounds / 4; ++i) {
            // Thread 3 in round 7 creates T3-7.Txt and looks it up as t3-7.tXT under c:\SHARED.
            // The thread index keeps the names apart, so CREATE_NEW should not meet an existing
            // file.
            const std::string number = std::to_string(index) + "-" + std::to_string(i);
            const std::string name = "T" + number + ".Txt";
            HANDLE f = CreateFileW((u"C:\\Shared\\" + qb::ToUtf16(name)).c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_NEW, 0, nullptr);
            if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
            std::string host;
            const std::u16string otherCase = u"c:\\SHARED\\t" + qb::ToUtf16(number) + u".tXT";
            // The lookup must lead to the host file under the spelling it was created with, while
            // other threads are adding files to the same folder.
            if (f == INVALID_HANDLE_VALUE || !qb::Current().HostPath(otherCase, &host) ||
                host != qb::Desktop().Root() + "/C/Shared/" + name)
                ++wrong;
        }
    });
    EXPECT_EQ(wrong, 0);
}

}  // namespace
