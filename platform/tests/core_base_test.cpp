/*
 * Exercises the Win32 calls that keep state per thread, per process or per simulated machine: last
 * error, debug output, version, icons, memory blocks and injected faults. Much of that state
 * outlives a test, so tests that change the desktop machine's code page or version put a fixed
 * value back before they finish. A MachineScope switches the current machine to the device for the
 * rest of its block, and the same calls then answer differently.
 */
#include <qb/debug.h>
#include <qb/faults.h>
#include <qb/icons.h>
#include <qb/world.h>
#include <win/windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

TEST(Base, LastErrorAndIdsArePerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    // Starts at 1 so that the expected 0 can only have come from the new thread's own, still
    // unset, last error.
    DWORD other = 1;
    DWORD otherThread = 0;
    std::thread t([&] {
        other = GetLastError();
        SetLastError(ERROR_FILE_NOT_FOUND);
        otherThread = GetCurrentThreadId();
    });
    t.join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_NE(otherThread, GetCurrentThreadId());
    EXPECT_NE(GetCurrentProcessId(), 0u);
}

TEST(Base, DebugOutputIsKeptInOrder) {
    qb::ClearDebugOutput();
    // The code page in force at the time of the call decides how narrow text is read: under 1252
    // the byte E9 becomes the UTF-8 pair C3 A9. Line order matters, since the log is read after
    // the switch to 65001.
    qb::Desktop().SetAnsiCodePage(1252);
    OutputDebugStringA("DESTROYING CWinMailAPI\r\n");
    OutputDebugStringA("caf\xE9");
    OutputDebugStringW(u"w\u00E9");
    // A null string adds no entry, so four calls leave three strings.
    OutputDebugStringA(nullptr);
    qb::Desktop().SetAnsiCodePage(65001);
    EXPECT_EQ(qb::DebugOutput(), (std::vector<std::string>{"DESTROYING CWinMailAPI\r\n", "caf\xC3\xA9", "w\xC3\xA9"}));
    qb::ClearDebugOutput();
    EXPECT_TRUE(qb::DebugOutput().empty());
}

TEST(Base, VersionComesFromTheMachine) {
    OSVERSIONINFOA a;
    std::memset(&a, 0, sizeof(a));
    // 148 is the full ANSI structure: five DWORDs (20 bytes) plus 128 characters. The smaller 100
    // tried below is refused.
    a.dwOSVersionInfoSize = 148;
    ASSERT_TRUE(GetVersionExA(&a));
    EXPECT_EQ(a.dwMajorVersion, 6u);
    EXPECT_EQ(a.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    qb::Desktop().SetVersion(5, 1);
    ASSERT_TRUE(GetVersionExA(&a));
    EXPECT_EQ(a.dwMajorVersion, 5u);
    EXPECT_EQ(a.dwMinorVersion, 1u);
    // Later tests share this desktop machine, so the version goes back to 6.0.
    qb::Desktop().SetVersion(6, 0);
    a.dwOSVersionInfoSize = 100;
    EXPECT_FALSE(GetVersionExA(&a));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    OSVERSIONINFOEXW ex;
    // The fill makes stale bytes visible: the zero service pack fields checked below must have
    // been written by the call. The size has to be set after this, or it would be overwritten.
    std::memset(&ex, 0xAB, sizeof(ex));
    ex.dwOSVersionInfoSize = sizeof(ex);
    qb::MachineScope scope(qb::Device());
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&ex)));
    EXPECT_EQ(ex.dwMajorVersion, 5u);
    EXPECT_EQ(ex.dwMinorVersion, 2u);
    EXPECT_EQ(ex.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_CE));
    EXPECT_EQ(ex.szCSDVersion[0], 0);
    EXPECT_EQ(ex.wServicePackMajor, 0);
}

TEST(Base, IconHandles) {
    // Counts are compared with this starting value, so icons left alive elsewhere do not matter.
    size_t before = qb::LiveIconCount();
    HICON icon = qb::CreateIconHandle(u"oequib_res.dll#101");
    EXPECT_TRUE(qb::IconIsLive(icon));
    EXPECT_EQ(qb::IconSource(icon), u"oequib_res.dll#101");
    EXPECT_EQ(qb::LiveIconCount(), before + 1);
    EXPECT_TRUE(DestroyIcon(icon));
    // A handle dies with its first destruction; the second attempt fails and leaves the live count
    // alone.
    EXPECT_FALSE(DestroyIcon(icon));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_CURSOR_HANDLE));
    EXPECT_EQ(qb::LiveIconCount(), before);
}

