/*
 * Exercises the Win32 registry calls and the qb helpers over the same registry, on two machines,
 * the desktop and the device. The Win32 calls act on the current machine or on the machine their
 * handle came from, while the helpers are told the machine, so tests can write one way and read
 * the other. The fixture's tests share one desktop key, made before and deleted after each test.
 * Later tests close, kill or damage worlds in temporary folders and check what the next open
 * finds, and the last ones run threads against one machine.
 */
#include "store_files_testutil.h"

#include <qb/faults.h>
#include <qb/registry.h>
#include <qb/tempworld.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/windows.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class RegistryTest : public ::testing::Test {
protected:
    // The desktop must be current before the key is created, because HKEY_CURRENT_USER means the
    // current machine's root. Tests write through key_, which is opened with full access.
    void SetUp() override {
        qb::SetCurrent(qb::Desktop());
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\QbTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                                  nullptr),
                  ERROR_SUCCESS);
    }
    // Deletes the key with everything below it, so the next test starts with an empty one. This
    // too acts on the current machine, so a test that switches machines must have switched back by
    // now, which a MachineScope in the test body does when it ends.
    void TearDown() override {
        RegCloseKey(key_);
        SHDeleteKeyW(HKEY_CURRENT_USER, u"Software\\QbTest");
        qb::ClearFaults();
    }
    HKEY key_ = nullptr;
};

// The length is in bytes, not characters. For an array of UTF-16 text, sizeof gives the right
// number and includes the NUL.
std::vector<BYTE> Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const BYTE*>(p);
    return std::vector<BYTE>(b, b + n);
}

