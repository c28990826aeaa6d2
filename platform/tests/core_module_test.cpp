/*
 * Loads modules under Windows paths and checks the handles, reference counts, exports, resources
 * and file names that the Win32 calls report. A path must first be tied to a shared object with
 * InstallModule, or a module registered as a builtin, before LoadLibrary can find it. The test
 * module writes a line to the debug output when it attaches and when it detaches, and counting
 * those lines shows whether its entry code ran. Installed modules belong to one machine, so
 * results change with the current machine.
 */
#include <qb/debug.h>
#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/windows.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const char16_t kPath[] = u"C:\\Program Files\\Quillbridge\\QbCoreTest.dll";

// Compares whole lines, so the text passed in must end with the newline the module writes. The
// count covers the output since the last ClearDebugOutput.
int Count(const std::string& line) {
    auto lines = qb::DebugOutput();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

class ModuleTest : public ::testing::Test {
protected:
    // The Win32 calls in the tests name no machine, so the desktop is made current first. The
    // output is cleared last, so that counts start with the test's own loads.
    void SetUp() override {
        qb::SetCurrent(qb::Desktop());
        ASSERT_EQ(qb::InstallModule(qb::Desktop(), kPath, QB_MODULE_DIR "/QbCoreTestModule.so"), S_OK);
        qb::ClearDebugOutput();
    }
    // Faults are global to the process: one left armed here would fail a load in a later test.
    void TearDown() override {
        qb::ClearModuleFaults();
        qb::ClearFaults();
    }
};

TEST_F(ModuleTest, LoadsByWindowsPathAndRunsDllMain) {
    HMODULE h = LoadLibraryW(u"c:\\program files\\QUILLBRIDGE\\qbcoretest.dll");
    ASSERT_NE(h, nullptr) << qb::LastLoaderError();
    EXPECT_EQ(Count("core test module: attach\n"), 1);

    WCHAR name[MAX_PATH];
    ASSERT_EQ(GetModuleFileNameW(h, name, MAX_PATH), qb::WLen(kPath));
    EXPECT_EQ(std::u16string(name), kPath);
    // Truncated as the platform does: size-1 characters, a NUL, size returned.
    WCHAR small[6];
    EXPECT_EQ(GetModuleFileNameW(h, small, 6), 6u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::u16string(small), u"C:\\Pr");

    auto add = reinterpret_cast<int (*)(int, int)>(GetProcAddress(h, "TestAdd"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);
    // Only the module's own symbols: the platform library behind it is not searched.
    EXPECT_EQ(GetProcAddress(h, "LoadLibraryW"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(GetProcAddress(h, MAKEINTRESOURCEA(1)), nullptr);

    // The module finds its own handle from an address inside it.
    auto self = reinterpret_cast<HMODULE (*)()>(GetProcAddress(h, "TestSelfHandle"));
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self(), h);
    EXPECT_EQ(GetModuleHandleW(u"QBCORETEST"), h);
    EXPECT_EQ(GetModuleHandleA("qbcoretest.dll"), h);

    // A second load is the same module with one more reference.
    HMODULE again = LoadLibraryA("QbCoreTest.dll");
    EXPECT_EQ(again, h);
    EXPECT_EQ(qb::ModuleRefCount(h), 2);
    EXPECT_EQ(Count("core test module: attach\n"), 1);
    // The first free takes the count from 2 to 1 and must not detach. The second takes it to 0,
    // which runs the detach and makes the name unknown again.
    EXPECT_TRUE(FreeLibrary(again));
    EXPECT_EQ(Count("core test module: detach\n"), 0);
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_EQ(Count("core test module: detach\n"), 1);
    EXPECT_EQ(qb::ModuleRefCount(h), 0);
    EXPECT_EQ(GetModuleHandleW(u"QbCoreTest.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(ModuleTest, BareNamesSearchTheImageAndSystemFolders) {
    ASSERT_EQ(qb::InstallModule(qb::Desktop(), u"C:\\Windows\\System32\\sysmod.dll", QB_MODULE_DIR "/QbCoreTestModule.so"),
              S_OK);
    // The image's folder holds QbCoreTest.dll, the system folder sysmod.dll.
    HMODULE a = LoadLibraryW(u"QbCoreTest");
    ASSERT_NE(a, nullptr);
    WCHAR name[MAX_PATH];
    GetModuleFileNameW(a, name, MAX_PATH);
    EXPECT_EQ(std::u16string(name), kPath);
    HMODULE b = LoadLibraryW(u"SYSMOD.DLL");
    EXPECT_EQ(b, a);  // the same file behind both names
    FreeLibrary(b);
    FreeLibrary(a);

    // The name has folders but no drive, and it still finds the file installed under C:\\.
    HMODULE rel = LoadLibraryW(u"Program Files\\Quillbridge\\QbCoreTest.dll");
    EXPECT_NE(rel, nullptr);
    FreeLibrary(rel);
    EXPECT_EQ(LoadLibraryW(u"nothere.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    // On the device nothing is installed.
    qb::MachineScope scope(qb::Device());
    EXPECT_EQ(LoadLibraryW(u"QbCoreTest.dll"), nullptr);
    EXPECT_EQ(qb::ProcessImagePath(qb::Device()), u"\\Windows\\host.exe");
    // A null handle stands for the process image. Its path is that of the current machine, here
    // the device, whose paths have no drive letter.
    GetModuleFileNameW(nullptr, name, MAX_PATH);
    EXPECT_EQ(std::u16string(name), u"\\Windows\\host.exe");
}

// A module that refuses its attach is still detached once before the load fails. The variable has
// to be removed before the second load, which shows that the refusal leaves nothing behind that
// blocks a later attach.
TEST_F(ModuleTest, RefusedAttachFailsTheLoad) {
    SetEnvironmentVariableW(u"QB_TEST_REFUSE_ATTACH", u"1");
    EXPECT_EQ(LoadLibraryW(kPath), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(Count("core test module: detach\n"), 1);
    SetEnvironmentVariableW(u"QB_TEST_REFUSE_ATTACH", nullptr);
    HMODULE h = LoadLibraryW(kPath);
    EXPECT_NE(h, nullptr);
    FreeLibrary(h);
}

// A module loaded as a data file runs no entry code, exports nothing and cannot be found by name,
// but its strings and resources can be read through the handle.
TEST_F(ModuleTest, DataFileLoadsGiveResourcesOnly) {
    HMODULE h = LoadLibraryExW(kPath, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Count("core test module: attach\n"), 0);
    EXPECT_EQ(GetProcAddress(h, "TestAdd"), nullptr);
    EXPECT_EQ(GetModuleHandleW(u"QbCoreTest.dll"), nullptr);

    WCHAR buf[16];
    EXPECT_EQ(LoadStringW(h, 1, buf, 16), 5);
    EXPECT_EQ(std::u16string(buf), u"Hello");
    EXPECT_EQ(LoadStringW(h, 1, buf, 3), 2);  // n-1 characters and a NUL
    EXPECT_EQ(std::u16string(buf), u"He");
    const WCHAR* direct = nullptr;
    // A size of 0 makes LoadStringW store a pointer to the text itself in place of a copy, and
    // return its length. The text is 600 characters long, so index 599 is the last one, and no NUL
    // may be expected after it.
    EXPECT_EQ(LoadStringW(h, 2, reinterpret_cast<LPWSTR>(&direct), 0), 600);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct[599], u'9');
    EXPECT_EQ(LoadStringW(h, 4, buf, 16), 0);  // empty strings count as missing
    EXPECT_EQ(LoadStringW(h, 99, buf, 16), 0);

    qb::Desktop().SetAnsiCodePage(1252);
    char a[8];
    EXPECT_EQ(LoadStringA(h, 3, a, 8), 5);
    // The literal is split before the e, which would otherwise be read as another digit of the hex
    // escape.
    EXPECT_STREQ(a, "Gr\xFC\xDF" "e");
    qb::Desktop().SetAnsiCodePage(65001);
    EXPECT_EQ(LoadStringA(h, 3, a, 4), 3);  // UTF-8 bytes, cut at size-1 bytes

    // The growing buffer of the shared resource-string helper sees the whole text.
    std::vector<char> grow;
    int len = 0;
    // A result of size-1 may be a cut text, so the buffer grows until the result is shorter than
    // that. Here 256 gives 255 and 512 gives 511, both full, and 768 gives 600, which ends the
    // loop.
    for (size_t size = 256;; size += 256) {
        grow.assign(size, 0);
        len = LoadStringA(h, 2, grow.data(), static_cast<int>(size));
        if (len < static_cast<int>(size) - 1) break;
    }
    EXPECT_EQ(len, 600);

    HRSRC r = FindResourceW(h, MAKEINTRESOURCEW(7), RT_RCDATA);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(SizeofResource(h, r), 3u);
    EXPECT_EQ(std::string(static_cast<const char*>(LockResource(LoadResource(h, r))), 3), "abc");
    // The string #7 means the integer name 7, and 10 is the number of RT_RCDATA, so this finds the
    // resource looked up above.
    EXPECT_NE(FindResourceA(h, "#7", MAKEINTRESOURCEA(10)), nullptr);
    // FindResourceExW takes the type before the name, the reverse of FindResourceW. Both are
    // matched without regard to case.
    EXPECT_NE(FindResourceExW(h, u"xml", u"CONFIG", 0), nullptr);
    // The error tells how far the search came: a known type without that name, then a type the
    // module lacks, then a module with no resources at all, here the process image.
    EXPECT_EQ(FindResourceW(h, u"Other", u"XML"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(FindResourceW(h, u"Config", RT_DIALOG), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
    EXPECT_EQ(FindResourceW(nullptr, u"Config", u"XML"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(h));
}

INT_PTR Ordinal25() { return 25; }
INT_PTR Named() { return 7; }

TEST_F(ModuleTest, BuiltinModulesAnswerByNameAndOrdinal) {
    // One export is looked up by its ordinal, 25, and the other by its name. The module has no
    // file behind it, yet it reports a path in the system folder.
    qb::RegisterBuiltinModule(u"qbstub.dll", {qb::MakeExport("", 25, &Ordinal25), qb::MakeExport("Named", 0, &Named)},
                              nullptr, qb::BuiltinOn::Desktop);
    HMODULE h = LoadLibraryW(u"QBSTUB.DLL");
    ASSERT_NE(h, nullptr);
    auto fn = reinterpret_cast<INT_PTR (*)()>(GetProcAddress(h, MAKEINTRESOURCEA(25)));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 25);
    EXPECT_NE(GetProcAddress(h, "Named"), nullptr);
    EXPECT_EQ(GetProcAddress(h, MAKEINTRESOURCEA(12)), nullptr);
    WCHAR name[MAX_PATH];
    GetModuleFileNameW(h, name, MAX_PATH);
    EXPECT_EQ(std::u16string(name), u"C:\\Windows\\System32\\qbstub.dll");
    EXPECT_EQ(GetModuleHandleW(u"qbstub"), h);

    // Export faults act at the lookup, so they also hide exports of a module that is already
    // loaded. The module name is matched without regard to case, and with or without its
    // extension.
    qb::SetExportMissing(u"qbstub.dll", WORD{25}, true);
    EXPECT_EQ(GetProcAddress(h, MAKEINTRESOURCEA(25)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    qb::SetExportMissing(u"qbstub", std::string("Named"), true);
    EXPECT_EQ(GetProcAddress(h, "Named"), nullptr);
    qb::SetModuleMissing(u"QbStub.dll", true);
    EXPECT_EQ(LoadLibraryW(u"qbstub.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    qb::ClearModuleFaults();
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_EQ(LoadLibraryW(u"qbstub.dll"), h);  // builtins stay

    qb::MachineScope scope(qb::Device());
    EXPECT_EQ(LoadLibraryW(u"qbstub.dll"), nullptr);  // a desktop-only builtin
}

TEST_F(ModuleTest, InjectedLoadFailures) {
    // The fault fires once: the first load fails with the injected error, and the next one
    // succeeds without the fault being cleared.
    qb::InjectFault("LoadLibrary", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(LoadLibraryW(kPath), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    qb::SetExportMissing(u"QbCoreTest.dll", std::string("TestAdd"), true);
    HMODULE h = LoadLibraryW(kPath);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetProcAddress(h, "TestAdd"), nullptr);
    EXPECT_NE(GetProcAddress(h, "TestSelfHandle"), nullptr);
    FreeLibrary(h);
    EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(0x1234)));
    EXPECT_EQ(qb::InstallModule(qb::Desktop(), u"C:\\x.dll", "/nonexistent.so"),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(ModuleTest, ProcessImage) {
    WCHAR name[MAX_PATH];
    EXPECT_GT(GetModuleFileNameW(nullptr, name, MAX_PATH), 0u);
    EXPECT_EQ(std::u16string(name), u"C:\\Program Files\\Quillbridge\\host.exe");
    HMODULE image = GetModuleHandleW(nullptr);
    EXPECT_NE(image, nullptr);
    HMODULE fromAddress = nullptr;
    // Count is compiled into the test program, so its address lies in the process image and not in
    // a loaded module.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&Count),
                                   &fromAddress));
    EXPECT_EQ(fromAddress, image);
    qb::SetProcessImagePath(qb::Desktop(), u"C:\\Tools\\qbsim.exe");
    EXPECT_EQ(GetModuleHandleW(u"qbsim.exe"), image);
    // The image path is state of the desktop that TearDown does not reset, and this test expects
    // the old path at its start.
    qb::SetProcessImagePath(qb::Desktop(), u"C:\\Program Files\\Quillbridge\\host.exe");
}

}  // namespace

namespace {

TEST_F(ModuleTest, LinkTimeDependenciesAreAttachedFirst) {
    auto& m = qb::Desktop();
    ASSERT_EQ(qb::InstallModule(m, u"C:\\Program Files\\Quillbridge\\QbCoreTestDep.dll", QB_MODULE_DIR "/QbCoreTestDep.so"),
              S_OK);
    ASSERT_EQ(qb::InstallModule(m, u"C:\\Program Files\\Quillbridge\\QbCoreTestUser.dll",
                                QB_MODULE_DIR "/QbCoreTestUser.so"),
              S_OK);
    HMODULE user = LoadLibraryW(u"C:\\Program Files\\Quillbridge\\QbCoreTestUser.dll");
    ASSERT_NE(user, nullptr) << qb::LastLoaderError();
    // Comparing the whole output fixes the order as well: the dependency writes its own path as it
    // attaches, and this must come before the line of the module that links to it.
    EXPECT_EQ(qb::DebugOutput(), (std::vector<std::string>{"C:\\Program Files\\Quillbridge\\QbCoreTestDep.dll",
                                                           "core test user: attach\n"}));
    HMODULE dep = GetModuleHandleW(u"QbCoreTestDep.dll");
    ASSERT_NE(dep, nullptr);
    auto value = reinterpret_cast<int (*)()>(GetProcAddress(user, "UserValue"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 42);
    EXPECT_NE(GetProcAddress(dep, "DepValue"), nullptr);
    // Loading the dependency by name now finds the attached module.
    EXPECT_EQ(LoadLibraryW(u"QbCoreTestDep.dll"), dep);
    EXPECT_TRUE(FreeLibrary(user));
}

}  // namespace
