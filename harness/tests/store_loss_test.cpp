// A synchronized world whose stores are lost, emptied or damaged, whose
// desktop manager loses its identities, or whose device side is removed and
// installed again: a store that refuses its file stops the sessions of its
// types with the file named and moves nothing; a store made anew (or
// removed by the user, or reinstalled) has its types re-merge, after which
// every item of both sides is there exactly once with its latest content,
// and a further sync moves nothing.
#include "DeviceAgent.h"
#include "SyncRun.h"
#include "WorldData.h"
#include "WorldSetup.h"

#include <DayvexKeeper.h>
#include <qb/mailstore.h>
#include <device/cedb.h>
#include <device/mapistore.h>
#include <qb/cabinstall.h>
#include <win/registry.h>
#include <qb/registry.h>
#include <qb/storerefusals.h>
#include <qb/text.h>
#include <qb/tempworld.h>
#include <qb/ui_script.h>
#include <qb/world.h>
#include <win/com.h>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

extern char** environ;

namespace qb::harness {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kAllTypes = {"Message", "Address", "Dayvex"};
const char* const kAddressBook = "desktop/C/Users/user/AppData/Roaming/Microsoft/Address Book/user.wab";
// The mail client's stores, one folder per identity.
const char* const kMailStores = "desktop/C/Users/user/AppData/Local/Mail Store";

// What a view tells of each item of one side, one line per item (pictures
// by their presence: a picture the desktop sends again is converted).
// `bothSides`: only what both sides' views tell of a message.
std::multiset<std::string> Items(const SideView& side, const std::string& type, bool bothSides = false) {
    std::multiset<std::string> items;
    if (type == "Message") {
        for (const MailView& m : side.mail) {
            std::ostringstream line;
            line << m.folder << "|" << m.subject << "|" << m.read << "|" << m.deleted;
            if (!bothSides) {
                line << "|" << m.body << "|" << m.attachmentCount;
                for (const AttachmentView& a : m.attachments) line << "|" << a.name << ":" << a.size << ":" << a.content;
            }
            items.insert(line.str());
        }
    } else if (type == "Address") {
        for (const ContactView& c : side.contacts)
            items.insert(c.name + "|" + c.email + "|" + c.phone + "|" + (c.pictureBytes ? "picture" : "none"));
    } else {
        for (const CalendarView& c : side.calendar) {
            std::ostringstream line;
            line << c.kind << "|" << c.subject << "|" << c.when << "|" << c.recurring << "|" << c.attendees << "|"
                 << c.exceptions;
            items.insert(line.str());
        }
    }
    return items;
}

// Both sides hold the same contacts, calendar items and Inbox (what a
// message's deletion leaves in the desktop's Deleted Items is the desktop's).
void ExpectBothSidesEqual(const WorldView& view) {
    for (const std::string& type : {std::string("Address"), std::string("Dayvex")})
        EXPECT_EQ(Items(view.desktop, type, true), Items(view.device, type, true)) << type << "\n" << DescribeWorld(view);
    auto inbox = [](const SideView& side) {
        std::multiset<std::string> lines;
        for (const std::string& line : Items(side, "Message", true))
            if (line.rfind("Inbox|", 0) == 0) lines.insert(line);
        return lines;
    };
    EXPECT_EQ(inbox(view.desktop), inbox(view.device)) << DescribeWorld(view);
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

class StoreLoss : public ::testing::Test {
protected:
    // A seeded world, synchronized, then changed on both sides and
    // synchronized again: both sides hold the same items.
    void SetUp() override {
        std::string error;
        ASSERT_EQ(CreateSimWorld(World(), &error), S_OK) << error;
        ASSERT_NO_FATAL_FAILURE(Open());
        ASSERT_EQ(SeedWorld(), S_OK);
        ASSERT_EQ(AddDesktopAppointment("Planning", {2024, 1, 15, 10, 0}), S_OK);
        ASSERT_NO_FATAL_FAILURE(Sync());
        ASSERT_EQ(SetDesktopRead("Welcome to Quillbridge", true), S_OK);
        ASSERT_EQ(SetDeviceContactPhone("Ben Ortiz", "+1 555 0300"), S_OK);
        ASSERT_EQ(AddDesktopTask("Book the venue", {2024, 1, 19, 0, 0}), S_OK);
        ASSERT_NO_FATAL_FAILURE(Sync());
        ASSERT_NO_FATAL_FAILURE(ExpectNothingMoves());
        expected_ = ReadWorld();
        for (const std::string& type : kAllTypes)
            ASSERT_EQ(Items(expected_.desktop, type, true), Items(expected_.device, type, true)) << DescribeWorld(expected_);
    }
    void TearDown() override { Close(); }

    std::string World() const { return folder_.Path() + "/world"; }
    // A "*" stands for the mail client's identity folder (the only one).
    std::string File(const char* relative) const {
        std::string path = World() + "/" + relative;
        const size_t star = path.find('*');
        if (star == std::string::npos) return path;
        for (const fs::directory_entry& e : fs::directory_iterator(World() + "/" + kMailStores))
            return path.replace(star, 1, e.path().filename().string());
        return path;
    }

    HRESULT TryOpen(std::string* error, const std::string& folder = {}) {
        const HRESULT hr = OpenSimWorld(folder.empty() ? World() : folder, &world_, error);
        if (FAILED(hr)) return hr;
        agent_ = std::make_unique<DeviceAgent>(world_.partnerBit);
        return agent_->Connect(SessionTypes());
    }
    void Open(const std::string& folder = {}) {
        std::string error;
        ASSERT_EQ(TryOpen(&error, folder), S_OK) << error;
    }
    // As between two runs of qbsim.
    void Close() {
        if (agent_) agent_->Disconnect();
        agent_.reset();
        CloseSimWorld();
    }

    SyncReport Sync(bool expectSuccess = true) {
        SyncReport report = RunSync(world_, *agent_);
        if (expectSuccess) {
            EXPECT_TRUE(report.Succeeded()) << SummaryTable(report);
        }
        return report;
    }
    void ExpectNothingMoves() {
        const SyncReport again = Sync();
        EXPECT_EQ(again.Moved(), 0u) << SummaryTable(again);
        for (const TypeSync& t : again.types) EXPECT_EQ(t.result.remerge, "") << t.type;
    }
    static const SessionResult& Of(const SyncReport& report, const std::string& type) {
        static const SessionResult none;
        const TypeSync* sync = report.Find(type);
        if (!sync) ADD_FAILURE() << type << " is not in the report";
        return sync ? sync->result : none;
    }

    // Every item of the types' sides, as they were before the loss.
    void ExpectItemsAsBefore(const std::vector<std::string>& types) {
        const WorldView now = ReadWorld();
        for (const std::string& type : types) {
            SCOPED_TRACE(type);
            EXPECT_EQ(Items(now.desktop, type), Items(expected_.desktop, type)) << DescribeWorld(now);
            EXPECT_EQ(Items(now.device, type), Items(expected_.device, type)) << DescribeWorld(now);
        }
    }

    // The re-merge of the named types: nothing deleted on either side,
    // nothing refused; then every item as before, and nothing moves again.
    void ExpectRemerged(const SyncReport& report, const std::vector<std::string>& remerged) {
        for (const std::string& type : kAllTypes) {
            SCOPED_TRACE(type);
            const SessionResult& r = Of(report, type);
            EXPECT_EQ(!r.remerge.empty(), Contains(remerged, type)) << r.Summary();
            for (const PacketTransfer& t : r.toDevice) EXPECT_FALSE(t.deleted) << r.Summary();
            // Found on both sides is paired, not deleted.
            for (const PacketTransfer& t : r.fromDevice) {
                EXPECT_FALSE(t.deleted) << r.Summary();
                if (!t.matched) {
                    EXPECT_NE(t.hr, SYNC_E_ITEM_NOT_KEPT) << r.Summary();
                }
            }
            EXPECT_TRUE(r.deletedOnDesktop.empty()) << r.Summary();
        }
        ExpectItemsAsBefore(kAllTypes);
        ExpectNothingMoves();
    }

    // Removes the device side through the CAB installer and installs it
    // again (the agent lets its providers go meanwhile).
    void Reinstall(std::vector<qb::ui::Action> answers = {}) {
        agent_->Disconnect();
        {
            MachineScope onDevice(Device());
            ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            const cab::Package package = QuillbridgePackage();
            EXPECT_EQ(cab::Uninstall(package), S_OK);
            ASSERT_NO_FATAL_FAILURE(between_());
            qb::ui::PushActions(std::move(answers));
            EXPECT_EQ(cab::Install(package), S_OK);
            EXPECT_TRUE(qb::ui::ScriptErrors().empty());
            CoUninitialize();
        }
        agent_ = std::make_unique<DeviceAgent>(world_.partnerBit);
        ASSERT_EQ(agent_->Connect(SessionTypes()), S_OK);
    }

    TempFolder folder_{"qbloss"};
    SimWorld world_;
    std::unique_ptr<DeviceAgent> agent_;
    WorldView expected_;
    std::function<void()> between_ = [] {};  // runs between a removal and the installation
};

enum class Loss { Deleted, Emptied, Damaged };
enum class Repair { None, RemoveFile, ReinstallDevice, PutBackCopy };

struct LossCase {
    const char* name;
    const char* file;  // under the world's folder
    Loss loss;
    bool worldOpens;                       // the world opens with the file as it is
    std::vector<std::string> refused;      // the types whose sessions stop, naming the file
    Repair repair;                         // what the user does then
    std::vector<std::string> remerged;     // the types whose next session re-merges
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

const LossCase kLosses[] = {
    {"ChangeVolumeDeleted", "device/fs/tessaril.vol", Loss::Deleted, true, {}, Repair::None, kAllTypes},
    {"ChangeVolumeEmptied", "device/fs/tessaril.vol", Loss::Emptied, false, {}, Repair::RemoveFile, kAllTypes},
    {"ChangeVolumeDamaged", "device/fs/tessaril.vol", Loss::Damaged, false, {}, Repair::RemoveFile, kAllTypes},
    // Without its message store the device has no account: the user
    // installs the device side again, which makes a new change volume too.
    {"MessageStoreDamaged", "device/mapi.db", Loss::Damaged, true, {"Message"}, Repair::ReinstallDevice, kAllTypes},
    {"MessageStoreEmptied", "device/mapi.db", Loss::Emptied, true, {"Message"}, Repair::ReinstallDevice, kAllTypes},
    // Removed, it is made anew without the account: mail stops, saying so.
    {"MessageStoreDeleted", "device/mapi.db", Loss::Deleted, true, {"Message"}, Repair::ReinstallDevice, kAllTypes},
    {"ItemStoreDamaged", "device/pim.db", Loss::Damaged, true, {"Address", "Dayvex"}, Repair::RemoveFile,
     {"Address", "Dayvex"}},
    {"ItemStoreEmptied", "device/pim.db", Loss::Emptied, true, {"Address", "Dayvex"}, Repair::RemoveFile,
     {"Address", "Dayvex"}},
    // A copy the user kept is the same store: no re-merge.
    {"AddressBookEmptied", kAddressBook, Loss::Emptied, true, {"Address"}, Repair::PutBackCopy, {}},
    {"IdentitiesEmptied", "desktop/harness/identities.db", Loss::Emptied, true, kAllTypes, Repair::RemoveFile,
     kAllTypes},
    {"IdentitiesDeleted", "desktop/harness/identities.db", Loss::Deleted, true, {}, Repair::None, kAllTypes},
    // The device manager's memory: emptied it is refused; lost, every type
    // re-merges.
    {"AgentStoreEmptied", "device/harness/agent.db", Loss::Emptied, true, kAllTypes, Repair::RemoveFile, kAllTypes},
    {"AgentStoreDeleted", "device/harness/agent.db", Loss::Deleted, true, {}, Repair::None, kAllTypes},
    // The mail client's index: its messages cannot be read without it.
    {"MailIndexDeleted", "desktop/C/Users/user/AppData/Local/Mail Store/*/store.db", Loss::Deleted, true, {"Message"},
     Repair::PutBackCopy, {}},
};

void RemoveStoreFile(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix);
}

class StoreLossCases : public StoreLoss, public ::testing::WithParamInterface<LossCase> {};

TEST_P(StoreLossCases, RefusesWhatCannotBeReadAndReMergesWhatWasMadeAnew) {
    const LossCase& c = GetParam();
    const std::string file = File(c.file);
    Close();
    ASSERT_TRUE(fs::exists(file)) << file;
    const std::string copy = folder_.Path() + "/copy";
    fs::copy_file(file, copy);
    switch (c.loss) {
    case Loss::Deleted:
        RemoveStoreFile(file);
        break;
    case Loss::Emptied:
        RemoveStoreFile(file);
        std::ofstream(file).close();
        break;
    case Loss::Damaged: {
        // A page of garbage in the middle of the file.
        const auto size = fs::file_size(file);
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(std::max<std::uintmax_t>(4096, size / 2 / 4096 * 4096)));
        const std::string garbage(4096, '\x5A');
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
        break;
    }
    }

    const std::string named = fs::path(file).filename().string();
    if (!c.worldOpens) {
        // The device's services cannot start on it (their tests show how):
        // the volume refuses its file, naming it, and no sync can begin.
        ASSERT_EQ(OpenWorld(World()), S_OK);
        {
            MachineScope onDevice(Device());
            CEGUID volume{};
            std::u16string path = u"\\tessaril.vol";
            EXPECT_FALSE(CeMountDBVol(&volume, path.data(), OPEN_EXISTING));
            const std::vector<std::string> reasons = TakeStoreRefusals(Device());
            EXPECT_TRUE(std::any_of(reasons.begin(), reasons.end(),
                                    [&](const std::string& why) { return why.find(named) != std::string::npos; }));
        }
        CloseWorld();
    } else if (c.refused.empty()) {
        // Made anew at once: this sync re-merges.
        ASSERT_NO_FATAL_FAILURE(Open());
        ExpectRemerged(Sync(), c.remerged);
        return;
    } else {
        ASSERT_NO_FATAL_FAILURE(Open());
        const SyncReport refused = Sync(false);
        EXPECT_EQ(refused.Moved(), 0u) << SummaryTable(refused);
        std::vector<std::string> readable;
        for (const std::string& type : kAllTypes) {
            SCOPED_TRACE(type);
            const SessionResult& r = Of(refused, type);
            if (!Contains(c.refused, type)) {
                EXPECT_EQ(r.hr, S_OK) << r.Summary();
                readable.push_back(type);
                continue;
            }
            EXPECT_TRUE(FAILED(r.hr)) << r.Summary();
            EXPECT_TRUE(std::any_of(r.refusals.begin(), r.refusals.end(),
                                    [&](const std::string& why) { return why.find(named) != std::string::npos; }))
                << r.Summary();
            EXPECT_NE(SummaryTable(refused).find(named), std::string::npos) << SummaryTable(refused);
        }
        // What can be read is as it was.
        ExpectItemsAsBefore(readable);
        Close();
    }

    switch (c.repair) {
    case Repair::None:
    case Repair::RemoveFile:
    case Repair::ReinstallDevice:
        RemoveStoreFile(file);
        break;
    case Repair::PutBackCopy:
        RemoveStoreFile(file);
        fs::copy_file(copy, file);
        break;
    }
    ASSERT_NO_FATAL_FAILURE(Open());
    if (c.repair == Repair::ReinstallDevice) {
        ASSERT_NO_FATAL_FAILURE(Reinstall());
    }
    const SyncReport repaired = Sync();
    ExpectRemerged(repaired, c.remerged);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreLossCases, ::testing::ValuesIn(kLosses),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

// The user's mail client made a new, empty store (its old one lost): the
// re-merge sends the device's messages to the desktop, which keeps no new
// message of an Inbox; the device keeps them all the same, as it keeps
// everything else.
TEST_F(StoreLoss, AMailStoreMadeAnewLeavesTheDevicesMessagesOnTheDevice) {
    Close();
    fs::remove_all(World() + "/" + kMailStores);
    ASSERT_NO_FATAL_FAILURE(Open());
    {
        MachineScope onDesktop(Desktop());
        MailClientSetup client;
        DesktopMailStore mail;
        ASSERT_EQ(DesktopMailStore::Install(client, &mail), S_OK);
    }
    const SyncReport report = Sync();
    const SessionResult& mail = Of(report, "Message");
    EXPECT_NE(mail.remerge, "") << mail.Summary();
    EXPECT_GT(mail.remergeNotKept, 0u) << mail.Summary();
    const WorldView now = ReadWorld();
    EXPECT_EQ(Items(now.device, "Message"), Items(expected_.device, "Message")) << DescribeWorld(now);
    ExpectItemsAsBefore({"Address", "Dayvex"});
    ExpectNothingMoves();
    EXPECT_EQ(Items(ReadWorld().device, "Message"), Items(expected_.device, "Message"));
}

// Removing the device side takes its account's store and change volume
// along; installing it again gives a new account, whose store is empty.
// Mail resumes there, and the contacts, appointments and tasks that stayed
// on the device are found again, nothing deleted or doubled.
struct ReinstallCase {
    const char* name;
    bool takeover;  // the device has too many stores: the installation takes the ActiveSync account over first
};

void PrintTo(const ReinstallCase& c, std::ostream* os) { *os << c.name; }

const ReinstallCase kReinstalls[] = {{"OwnAccount", false}, {"AfterATakeoverAndItsGiveBack", true}};

class Reinstallation : public StoreLoss, public ::testing::WithParamInterface<ReinstallCase> {};

TEST_P(Reinstallation, MailResumesAndNothingIsDeletedOrDoubled) {
    const ReinstallCase& c = GetParam();
    if (c.takeover) {
        // Eight more stores: the installation offers the ActiveSync
        // account's store, which the user accepts; mail goes there.
        between_ = [] {
            for (char16_t i = u'1'; i <= u'8'; ++i) {
                const std::u16string name = u"Archive " + std::u16string(1, i);
                qb::mapi::EntryId store;
                ASSERT_EQ(qb::mapi::CreateStore(name, u"POP3-" + name, &store), S_OK);
            }
        };
        ASSERT_NO_FATAL_FAILURE(Reinstall({qb::ui::Answer(IDYES)}));
        ExpectRemerged(Sync(), kAllTypes);
        // The removal gives the store back to the ActiveSync account; the
        // user makes room for an account of its own.
        between_ = [] {
            for (const qb::mapi::StoreRow& row : qb::mapi::ListStores()) {
                if (row.displayName.rfind(u"Archive ", 0) == 0) {
                    ASSERT_EQ(qb::mapi::DeleteStore(row.entryId), S_OK);
                }
            }
        };
    }
    ASSERT_NO_FATAL_FAILURE(Reinstall());
    const SyncReport report = Sync();
    EXPECT_NE(Of(report, "Message").remerge.find("message store"), std::string::npos) << SummaryTable(report);
    ExpectRemerged(report, kAllTypes);
}

INSTANTIATE_TEST_SUITE_P(Device, Reinstallation, ::testing::ValuesIn(kReinstalls),
                         [](const ::testing::TestParamInfo<ReinstallCase>& info) { return std::string(info.param.name); });

// One synchronization of a world in a process of its own (the fault test's
// child), killed right after the n-th commit of one side of the sync
// ("manager:<n>", "agent:<n>"; "0": run to its end). The commits each side
// made when it ran to its end; false when it did not.
struct Commits {
    long long manager = 0;
    long long agent = 0;
};

bool SyncInChild(const std::string& world, const std::string& killPoint, Commits* commits = nullptr) {
    const std::string result = world + ".result";
    char* argv[] = {const_cast<char*>(QB_CRASH_CHILD), const_cast<char*>(world.c_str()),
                    const_cast<char*>(killPoint.c_str()), const_cast<char*>(result.c_str()), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, QB_CRASH_CHILD, nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    std::ifstream in(result);
    std::string key;
    Commits made;
    int ok = 0;
    in >> key >> made.manager >> made.agent >> key >> ok;
    if (commits) *commits = made;
    return ok == 1;
}

// ---- The cases the re-merge was reported wrong in, each on both sides ----------------

// Changes on both sides since the seeding, none of them a deletion, each
// round synchronized: what a store put back from a copy taken before them
// no longer holds.
void TwoRoundsOfChanges(const std::function<SyncReport()>& sync) {
    ASSERT_EQ(AddDesktopContact({"Gina", "Holt", "gina@example.com", "+1 555 0150", {}}), S_OK);
    ASSERT_EQ(AddDesktopAppointment("Site visit", {2024, 2, 5, 10, 0}), S_OK);
    ASSERT_EQ(AddDesktopMail({"Agenda", "Ann Lee", "ann@example.com", "dana@corvanta.example", "The agenda.", "", {}, false}),
              S_OK);
    ASSERT_EQ(AddDeviceContact({"Hana", "Ito", "hana@example.com", "+1 555 0160", {}}), S_OK);
    ASSERT_EQ(SetDeviceContactPhone("Ann Lee", "+1 555 0111"), S_OK);
    sync();
    ASSERT_EQ(SetDesktopContactPhone("Evan Park", "+1 555 0222"), S_OK);
    ASSERT_EQ(SetDesktopRead("Quarterly figures", true), S_OK);
    ASSERT_EQ(AddDeviceTask("Call the bank", {2024, 2, 7, 0, 0}), S_OK);
    ASSERT_EQ(SetDeviceCalendarSubject("Dentist", "Dentist (moved)"), S_OK);
    sync();
}

// No line of the table claims a change on both sides.
void ExpectNoClaimedConflict(const SyncReport& report) {
    EXPECT_EQ(SummaryTable(report).find("changed on both sides"), std::string::npos) << SummaryTable(report);
}

// 1. A store put back from an older copy (last week's backup) is noticed:
// its types re-merge, what the copy lacks is not taken for deleted on the
// other side, the other side's newer versions win over the copy's older
// ones, and both sides end as they were before it was put back.
struct PutBackCase {
    const char* name;
    const char* file;  // under the world's folder; nullptr: the calendar stand-in's items
    std::vector<std::string> remerged;
};

void PrintTo(const PutBackCase& c, std::ostream* os) { *os << c.name; }

const PutBackCase kPutBack[] = {
    {"ItemStore", "device/pim.db", {"Address", "Dayvex"}},
    {"MessageStore", "device/mapi.db", {"Message"}},
    {"AddressBook", kAddressBook, {"Address"}},
    {"CalendarItems", nullptr, {"Dayvex"}},
    {"ChangeVolume", "device/fs/tessaril.vol", kAllTypes},
    {"AgentStore", "device/harness/agent.db", kAllTypes},
    {"Identities", "desktop/harness/identities.db", kAllTypes},
};

using KeeperValues = std::vector<std::tuple<std::u16string, DWORD, std::vector<BYTE>>>;

KeeperValues ReadKeeperItems() {
    KeeperValues values;
    MachineScope onDesktop(Desktop());
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, ToUtf16(KEEPER_ITEMS_KEY).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return values;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cch = 256, type = 0, size = 0;
        if (RegEnumValueW(key, i, name, &cch, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
        std::vector<BYTE> data(size);
        cch = 256;
        if (RegEnumValueW(key, i, name, &cch, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
        values.emplace_back(std::u16string(name, cch), type, std::move(data));
    }
    RegCloseKey(key);
    return values;
}

void PutKeeperItemsBack(const KeeperValues& values) {
    MachineScope onDesktop(Desktop());
    ASSERT_EQ(RegDeleteTreeOf(Desktop(), HKEY_CURRENT_USER, ToUtf16(KEEPER_ITEMS_KEY)), ERROR_SUCCESS);
    for (const auto& [name, type, data] : values)
        ASSERT_EQ(RegSetBinary(Desktop(), HKEY_CURRENT_USER, ToUtf16(KEEPER_ITEMS_KEY), name, data, type), ERROR_SUCCESS);
}

class PutBack : public StoreLoss, public ::testing::WithParamInterface<PutBackCase> {};

TEST_P(PutBack, ACopyFromTwoSyncsAgoReMergesAndLosesNothingOnEitherSide) {
    const PutBackCase& c = GetParam();
    const std::string copy = folder_.Path() + "/copy";
    KeeperValues keeper;
    if (c.file) {
        Close();
        fs::copy_file(File(c.file), copy);
        ASSERT_NO_FATAL_FAILURE(Open());
    } else {
        keeper = ReadKeeperItems();
    }
    ASSERT_NO_FATAL_FAILURE(TwoRoundsOfChanges([&] { return Sync(); }));
    ExpectNothingMoves();
    expected_ = ReadWorld();
    if (c.file) {
        Close();
        RemoveStoreFile(File(c.file));
        fs::copy_file(copy, File(c.file));
        ASSERT_NO_FATAL_FAILURE(Open());
    } else {
        ASSERT_NO_FATAL_FAILURE(PutKeeperItemsBack(keeper));
    }
    const SyncReport report = Sync();
    for (const std::string& type : c.remerged)
        EXPECT_NE(Of(report, type).remerge.find("older copy"), std::string::npos) << SummaryTable(report);
    ExpectNoClaimedConflict(report);
    ExpectRemerged(report, c.remerged);
}

INSTANTIATE_TEST_SUITE_P(Stores, PutBack, ::testing::ValuesIn(kPutBack),
                         [](const ::testing::TestParamInfo<PutBackCase>& info) { return std::string(info.param.name); });

// 1. (cont.) The original Pocket Outlook store put back after a re-merge had
// made a new one: it is another store now, whose items are found on both
// sides by content; none is doubled, and no nameless contact or empty
// appointment comes from records that named the new store's items.
TEST_F(StoreLoss, TheOriginalItemStorePutBackAfterANewOneDoublesNothing) {
    Close();
    const std::string original = folder_.Path() + "/original";
    fs::copy_file(File("device/pim.db"), original);
    RemoveStoreFile(File("device/pim.db"));
    ASSERT_NO_FATAL_FAILURE(Open());
    ExpectRemerged(Sync(), {"Address", "Dayvex"});
    Close();
    RemoveStoreFile(File("device/pim.db"));
    fs::copy_file(original, File("device/pim.db"));
    ASSERT_NO_FATAL_FAILURE(Open());
    const SyncReport report = Sync();
    EXPECT_NE(Of(report, "Address").remerge.find("another one"), std::string::npos) << SummaryTable(report);
    ExpectRemerged(report, {"Address", "Dayvex"});
}

// 2. A re-merge leaves no pair different: the change volume lost (or the
// device side installed again) with the device's and the desktop's edits
// pending, and a deletion pending on the device. The device's edit reaches
// the desktop (it cannot have been the desktop's, which can tell), the
// desktop's goes to the device (the one line says that the two differed, no
// change is claimed for the device), the deletion is carried, and a further
// sync moves nothing.
struct PendingCase {
    const char* name;
    bool reinstall;
};

void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

class PendingEdits : public StoreLoss, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(PendingEdits, ReachTheOtherSideThroughTheReMerge) {
    ASSERT_EQ(SetDeviceContactPhone("Ben Ortiz", "+1 555 0400"), S_OK);
    ASSERT_EQ(SetDesktopContactPhone("Evan Park", "+1 555 0299"), S_OK);
    ASSERT_EQ(DeleteDeviceContact("Carla Nunez"), S_OK);
    ASSERT_EQ(SetDeviceCalendarSubject("Dentist", "Dentist (moved)"), S_OK);
    if (GetParam().reinstall) {
        ASSERT_NO_FATAL_FAILURE(Reinstall());
    } else {
        Close();
        RemoveStoreFile(File("device/fs/tessaril.vol"));
        ASSERT_NO_FATAL_FAILURE(Open());
    }
    const SyncReport report = Sync();
    EXPECT_NE(Of(report, "Address").remerge, "") << SummaryTable(report);
    ExpectNoClaimedConflict(report);
    EXPECT_NE(SummaryTable(report).find("\"Evan Park\" differs on the two sides (found by the re-merge), the desktop's"),
              std::string::npos)
        << SummaryTable(report);
    const WorldView now = ReadWorld();
    for (const SideView* side : {&now.desktop, &now.device}) {
        SCOPED_TRACE(side == &now.desktop ? "desktop" : "device");
        ASSERT_NE(side->FindContact("Ben Ortiz"), nullptr) << DescribeWorld(now);
        EXPECT_EQ(side->FindContact("Ben Ortiz")->phone, "+1 555 0400");
        ASSERT_NE(side->FindContact("Evan Park"), nullptr);
        EXPECT_EQ(side->FindContact("Evan Park")->phone, "+1 555 0299");
        EXPECT_GT(side->FindContact("Evan Park")->pictureBytes, 0u) << "his picture stays with him";
        EXPECT_EQ(side->CountContacts("Carla Nunez"), 0u);
        EXPECT_EQ(side->CountCalendar("Dentist (moved)"), 1u);
        EXPECT_EQ(side->CountCalendar("Dentist"), 0u);
    }
    ExpectBothSidesEqual(now);
    ExpectNothingMoves();
}

INSTANTIATE_TEST_SUITE_P(VolumeLost, PendingEdits,
                         ::testing::Values(PendingCase{"ChangeVolumeRemoved", false}, PendingCase{"DeviceReinstalled", true}),
                         [](const ::testing::TestParamInfo<PendingCase>& info) { return std::string(info.param.name); });

// 3. A re-merge cut short by kill -9 or Ctrl-C after the change volume was
// made anew, at commits spread over both sides of the sync: the next sync
// takes the recorded plan up, and both sides end as an uncut re-merge leaves
// them, every contact its own (a desktop contact is never written over a
// device contact it was not paired with).
TEST_F(StoreLoss, AReMergeCutShortEndsAsAnUncutOne) {
    ASSERT_EQ(SetDeviceContactPhone("Ben Ortiz", "+1 555 0400"), S_OK);
    ASSERT_EQ(SetDesktopContactPhone("Evan Park", "+1 555 0299"), S_OK);
    ASSERT_EQ(AddDesktopContact({"Desk", "802-2", "desk802@example.com", "+1 555 0802", {}}), S_OK);
    ASSERT_EQ(AddDeviceContact({"Dev", "803", "dev803@example.com", "+1 555 0803", {}}), S_OK);
    ASSERT_EQ(MoveDeviceMailToDeleted("Nightly build passed"), S_OK);
    ASSERT_EQ(AddDesktopAppointment("Review", {2024, 2, 9, 14, 0}), S_OK);
    Close();
    RemoveStoreFile(File("device/fs/tessaril.vol"));
    const std::string lost = folder_.Path() + "/lost";
    fs::copy(World(), lost, fs::copy_options::recursive);

    const std::string whole = folder_.Path() + "/whole";
    fs::copy(lost, whole, fs::copy_options::recursive);
    Commits commits;
    ASSERT_TRUE(SyncInChild(whole, "0", &commits));
    ASSERT_NO_FATAL_FAILURE(Open(whole));
    const WorldView uncut = ReadWorld();
    Close();
    ExpectBothSidesEqual(uncut);
    for (const SideView* side : {&uncut.desktop, &uncut.device}) {
        ASSERT_EQ(side->CountContacts("Desk 802-2"), 1u) << DescribeWorld(uncut);
        ASSERT_NE(side->FindContact("Evan Park"), nullptr);
        EXPECT_GT(side->FindContact("Evan Park")->pictureBytes, 0u);
    }
    ASSERT_GT(commits.manager, 0);
    ASSERT_GT(commits.agent, 0);
    for (const auto& [side, made] : {std::pair<std::string, long long>{"manager", commits.manager},
                                     std::pair<std::string, long long>{"agent", commits.agent}}) {
        for (long long k = 1; k < made; k += std::max(1LL, made / 3)) {
            // Killed, or interrupted as Ctrl-C does, in turn.
            const std::string point = side + ":" + std::to_string(k) + (k % 2 ? "" : ":int");
            SCOPED_TRACE("cut after commit " + point + " of " + std::to_string(made));
            const std::string cut = folder_.Path() + "/cut-" + side + std::to_string(k);
            fs::copy(lost, cut, fs::copy_options::recursive);
            SyncInChild(cut, point);
            ASSERT_TRUE(SyncInChild(cut, "0")) << "the sync after the cut runs to its end";
            ASSERT_NO_FATAL_FAILURE(Open(cut));
            const WorldView now = ReadWorld();
            for (const std::string& type : kAllTypes) {
                SCOPED_TRACE(type);
                EXPECT_EQ(Items(now.desktop, type), Items(uncut.desktop, type)) << DescribeWorld(now);
                EXPECT_EQ(Items(now.device, type), Items(uncut.device, type)) << DescribeWorld(now);
            }
            ExpectNothingMoves();
            Close();
            fs::remove_all(cut);
        }
    }
}

// 4. A sent message is sent once: a device Outbox message that a re-merge
// sends leaves the Outbox, and later re-merges (the change volume lost
// again, the message store put back from a copy that still holds it in
// its Outbox) find it sent and do not send it again.
TEST_F(StoreLoss, ADeviceMessageIsSentOnceWhateverReMergesFollow) {
    Close();
    const std::string beforeSend = folder_.Path() + "/mapi-before";
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(ComposeDeviceMail({"From the road", "", "", "ben@example.com", "Back on Monday.", "", {}, false}), S_OK);
    Close();
    fs::copy_file(File("device/mapi.db"), beforeSend);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("re-merge " + std::to_string(i + 1));
        if (i == 3) {
            RemoveStoreFile(File("device/mapi.db"));
            fs::copy_file(beforeSend, File("device/mapi.db"));
        } else {
            RemoveStoreFile(File("device/fs/tessaril.vol"));
        }
        ASSERT_NO_FATAL_FAILURE(Open());
        const SyncReport report = Sync();
        EXPECT_NE(Of(report, "Message").remerge, "") << SummaryTable(report);
        const WorldView now = ReadWorld();
        EXPECT_EQ(now.desktop.CountMail("From the road", "Sent Items"), 1u) << DescribeWorld(now);
        EXPECT_EQ(now.device.CountMail("From the road", "Outbox"), 0u) << DescribeWorld(now);
        EXPECT_EQ(now.device.CountMail("From the road", "Sent Items"), 1u) << DescribeWorld(now);
        ExpectNothingMoves();
        Close();
    }
    ASSERT_NO_FATAL_FAILURE(Open());
}

// 5. The device manager's own memory lost: every type re-merges; the
// device's deletion pending then reaches the desktop, its edit too, and no
// line names a change nobody made.
TEST_F(StoreLoss, TheDeviceManagersMemoryLostReMergesEveryTypeAndCarriesWhatWasPending) {
    ASSERT_EQ(DeleteDeviceContact("Carla Nunez"), S_OK);
    ASSERT_EQ(SetDeviceContactPhone("Ben Ortiz", "+1 555 0400"), S_OK);
    ASSERT_EQ(SetDesktopContactPhone("Evan Park", "+1 555 0299"), S_OK);
    Close();
    RemoveStoreFile(File("device/harness/agent.db"));
    ASSERT_NO_FATAL_FAILURE(Open());
    const SyncReport report = Sync();
    for (const std::string& type : kAllTypes)
        EXPECT_NE(Of(report, type).remerge.find("agent.db was lost"), std::string::npos) << SummaryTable(report);
    EXPECT_TRUE(Of(report, "Address").conflicts.empty()) << SummaryTable(report);
    EXPECT_EQ(SummaryTable(report).find("conflict"), std::string::npos) << SummaryTable(report);
    const WorldView now = ReadWorld();
    for (const SideView* side : {&now.desktop, &now.device}) {
        SCOPED_TRACE(side == &now.desktop ? "desktop" : "device");
        EXPECT_EQ(side->CountContacts("Carla Nunez"), 0u) << DescribeWorld(now);
        ASSERT_NE(side->FindContact("Ben Ortiz"), nullptr);
        EXPECT_EQ(side->FindContact("Ben Ortiz")->phone, "+1 555 0400");
        ASSERT_NE(side->FindContact("Evan Park"), nullptr);
        EXPECT_EQ(side->FindContact("Evan Park")->phone, "+1 555 0299");
    }
    ExpectBothSidesEqual(now);
    ExpectNothingMoves();
}

}  // namespace
}  // namespace qb::harness
