// The CAB installer: the four entry points of a package's setup library
// called with the installer's codes around what an installation writes.
#include <qb/worldtest.h>

#include <device/cesetup.h>
#include <qb/cabinstall.h>
#include <qb/modules.h>
#include <qb/registry.h>
#include <qb/text.h>
#include <win/base.h>
#include <win/com.h>
#include <win/files.h>
#include <win/registry.h>
#include <win/window.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The test setup library: it records each call and answers what the test
// asks.
std::vector<std::string> gCalls;
// The answers are globals and so keep their value from one test to the next; SetUp puts them back
// to the values that let an installation or removal go on.
int gInitAnswer = codeINSTALL_INIT_CONTINUE;
int gExitAnswer = codeINSTALL_EXIT_DONE;
int gUninitAnswer = codeUNINSTALL_INIT_CONTINUE;

// The caption stands for the window in the call log, because a handle's value differs from run to
// run. Text beyond 63 characters is cut, and the zeroed buffer gives an empty string when there is
// no text.
std::string Caption(HWND parent) {
    WCHAR text[64] = {};
    GetWindowTextW(parent, text, 64);
    return qb::ToUtf8(text);
}
// The device scope is opened here since the test bodies call this too, outside an entry point.
// Folders count as well as files, which the check for the emptied folder relies on.
bool Exists(const char16_t* path) {
    qb::MachineScope device(qb::Device());
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}
// Creating an object before the thread has entered COM fails with CO_E_NOTINITIALIZED.
// IID_IUnknown names an interface and not a class, so a failure is expected either way and its
// code alone gives the answer.
bool ComEntered() {
    void* p = nullptr;
    return CoCreateInstance(IID_IUnknown, nullptr, CLSCTX_ALL, IID_IUnknown, &p) != CO_E_NOTINITIALIZED;
}

// The two flags are logged as digits side by side: 10 is a first call with no earlier
// installation, 11 a first call with one.
codeINSTALL_INIT InstallInit(HWND parent, BOOL first, BOOL previous, LPCWSTR dir) {
    gCalls.push_back("Install_Init " + Caption(parent) + " " + std::to_string(first) + std::to_string(previous) + " " +
                     qb::ToUtf8(dir) + (Exists(u"\\Windows\\QbPart.dll") ? " files" : " nofiles") +
                     (ComEntered() ? " com" : " nocom"));
    return static_cast<codeINSTALL_INIT>(gInitAnswer);
}
// The five failure counts are logged as digits run together in parameter order, so 01000 means one
// file. They can be told apart while each stays below ten.
codeINSTALL_EXIT InstallExit(HWND parent, LPCWSTR dir, WORD dirs, WORD files, WORD keys, WORD values, WORD links) {
    DWORD version = 0;
    // Reading the value back during the call shows that the registry was written before
    // Install_Exit; 0x00400000 appears in the log as v4194304.
    qb::RegGetDword(qb::Device(), HKEY_CURRENT_USER, u"Software\\QbTest", u"Version", &version);
    gCalls.push_back("Install_Exit " + Caption(parent) + " " + qb::ToUtf8(dir) + " " + std::to_string(dirs) +
                     std::to_string(files) + std::to_string(keys) + std::to_string(values) + std::to_string(links) +
                     (Exists(u"\\Windows\\QbPart.dll") ? " files" : " nofiles") + " v" + std::to_string(version));
    return static_cast<codeINSTALL_EXIT>(gExitAnswer);
}
codeUNINSTALL_INIT UninstallInit(HWND parent, LPCWSTR dir) {
    gCalls.push_back("Uninstall_Init " + Caption(parent) + " " + qb::ToUtf8(dir) +
                     (Exists(u"\\Windows\\QbPart.dll") ? " files" : " nofiles"));
    return static_cast<codeUNINSTALL_INIT>(gUninitAnswer);
}
// By now the package's files must be gone, so the expected line ends in nofiles, where
// UninstallInit's ends in files.
codeUNINSTALL_EXIT UninstallExit(HWND parent) {
    gCalls.push_back("Uninstall_Exit " + Caption(parent) + (Exists(u"\\Windows\\QbPart.dll") ? " files" : " nofiles"));
    return codeUNINSTALL_EXIT_DONE;
}
HRESULT Register() {
    gCalls.push_back("register");
    return S_OK;
}
HRESULT Unregister() {
    gCalls.push_back("unregister");
    return S_OK;
}

