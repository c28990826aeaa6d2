// A disk that fills up in the middle of a synchronization, and space again:
// the contacts the device sent are written into the address book whole or
// not at all, and the next synchronization leaves every item on both sides
// exactly once, with its latest content. The sweep fills the disk at each
// write of a synchronization in turn (the platform's "WriteToDisk" fault:
// every store's pages, the mail client's message files, every file written
// on either machine), with changes of every kind waiting on both sides.
#include "DeviceAgent.h"
#include "SyncRun.h"
#include "TwoSidedWorld.h"
#include "WorldData.h"
#include "WorldSetup.h"

#include <device/mapi.h>
#include <qb/faults.h>
#include <qb/tempworld.h>
#include <qb/world.h>


#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <string>

namespace qb::harness {
namespace {

// Where the disk fills: after so many of the address book's saves have
// gone through.
struct FullAt {
    const char* name;
    int saves;
};
const FullAt kFullAt[] = {{"BeforeTheFirstSave", 0}, {"AfterOneSave", 1}, {"AfterTwoSaves", 2}};

void PrintTo(const FullAt& c, std::ostream* os) { *os << c.name; }

class FullDisk : public ::testing::TestWithParam<FullAt> {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(OpenTwoSidedWorld(folder_, &world_, &agent_)); }
    void TearDown() override {
        ClearFaults();
        CloseTwoSidedWorld(&agent_);
    }
    SyncReport Sync() { return RunSync(world_, *agent_); }

