// The setup library's install and uninstall steps: the account created or
// the ActiveSync account taken over, as the installer and the account tool
// call them, and whole installations through the CAB installer.
#include "SetupWorld.h"

#include "TRres.h"

// The change databases as the service keeps them, read from outside.
#define TRN_TEST_MODULE "TRnotif"
#include "tests/service_util.h"

#include <device/cedb.h>
#include <qb/cabinstall.h>
#include <qb/faults.h>
#include <qb/msghost.h>
#include <win/files.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <thread>

namespace {

using namespace setuptest;

class Setup : public SetupWorld {
public:
    // What the device shows after an install: the account provisioned, the
    // ActiveSync account taken over, the offer refused, or a warning.
    enum class Outcome { Provisioned, TakenOver, Refused, Warned, Untouched };

protected:
    void ExpectOutcome(Outcome outcome, bool fromTool, int accountStoresBefore) {
        auto boxes = qb::ui::MessageBoxes();
        std::u16string activeSyncName = Reg(HKEY_LOCAL_MACHINE, kActiveSyncKey, u"FriendlyName");
        bool messageType = qb::RegKeyExists(qb::Device(), HKEY_LOCAL_MACHINE, kMessageType);
        std::u16string question;
        FormatQuestion(&question);
        switch (outcome) {
        case Outcome::Provisioned: {
            EXPECT_TRUE(boxes.empty());
            std::u16string name;
            EXPECT_EQ(qb::GetDeviceConfigParm({u"EMAIL2", kAccountId}, u"SERVICENAME", &name), S_OK);
            EXPECT_EQ(name, kAccountName);
            EXPECT_EQ(AccountStores(), 1) << "one store for the account, made or kept";
            EXPECT_EQ(activeSyncName, kActiveSyncName);
            EXPECT_TRUE(messageType);
            break;
        }
        case Outcome::TakenOver:
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text, question);
            EXPECT_EQ(boxes[0].style, static_cast<UINT>(MB_YESNO | MB_ICONQUESTION));
            EXPECT_EQ(activeSyncName, kAccountName);
            EXPECT_EQ(Reg(HKEY_CURRENT_USER, kProductKey, u"OldOutlookFriendlyName"), kActiveSyncName);
            EXPECT_EQ(RegBinary(HKEY_CURRENT_USER, kProductKey, u"TREntryID"), activeSyncStore_);
            EXPECT_EQ(AccountStores(), accountStoresBefore);
            EXPECT_TRUE(messageType);
            break;
        case Outcome::Refused:
            ASSERT_EQ(boxes.size(), 2u);
            EXPECT_EQ(boxes[0].text, question);
            EXPECT_EQ(boxes[1].text, Text(IDS_SETUP_IMPOSSIBLE));
            EXPECT_EQ(boxes[1].style, static_cast<UINT>(MB_OK | MB_ICONEXCLAMATION));
            EXPECT_EQ(activeSyncName, kActiveSyncName);
            EXPECT_EQ(Reg(HKEY_CURRENT_USER, kProductKey, u"OldOutlookFriendlyName"), u"(none)");
            EXPECT_FALSE(messageType);
            break;
        case Outcome::Warned:
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text, Text(fromTool ? IDS_SETUP_FAILED_TOOL : IDS_SETUP_FAILED_INSTALLER));
            EXPECT_EQ(boxes[0].caption, u"Quillbridge");
            EXPECT_EQ(boxes[0].style, static_cast<UINT>(MB_OK | MB_ICONEXCLAMATION));
            EXPECT_EQ(activeSyncName, kActiveSyncName);
            EXPECT_FALSE(messageType);
            break;
        case Outcome::Untouched:
            EXPECT_TRUE(boxes.empty());
            EXPECT_EQ(AccountStores(), accountStoresBefore);
            EXPECT_TRUE(messageType);
            break;
        }
    }
    void FormatQuestion(std::u16string* out) {
        std::u16string templ = Text(IDS_TAKEOVER_QUESTION);
        size_t at = templ.find(u"%s");
        *out = at == std::u16string::npos ? templ : templ.replace(at, 2, kActiveSyncName);
    }
};