// Registering in an initialiser makes both libraries known by name before a test installs a
// package. The first test asserts the constant.
const bool kRegistered = [] {
    qb::RegisterBuiltinModule(u"QbSetup.dll",
                              {qb::MakeExport("Install_Init", 0, &InstallInit),
                               qb::MakeExport("Install_Exit", 0, &InstallExit),
                               qb::MakeExport("Uninstall_Init", 0, &UninstallInit),
                               qb::MakeExport("Uninstall_Exit", 0, &UninstallExit)},
                              nullptr, qb::BuiltinOn::Device);
    // Neither Install_Init nor its three companions are exported here, so the last test can name
    // this module as a setup library that must be refused.
    qb::RegisterBuiltinModule(u"QbSelfReg.dll",
                              {qb::MakeExport("DllRegisterServer", 0, &Register),
                               qb::MakeExport("DllUnregisterServer", 0, &Unregister)},
                              nullptr, qb::BuiltinOn::Device);
    return true;
}();

class Cab : public qb::WorldTest {
protected:
    void SetUp() override {
        // A fatal failure inside the base SetUp returns from that function alone; the macro ends
        // this one too, so no package is built on a world that did not start.
        ASSERT_NO_FATAL_FAILURE(qb::WorldTest::SetUp());
        gCalls.clear();
        gInitAnswer = codeINSTALL_INIT_CONTINUE;
        gExitAnswer = codeINSTALL_EXIT_DONE;
        gUninitAnswer = codeUNINSTALL_INIT_CONTINUE;
        // Any built module serves as the file content: the setup library
        // and the self-registering one are reached as builtins.
        std::string file = std::string(QB_MODULE_DIR) + "/QbCoreTestModule.so";
        package_.appName = u"Qb Test";
        package_.installFolder = u"\\Program Files\\Qb Test";
        // The first string is the path on the device, the second the host file that supplies the
        // content.
        package_.setup = {u"\\Windows\\QbSetup.dll", file};
        package_.files = {{u"\\Windows\\QbPart.dll", file}, {u"\\Program Files\\Qb Test\\QbTool.exe", file}};
        package_.registry = {qb::cab::DwordValue(HKEY_CURRENT_USER, u"Software\\QbTest", u"Version", 0x00400000),
                             qb::cab::StringValue(HKEY_LOCAL_MACHINE, u"Software\\QbTest", u"Name", u"Qb")};
        package_.selfRegister = {u"\\Windows\\QbSelfReg.dll"};
    }
    qb::cab::Package package_;
};

TEST_F(Cab, InstallsAroundTheSetupLibrarysEntryPoints) {
    ASSERT_TRUE(kRegistered);
    qb::cab::Report r;
    ASSERT_EQ(qb::cab::Install(package_, &r), S_OK);
    EXPECT_EQ(gCalls, (std::vector<std::string>{
                          "Install_Init Installation 10 \\Program Files\\Qb Test nofiles com",
                          "register",
                          "Install_Exit Installation \\Program Files\\Qb Test 00000 files v4194304",
                      }));
    // The report carries the library's own answers, and codeINSTALL_INIT_CONTINUE and
    // codeINSTALL_EXIT_DONE are both 0.
    EXPECT_EQ(r.installInit, 0);
    EXPECT_EQ(r.installExit, 0);
    ASSERT_EQ(r.registrations.size(), 1u);
    EXPECT_EQ(r.registrations[0].second, S_OK);
    EXPECT_TRUE(qb::cab::IsInstalled(u"Qb Test"));
    std::u16string name;
    EXPECT_EQ(qb::RegGetString(qb::Device(), HKEY_LOCAL_MACHINE, u"Software\\QbTest", u"Name", &name), ERROR_SUCCESS);
    EXPECT_EQ(name, u"Qb");
    EXPECT_TRUE(Exists(u"\\Program Files\\Qb Test\\QbTool.exe"));

    // A second installation is told the first is there.
    gCalls.clear();
    ASSERT_EQ(qb::cab::Install(package_), S_OK);
    EXPECT_NE(gCalls[0].find("Installation 11 "), std::string::npos);

    gCalls.clear();
    ASSERT_EQ(qb::cab::Uninstall(package_, &r), S_OK);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"Uninstall_Init Installation \\Program Files\\Qb Test files",
                                                "unregister", "Uninstall_Exit Installation nofiles"}));
    EXPECT_FALSE(qb::cab::IsInstalled(u"Qb Test"));
    DWORD version = 0;
    EXPECT_EQ(qb::RegGetDword(qb::Device(), HKEY_CURRENT_USER, u"Software\\QbTest", u"Version", &version),
              ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(Exists(u"\\Windows\\QbSetup.dll"));
    EXPECT_FALSE(Exists(u"\\Program Files\\Qb Test")) << "the emptied folder goes";
}

