// The device's services manager and the shell's readiness event.
#include <qb/deviceshell.h>
#include <device/services.h>
#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/registry.h>
#include <qb/services.h>
#include <qb/world.h>
#include <qb/worldtest.h>
#include <win/base.h>
#include <win/kernel.h>
#include <win/registry.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the builtin test services saw.
std::mutex gLock;
// Note appends under gLock because one test calls the service from several threads. The tests read
// the list without the lock, once the calls they check have returned.
std::vector<std::string> gCalls;
// SvcInit's answer is the context later handed to Deinit and IOControl, which is why "deinit1:7"
// ends in 7. An answer of 0 means that Init refuses.
DWORD_PTR gInitAnswer = 7;

void Note(std::string s) {
    std::lock_guard<std::mutex> lock(gLock);
    gCalls.push_back(std::move(s));
}

// N tells the three services apart in gCalls: SvcInit<1> called with 42 notes "init1:42".
template <int N>
DWORD_PTR SvcInit(DWORD_PTR data) {
    Note("init" + std::to_string(N) + ":" + std::to_string(data));
    return gInitAnswer;
}
template <int N>
BOOL SvcDeinit(DWORD_PTR context) {
    Note("deinit" + std::to_string(N) + ":" + std::to_string(context));
    return TRUE;
}
// Control code 77 stays in the service until the test lets it go.
constexpr DWORD kHeldCode = 77;
// gHeldLock guards the two flags below. SvcIoControl calls Note while holding it, so gLock is
// taken inside gHeldLock; taking them the other way round elsewhere could deadlock.
std::mutex gHeldLock;
std::condition_variable gHeldChanged;
bool gHeldIn = false, gHeldGo = false;

// The held code reports that it is inside and then blocks. Other codes are noted and answer TRUE,
// except 99, which gives the tests a failing call.
BOOL SvcIoControl(DWORD_PTR context, DWORD code, PBYTE, DWORD, PBYTE out, DWORD outLen, PDWORD actual) {
    if (code == kHeldCode) {
        Note("io-in");
        std::unique_lock<std::mutex> lock(gHeldLock);
        gHeldIn = true;
        gHeldChanged.notify_all();
        // The wait gives up gHeldLock while it sleeps, so the test can take the lock and set
        // gHeldGo. The condition also covers a flag set before the wait begins.
        gHeldChanged.wait(lock, [] { return gHeldGo; });
        Note("io-out");
        return TRUE;
    }
    Note("io:" + std::to_string(code));
    if (out && outLen >= 4) {
        out[0] = 0x2A;
        *actual = 4;
    }
    return code != 99;
}

// The export names are built from the prefix, so "ONE" gives ONE_Init, ONE_Deinit and
// ONE_IOControl. The Prefix value that Key writes must match it.
template <int N>
void RegisterService(const char16_t* dll, const std::string& prefix) {
    qb::RegisterBuiltinModule(dll,
                              {qb::MakeExport(prefix + "_Init", 0, &SvcInit<N>),
                               qb::MakeExport(prefix + "_Deinit", 0, &SvcDeinit<N>),
                               qb::MakeExport(prefix + "_IOControl", 0, &SvcIoControl)},
                              nullptr, qb::BuiltinOn::Device);
}

class Services : public qb::DeviceWorldTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DeviceWorldTest::SetUp());
        // Both are globals that outlive a test, so each test starts from an empty list and an Init
        // that succeeds.
        gCalls.clear();
        gInitAnswer = 7;
        RegisterService<1>(u"svcone.dll", "ONE");
        RegisterService<2>(u"svctwo.dll", "TWO");
        RegisterService<3>(u"svcthree.dll", "THR");
    }
    void TearDown() override {
        // Services still running are stopped while the device world exists, before the base class
        // takes it down.
        qb::StopDeviceServices();
        DeviceWorldTest::TearDown();
    }
    // Writes one registration under Services. Prefix and index form the service's name, so "ONE"
    // with index 2 becomes "ONE2:". A null dll leaves the Dll value out, which makes a broken
    // registration.
    void Key(const char16_t* key, const char16_t* dll, const char16_t* prefix, DWORD order, DWORD index = 0) {
        std::u16string path = std::u16string(u"Services\\") + key;
        auto& m = qb::Device();
        if (dll) qb::RegSetString(m, HKEY_LOCAL_MACHINE, path, u"Dll", dll);
        qb::RegSetString(m, HKEY_LOCAL_MACHINE, path, u"Prefix", prefix);
        qb::RegSetDword(m, HKEY_LOCAL_MACHINE, path, u"Index", index);
        qb::RegSetDword(m, HKEY_LOCAL_MACHINE, path, u"Order", order);
    }

};