TEST_F(RegistryTest, ValuesOfEveryTypeRoundTripWithThePlatformSizeRules) {
    const char16_t sz[] = u"Quill";
    // The list ends with two NULs, of which the second is the literal's own. That makes six units,
    // or 12 bytes.
    const char16_t multi[] = u"a\0bc\0";
    DWORD dw = 0x12345678;
    ULONGLONG qw = 0x1122334455667788ULL;
    BYTE bin[] = {0, 1, 2, 0xFF};
    // The data is what must come back byte for byte, so string sizes include the NUL: %TEMP%\\x is
    // 8 characters and a NUL, 18 bytes, and default is 7 and a NUL, 16 bytes.
    struct Case {
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> data;
    } cases[] = {
        {u"sz", REG_SZ, Bytes(sz, sizeof(sz))},
        {u"expand", REG_EXPAND_SZ, Bytes(u"%TEMP%\\x", 18)},
        {u"multi", REG_MULTI_SZ, Bytes(multi, sizeof(multi))},
        {u"dword", REG_DWORD, Bytes(&dw, 4)},
        {u"qword", REG_QWORD, Bytes(&qw, 8)},
        {u"binary", REG_BINARY, Bytes(bin, 4)},
        {u"none", REG_NONE, {}},
        {u"", REG_SZ, Bytes(u"default", 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(qb::ToUtf8(c.name));
        ASSERT_EQ(RegSetValueExW(key_, c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())),
                  ERROR_SUCCESS);
        DWORD type = 99, size = 0;
        // Without a data buffer the call succeeds and reports the type and the size needed.
        ASSERT_EQ(RegQueryValueExW(key_, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.data.size());
        std::vector<BYTE> out(size + 4, 0xCC);
        // The REG_NONE value has no data, so there is no smaller buffer to try, and size - 1 would
        // wrap round.
        if (size > 0) {
            DWORD small = size - 1;
            // One byte too few must fail and still write the full size into the variable, so that
            // a caller can allocate and try again.
            EXPECT_EQ(RegQueryValueExW(key_, c.name, nullptr, nullptr, out.data(), &small), ERROR_MORE_DATA);
            EXPECT_EQ(small, size);
        }
        // The buffer has four bytes to spare. The size that comes back must be that of the stored
        // data and not that of the buffer.
        DWORD big = static_cast<DWORD>(out.size());
        ASSERT_EQ(RegQueryValueExW(key_, c.name, nullptr, &type, out.data(), &big), ERROR_SUCCESS);
        EXPECT_EQ(big, size);
        EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + big), c.data);
    }
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key_, u"missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    BYTE b;
    // A data buffer without a size is refused, since the call could not know how much it may
    // write.
    EXPECT_EQ(RegQueryValueExW(key_, u"sz", nullptr, nullptr, &b, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, AnsiFormsConvertWithTheMachineCodePage) {
    qb::Desktop().SetAnsiCodePage(1252);
    const char16_t text[] = u"Gr\u00FC\u00DFe";
    ASSERT_EQ(RegSetValueExW(key_, u"w", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExA(key_, "w", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 6u);  // five 1252 bytes and the NUL
    char buf[16] = {};
    // The size is both input and output: it still holds the 6 from the query above, which is
    // exactly enough. The name is given in the other case on purpose.
    ASSERT_EQ(RegQueryValueExA(key_, "W", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
    EXPECT_STREQ(buf, "Gr\xFC\xDF" "e");

    // The 4 counts three characters of one byte each and the NUL. Reading the value back as UTF-16
    // shows that it was converted on the way in.
    ASSERT_EQ(RegSetValueExA(key_, "a", 0, REG_SZ, reinterpret_cast<const BYTE*>("\xE9t\xE9"), 4), ERROR_SUCCESS);
    std::u16string back;
    ASSERT_EQ(qb::RegGetString(qb::Desktop(), HKEY_CURRENT_USER, u"Software\\QbTest", u"a", &back), ERROR_SUCCESS);
    EXPECT_EQ(back, u"\u00E9t\u00E9");
    // The code page belongs to the machine and TearDown leaves it alone, so it is set back for the
    // tests that follow.
    qb::Desktop().SetAnsiCodePage(65001);
}

// Subkeys enumerate sorted without regard to case, whatever order they were made in, while values
// keep the order in which they were set.
TEST_F(RegistryTest, EnumerationOrderNamesAndInfo) {
    for (const char16_t* name : {u"beta", u"Alpha", u"gamma"}) {
        HKEY k;
        ASSERT_EQ(RegCreateKeyW(key_, name, &k), ERROR_SUCCESS);
        RegCloseKey(k);
    }
    for (const char16_t* name : {u"z", u"longer name", u"a"})
        ASSERT_EQ(RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>("\1\0\0\0"), 4), 0);

    std::vector<std::u16string> keys;
    WCHAR name[64];
    for (DWORD i = 0;; ++i) {
        // The count goes in as the room in the buffer with its NUL and comes out as the name's
        // length without it. It must be set again on each pass, or the next name would be offered
        // only the length of the last one.
        DWORD cch = 64;
        LONG e = RegEnumKeyExW(key_, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(e, ERROR_SUCCESS);
        keys.emplace_back(name, cch);
    }
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));
    DWORD cch = 5;  // "Alpha" needs 6 with its NUL
    EXPECT_EQ(RegEnumKeyExW(key_, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    std::vector<std::u16string> values;
    for (DWORD i = 0;; ++i) {
        DWORD n = 64, type = 0, size = 0;
        LONG e = RegEnumValueW(key_, i, name, &n, nullptr, &type, nullptr, &size);
        if (e == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(e, ERROR_SUCCESS);
        EXPECT_EQ(size, 4u);
        values.emplace_back(name, n);
    }
    EXPECT_EQ(values, (std::vector<std::u16string>{u"z", u"longer name", u"a"}));

    DWORD subKeys = 0, maxSub = 0, vals = 0, maxName = 0, maxData = 0;
    // The longest names are counted in characters without the NUL: 5 for Alpha or gamma and 11 for
    // longer name. The largest data is counted in bytes, 4 for a DWORD.
    ASSERT_EQ(RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &vals, &maxName, &maxData,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 3u);
    EXPECT_EQ(maxSub, 5u);
    EXPECT_EQ(vals, 3u);
    EXPECT_EQ(maxName, 11u);
    EXPECT_EQ(maxData, 4u);
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
    HKEY k;
    DWORD disposition = 0;
    // Creates both levels of the path in one call. The second call below spells the same path in
    // another case and must open that key, not make a second one, which the disposition shows.
    ASSERT_EQ(RegCreateKeyExW(key_, u"Corvanta\\Quillbridge", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    RegCloseKey(k);
    ASSERT_EQ(RegCreateKeyExW(key_, u"CORVANTA\\quillbridge", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    // The bytes are in little-endian order: 00 00 40 00 reads back as 0x00400000.
    ASSERT_EQ(RegSetValueExW(k, u"Version", 0, REG_DWORD, reinterpret_cast<const BYTE*>("\0\0\x40\0"), 4), 0);
    RegCloseKey(k);
    DWORD v = 0;
    EXPECT_EQ(qb::RegGetDword(qb::Desktop(), HKEY_CURRENT_USER, u"software\\qbtest\\corvanta\\QUILLBRIDGE", u"VERSION", &v),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 0x00400000u);
    WCHAR name[32];
    DWORD cch = 32;
    ASSERT_EQ(RegEnumKeyExW(key_, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // The key keeps the spelling it was created with. Opening it as CORVANTA did not change that.
    EXPECT_EQ(std::u16string(name, cch), u"Corvanta");
    EXPECT_EQ(RegOpenKeyExW(key_, u"\\Corvanta", 0, KEY_READ, &k), ERROR_BAD_PATHNAME);
}

TEST_F(RegistryTest, DeletingFollowsEachPlatform) {
    // The helper makes the missing keys along the path, so this one call builds a, b and c.
    ASSERT_EQ(qb::RegSetDword(qb::Desktop(), HKEY_CURRENT_USER, u"Software\\QbTest\\a\\b\\c", u"x", 1), 0);
    HKEY deep;
    ASSERT_EQ(RegOpenKeyExW(key_, u"a\\b\\c", 0, KEY_ALL_ACCESS, &deep), ERROR_SUCCESS);

    // The desktop deletes only leaves with RegDeleteKey.
    EXPECT_EQ(RegDeleteKeyW(key_, u"a"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(key_, u"missing"), ERROR_FILE_NOT_FOUND);
    // Takes the whole branch, including the key that deep still has open. The handle itself stays
    // valid and is used below.
    EXPECT_EQ(RegDeleteTreeW(key_, u"a"), ERROR_SUCCESS);
    EXPECT_FALSE(qb::RegKeyExists(qb::Desktop(), HKEY_CURRENT_USER, u"Software\\QbTest\\a"));

    // Handles of deleted keys answer so.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(deep, u"x", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(RegSetValueExW(deep, u"x", 0, REG_DWORD, reinterpret_cast<const BYTE*>("\1\0\0\0"), 4),
              ERROR_KEY_DELETED);
    // A handle to a deleted key must still be closed, and closing it succeeds. Afterwards it is no
    // handle at all, so a second close fails with a different error.
    EXPECT_EQ(RegCloseKey(deep), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(deep), ERROR_INVALID_HANDLE);

    // RegDeleteTree without a subkey empties the key and keeps it.
    ASSERT_EQ(qb::RegSetDword(qb::Desktop(), HKEY_CURRENT_USER, u"Software\\QbTest\\k", u"v", 1), 0);
    ASSERT_EQ(qb::RegSetDword(qb::Desktop(), HKEY_CURRENT_USER, u"Software\\QbTest", u"v", 1), 0);
    EXPECT_EQ(RegDeleteTreeW(key_, nullptr), ERROR_SUCCESS);
    // Starting at 9 makes sure that the zeros below were written by the call.
    DWORD subKeys = 9, values = 9;
    ASSERT_EQ(RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 0u);
    EXPECT_EQ(values, 0u);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED);

    // The device's RegDeleteKey takes the whole tree.
    auto& device = qb::Device();
    ASSERT_EQ(qb::RegSetDword(device, HKEY_LOCAL_MACHINE, u"Software\\QbTest\\a\\b", u"x", 1), 0);
    {
        // The delete names no machine, so the device is made current just for this call. The check
        // after the block names the device itself.
        qb::MachineScope scope(device);
        EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\QbTest"), ERROR_SUCCESS);
    }
    EXPECT_FALSE(qb::RegKeyExists(device, HKEY_LOCAL_MACHINE, u"Software\\QbTest"));
}

TEST_F(RegistryTest, AccessRightsHoldOnTheDesktopOnly) {
    HKEY ro;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\QbTest", 0, KEY_READ, &ro), ERROR_SUCCESS);
    // The rights are those the handle was opened with, not those of the key: key_ could write
    // here, but ro was opened for reading.
    EXPECT_EQ(RegSetValueExW(ro, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>("\1\0\0\0"), 4),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    RegCloseKey(ro);

    qb::MachineScope scope(qb::Device());
    HKEY k;
    // No access is asked for, and the write through this handle still succeeds, as the device does
    // not check rights.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\QbTest", 0, nullptr, 0, 0, nullptr, &k, nullptr), 0);
    EXPECT_EQ(RegSetValueExW(k, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>("\1\0\0\0"), 4), ERROR_SUCCESS);
    RegCloseKey(k);
}

TEST_F(RegistryTest, HandlesKeepActingOnTheirOwnMachine) {
    // The handle is made while the device is current and used after the scope has ended. A handle
    // remembers its machine, so the new subkey must land on the device and leave no trace on the
    // desktop.
    HKEY deviceKey;
    {
        qb::MachineScope scope(qb::Device());
        ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"Software\\Corvanta\\Tessaril", &deviceKey), ERROR_SUCCESS);
    }
    // Current machine is the desktop; the handle still means the device's key.
    HKEY sub;
    ASSERT_EQ(RegCreateKeyW(deviceKey, u"Sub", &sub), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(sub, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>("\7\0\0\0"), 4), 0);
    RegCloseKey(sub);
    RegCloseKey(deviceKey);
    DWORD v = 0;
    EXPECT_EQ(qb::RegGetDword(qb::Device(), HKEY_LOCAL_MACHINE, u"Software\\Corvanta\\Tessaril\\Sub", u"v", &v), 0);
    EXPECT_EQ(v, 7u);
    EXPECT_FALSE(qb::RegKeyExists(qb::Desktop(), HKEY_LOCAL_MACHINE, u"Software\\Corvanta\\Tessaril"));
}

TEST_F(RegistryTest, InjectedFaultsFailTheNamedCall) {
    // Lets one call pass and then fails one. The first open succeeds, the second fails and the
    // third succeeds, which makes three checks. The ANSI and wide forms count under the same name.
    qb::InjectFault("RegOpenKeyEx", ERROR_ACCESS_DENIED, 1, 1);
    HKEY k;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\QbTest", 0, KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\QbTest", 0, KEY_READ, &k), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\QbTest", 0, KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(qb::FaultChecks("RegOpenKeyEx"), 3);

    // This fault is limited to the device. The desktop's write passes without using it up, and the
    // helper's write on the device then meets it.
    qb::InjectFault("RegSetValueEx", ERROR_DISK_FULL, 0, 1, &qb::Device());
    EXPECT_EQ(RegSetValueExW(key_, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>("\1\0\0\0"), 4), ERROR_SUCCESS);
    EXPECT_EQ(qb::RegSetDword(qb::Device(), HKEY_CURRENT_USER, u"Software", u"v", 1), ERROR_DISK_FULL);
}

TEST_F(RegistryTest, DumpShowsTheTree) {
    auto& m = qb::Desktop();
    ASSERT_EQ(qb::RegSetString(m, HKEY_CURRENT_USER, u"Software\\QbTest\\K", u"", u"text"), 0);
    ASSERT_EQ(qb::RegSetDword(m, HKEY_CURRENT_USER, u"Software\\QbTest\\K", u"n", 5), 0);
    // A key is listed before its subkeys, a key without values still gets its line, and the values
    // follow the line of the key that holds them.
    EXPECT_EQ(qb::RegDump(m, HKEY_CURRENT_USER, u"Software\\QbTest"),
              "[HKEY_CURRENT_USER\\Software\\QbTest]\n"
              "[HKEY_CURRENT_USER\\Software\\QbTest\\K]\n"
              "@=sz:text\n"
              "\"n\"=dword:5\n");
}

TEST(RegistryPersistence, HiveSurvivesClosingTheWorld) {
    qb::TempWorld world("qbreg");
    const std::string& dir = world.Folder();
    ASSERT_EQ(qb::OpenWorld(dir), S_OK);
    {
        // The transaction ends with this block, so its writes are finished before the world is
        // closed.
        qb::RegistryTransaction tx(qb::Desktop());
        ASSERT_EQ(qb::RegSetString(qb::Desktop(), HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvanta\\Quillbridge", u"Path",
                                   u"C:\\x", REG_EXPAND_SZ),
                  0);
        ASSERT_EQ(qb::RegSetDword(qb::Device(), HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", u"Version",
                                  0x00400000),
                  0);
    }
    qb::CloseWorld();
    ASSERT_EQ(qb::OpenWorld(dir), S_OK);
    std::u16string path;
    // The path and the name are spelled in another case than when written, so this also checks
    // that the lookup ignores case after a reload.
    EXPECT_EQ(qb::RegGetString(qb::Desktop(), HKEY_LOCAL_MACHINE, u"Software\\corvanta\\quillbridge", u"path", &path),
              0);
    EXPECT_EQ(path, u"C:\\x");
    DWORD v = 0;
    EXPECT_EQ(qb::RegGetDword(qb::Device(), HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", u"Version", &v), 0);
    EXPECT_EQ(v, 0x00400000u);
    // The two machines keep separate registries: the key written on the device must not show up on
    // the desktop.
    EXPECT_FALSE(qb::RegKeyExists(qb::Desktop(), HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril"));
}

TEST(RegistryPersistence, KilledWriterLeavesAConsistentHive) {
    qb::TempWorld world("qbregkill");
    const std::string& dir = world.Folder();
    // The child uses the pipe to tell the parent that twenty rounds are done, so that the kill
    // does not come before there is anything to check.
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Writes pairs of values that must always agree, until killed.
        close(progress[0]);
        // The child leaves through _exit, so it does not run the test program's exit handlers a
        // second time.
        if (FAILED(qb::OpenWorld(dir))) _exit(2);
        auto& m = qb::Desktop();
        for (DWORD i = 1;; ++i) {
            {
                // The three writes of a round belong to one transaction, which ends with the inner
                // block. A kill must leave the hive with a whole round or without it.
                qb::RegistryTransaction tx(m);
                qb::RegSetDword(m, HKEY_LOCAL_MACHINE, u"Software\\Pair", u"a", i);
                // The length follows from the round: 73 gives 23 characters. That lets the parent
                // work out from the value a how long b has to be.
                qb::RegSetString(m, HKEY_LOCAL_MACHINE, u"Software\\Pair\\Deep", u"b", std::u16string(i % 50, u'x'));
                qb::RegSetDword(m, HKEY_LOCAL_MACHINE, u"Software\\Pair", u"c", i);
            }
            // Comes after the block, so round 20 is already committed when the byte is sent. The
            // parent can therefore expect at least 20 below.
            if (i == 20) {
                char c = 1;
                if (write(progress[1], &c, 1) != 1) _exit(3);
            }
        }
    }
    // The parent's copy of the write end has to go. Otherwise the read below would wait for ever,
    // not return 0, if the child ended before writing.
    close(progress[1]);
    char c = 0;
    ASSERT_EQ(read(progress[0], &c, 1), 1);
    // The child keeps writing during this pause, so the kill can fall anywhere in a round.
    usleep(20000);
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is gone before the parent opens the same folder. The status also shows
    // that the signal ended it, and not one of its own exits.
    waitpid(child, &status, 0);
    close(progress[0]);
    EXPECT_TRUE(WIFSIGNALED(status));

    ASSERT_EQ(qb::OpenWorld(dir), S_OK);
    DWORD a = 0, cValue = 0;
    std::u16string b;
    ASSERT_EQ(qb::RegGetDword(qb::Desktop(), HKEY_LOCAL_MACHINE, u"Software\\Pair", u"a", &a), 0);
    ASSERT_EQ(qb::RegGetDword(qb::Desktop(), HKEY_LOCAL_MACHINE, u"Software\\Pair", u"c", &cValue), 0);
    ASSERT_EQ(qb::RegGetString(qb::Desktop(), HKEY_LOCAL_MACHINE, u"Software\\Pair\\Deep", u"b", &b), 0);
    // The values a and c are the first and last write of a round and b lies in another key between
    // them, so agreement means that no round was split.
    EXPECT_GE(a, 20u);
    EXPECT_EQ(a, cValue);
    EXPECT_EQ(b.size(), a % 50);
}

// A key of many values answers each by its name, whatever was deleted,
// renamed (deleted and set under another name) or set again before it, in
// memory and read back from the hive's file; values enumerate in the order
// they were made.
TEST(RegistryPersistence, EachValueIsFoundByItsNameThroughDeletionsRenamesAndAReload) {
    qb::TempWorld world("qbregvalues");
    ASSERT_EQ(world.Open(), S_OK);
    const std::u16string path = u"Software\\Quillbridge\\Many";
    std::vector<std::u16string> order;  // the names as they should enumerate
    // What the key should hold, kept beside the registry by set and remove and compared with it by
    // expectHeld.
    std::map<std::u16string, DWORD> held;
    // A name that is already held keeps its place in the order, as a value changed in place does.
    // A failed ASSERT here leaves the lambda and not the test.
    auto set = [&](const std::u16string& name, DWORD value) {
        ASSERT_EQ(qb::RegSetDword(qb::Desktop(), HKEY_CURRENT_USER, path, name, value), 0);
        if (!held.count(name)) order.push_back(name);
        held[name] = value;
    };
    auto remove = [&](const std::u16string& name) {
        HKEY k = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteValueW(k, name.c_str()), ERROR_SUCCESS);
        RegCloseKey(k);
        // The name must be spelled as it was set. The registry ignores case but this list does
        // not, and a name it lacks would make the erase invalid.
        order.erase(std::find(order.begin(), order.end(), name));
        held.erase(name);
    };
    // Checks the key in two ways, by looking up each name and by enumerating. The lookups alone
    // would not notice a leftover value or a wrong order.
    auto expectHeld = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const auto& [name, value] : held) {
            DWORD v = 0;
            EXPECT_EQ(qb::RegGetDword(qb::Desktop(), HKEY_CURRENT_USER, path, name, &v), 0) << qb::ToUtf8(name);
            EXPECT_EQ(v, value) << qb::ToUtf8(name);
        }
        std::vector<std::u16string> names;
        HKEY k = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
        for (DWORD i = 0;; ++i) {
            WCHAR name[32];
            DWORD cch = 32;
            // Stops at whatever error comes first. If that happens too early, the list is short
            // and the comparison below fails.
            if (RegEnumValueW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            names.emplace_back(name, cch);
        }
        RegCloseKey(k);
        EXPECT_EQ(names, order);
    };
    // A reopened world has machines anew: each call names the current one.
    qb::SetCurrent(qb::Desktop());
    for (DWORD i = 0; i < 200; ++i) set(u"Item " + qb::ToUtf16(std::to_string(i)), i);
    // The first, one in the middle, the last; one renamed; one set again
    // after its deletion (it goes last); one changed in place.
    for (const char16_t* name : {u"Item 0", u"Item 100", u"Item 199"}) remove(name);
    remove(u"Item 50");
    set(u"Renamed 50", 50);
    remove(u"Item 7");
    set(u"ITEM 7", 7007);
    set(u"Item 150", 1500);
    // Five names were removed and two added, so 197 values remain. The list ends with Item 198,
    // Renamed 50 and ITEM 7, while Item 150 has kept its place.
    expectHeld("in memory");
    for (const char16_t* gone : {u"Item 0", u"item 100", u"Item 50"}) {
        DWORD v = 0;
        EXPECT_EQ(qb::RegGetDword(qb::Desktop(), HKEY_CURRENT_USER, path, gone, &v), ERROR_FILE_NOT_FOUND) << qb::ToUtf8(gone);
    }
    DWORD v = 0;
    EXPECT_EQ(qb::RegGetDword(qb::Desktop(), HKEY_CURRENT_USER, path, u"item 7", &v), 0);
    EXPECT_EQ(v, 7007u);

    ASSERT_EQ(world.Reopen(), S_OK);
    qb::SetCurrent(qb::Desktop());
    expectHeld("read back from the file");
    // Emptied, the key holds none of its names, and takes them anew.
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(k, nullptr), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(qb::RegGetDword(qb::Desktop(), HKEY_CURRENT_USER, path, u"Item 1", &v), ERROR_FILE_NOT_FOUND);
    // RegDeleteTreeW went past the remove helper, so the expected state is emptied by hand. Item 2
    // is then set before Item 1, to show that the order is that of making and not of the names.
    order.clear();
    held.clear();
    set(u"Item 2", 22);
    set(u"Item 1", 11);
    expectHeld("emptied and set anew");
}

TEST(RegistrySeed, FreshHivesAreSeededOnce) {
    // Static, so that the callback can count without capturing anything.
    static int runs = 0;
    qb::OnHiveCreated([](qb::Machine& m) {
        ++runs;
        // This create call names no machine. The key is checked on both machines below, so the
        // machine being seeded has to be the current one while the callback runs.
        HKEY k;
        if (RegCreateKeyW(HKEY_LOCAL_MACHINE, u"Seeded", &k) == ERROR_SUCCESS) RegCloseKey(k);
        (void)m;
    });
    qb::TempWorld world("qbregseed");
    const std::string& dir = world.Folder();
    ASSERT_EQ(qb::OpenWorld(dir), S_OK);
    EXPECT_TRUE(qb::RegKeyExists(qb::Desktop(), HKEY_LOCAL_MACHINE, u"Seeded"));
    EXPECT_TRUE(qb::RegKeyExists(qb::Device(), HKEY_LOCAL_MACHINE, u"Seeded"));
    // One run for the desktop's hive and one for the device's.
    EXPECT_EQ(runs, 2);
    qb::CloseWorld();
    ASSERT_EQ(qb::OpenWorld(dir), S_OK);
    EXPECT_TRUE(qb::RegKeyExists(qb::Desktop(), HKEY_LOCAL_MACHINE, u"Seeded"));
    EXPECT_EQ(runs, 2);  // an existing hive is not seeded again
}

// A machine killed while its new hive is seeded, or a hive an older build
// left with nothing but its roots, must not stay without its seed for good
// (without the time zones, local times silently become UTC).
TEST(RegistrySeed, AHiveThatMissesItsSeedIsSeededAtTheNextOpen) {
    // The time zones come from the built-in seed, so their key tells whether a hive has been
    // seeded.
    const char16_t* zones = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones";
    qb::TempWorld world("qbregseedkill");
    const std::string& dir = world.Folder();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Dies inside the seed, after the time zones were written.
        qb::OnHiveCreated([](qb::Machine&) { raise(SIGKILL); });
        // Asks for a key in case the open alone has not reached the seed. If the callback did not
        // run at all, the child would exit normally and the check for a signal would fail the
        // test.
        if (SUCCEEDED(qb::OpenWorld(dir))) qb::RegKeyExists(qb::Desktop(), HKEY_LOCAL_MACHINE, u"SOFTWARE");
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(qb::OpenWorld(dir), S_OK);
    EXPECT_TRUE(qb::RegKeyExists(qb::Desktop(), HKEY_LOCAL_MACHINE, zones));

    // The second case: emptying the four roots leaves a hive that exists but holds nothing. The
    // delete calls name no machine, hence the scope.
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS}) {
        qb::MachineScope scope(qb::Desktop());
        ASSERT_EQ(RegDeleteTreeW(root, nullptr), ERROR_SUCCESS);
    }
    // Makes sure that the zones are really gone. Otherwise the check after the next open would
    // prove nothing.
    ASSERT_FALSE(qb::RegKeyExists(qb::Desktop(), HKEY_LOCAL_MACHINE, zones));
    qb::CloseWorld();
    ASSERT_EQ(qb::OpenWorld(dir), S_OK);
    EXPECT_TRUE(qb::RegKeyExists(qb::Desktop(), HKEY_LOCAL_MACHINE, zones));
}

// A machine's own stores open with its world: a registry hive or a
// file-attributes store that is there but cannot be read refuses the world,
// naming the file, and leaves the file as it was; the world never runs on
// an empty registry. Only a file that is not there is made new.
TEST(MachineStores, AWorldWhoseOwnStoreCannotBeReadDoesNotOpen) {
    // The file is relative to the world's folder, and damaged is the result that opening the world
    // must give once that file is spoiled.
    struct Store {
        const char* file;
        HRESULT damaged;
    };
    const Store stores[] = {
        {"desktop/registry.db", HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT)},
        {"device/registry.db", HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT)},
        {"desktop/filetimes.db", HRESULT_FROM_WIN32(ERROR_FILE_INVALID)},
        {"device/filetimes.db", HRESULT_FROM_WIN32(ERROR_FILE_INVALID)},
    };
    for (const Store& store : stores)
        for (const storefiles::Spoil& spoil : storefiles::kSpoils) {
            SCOPED_TRACE(std::string(store.file) + ", " + spoil.name);
            // A new world for each pair of store and damage, so that one spoiled file cannot
            // affect the next case.
            qb::TempWorld world("qbmachinestores");
            ASSERT_EQ(world.Open(), S_OK);
            HANDLE file = CreateFileW(u"C:\\made.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            CloseHandle(file);
            world.Close();
            const std::string path = world.Folder() + "/" + store.file;
            // The file is spoiled while the world is closed. Its size is taken after that, so the
            // comparison at the end shows whether the refused open changed it.
            spoil.apply(path);
            const auto size = std::filesystem::file_size(path);

            std::string why;
            EXPECT_EQ(qb::OpenWorld(world.Folder(), &why), store.damaged);
            EXPECT_FALSE(qb::WorldIsOpen());
            // The message must name the full path as well as the kind of damage, since the error
            // code is the same for both machines.
            EXPECT_NE(why.find(path), std::string::npos) << why;
            EXPECT_NE(why.find(spoil.says), std::string::npos) << why;
            EXPECT_EQ(std::filesystem::file_size(path), size);
        }

    // A store that is not there is made (the registry seeded again).
    qb::TempWorld world("qbmachinestores");
    ASSERT_EQ(world.Open(), S_OK);
    world.Close();
    // Here the four stores go together, and the world opens with new ones. The next test removes a
    // single hive from a used machine, and that is refused.
    for (const Store& store : stores) std::filesystem::remove(world.Folder() + "/" + store.file);
    ASSERT_EQ(world.Open(), S_OK);
    EXPECT_TRUE(qb::RegKeyExists(qb::Device(), HKEY_LOCAL_MACHINE,
                                 u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones"));
}

// A registry is made new only for a new machine: a hive lost from a machine
// that has been in use refuses the world as a damaged one does, naming the
// file and what to do, and makes nothing, until the user puts back a copy
// (what it held is there again) or chooses to start it anew (an empty hive,
// seeded as a new machine's).
TEST(MachineStores, ALostHiveRefusesTheWorldUntilPutBackOrStartedAnew) {
    namespace fs = std::filesystem;
    const std::u16string zones = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones";
    for (const bool device : {false, true}) {
        SCOPED_TRACE(device ? "device" : "desktop");
        qb::TempWorld world("qblosthive");
        ASSERT_EQ(world.Open(), S_OK);
        // Looks the machine up at each use. The world is closed and opened several times below,
        // and a reference kept from before would belong to a closed world.
        auto machine = [&]() -> qb::Machine& { return device ? qb::Device() : qb::Desktop(); };
        ASSERT_EQ(qb::RegSetString(machine(), HKEY_CURRENT_USER, u"Software\\Kept", u"v", u"1"), ERROR_SUCCESS);
        world.Close();
        const std::string folder = world.Folder() + (device ? "/device" : "/desktop");
        const std::string hive = folder + "/registry.db", copy = world.Folder() + "/copy.db";
        // Copied after the world was closed, so the copy holds the value written above.
        fs::copy_file(hive, copy, fs::copy_options::overwrite_existing);
        fs::remove(hive);

        std::string why;
        EXPECT_EQ(qb::OpenWorld(world.Folder(), &why), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        EXPECT_FALSE(qb::WorldIsOpen());
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // message begins with the hive's path.
        EXPECT_EQ(why.rfind(hive + ": is missing", 0), 0u) << why;
        EXPECT_NE(why.find("; put back a copy you kept"), std::string::npos) << why;
        EXPECT_FALSE(fs::exists(hive)) << "nothing made in its place";

        fs::copy_file(copy, hive);
        ASSERT_EQ(world.Open(), S_OK);
        std::u16string value;
        EXPECT_EQ(qb::RegGetString(machine(), HKEY_CURRENT_USER, u"Software\\Kept", u"v", &value), ERROR_SUCCESS);
        EXPECT_EQ(value, u"1");
        world.Close();

        // The hive was put back and is still there, so starting anew must refuse and not replace
        // it.
        EXPECT_EQ(qb::StartRegistryAnew(folder, &why), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)) << "only where lost";
        fs::remove(hive);
        ASSERT_EQ(qb::StartRegistryAnew(folder, &why), S_OK) << why;
        ASSERT_EQ(world.Open(), S_OK);
        EXPECT_TRUE(qb::RegKeyExists(machine(), HKEY_LOCAL_MACHINE, zones)) << "seeded as a new machine's";
        // The value was in the lost hive. Its absence shows that the machine started from an empty
        // registry and did not recover the old one.
        EXPECT_FALSE(qb::RegKeyExists(machine(), HKEY_CURRENT_USER, u"Software\\Kept"));
        world.Close();
    }
}

}  // namespace

namespace {

TEST(RegistryThreads, ConcurrentWritersAndReadersSeeWholeValues) {
    auto& m = qb::Desktop();
    constexpr int kThreads = 4, kRounds = 200;
    std::vector<std::thread> threads;
    // The threads count failures here and the test checks the total once they have been joined.
    std::atomic<int> bad{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::u16string key = u"Software\\Threads\\T" + std::u16string(1, static_cast<char16_t>(u'0' + t));
            for (int i = 0; i < kRounds; ++i) {
                // One letter per thread, repeated 0 to 39 times. Since the letters are all the
                // same, a value pieced together from different ones can be recognised.
                std::u16string value(static_cast<size_t>(i % 40), static_cast<char16_t>(u'a' + t));
                // The helpers return 0 on success, so a nonzero result counts as a failure. No
                // other thread writes this key, so the value read back must be the one just set.
                if (qb::RegSetString(m, HKEY_CURRENT_USER, key, u"v", value)) ++bad;
                std::u16string back;
                if (qb::RegGetString(m, HKEY_CURRENT_USER, key, u"v", &back) || back != value) ++bad;
                // Another thread's key is read whole or not yet there.
                std::u16string other = u"Software\\Threads\\T" + std::u16string(1, static_cast<char16_t>(u'0' + (t + 1) % kThreads));
                LONG e = qb::RegGetString(m, HKEY_CURRENT_USER, other, u"v", &back);
                // Looks for a character that differs from the first: bbb has none and passes, bba
                // would be counted. An empty value has no first character, so x stands in, and the
                // search finds nothing. A read that fails is allowed, as the neighbour may not
                // have written yet.
                if (e == ERROR_SUCCESS && back.find_first_not_of(back.empty() ? u'x' : back[0]) != std::u16string::npos) ++bad;
                // Walks the whole tree in rounds 0, 50, 100 and 150, while the other threads are
                // changing it.
                if (i % 50 == 0) qb::RegDump(m, HKEY_CURRENT_USER, u"Software\\Threads");
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    HKEY k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Threads", 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD subKeys = 0;
    RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The threads may create the shared parent key at the same moment. Finding exactly four
    // subkeys shows that none was lost.
    EXPECT_EQ(subKeys, static_cast<DWORD>(kThreads));
    RegCloseKey(k);
}

// A change made by one thread while another thread's transaction is open must
// not ride in that transaction (its rollback, or a kill before its commit,
// would take the change away after it was reported written): it waits.
TEST(RegistryThreads, AnotherThreadsTransactionDoesNotTakeInAChange) {
    auto& m = qb::Desktop();
    // The flags put the two threads in step: the batch has its transaction open, the writer is
    // about to call, and the batch is about to end.
    std::atomic<bool> batchOpen{false}, writerCalling{false}, batchEnding{false};
    std::thread batch([&] {
        qb::RegistryTransaction tx(m);
        qb::RegSetDword(m, HKEY_CURRENT_USER, u"Software\\Batch", u"a", 1);
        // Set after the first write, so the transaction already holds a change when the other
        // thread goes on.
        batchOpen = true;
        while (!writerCalling) std::this_thread::yield();
        // Room for the other thread's change to land inside, were it let in.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Set while the transaction is still open, as tx is destroyed after this line. A writer
        // that waited for the end must therefore see it as true, and one that was let in would
        // return during the pause and see false.
        batchEnding = true;
    });
    while (!batchOpen) std::this_thread::yield();
    // Has to be set before the call. The call is meant to block until the batch ends, and the
    // batch waits for this flag, so the other order would hang both threads.
    writerCalling = true;
    EXPECT_EQ(qb::RegSetDword(m, HKEY_CURRENT_USER, u"Software\\Other", u"b", 2), ERROR_SUCCESS);
    EXPECT_TRUE(batchEnding.load()) << "the change returned while the other thread's transaction was open";
    batch.join();
    DWORD a = 0, b = 0;
    EXPECT_EQ(qb::RegGetDword(m, HKEY_CURRENT_USER, u"Software\\Batch", u"a", &a), ERROR_SUCCESS);
    EXPECT_EQ(qb::RegGetDword(m, HKEY_CURRENT_USER, u"Software\\Other", u"b", &b), ERROR_SUCCESS);
    // 1 from the batch and 2 from the writer: both changes are there once the two threads are
    // done.
    EXPECT_EQ(a + b, 3u);
}

}  // namespace
