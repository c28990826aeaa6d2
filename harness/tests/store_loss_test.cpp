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
            for (const PacketTransfer& t : r.fromDevice) {
                EXPECT_FALSE(t.deleted) << r.Summary();
                EXPECT_NE(t.hr, SYNC_E_ITEM_NOT_KEPT) << r.Summary();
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

// One synchronization of a world in a process of its own (the crash test's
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

// A re-merge killed at any of its commits: the next sync finishes it, and
// the journals keep it from doubling anything.
struct KilledCase {
    const char* name;
    const char* removed;     // a store file removed with the world closed, or nothing
    bool calendarMadeAgain;  // the calendar stand-in's items removed, one of them made again by the user
};

void PrintTo(const KilledCase& c, std::ostream* os) { *os << c.name; }

const KilledCase kKilled[] = {
    // The desktop's contacts, appointments and tasks go to the device anew.
    {"ItemStoreRemoved", "device/pim.db", false},
    // The device's appointments and tasks go to the desktop anew, but the one
    // made again, which the stand-in finds a duplicate of.
    {"CalendarItemsMadeAnew", nullptr, true},
};

class KilledRemerge : public StoreLoss, public ::testing::WithParamInterface<KilledCase> {};

TEST_P(KilledRemerge, IsFinishedByTheNextSync) {
    const KilledCase& c = GetParam();
    if (c.calendarMadeAgain) {
        MachineScope onDesktop(Desktop());
        ASSERT_EQ(RegDeleteTreeOf(Desktop(), HKEY_CURRENT_USER, ToUtf16(KEEPER_ITEMS_KEY)), ERROR_SUCCESS);
        ASSERT_EQ(AddDesktopAppointment("Planning", {2024, 1, 15, 10, 0}), S_OK);
    }
    Close();
    if (c.removed) RemoveStoreFile(File(c.removed));
    const std::string lost = folder_.Path() + "/lost";
    fs::copy(World(), lost, fs::copy_options::recursive);

    const std::string whole = folder_.Path() + "/whole";
    fs::copy(lost, whole, fs::copy_options::recursive);
    Commits commits;
    ASSERT_TRUE(SyncInChild(whole, "0", &commits));
    ASSERT_GT(commits.manager, 0);
    ASSERT_GT(commits.agent, 0);
    // Kills spread over the whole sync, on both sides of it.
    for (const auto& [side, made] : {std::pair<std::string, long long>{"manager", commits.manager},
                                     std::pair<std::string, long long>{"agent", commits.agent}}) {
        for (long long k = 1; k < made; k += std::max(1LL, made / 4)) {
            const std::string point = side + ":" + std::to_string(k);
            SCOPED_TRACE("killed after commit " + point + " of " + std::to_string(made));
            const std::string cut = folder_.Path() + "/cut-" + side + std::to_string(k);
            fs::copy(lost, cut, fs::copy_options::recursive);
            SyncInChild(cut, point);
            ASSERT_TRUE(SyncInChild(cut, "0")) << "the sync after the kill runs to its end";
            ASSERT_NO_FATAL_FAILURE(Open(cut));
            ExpectItemsAsBefore(kAllTypes);
            ExpectNothingMoves();
            Close();
            fs::remove_all(cut);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kills, KilledRemerge, ::testing::ValuesIn(kKilled),
                         [](const ::testing::TestParamInfo<KilledCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qb::harness