// Three runs share one world, so the first two must leave nothing behind for the next: a cancel at
// the start, a take-back at the end, then a good installation whose removal is refused.
TEST_F(Cab, ASetupLibraryCanStopOrTakeBackAnInstallation) {
    gInitAnswer = codeINSTALL_INIT_CANCEL;
    EXPECT_EQ(qb::cab::Install(package_), HRESULT_FROM_WIN32(ERROR_CANCELLED));
    EXPECT_EQ(gCalls.size(), 1u);
    EXPECT_FALSE(Exists(u"\\Windows\\QbPart.dll"));
    EXPECT_FALSE(Exists(u"\\Windows\\QbSetup.dll"));

    gCalls.clear();
    gInitAnswer = codeINSTALL_INIT_CONTINUE;
    gExitAnswer = codeINSTALL_EXIT_UNINSTALL;
    EXPECT_EQ(qb::cab::Install(package_), HRESULT_FROM_WIN32(ERROR_CANCELLED));
    // The entries at 0 and 2 stand for Install_Init and Install_Exit, whose text the first test
    // checks. What counts here is that taking back after Install_Exit also unregisters the
    // library.
    EXPECT_EQ(gCalls, (std::vector<std::string>{gCalls[0], "register", gCalls[2], "unregister"}));
    EXPECT_FALSE(Exists(u"\\Windows\\QbPart.dll"));
    EXPECT_FALSE(qb::cab::IsInstalled(u"Qb Test"));

    gCalls.clear();
    gExitAnswer = codeINSTALL_EXIT_DONE;
    ASSERT_EQ(qb::cab::Install(package_), S_OK);
    gUninitAnswer = codeUNINSTALL_INIT_CANCEL;
    EXPECT_EQ(qb::cab::Uninstall(package_), HRESULT_FROM_WIN32(ERROR_CANCELLED));
    EXPECT_TRUE(Exists(u"\\Windows\\QbPart.dll")) << "a cancelled removal removes nothing";
    EXPECT_TRUE(qb::cab::IsInstalled(u"Qb Test"));
}

// A file that cannot be copied does not fail the installation: Install still answers S_OK, and the
// one failure reaches Install_Exit as the second digit of 01000.
TEST_F(Cab, FailuresAreCountedForTheSetupLibrary) {
    package_.files.push_back({u"\\Windows\\Missing.dll", std::string(QB_MODULE_DIR) + "/NoSuchModule.so"});
    ASSERT_EQ(qb::cab::Install(package_), S_OK);
    EXPECT_NE(gCalls.back().find("Qb Test 01000 "), std::string::npos) << gCalls.back();
}

// The empty call log shows that the refusal comes before self-registration, although the package
// still lists QbSelfReg.dll for it.
TEST_F(Cab, ASetupLibraryWithoutItsEntryPointsIsRefused) {
    package_.setup = {u"\\Windows\\QbSelfReg.dll", std::string(QB_MODULE_DIR) + "/QbCoreTestModule.so"};
    EXPECT_EQ(qb::cab::Install(package_), HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(gCalls.empty());
    EXPECT_FALSE(qb::cab::IsInstalled(u"Qb Test"));
}

}  // namespace