// What Install_Exit does by the device's message stores: the layouts of
// the store table and who calls it, as a table (one world per row).
struct LayoutCase {
    const char* name;
    const char* stores;  // 'o' other, 'A' ActiveSync, 'T' the account's own
    bool mailSync;       // ActiveSync synchronizes mail itself
    int answer;          // to the takeover question (0: none asked)
    bool fromTool;
    int result;
    Setup::Outcome outcome;
};
const LayoutCase kLayouts[] = {
    {"FiveStoresTool", "Aoooo", false, 0, true, 0, Setup::Outcome::Provisioned},
    {"FiveStoresInstaller", "ooooo", false, 0, false, 0, Setup::Outcome::Provisioned},
    {"NineStoresTakeoverAccepted", "Aoooooooo", false, IDYES, true, 0, Setup::Outcome::TakenOver},
    {"NineStoresTakeoverAcceptedInstaller", "ooAoooooo", false, IDYES, false, 0, Setup::Outcome::TakenOver},
    {"NineStoresTakeoverDeclined", "Aoooooooo", false, IDNO, true, 1, Setup::Outcome::Refused},
    {"NineStoresTakeoverDeclinedInstaller", "Aoooooooo", false, IDNO, false, 0, Setup::Outcome::Refused},
    {"NineStoresActiveSyncSyncsMailTool", "Aoooooooo", true, 0, true, 1, Setup::Outcome::Warned},
    {"NineStoresActiveSyncSyncsMailInstaller", "Aoooooooo", true, 0, false, 0, Setup::Outcome::Warned},
    {"NineStoresNoActiveSyncStore", "ooooooooo", false, 0, true, 1, Setup::Outcome::Warned},
    {"OwnStoreThirdOfNine", "AoToooooo", false, 0, true, 0, Setup::Outcome::Provisioned},
    {"OwnStoreEighthOfNine", "AooooooTo", false, IDYES, true, 0, Setup::Outcome::TakenOver},
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class InstallExit : public Setup, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(InstallExit, ByStoreLayout) {
    const LayoutCase& c = GetParam();
    PlaceFiles();
    MakeStores(c.stores);
    SetMailSync(c.mailSync);
    int accountStores = AccountStores();
    if (c.answer) qb::ui::PushAction(qb::ui::Answer(c.answer));
    EXPECT_EQ(RunInstall(c.fromTool), c.result);
    ExpectOutcome(c.outcome, c.fromTool, accountStores);
    EXPECT_EQ(qb::RunningServices(), u"TRN0:") << "the service runs again on every path";
    EXPECT_TRUE(qb::ui::ScriptErrors().empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, InstallExit, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// The installer finds the entry points by their numbers.
TEST_F(Setup, ExportsAreFoundByTheirOrdinalsAsByTheirNames) {
    PlaceFiles();
    const char* const names[] = {"Install_Exit",
                                 "Install_Init",
                                 "Uninstall_Exit",
                                 "Uninstall_Init",
                                 "isMailActiveSyncConfiguredForSync",
                                 "mail_ActiveSyncRegister",
                                 "mail_ActiveSyncUnregister"};
    for (WORD ordinal = 1; ordinal <= 7; ++ordinal) {
        FARPROC byName = Entry<FARPROC>(names[ordinal - 1]);
        ASSERT_NE(byName, nullptr);
        EXPECT_EQ(GetProcAddress(setup_, MAKEINTRESOURCEA(ordinal)), byName) << ordinal;
    }
}

// The notification service reads the synchronized store only when it
// starts: each first step stops it, and Install_Exit starts it again.
TEST_F(Setup, TheFirstStepsStopTheServiceAndInstallExitStartsIt) {
    PlaceFiles();
    MakeStores("Aoo");
    HWND parent = CreateWindowExW(0, u"Static", u"Installation", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                  nullptr);
    ASSERT_NE(ActivateService(u"TRNotif", 0), nullptr);
    ASSERT_EQ(qb::RunningServices(), u"TRN0:");
    EXPECT_EQ(Entry<pfnINSTALL_INIT>("Install_Init")(parent, TRUE, TRUE, kInstallFolder), codeINSTALL_INIT_CONTINUE);
    EXPECT_EQ(qb::RunningServices(), u"");
    EXPECT_EQ(Entry<pfnINSTALL_EXIT>("Install_Exit")(parent, kInstallFolder, 0, 0, 0, 0, 0), codeINSTALL_EXIT_DONE);
    EXPECT_EQ(qb::RunningServices(), u"TRN0:");
    EXPECT_EQ(Entry<pfnUNINSTALL_INIT>("Uninstall_Init")(parent, kInstallFolder), codeUNINSTALL_INIT_CONTINUE);
    EXPECT_EQ(qb::RunningServices(), u"");
    DestroyWindow(parent);
}

TEST_F(Setup, AnAccountWithoutANameIsNotProvisioned) {
    PlaceFiles();
    MakeStores("Aoo");
    qb::RegSetString(qb::Device(), HKEY_LOCAL_MACHINE, kAccountKey, u"FriendlyName", u"");
    EXPECT_EQ(RunInstall(true), 1);
    ExpectOutcome(Outcome::Untouched, true, 0);
    std::u16string name;
    EXPECT_NE(qb::GetDeviceConfigParm({u"EMAIL2", kAccountId}, u"SERVICENAME", &name), S_OK);
}

// The account's name comes from another application: whatever it holds, it
// stays one value of the document, and the account, its store and its
// "FriendlyName" show one name. Characters a document cannot carry become
// blanks (the configuration manager would refuse the document, or turn a
// tab or a line end into a blank of its own).
struct AccountName {
    const char* name;
    const char16_t* registered;
    const char16_t* shown;
};
const AccountName kAccountNames[] = {
    {"XmlSpecials", u"Ann's \"Mail\" <&> x\"/><parm name=\"INSERVER\" value=\"elsewhere",
     u"Ann's \"Mail\" <&> x\"/><parm name=\"INSERVER\" value=\"elsewhere"},
    {"ControlCharacter", u"Work\x01Mail", u"Work Mail"},
    {"TabAndLineEnd", u"Work\tMail\r\nHome", u"Work Mail  Home"},
    {"HalfASurrogatePair", u"Mail \xD800!", u"Mail  !"},
    {"WholeSurrogatePair", u"Mail \U0001F4EC", u"Mail \U0001F4EC"},
};

void PrintTo(const AccountName& c, std::ostream* os) { *os << c.name; }

class ProvisionedName : public Setup, public ::testing::WithParamInterface<AccountName> {};

TEST_P(ProvisionedName, IsOneValueOfTheDocumentAndOneNameEverywhere) {
    const AccountName& c = GetParam();
    PlaceFiles();
    qb::RegSetString(qb::Device(), HKEY_LOCAL_MACHINE, kAccountKey, u"FriendlyName", c.registered);
    EXPECT_EQ(RunInstall(true), 0);
    EXPECT_TRUE(qb::ui::MessageBoxes().empty());
    std::u16string value;
    ASSERT_EQ(qb::GetDeviceConfigParm({u"EMAIL2", kAccountId}, u"SERVICENAME", &value), S_OK);
    EXPECT_EQ(value, c.shown);
    ASSERT_EQ(qb::GetDeviceConfigParm({u"EMAIL2", kAccountId}, u"INSERVER", &value), S_OK);
    EXPECT_EQ(value, u"localhost");
    EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kAccountKey, u"FriendlyName"), c.shown);
    auto stores = qb::mapi::ListStores();
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0].displayName, c.shown);
    EXPECT_EQ(stores[0].transport, u"Tessaril");
}

