// A disk that fills up in the middle of a synchronization, and space again:
// the contacts the device sent are written into the address book whole or
// not at all, and the next synchronization leaves every item on both sides
// exactly once, with its latest content.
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

#include <memory>
#include <ostream>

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

}  // namespace
}  // namespace qb::harness