TEST(Memory, LocalAndGlobalBlocks) {
    auto* p = static_cast<BYTE*>(LocalAlloc(LPTR, 32));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(LocalSize(p), 32u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(p[i], 0);
    std::memset(p, 7, 32);
    // A fixed block cannot grow without LMEM_MOVEABLE; it can shrink in place.
    EXPECT_EQ(LocalReAlloc(p, 64, LMEM_ZEROINIT), nullptr);
    EXPECT_EQ(LocalReAlloc(p, 16, 0), p);
    EXPECT_EQ(LocalSize(p), 16u);
    // With LMEM_MOVEABLE the block may be reallocated elsewhere, so p must not be used afterwards.
    // The 16 bytes kept by the shrink still hold 7, and zeroing starts at index 16.
    auto* q = static_cast<BYTE*>(LocalReAlloc(p, 64, LMEM_MOVEABLE | LMEM_ZEROINIT));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[15], 7);
    EXPECT_EQ(q[16], 0);
    EXPECT_EQ(LocalFree(q), nullptr);
    EXPECT_EQ(LocalFree(nullptr), nullptr);

    HGLOBAL g = GlobalAlloc(GHND, 10);
    ASSERT_NE(g, nullptr);
    void* locked = GlobalLock(g);
    EXPECT_EQ(locked, g);
    EXPECT_EQ(GlobalHandle(locked), g);
    // FALSE here means the lock count reached zero, not an error; NO_ERROR as the last error tells
    // the two apart.
    EXPECT_FALSE(GlobalUnlock(g));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(GlobalSize(g), 10u);
    EXPECT_EQ(GlobalFree(g), nullptr);

    // Armed last, because the allocations above have to succeed.
    qb::ScopedFault fault("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(LocalAlloc(LPTR, 8), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST(Faults, SkipTimesForeverAndMachine) {
    DWORD e = 0;
    // Fails with code 5 after skipping two checks, and then for two checks: calls 3 and 4 fail, 5
    // and 6 pass again. The passing checks leave the code in e untouched, while the check counter
    // includes them.
    qb::InjectFault("Call", 5, 2, 2);
    bool seen[6];
    for (bool& s : seen) s = qb::ShouldFail("Call", &e);
    EXPECT_EQ(std::vector<bool>(seen, seen + 6), (std::vector<bool>{false, false, true, true, false, false}));
    EXPECT_EQ(e, 5u);
    EXPECT_EQ(qb::FaultChecks("Call"), 6);
    qb::ClearFault("Call");
    EXPECT_EQ(qb::FaultChecks("Call"), 0);

    // A count of -1 never runs out, and the machine argument limits the fault to checks made while
    // the device is current.
    qb::InjectFault("Forever", static_cast<DWORD>(E_FAIL), 0, -1, &qb::Device());
    HRESULT hr = S_OK;
    EXPECT_FALSE(qb::ShouldFailHr("Forever", &hr));
    {
        qb::MachineScope scope(qb::Device());
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(qb::ShouldFailHr("Forever", &hr));
    }
    EXPECT_EQ(hr, E_FAIL);
    qb::ClearFaults();
    // Re-entering the device shows that the fault is gone because it was cleared, not because
    // another machine is current.
    qb::MachineScope scope(qb::Device());
    EXPECT_FALSE(qb::ShouldFail("Forever", &e));
}

TEST(Faults, EachFormAlwaysFailsTheCall) {
    // An HRESULT call armed with a success code (or a positive Win32 code)
    // still fails, and with the armed failure otherwise.
    const struct {
        DWORD armed;
        HRESULT answered;
    } cases[] = {{static_cast<DWORD>(S_OK), E_FAIL},
                 {static_cast<DWORD>(S_FALSE), E_FAIL},
                 {ERROR_ACCESS_DENIED, E_FAIL},
                 {static_cast<DWORD>(E_OUTOFMEMORY), E_OUTOFMEMORY}};
    for (const auto& c : cases) {
        qb::ScopedFault fault("HrCall", c.armed);
        // Starting from success proves that the failure code was written by the check.
        HRESULT hr = S_OK;
        EXPECT_TRUE(qb::ShouldFailHr("HrCall", &hr)) << c.armed;
        EXPECT_EQ(hr, c.answered) << c.armed;
    }
    // A Win32 call's check leaves the armed code as the last error.
    SetLastError(0);
    EXPECT_FALSE(qb::Injected("Win32Call"));
    qb::ScopedFault fault("Win32Call", ERROR_DISK_FULL);
    EXPECT_TRUE(qb::Injected("Win32Call"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
}

}  // namespace