INSTANTIATE_TEST_SUITE_P(Names, ProvisionedName, ::testing::ValuesIn(kAccountNames),
                         [](const ::testing::TestParamInfo<AccountName>& info) { return std::string(info.param.name); });

TEST_F(Setup, AFailedProvisioningIsReportedAndUnregistersNothing) {
    PlaceFiles();
    qb::ScopedFault fault("DMProcessConfigXML", static_cast<DWORD>(E_ACCESSDENIED));
    EXPECT_EQ(RunInstall(true), 1);
    auto boxes = qb::ui::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, Text(IDS_SETUP_IMPOSSIBLE));
    EXPECT_TRUE(qb::RegKeyExists(qb::Device(), HKEY_LOCAL_MACHINE, kMessageType));
}

// The takeover records the account's old name and the store before it
// renames anything: when the record cannot be written, nothing changed.
struct FailedWrite {
    const char* name;
    const char* call;
    int skip;
};
const FailedWrite kFailedWrites[] = {
    {"ProductKey", "RegCreateKeyEx", 0}, {"OldName", "RegSetValueEx", 0}, {"StoreId", "RegSetValueEx", 1}};

void PrintTo(const FailedWrite& c, std::ostream* os) { *os << c.name; }

class FailedTakeover : public Setup, public ::testing::WithParamInterface<FailedWrite> {};