    TempFolder folder_{"qbfulldisk"};
    SimWorld world_;
    std::unique_ptr<DeviceAgent> agent_;
};

TEST_P(FullDisk, NothingIsLeftHalfMadeAndTheNextSyncCompletesEverything) {
    const NewContact deviceContacts[] = {{"Ann", "Lee", "ann@example.com", "+1 555 0101", {}},
                                         {"Ben", "Ode", "ben@example.com", "+1 555 0102", {}},
                                         {"Cai", "Wu", "cai@example.com", "+1 555 0103", {}}};
    for (const NewContact& c : deviceContacts) ASSERT_EQ(AddDeviceContact(c), S_OK);
    ASSERT_EQ(AddDesktopContact({"Evan", "Park", "evan@work.example", "+1 555 0199", {}}), S_OK);
    ASSERT_EQ(AddDesktopMail({"Budget", "Ann Lee", "ann@example.com", "dana@corvanta.example", "Numbers.", "", {}, false}),
              S_OK);
    ASSERT_EQ(AddDeviceAppointment({"Standup", {2024, 3, 11, 9, 0}, 1, {}, 0, {}}), S_OK);
    ASSERT_EQ(AddDeviceTask("Taxes", {2024, 4, 15, 0, 0}), S_OK);

    {
        // The disk is full from the given save on, for the rest of the sync.
        ScopedFault full("IMailUser::SaveChanges", static_cast<DWORD>(MAPI_E_NOT_ENOUGH_DISK), GetParam().saves, -1,
                         &Desktop());
        Sync();
        const WorldView view = ReadWorld();
        for (const ContactView& c : view.desktop.contacts) {
            EXPECT_FALSE(c.name.empty()) << "a contact without its name\n" << DescribeWorld(view);
            EXPECT_FALSE(c.phone.empty()) << c.name << " without its phone\n" << DescribeWorld(view);
        }
    }
    // Meanwhile the device user changes a contact.
    ASSERT_EQ(SetDeviceContactPhone("Ann Lee", "+1 555 0111"), S_OK);

    const SyncReport again = Sync();
    EXPECT_TRUE(again.Succeeded()) << SummaryTable(again);
    const WorldView view = ReadWorld();
    const std::string listing = DescribeWorld(view);
    struct Expected {
        const char* name;
        const char* email;
        const char* phone;
    };
    const Expected contacts[] = {{"Ann Lee", "ann@example.com", "+1 555 0111"},
                                 {"Ben Ode", "ben@example.com", "+1 555 0102"},
                                 {"Cai Wu", "cai@example.com", "+1 555 0103"},
                                 {"Evan Park", "evan@work.example", "+1 555 0199"}};
    for (const SideView* side : {&view.desktop, &view.device}) {
        EXPECT_EQ(side->contacts.size(), std::size(contacts)) << listing;
        for (const Expected& e : contacts) {
            SCOPED_TRACE(e.name);
            ASSERT_EQ(side->CountContacts(e.name), 1u) << listing;
            const ContactView* c = side->FindContact(e.name);
            EXPECT_EQ(c->email, e.email);
            EXPECT_EQ(c->phone, e.phone);
        }
        EXPECT_EQ(side->CountCalendar("Standup"), 1u) << listing;
        EXPECT_EQ(side->CountCalendar("Taxes"), 1u) << listing;
    }
    EXPECT_EQ(view.desktop.CountMail("Budget", "Inbox"), 1u) << listing;
    EXPECT_EQ(view.device.CountMail("Budget", "Inbox"), 1u) << listing;

    const SyncReport settled = Sync();
    EXPECT_EQ(settled.Moved(), 0u) << SummaryTable(settled);
}

INSTANTIATE_TEST_SUITE_P(Points, FullDisk, ::testing::ValuesIn(kFullAt),
                         [](const ::testing::TestParamInfo<FullAt>& info) { return std::string(info.param.name); });

// ---- The sweep ------------------------------------------------------------------------------

// What both sides hold once space has returned and a sync has run.
struct MailPlace {
    const char* subject;
    const char* desktop;  // its folder on the desktop, "" for none
    const char* device;   // on the device
};
const MailPlace kMail[] = {
    {"Welcome to Quillbridge", "Inbox", "Inbox"},
    {"Quarterly figures", "Inbox", "Inbox"},
    {"Nightly build passed", "Inbox", "Inbox"},
    {"Photos from the trip", "Deleted Items", ""},  // the device moved it to its Deleted Items
    {"From the road", "Sent Items", "Sent Items"},  // composed on the device, sent by the desktop
    {"Agenda for Monday", "Inbox", "Inbox"},        // new on the desktop
};
const struct {
    const char* name;
    const char* phone;
} kContacts[] = {{"Ann Lee", "+1 555 0101"},  {"Ben Ortiz", "+1 555 0300"}, {"Carla Nunez", ""},
                 {"Evan Park", "+1 555 0190"}, {"Dee Ray", "+1 555 0104"}, {"Fay Lin", "+1 555 0105"}};
const char* const kCalendar[] = {"Weekly review", "Dentist (moved)", "Send the figures", "Lunch"};

// The world every point starts from: the sample data synchronized once,
// then changes of every kind on both sides, waiting for the next sync.
void MakeSweepWorld(const std::string& folder) {
    std::string error;
    ASSERT_EQ(CreateSimWorld(folder, &error), S_OK) << error;
    SimWorld world;
    ASSERT_EQ(OpenSimWorld(folder, &world, &error), S_OK) << error;
    {
        ASSERT_EQ(SeedWorld(), S_OK);
        DeviceAgent agent(world.partnerBit);
        ASSERT_EQ(agent.Connect(SessionTypes()), S_OK);
        const SyncReport first = RunSync(world, agent);
        agent.Disconnect();
        ASSERT_TRUE(first.Succeeded()) << SummaryTable(first);
    }
    ASSERT_EQ(MoveDeviceMailToDeleted("Photos from the trip"), S_OK);
    ASSERT_EQ(ComposeDeviceMail({"From the road", "", "", "ben@example.com", "Greetings from the road.", "",
                                 {{"view.jpg", std::string(6000, 'v')}}, false}),
              S_OK);
    ASSERT_EQ(RequestDownload("Quarterly figures"), S_OK);
    ASSERT_EQ(SetDeviceContactPhone("Ben Ortiz", "+1 555 0300"), S_OK);
    ASSERT_EQ(AddDeviceContact({"Dee", "Ray", "dee@example.com", "+1 555 0104", {}}), S_OK);
    ASSERT_EQ(SetDeviceCalendarSubject("Dentist", "Dentist (moved)"), S_OK);
    ASSERT_EQ(AddDesktopMail({"Agenda for Monday", "Dana", "dana@corvanta.example", "dana@corvanta.example",
                              "Three points.", "", {{"agenda.txt", std::string(2000, 'a')}}, false}),
              S_OK);
    ASSERT_EQ(SetDesktopRead("Welcome to Quillbridge", true), S_OK);
    ASSERT_EQ(AddDesktopContact({"Fay", "Lin", "fay@example.com", "+1 555 0105", {}}), S_OK);
    ASSERT_EQ(SetDesktopContactPhone("Evan Park", "+1 555 0190"), S_OK);
    ASSERT_EQ(AddDesktopAppointment("Lunch", {2024, 1, 11, 12, 0}), S_OK);
    CloseSimWorld();
}

// Every object once on each side, where it belongs, with its latest content.
void ExpectSidesWhole(const WorldView& view) {
    const std::string listing = DescribeWorld(view);
    for (const MailPlace& m : kMail) {
        SCOPED_TRACE(m.subject);
        EXPECT_EQ(view.desktop.CountMail(m.subject), *m.desktop ? 1u : 0u) << listing;
        if (*m.desktop) {
            EXPECT_EQ(view.desktop.CountMail(m.subject, m.desktop), 1u) << listing;
        }
        EXPECT_EQ(view.device.CountMail(m.subject), *m.device ? 1u : 0u) << listing;
        if (*m.device) {
            EXPECT_EQ(view.device.CountMail(m.subject, m.device), 1u) << listing;
        }
    }
    EXPECT_EQ(view.desktop.mail.size(), std::size(kMail)) << listing;
    const MailView* figures = view.device.FindMail("Quarterly figures", "Inbox");
    ASSERT_NE(figures, nullptr) << listing;
    EXPECT_EQ(figures->status & 0x00001000u, 0u) << "the whole message came\n" << listing;
    ASSERT_EQ(figures->attachments.size(), 2u) << listing;
    for (const AttachmentView& a : figures->attachments) EXPECT_EQ(a.content, a.size) << a.name << "\n" << listing;
    for (const char* read : {"Welcome to Quillbridge"}) {
        EXPECT_TRUE(view.desktop.FindMail(read) && view.desktop.FindMail(read)->read) << listing;
        EXPECT_TRUE(view.device.FindMail(read) && view.device.FindMail(read)->read) << listing;
    }
    for (const SideView* side : {&view.desktop, &view.device}) {
        EXPECT_EQ(side->contacts.size(), std::size(kContacts)) << listing;
        for (const auto& c : kContacts) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(side->CountContacts(c.name), 1u) << listing;
            EXPECT_EQ(side->FindContact(c.name)->phone, c.phone) << listing;
        }
        EXPECT_EQ(side->calendar.size(), std::size(kCalendar)) << listing;
        for (const char* subject : kCalendar) EXPECT_EQ(side->CountCalendar(subject), 1u) << subject << "\n" << listing;
    }
}

