// The remote API's device files: they act on the device's tree, their
// handles are the device's, and each call can be made to fail, to move fewer
// bytes or to lose the connection.
#include <desktop/cesvc.h>
#include <desktop/rapifiles.h>
#include <qb/partnership.h>
#include <qb/rapi.h>

#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/world.h>
#include <win/files.h>
#include <win/module.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Every test runs against a device connected before it starts, and ends with the count of open
// remote files at zero. A test that leaves a device handle behind therefore fails in TearDown even
// when its own checks passed.
class RapiFiles : public ::testing::Test {
protected:
    void SetUp() override { qb::ConnectDevice(0x4242); }
    void TearDown() override {
        // Faults are global, not part of the fixture: one armed with InjectFault and not used up
        // would otherwise reach the next test.
        qb::ClearFaults();
        qb::DisconnectDevice();
        EXPECT_EQ(qb::rapi::OpenRemoteFileCount(), 0u);
    }

    // The result ends in a backslash, so callers append a file name directly. The check is an
    // EXPECT because gtest's ASSERT macros only work in functions that return void.
    static std::u16string TempPath() {
        WCHAR path[260] = {};
        EXPECT_GT(CeGetTempPath(260, path), 0u);
        return path;
    }

    // CREATE_ALWAYS empties a file that is already there, so a size read later counts only what
    // was written through this handle.
    static HANDLE Create(const std::u16string& path) {
        return CeCreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    // OPEN_EXISTING never creates, which is what lets a failed open prove that a file was deleted.
    static HANDLE OpenRead(const std::u16string& path) {
        return CeCreateFile(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
};

TEST_F(RapiFiles, WriteReadSizeAndDeleteActOnTheDevice) {
    const std::u16string temp = TempPath();
    EXPECT_EQ(temp, u"\\Temp\\");
    const std::u16string path = temp + u"probe.bin";

    HANDLE h = Create(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(CeWriteFile(h, "hello", 5, &written, nullptr));
    EXPECT_EQ(written, 5u);
    ASSERT_TRUE(CeCloseHandle(h));

    // The desktop has no such file; the device has it.
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    {
        // Until this block ends, plain Win32 calls act on the device instead of the desktop, so
        // the same path is looked up in the other tree.
        qb::MachineScope device(qb::Device());
        EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    }

    h = OpenRead(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CeGetFileSize(h, nullptr), 5u);
    char buffer[16] = {};
    DWORD read = 0;
    ASSERT_TRUE(CeReadFile(h, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "hello");
    // The first read asked for 16 bytes and got all 5. At the end of the file a read still
    // succeeds and reports 0 bytes; it is not an error.
    ASSERT_TRUE(CeReadFile(h, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(read, 0u);
    ASSERT_TRUE(CeCloseHandle(h));

    ASSERT_TRUE(CeDeleteFile(path.c_str()));
    EXPECT_EQ(OpenRead(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(CeGetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RapiFiles, OnlyDeviceHandlesAreAccepted) {
    HANDLE local = CreateFileW(u"C:\\local.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(local, INVALID_HANDLE_VALUE);
    // Starts at 7 so that the 0 below can only come from the refused call.
    DWORD written = 7;
    EXPECT_FALSE(CeWriteFile(local, "x", 1, &written, nullptr));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(CeGetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CeCloseHandle(local));
    // The refused CeCloseHandle must have left the desktop handle open, or this close would fail.
    EXPECT_TRUE(CloseHandle(local));
}

TEST_F(RapiFiles, InjectedFailuresShortAndZeroByteTransfers) {
    const std::u16string path = TempPath() + u"faults.bin";
    HANDLE h = Create(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;

    // With the bare call name the armed number is the error the call fails with; with the .Short
    // suffix it is the number of bytes the call moves while still succeeding.
    struct Case {
        const char* fault;
        DWORD armed;
        BOOL ok;
        DWORD moved;
    } const cases[] = {
        {"CeWriteFile", ERROR_DISK_FULL, FALSE, 0},
        {"CeWriteFile.Short", 3, TRUE, 3},
        {"CeWriteFile.Short", 0, TRUE, 0},
    };
    DWORD total = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + std::to_string(c.armed));
        qb::ScopedFault fault(c.fault, c.armed);
        EXPECT_EQ(CeWriteFile(h, "abcdefgh", 8, &written, nullptr), c.ok);
        EXPECT_EQ(written, c.moved);
        if (!c.ok) {
            EXPECT_EQ(CeGetLastError(), c.armed);
        }
        // Adds up to 0 + 3 + 0 = 3, which the file size must match below: what a short write
        // reports is exactly what it stored.
        total += written;
    }
    ASSERT_TRUE(CeCloseHandle(h));

    h = OpenRead(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CeGetFileSize(h, nullptr), total);
    {
        // The file holds 3 bytes and 8 are asked for, so a result of 2 comes from the fault and
        // not from the end of the file.
        qb::ScopedFault shortRead("CeReadFile.Short", 2);
        char buffer[8];
        DWORD read = 0;
        ASSERT_TRUE(CeReadFile(h, buffer, sizeof buffer, &read, nullptr));
        EXPECT_EQ(read, 2u);
    }
    ASSERT_TRUE(CeCloseHandle(h));

    // The fault is spent by one call: the second delete succeeds although this object is still in
    // scope.
    qb::ScopedFault deleteFails("CeDeleteFile", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CeDeleteFile(path.c_str()));
    EXPECT_TRUE(CeDeleteFile(path.c_str()));
}

TEST_F(RapiFiles, ADisconnectionFailsTheNextCallsAndLeaksNoHandle) {
    const std::u16string path = TempPath() + u"lost.bin";
    HANDLE h = Create(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    // The first write passes, the connection drops before the second.
    qb::InjectFault("CeDisconnect", 0, 1, 1);
    EXPECT_TRUE(CeWriteFile(h, "ab", 2, &written, nullptr));
    EXPECT_FALSE(CeWriteFile(h, "cd", 2, &written, nullptr));
    EXPECT_EQ(CeGetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    // Once the connection is lost the device identifier reads as 0.
    EXPECT_EQ(CeGetDeviceId(), 0u);
    EXPECT_FALSE(CeCloseHandle(h));  // reports the loss, but the handle is gone
    EXPECT_EQ(qb::rapi::OpenRemoteFileCount(), 0u);
    WCHAR temp[260];
    // A length of 0 is how this call reports failure, the same value TempPath guards against.
    EXPECT_EQ(CeGetTempPath(260, temp), 0u);
}

TEST_F(RapiFiles, TheRemoteApiLibraryExportsTheFileCalls) {
    HMODULE rapi = LoadLibraryW(u"rapi.dll");
    ASSERT_NE(rapi, nullptr);
    // Only the presence of each export is checked; the name is streamed so that a failure tells
    // which one is absent.
    for (const char* name :
         {"CeGetTempPath", "CeCreateFile", "CeReadFile", "CeWriteFile", "CeGetFileSize", "CeCloseHandle", "CeDeleteFile",
          "CeGetVersionEx", "CeRegOpenKeyEx"}) {
        EXPECT_NE(GetProcAddress(rapi, name), nullptr) << name;
    }
    FreeLibrary(rapi);
}

}  // namespace