TEST_P(FailedTakeover, LosesNothing) {
    const FailedWrite& c = GetParam();
    PlaceFiles();
    MakeStores("Aoooooooo");
    qb::ui::PushAction(qb::ui::Answer(IDYES));
    {
        qb::ScopedFault fault(c.call, ERROR_ACCESS_DENIED, c.skip, 1, &qb::Device());
        EXPECT_EQ(RunInstall(true), 1);
        EXPECT_GT(qb::FaultChecks(c.call), c.skip) << "the takeover reached the failing write";
    }
    EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kActiveSyncKey, u"FriendlyName"), kActiveSyncName);
    EXPECT_EQ(Reg(HKEY_CURRENT_USER, kProductKey, u"OldOutlookFriendlyName"), u"(none)");
    EXPECT_TRUE(RegBinary(HKEY_CURRENT_USER, kProductKey, u"TREntryID").empty());
    auto boxes = qb::ui::MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, Text(IDS_SETUP_IMPOSSIBLE));
}

INSTANTIATE_TEST_SUITE_P(Writes, FailedTakeover, ::testing::ValuesIn(kFailedWrites),
                         [](const ::testing::TestParamInfo<FailedWrite>& info) { return std::string(info.param.name); });

// The takeover renames the ActiveSync account and saves its name for the
// removal to give back: it needs a name for the account, as creation does,
// and the ActiveSync account's real name ("ActiveSync" when it has none).
enum class OldName { Named, Missing, NotText, Unreadable };
struct TakeoverName {
    const char* name;
    const char16_t* accountName;  // nullptr: as the transport registered it
    OldName oldName;
    const char16_t* saved;  // the old name the takeover saves; nullptr: no takeover
    bool warned;            // text 104 shown and "Message" unregistered
};
const TakeoverName kTakeoverNames[] = {
    {"NoActiveSyncName", nullptr, OldName::Missing, u"ActiveSync", false},
    {"NoAccountName", u"", OldName::Named, nullptr, false},
    {"ActiveSyncNameNotText", nullptr, OldName::NotText, nullptr, true},
    {"ActiveSyncNameUnreadable", nullptr, OldName::Unreadable, nullptr, true},
};

void PrintTo(const TakeoverName& c, std::ostream* os) { *os << c.name; }

class TakeoverNames : public Setup, public ::testing::WithParamInterface<TakeoverName> {
protected:
    // How many registry reads Install_Exit makes up to its takeover
    // question, found by a run answered No (what that run changed is put
    // back).
    int ReadsUpToTheQuestion() {
        int reads = -1;
        {
            qb::ScopedFault counting("RegQueryValueEx", ERROR_ACCESS_DENIED, 1 << 30, 1, &qb::Device());
            qb::ui::SetMessageBoxHandler([&](const qb::ui::MessageBoxRecord&) {
                if (reads < 0) reads = qb::FaultChecks("RegQueryValueEx");
                return IDNO;
            });
            RunInstall(true);
        }
        qb::ui::ResetScript();
        SeedProviderRegistration(qb::Device());
        return reads;
    }
};

TEST_P(TakeoverNames, NoTakeoverWithoutBothNames) {
    const TakeoverName& c = GetParam();
    PlaceFiles();
    MakeStores("Aoooooooo");
    if (c.accountName) {
        qb::RegSetString(qb::Device(), HKEY_LOCAL_MACHINE, kAccountKey, u"FriendlyName", c.accountName);
    }
    if (c.oldName == OldName::Missing) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kActiveSyncKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteValueW(key, u"FriendlyName"), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    if (c.oldName == OldName::NotText) {
        ASSERT_EQ(qb::RegSetBinary(qb::Device(), HKEY_LOCAL_MACHINE, kActiveSyncKey, u"FriendlyName", {1, 2}),
                  ERROR_SUCCESS);
    }
    if (c.oldName == OldName::Unreadable) {
        const int reads = ReadsUpToTheQuestion();
        ASSERT_GT(reads, 0);
        // The last read before the question is the ActiveSync account's name.
        qb::InjectFault("RegQueryValueEx", ERROR_ACCESS_DENIED, reads - 1, 1, &qb::Device());
    }
    if (c.saved) qb::ui::PushAction(qb::ui::Answer(IDYES));
    EXPECT_EQ(RunInstall(true), c.saved ? 0 : 1);
    qb::ClearFault("RegQueryValueEx");

    auto boxes = qb::ui::MessageBoxes();
    if (c.saved) {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].text.find(c.saved), std::u16string::npos) << "asked with the name it has";
        EXPECT_EQ(Reg(HKEY_CURRENT_USER, kProductKey, u"OldOutlookFriendlyName"), c.saved);
        EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kActiveSyncKey, u"FriendlyName"), kAccountName);
        return;
    }
    EXPECT_EQ(Reg(HKEY_CURRENT_USER, kProductKey, u"OldOutlookFriendlyName"), u"(none)");
    EXPECT_TRUE(RegBinary(HKEY_CURRENT_USER, kProductKey, u"TREntryID").empty());
    if (c.oldName == OldName::Named) {
        EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kActiveSyncKey, u"FriendlyName"), kActiveSyncName);
    }
    EXPECT_EQ(qb::RegKeyExists(qb::Device(), HKEY_LOCAL_MACHINE, kMessageType), !c.warned);
    ASSERT_EQ(boxes.size(), c.warned ? 1u : 0u) << "never asked";
    if (c.warned) {
        EXPECT_EQ(boxes[0].text, Text(IDS_SETUP_IMPOSSIBLE));
    }
}