// One point of the sweep: the template copied, the disk full from the given
// write of the sync on, then space again and two syncs.
struct PointResult {
    int checks = 0;  // writes the first sync tried
    SyncReport full, again, settled;
    WorldView view;
};

// Each sync opens the world as qbsim does (the device boots and its
// notification service starts over); QB_FULL_DISK_ONE_BOOT=1 keeps the
// world and the device agent open for all three, as a device that is not
// restarted between syncs (by hand: the device's services and the
// managers' stores are then tested too). The disk fills once the world is
// open.
void RunPoint(const std::string& templateFolder, const std::string& folder, int fullAt, PointResult* out) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::copy(templateFolder, folder,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
    ASSERT_FALSE(ec) << ec.message();
    const bool oneBoot = std::getenv("QB_FULL_DISK_ONE_BOOT") != nullptr;
    SimWorld world;
    std::unique_ptr<DeviceAgent> agent;
    auto open = [&] {
        std::string error;
        ASSERT_EQ(OpenSimWorld(folder, &world, &error), S_OK) << error;
        agent = std::make_unique<DeviceAgent>(world.partnerBit);
        ASSERT_EQ(agent->Connect(SessionTypes()), S_OK);
    };
    auto close = [&] {
        agent->Disconnect();
        agent.reset();
        CloseSimWorld();
    };
    ASSERT_NO_FATAL_FAILURE(open());
    InjectFault("WriteToDisk", ERROR_DISK_FULL, fullAt, -1);
    out->full = RunSync(world, *agent);
    out->checks = FaultChecks("WriteToDisk");
    ClearFault("WriteToDisk");
    for (SyncReport* next : {&out->again, &out->settled}) {
        if (!oneBoot) {
            close();
            ASSERT_NO_FATAL_FAILURE(open());
        }
        *next = RunSync(world, *agent);
        if (next == &out->again) out->view = ReadWorld();
    }
    close();
}