TEST_F(Services, ActivateFindControlAndStop) {
    Key(u"One", u"svcone.dll", u"ONE", 1, 2);
    HANDLE h = ActivateService(u"One", 42);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(gCalls, std::vector<std::string>{"init1:42"});
    EXPECT_EQ(qb::RunningServices(), u"ONE2:");

    // Never initialised again while it runs.
    EXPECT_EQ(ActivateService(u"One", 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
    EXPECT_EQ(gCalls.size(), 1u);

    WCHAR dll[32];
    DWORD cb = sizeof dll;
    // The name is matched without regard to case, and cb carries the buffer's size in bytes, not
    // characters. The index counts too: "ONE0:" below finds nothing.
    EXPECT_EQ(GetServiceHandle(const_cast<LPWSTR>(u"one2:"), dll, &cb), h);
    EXPECT_EQ(std::u16string(dll), u"svcone.dll");
    EXPECT_EQ(GetServiceHandle(const_cast<LPWSTR>(u"ONE0:"), nullptr, nullptr), INVALID_HANDLE_VALUE);

    BYTE out[4] = {};
    DWORD got = 0;
    EXPECT_TRUE(ServiceIoControl(h, IOCTL_SERVICE_STATUS, nullptr, 0, out, 4, &got, nullptr));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(out[0], 0x2A);
    // SvcIoControl's FALSE for code 99 comes back to the caller.
    EXPECT_FALSE(ServiceIoControl(h, 99, nullptr, 0, nullptr, 0, nullptr, nullptr));

    EXPECT_TRUE(DeregisterService(h));
    EXPECT_EQ(gCalls.back(), "deinit1:7");
    EXPECT_FALSE(DeregisterService(h));
    EXPECT_EQ(GetServiceHandle(const_cast<LPWSTR>(u"ONE2:"), nullptr, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_NE(ActivateService(u"One", 0), nullptr);  // a stopped service starts again
}

TEST_F(Services, StopWaitsForTheControlCallInFlight) {
    Key(u"One", u"svcone.dll", u"ONE", 1);
    HANDLE h = ActivateService(u"One", 0);
    ASSERT_NE(h, nullptr);
    // Drops the "init1:0" of the activation, so the list compared at the end holds only the held
    // call and the stop.
    gCalls.clear();
    gHeldIn = gHeldGo = false;
    std::thread io([h] {
        // Each of the two threads enters the device's scope itself, so that its calls reach the
        // device's services.
        qb::MachineScope s(qb::Device());
        EXPECT_TRUE(ServiceIoControl(h, kHeldCode, nullptr, 0, nullptr, 0, nullptr, nullptr));
    });
    {
        // The stop may begin only once the call is inside the service; otherwise it could win the
        // race and there would be nothing to wait for.
        std::unique_lock<std::mutex> lock(gHeldLock);
        gHeldChanged.wait(lock, [] { return gHeldIn; });
    }
    std::thread stop([h] {
        qb::MachineScope s(qb::Device());
        EXPECT_TRUE(DeregisterService(h));
    });
    // The stop has begun once the service no longer answers to its name;
    // Deinit (and the unloading) must still wait for the call.
    while (GetServiceHandle(const_cast<LPWSTR>(u"ONE0:"), nullptr, nullptr) != INVALID_HANDLE_VALUE)
        std::this_thread::yield();
    EXPECT_FALSE(ServiceIoControl(h, 1, nullptr, 0, nullptr, 0, nullptr, nullptr));  // no new call gets in
    {
        // Changing the flag under the lock keeps the notification from falling between the
        // service's check of gHeldGo and its sleep.
        std::lock_guard<std::mutex> lock(gHeldLock);
        gHeldGo = true;
    }
    gHeldChanged.notify_all();
    io.join();
    stop.join();
    // "deinit1:7" after "io-out" shows that Deinit waited. The refused call with code 1 left no
    // "io:1".
    EXPECT_EQ(gCalls, (std::vector<std::string>{"io-in", "io-out", "deinit1:7"}));
}

TEST_F(Services, RefusalsAndBadRegistrations) {
    EXPECT_EQ(ActivateService(u"Nothing", 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    Key(u"NoDll", nullptr, u"NOD", 1);
    EXPECT_EQ(ActivateService(u"NoDll", 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_CONFIGURATION));
    Key(u"Missing", u"nosuch.dll", u"NOS", 1);
    EXPECT_EQ(ActivateService(u"Missing", 0), nullptr);

    Key(u"One", u"svcone.dll", u"ONE", 1);
    gInitAnswer = 0;  // Init refuses
    EXPECT_EQ(ActivateService(u"One", 0), nullptr);
    EXPECT_EQ(qb::RunningServices(), u"");
    {
        qb::ScopedFault fault("ActivateService", ERROR_ACCESS_DENIED);
        // Init would succeed again, so the failure below comes from the fault and not from a
        // refusal.
        gInitAnswer = 7;
        EXPECT_EQ(ActivateService(u"One", 0), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    // "Keep" 0: initialised once, then unloaded at once.
    qb::RegSetDword(qb::Device(), HKEY_LOCAL_MACHINE, u"Services\\One", u"Keep", 0);
    gCalls.clear();
    // The result is not null although nothing stays running, so here it only says that Init
    // succeeded. No Deinit is noted either.
    EXPECT_NE(ActivateService(u"One", 5), nullptr);
    EXPECT_EQ(gCalls, std::vector<std::string>{"init1:5"});
    EXPECT_EQ(qb::RunningServices(), u"");
}

TEST_F(Services, BootStartsByOrderAndShutdownStopsInReverse) {
    Key(u"Zed", u"svcone.dll", u"ONE", 5);
    Key(u"Alpha", u"svctwo.dll", u"TWO", 1);
    Key(u"Mid", u"svcthree.dll", u"THR", 3);
    // Order 0 puts the broken entry ahead of the others. It is not counted and does not keep the
    // remaining three from starting.
    Key(u"Broken", nullptr, u"BRK", 0);
    EXPECT_EQ(qb::StartDeviceServices(), 3);
    // The orders 1, 3 and 5 decide the sequence, not the order in which the keys were written.
    // Services started at boot get 0 as their data.
    EXPECT_EQ(gCalls, (std::vector<std::string>{"init2:0", "init3:0", "init1:0"}));
    EXPECT_EQ(qb::RunningServices(), u"TWO0: THR0: ONE0:");
    gCalls.clear();
    qb::StopDeviceServices();
    EXPECT_EQ(gCalls, (std::vector<std::string>{"deinit1:7", "deinit3:7", "deinit2:7"}));
    EXPECT_EQ(qb::RunningServices(), u"");
}

TEST_F(Services, ShellReadyEvent) {
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, SHELL_API_READY_EVENT), nullptr);
    qb::DeviceShellStarting();
    HANDLE e = OpenEventW(EVENT_ALL_ACCESS, FALSE, SHELL_API_READY_EVENT);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    qb::DeviceShellReady();
    EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    // A second wait succeeds only because the first did not reset the event; an auto-reset event
    // would time out here.
    EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_OBJECT_0));  // stays set
    // A named event lives as long as a handle to it is open, so the test gives up its own before
    // checking that the event is gone.
    CloseHandle(e);
    qb::DeviceShellGone();
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, SHELL_API_READY_EVENT), nullptr);
    // The desktop never sees the device's event.
    qb::DeviceShellReady();
    qb::MachineScope desktop(qb::Desktop());
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, SHELL_API_READY_EVENT), nullptr);
}

}  // namespace