INSTANTIATE_TEST_SUITE_P(Names, TakeoverNames, ::testing::ValuesIn(kTakeoverNames),
                         [](const ::testing::TestParamInfo<TakeoverName>& info) { return std::string(info.param.name); });

// Taken over twice before a removal: the name to give back stays the
// account's own, not the one the first takeover gave it.
TEST_F(Setup, ASecondTakeoverKeepsTheFirstOldName) {
    PlaceFiles();
    MakeStores("Aoooooooo");
    qb::ui::PushActions({qb::ui::Answer(IDYES), qb::ui::Answer(IDYES)});
    EXPECT_EQ(RunInstall(true), 0);
    EXPECT_EQ(RunInstall(true), 0);
    EXPECT_EQ(Reg(HKEY_CURRENT_USER, kProductKey, u"OldOutlookFriendlyName"), kActiveSyncName);
    EXPECT_EQ(Entry<pfnUNINSTALL_INIT>("Uninstall_Init")(nullptr, kInstallFolder), codeUNINSTALL_INIT_CONTINUE);
    EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kActiveSyncKey, u"FriendlyName"), kActiveSyncName);
}

TEST_F(Setup, TextsComeFromTheResourceLibraryOfTheInstallationFolder) {
    PlaceFiles();
    MakeStores("ooooooooo");
    // A folder whose path does not fit is not searched, however it is named.
    std::u16string deep = u"\\Program Files\\" + std::u16string(250, u'q');
    Install(deep + u"\\TRres.dll", "TRres");
    EXPECT_EQ(RunInstall(true, deep), 1);
    EXPECT_EQ(RunInstall(true), 1);
    auto boxes = qb::ui::MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, u"");
    EXPECT_EQ(boxes[1].text, Text(IDS_SETUP_FAILED_TOOL));
}

TEST_F(Setup, RemovalWithoutTheVolumeStillAnswersDone) {
    PlaceFiles();
    EXPECT_EQ(Entry<pfnUNINSTALL_EXIT>("Uninstall_Exit")(nullptr), codeUNINSTALL_EXIT_DONE);
    EXPECT_EQ(GetFileAttributesW(u"\\tessaril.vol"), INVALID_FILE_ATTRIBUTES);
}

// ---- Whole installations through the CAB installer ---------------------------------

class Installation : public SetupWorld {};