std::string SweepFolder() {
    return access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::string();
}

// Every write of the sync, one after another, is where the disk fills
// (QB_FULL_DISK_STRIDE=1, about a minute; by default every n-th, about 80
// points from an offset the printed QB_FULL_DISK_SEED gives, so that CI
// stays within seconds): once space returns one sync leaves every object
// once on each side, where it belongs, with its latest content, and a
// further sync moves nothing. QB_FULL_DISK_VERBOSE prints each session.
TEST(FullDiskSweep, NoMessageIsLostOrDoubledAndBothSidesAreEqualOnceSpaceReturns) {
    TempFolder base("qbfullsweep", SweepFolder());
    const std::string templateFolder = base.Path() + "/template";
    ASSERT_NO_FATAL_FAILURE(MakeSweepWorld(templateFolder));

    // The writes of a whole sync: the fault armed where it never fires.
    PointResult whole;
    ASSERT_NO_FATAL_FAILURE(RunPoint(templateFolder, base.Path() + "/point", 1 << 30, &whole));
    ASSERT_TRUE(whole.full.Succeeded()) << SummaryTable(whole.full);
    ASSERT_NO_FATAL_FAILURE(ExpectSidesWhole(whole.view));
    const int writes = whole.checks;
    ASSERT_GT(writes, 0);

    const char* strideText = std::getenv("QB_FULL_DISK_STRIDE");
    const int stride = strideText ? std::max(1, std::atoi(strideText)) : std::max(1, (writes + 79) / 80);
    const char* seedText = std::getenv("QB_FULL_DISK_SEED");
    const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : std::random_device{}();
    const int offset = static_cast<int>(seed % static_cast<unsigned>(stride));
    std::printf("full-disk sweep: %d writes per sync, every %d-th from %d (QB_FULL_DISK_SEED=%u)\n", writes, stride,
                offset, seed);
    for (int at = offset; at <= writes; at += stride) {
        SCOPED_TRACE(testing::Message() << "the disk full from write " << at << " of " << writes << " (QB_FULL_DISK_SEED="
                                        << seed << ", QB_FULL_DISK_STRIDE=" << stride << ")");
        PointResult point;
        ASSERT_NO_FATAL_FAILURE(RunPoint(templateFolder, base.Path() + "/point", at, &point));
        SCOPED_TRACE("the sync the disk filled in:\n" + SummaryTable(point.full) + "the sync after:\n" +
                     SummaryTable(point.again));
        if (std::getenv("QB_FULL_DISK_VERBOSE"))
            for (const SyncReport* r : {&point.full, &point.again})
                for (const TypeSync& t : r->types) std::printf("%s\n", t.result.Summary().c_str());
        EXPECT_TRUE(point.again.Succeeded()) << SummaryTable(point.full) << SummaryTable(point.again);
        ExpectSidesWhole(point.view);
        EXPECT_EQ(point.settled.Moved(), 0u) << SummaryTable(point.again) << SummaryTable(point.settled);
        if (HasFailure()) break;  // one point's account is enough
    }
}

}  // namespace
}  // namespace qb::harness