TEST_F(Installation, CreatesTheAccountAndRemovesEverything) {
    MakeStores("Aoo");
    qb::cab::Package p = QuillbridgePackage();
    qb::cab::Report r;
    ASSERT_EQ(qb::cab::Install(p, &r), S_OK);
    EXPECT_EQ(r.installInit, codeINSTALL_INIT_CONTINUE);
    EXPECT_EQ(r.installExit, codeINSTALL_EXIT_DONE);
    EXPECT_TRUE(qb::ui::MessageBoxes().empty());
    EXPECT_EQ(AccountStores(), 1);
    DWORD version = 0;
    EXPECT_EQ(qb::RegGetDword(qb::Device(), HKEY_CURRENT_USER, kProductKey, u"Version", &version), ERROR_SUCCESS);
    EXPECT_EQ(version, kDeviceVersion);
    EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kAccountKey, u"FriendlyName"), kAccountName);
    EXPECT_TRUE(qb::RegKeyExists(qb::Device(), HKEY_LOCAL_MACHINE, u"Services\\TRNotif"));
    EXPECT_EQ(qb::RunningServices(), u"TRN0:");
    EXPECT_TRUE(qb::cab::IsInstalled(p.appName));

    // The service makes its volume; the removal stops it and deletes the
    // databases and the volume.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (GetFileAttributesW(u"\\tessaril.vol") == INVALID_FILE_ATTRIBUTES && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(GetFileAttributesW(u"\\tessaril.vol"), INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(qb::RegKeyExists(qb::Device(), HKEY_LOCAL_MACHINE, kMessageType));
    ASSERT_EQ(qb::cab::Uninstall(p, &r), S_OK);
    EXPECT_EQ(r.uninstallInit, codeUNINSTALL_INIT_CONTINUE);
    EXPECT_EQ(r.uninstallExit, codeUNINSTALL_EXIT_DONE);
    EXPECT_EQ(qb::RunningServices(), u"");
    EXPECT_EQ(AccountStores(), 0);
    std::u16string name;
    EXPECT_NE(qb::GetDeviceConfigParm({u"EMAIL2", kAccountId}, u"SERVICENAME", &name), S_OK);
    EXPECT_EQ(GetFileAttributesW(u"\\tessaril.vol"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(qb::RegGetDword(qb::Device(), HKEY_CURRENT_USER, kProductKey, u"Version", &version),
              ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(qb::RegKeyExists(qb::Device(), HKEY_LOCAL_MACHINE, kAccountKey));
    EXPECT_FALSE(qb::RegKeyExists(qb::Device(), HKEY_LOCAL_MACHINE, u"Services\\TRNotif"));
    EXPECT_TRUE(qb::RegKeyExists(qb::Device(), HKEY_LOCAL_MACHINE, kMessageType))
        << "removal leaves the object type to the provider's own removal";
    EXPECT_EQ(GetFileAttributesW(u"\\Windows\\TRtrans.dll"), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(qb::cab::IsInstalled(p.appName));
}

TEST_F(Installation, TakesOverTheActiveSyncAccountAndGivesItBack) {
    MakeStores("Aoooooooo");
    qb::cab::Package p = QuillbridgePackage();
    qb::ui::PushAction(qb::ui::Answer(IDYES));
    ASSERT_EQ(qb::cab::Install(p), S_OK);
    EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kActiveSyncKey, u"FriendlyName"), kAccountName);
    EXPECT_EQ(RegBinary(HKEY_CURRENT_USER, kProductKey, u"TREntryID"), activeSyncStore_);
    EXPECT_EQ(AccountStores(), 0);

    ASSERT_EQ(qb::cab::Uninstall(p), S_OK);
    EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kActiveSyncKey, u"FriendlyName"), kActiveSyncName);
    EXPECT_EQ(Reg(HKEY_CURRENT_USER, kProductKey, u"OldOutlookFriendlyName"), u"(none)")
        << "the saved name goes once it is given back";
    EXPECT_TRUE(RegBinary(HKEY_CURRENT_USER, kProductKey, u"TREntryID").empty())
        << "the store goes back with the account";

    // The user renames the account; a later installation that finds room
    // for its own account, and its removal, leave that name alone.
    qb::RegSetString(qb::Device(), HKEY_LOCAL_MACHINE, kActiveSyncKey, u"FriendlyName", u"Work");
    for (int i = 0; i < 2; ++i) qb::mapi::DeleteStore(qb::mapi::ListStores().back().entryId);
    ASSERT_EQ(qb::cab::Install(p), S_OK);
    EXPECT_EQ(AccountStores(), 1);
    ASSERT_EQ(qb::cab::Uninstall(p), S_OK);
    EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kActiveSyncKey, u"FriendlyName"), u"Work");
}

// Installing again after a removal: "TREntryID" outlives the removal of
// the account, but the store it names went with the account; after a
// takeover the removal forgot the ActiveSync store with the name it gave
// back. Either way the new installation records its own account's store,
// and the service watches it.
struct Reinstall {
    const char* name;
    const char* stores;
    bool takeover;  // the first installation takes the ActiveSync account over
};
const Reinstall kReinstalls[] = {{"OwnAccount", "Aoo", false}, {"AfterATakeoverAndItsGiveBack", "Aoooooooo", true}};

void PrintTo(const Reinstall& c, std::ostream* os) { *os << c.name; }

class Reinstallation : public Installation, public ::testing::WithParamInterface<Reinstall> {
protected:
    static qb::mapi::EntryId AccountStore() {
        for (const auto& row : qb::mapi::ListStores())
            if (row.transport == u"Tessaril") return row.entryId;
        return {};
    }
};

TEST_P(Reinstallation, SynchronizesTheNewAccountsStore) {
    const Reinstall& c = GetParam();
    MakeStores(c.stores);
    qb::cab::Package p = QuillbridgePackage();
    if (c.takeover) qb::ui::PushAction(qb::ui::Answer(IDYES));
    ASSERT_EQ(qb::cab::Install(p), S_OK);
    ASSERT_TRUE(trntest::WaitServiceStarted());
    const std::vector<BYTE> first = RegBinary(HKEY_CURRENT_USER, kProductKey, u"TREntryID");
    ASSERT_EQ(first, c.takeover ? activeSyncStore_ : AccountStore());
    ASSERT_EQ(qb::cab::Uninstall(p), S_OK);
    EXPECT_EQ(RegBinary(HKEY_CURRENT_USER, kProductKey, u"TREntryID"), c.takeover ? std::vector<BYTE>{} : first)
        << "the removal leaves the value naming a store that is gone, and forgets the ActiveSync store";
    // The user makes room for an account of its own.
    for (int i = 0; c.takeover && i < 2; ++i)
        ASSERT_EQ(qb::mapi::DeleteStore(qb::mapi::ListStores().back().entryId), S_OK);

    ASSERT_EQ(qb::cab::Install(p), S_OK);
    EXPECT_EQ(qb::ui::MessageBoxes().size(), c.takeover ? 1u : 0u) << "only the first installation asked";
    const qb::mapi::EntryId account = AccountStore();
    ASSERT_FALSE(account.empty());
    EXPECT_EQ(RegBinary(HKEY_CURRENT_USER, kProductKey, u"TREntryID"), account);
    EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kActiveSyncKey, u"FriendlyName"), kActiveSyncName);

    // The service watches the new store: a message composed there is recorded.
    ASSERT_TRUE(trntest::WaitServiceStarted());
    qb::mapi::EntryId outbox, message;
    ASSERT_EQ(qb::mapi::SpecialFolder(account, PR_IPM_OUTBOX_ENTRYID, &outbox), S_OK);
    SPropValue cls{};
    cls.ulPropTag = PR_MESSAGE_CLASS_W;
    cls.Value.lpszW = const_cast<LPWSTR>(u"IPM.Note");
    ASSERT_EQ(qb::mapi::CreateMessage(outbox, &cls, 1, &message), S_OK);
    EXPECT_TRUE(trntest::WaitFor([&] { return trntest::MessageStates().count(message) == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, Reinstallation, ::testing::ValuesIn(kReinstalls),
                         [](const ::testing::TestParamInfo<Reinstall>& info) { return std::string(info.param.name); });

// Removal by what the configuration manager answers. After a takeover the
// device holds no account of the system's own, and deleting an account that
// is not there is a removal done, however the manager answers it (success,
// CONFIG_E_ENTRYNOTFOUND, or a failure its answer to the accounts query
// explains): the removal finishes, the ActiveSync account gets its name
// back and its store stops being the synchronized one. Only an account that
// is there and could not be deleted, or a manager that cannot tell, cancels
// the removal with everything in place: the account with its store and its
// transport (the Messaging application still opens it), the service
// running, after a takeover the name in use; the next removal that the
// manager lets through removes everything.
enum class Manager {
    Accepts,          // removes nothing that is not there, and answers success
    RefusesMissing,   // CONFIG_E_ENTRYNOTFOUND for a removal of what is not there
    RefusesRemoval,   // every removal fails (E_FAIL); queries are answered
    FailsEveryCall,   // every document fails (E_FAIL), queries too
};
struct RemovalCase {
    const char* name;
    bool takeover;
    Manager manager;
    bool cancelled;
};
const RemovalCase kRemovals[] = {
    {"OwnAccountRemoved", false, Manager::RefusesMissing, false},
    {"OwnAccountRefused", false, Manager::RefusesRemoval, true},
    {"OwnAccountManagerSilent", false, Manager::FailsEveryCall, true},
    {"TakenOverManagerAccepts", true, Manager::Accepts, false},
    {"TakenOverManagerRefusesMissing", true, Manager::RefusesMissing, false},
    {"TakenOverRemovalRefused", true, Manager::RefusesRemoval, false},
    {"TakenOverManagerSilent", true, Manager::FailsEveryCall, true},
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class Removal : public Installation, public ::testing::WithParamInterface<RemovalCase> {
protected:
    // The manager as the case has it, for the removal's documents.
    void Arm(Manager manager) {
        switch (manager) {
        case Manager::Accepts:
            break;
        case Manager::RefusesMissing:
            qb::SetDeviceConfigRefusesMissing(true);
            break;
        case Manager::RefusesRemoval:
            qb::SetDeviceConfigResponder([](std::u16string_view document, DWORD, HRESULT* hr,
                                            std::optional<std::u16string>* answer) {
                if (document.find(u"nocharacteristic") == std::u16string_view::npos) return false;
                *hr = E_FAIL;
                answer->reset();
                return true;
            });
            break;
        case Manager::FailsEveryCall:
            qb::InjectFault("DMProcessConfigXML", static_cast<DWORD>(E_FAIL), 0, -1);
            break;
        }
    }
    static void Disarm() {
        qb::SetDeviceConfigRefusesMissing(false);
        qb::SetDeviceConfigResponder(nullptr);
        qb::ClearFault("DMProcessConfigXML");
    }
};

TEST_P(Removal, FinishesUnlessAnAccountThatIsThereCouldNotBeDeleted) {
    const RemovalCase& c = GetParam();
    MakeStores(c.takeover ? "Aoooooooo" : "Aoo");
    qb::cab::Package p = QuillbridgePackage();
    if (c.takeover) qb::ui::PushAction(qb::ui::Answer(IDYES));
    ASSERT_EQ(qb::cab::Install(p), S_OK);
    ASSERT_EQ(RegBinary(HKEY_CURRENT_USER, kProductKey, u"TREntryID").empty(), false);
    const int accountStores = AccountStores();
    ASSERT_EQ(accountStores, c.takeover ? 0 : 1);

    qb::cab::Report r;
    Arm(c.manager);
    const HRESULT removed = qb::cab::Uninstall(p, &r);
    Disarm();
    if (c.cancelled) {
        EXPECT_EQ(removed, HRESULT_FROM_WIN32(ERROR_CANCELLED));
        EXPECT_EQ(r.uninstallInit, codeUNINSTALL_INIT_CANCEL);
        EXPECT_TRUE(qb::cab::IsInstalled(p.appName));
        EXPECT_EQ(AccountStores(), accountStores);
        qb::msghost::Session transport;
        EXPECT_EQ(qb::msghost::OpenTransport(u"Tessaril", &transport), S_OK) << "the account still opens";
        EXPECT_EQ(qb::RunningServices(), u"TRN0:");
        EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kActiveSyncKey, u"FriendlyName"), c.takeover ? kAccountName : kActiveSyncName);
        EXPECT_EQ(RegBinary(HKEY_CURRENT_USER, kProductKey, u"TREntryID").empty(), false);
        // The manager lets it through now.
        ASSERT_EQ(qb::cab::Uninstall(p, &r), S_OK);
    } else {
        EXPECT_EQ(removed, S_OK);
    }
    EXPECT_EQ(r.uninstallInit, codeUNINSTALL_INIT_CONTINUE);
    EXPECT_FALSE(qb::cab::IsInstalled(p.appName));
    EXPECT_EQ(AccountStores(), 0);
    EXPECT_FALSE(qb::RegKeyExists(qb::Device(), HKEY_LOCAL_MACHINE, kAccountKey));
    EXPECT_EQ(qb::RunningServices(), u"");
    EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kActiveSyncKey, u"FriendlyName"), kActiveSyncName);
    EXPECT_EQ(Reg(HKEY_CURRENT_USER, kProductKey, u"OldOutlookFriendlyName"), u"(none)");
    if (c.takeover) {
        EXPECT_TRUE(RegBinary(HKEY_CURRENT_USER, kProductKey, u"TREntryID").empty())
            << "the ActiveSync store went back with its account";
    }
}

INSTANTIATE_TEST_SUITE_P(Managers, Removal, ::testing::ValuesIn(kRemovals),
                         [](const ::testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

TEST_F(Installation, ASetupLibraryThatCannotBeLoadedInstallsNothing) {
    qb::cab::Package p = QuillbridgePackage();
    p.setup.hostPath = std::string(QB_MODULE_DIR) + "/NoSuchSetup.so";
    qb::cab::Report r;
    EXPECT_TRUE(FAILED(qb::cab::Install(p, &r)));
    EXPECT_EQ(r.installInit, -1);
    EXPECT_FALSE(qb::cab::IsInstalled(p.appName));
    EXPECT_EQ(GetFileAttributesW(u"\\Windows\\TRtrans.dll"), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
