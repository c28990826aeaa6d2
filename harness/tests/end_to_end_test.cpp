// The two machines of a world synchronized through both managers: the
// desktop manager's sessions with the mail and contacts providers, and the
// device sync agent over the device provider, the device installed through
// its CAB installer.
#include "DeviceAgent.h"
#include "SyncRun.h"
#include "WorldData.h"
#include "WorldSetup.h"

#include <PacketCodec.h>

#include <desktop/mailstore.h>
#include <device/mapi.h>
#include <device/mapitags.h>
#include <qb/imaging.h>
#include <qb/mailstore.h>
#include <qb/registry.h>
#include <qb/tempworld.h>
#include <qb/world.h>

#include <gtest/gtest.h>

#include <memory>

namespace qb::harness {
namespace {

// Passes everything on to the agent and keeps the device's changes it
// carried, packets included.
class Tap : public DeviceSide {
public:
    explicit Tap(DeviceAgent& agent) : agent_(agent) {}
    HRESULT BeginSession(const std::string& type) override { return agent_.BeginSession(type); }
    void EndSession(std::int64_t journal) override { agent_.EndSession(journal); }
    HRESULT SyncData(SDREQUESTW* request) override { return agent_.SyncData(request); }
    HRESULT ReceivePacket(const DeviceWrite& write, DWORD* oid) override { return agent_.ReceivePacket(write, oid); }
    bool WriteOutcome(std::int64_t journal, HRESULT* hr, DWORD* oid) override {
        return agent_.WriteOutcome(journal, hr, oid);
    }
    std::vector<DeviceChange> TakeChanges() override {
        std::vector<DeviceChange> changes = agent_.TakeChanges();
        taken.insert(taken.end(), changes.begin(), changes.end());
        return changes;
    }
    void ChangeResult(const DeviceChange& change, HRESULT hr) override { agent_.ChangeResult(change, hr); }
    HRESULT DeleteObject(DWORD oid) override { return agent_.DeleteObject(oid); }

    std::vector<DeviceChange> taken;

private:
    DeviceAgent& agent_;
};

// One 32-bit property of a packet (0 when absent).
DWORD PacketValue(const Bytes& packet, DWORD tag) {
    CPacketReader reader;
    BeginReadPacket(&reader, packet.data(), static_cast<UINT>(packet.size()));
    const DWORD count = ReadPacketCount(&reader);
    for (DWORD i = 0; i < count; ++i) {
        DWORD t = 0;
        const void* value = ReadProperty(&reader, &t);
        if (!value) break;
        if (t == tag) return PacketReadU32(value);
    }
    return 0;
}

NewMail Mail(const std::string& subject, std::vector<NewMail::File> files = {}) {
    return {subject, "Ann Lee", "ann@example.com", "dana@corvanta.example", "Body of " + subject + ".", "",
            std::move(files), false};
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string folder = folder_.Path() + "/world";
        std::string error;
        ASSERT_EQ(CreateSimWorld(folder, &error), S_OK) << error;
        ASSERT_EQ(OpenSimWorld(folder, &world_, &error), S_OK) << error;
        agent_ = std::make_unique<DeviceAgent>(world_.partnerBit);
        ASSERT_EQ(agent_->Connect(SessionTypes()), S_OK);
        tap_ = std::make_unique<Tap>(*agent_);
    }
    void TearDown() override {
        if (agent_) agent_->Disconnect();
        CloseSimWorld();
    }

    SyncReport Sync(ConflictWinner winner = ConflictWinner::Desktop) {
        tap_->taken.clear();
        SyncOptions options;
        options.winner = winner;
        options.through = tap_.get();
        SyncReport report = RunSync(world_, *agent_, options);
        EXPECT_TRUE(report.Succeeded()) << SummaryTable(report);
        return report;
    }
    static const SessionResult& Of(const SyncReport& report, const std::string& type) {
        for (const TypeSync& t : report.types)
            if (t.type == type) return t.result;
        static const SessionResult none;
        ADD_FAILURE() << type << " did not run";
        return none;
    }
    // The agent's own view of what waits, before a session takes it.
    void ExpectNothingMoves() {
        const SyncReport again = Sync();
        EXPECT_EQ(again.Moved(), 0u) << SummaryTable(again);
    }

    TempFolder folder_{"qbe2e"};
    SimWorld world_;
    std::unique_ptr<DeviceAgent> agent_;
    std::unique_ptr<Tap> tap_;
};

TEST_F(EndToEnd, ADesktopMessageReachesTheDeviceInboxWithItsChosenAttachmentsAndIsNotReportedBack) {
    ASSERT_EQ(AddDesktopMail(Mail("Figures", {{"figures.csv", "q1,q2\n1,2\n"}, {"report.pdf", std::string(30 * 1024, 'r')}})),
              S_OK);
    const SyncReport first = Sync();
    const SessionResult& mail = Of(first, "Message");
    ASSERT_EQ(mail.toDevice.size(), 1u);
    EXPECT_TRUE(mail.fromDevice.empty()) << "the device does not send back what it was given";

    const WorldView view = ReadWorld();
    const MailView* got = view.device.FindMail("Figures", "Inbox");
    ASSERT_NE(got, nullptr) << DescribeWorld(view);
    EXPECT_NE(got->body.find("Body of Figures."), std::string::npos);
    ASSERT_EQ(got->attachments.size(), 2u);
    EXPECT_EQ(got->attachments[0].name, "figures.csv");
    EXPECT_EQ(got->attachments[0].content, 10u) << "under the size limit: its content came";
    EXPECT_EQ(got->attachments[1].name, "report.pdf");
    EXPECT_EQ(got->attachments[1].content, 0u) << "above the size limit: its name only";
    EXPECT_FALSE(got->read);
    ExpectNothingMoves();
}

TEST_F(EndToEnd, AMessageComposedOnTheDeviceIsSentAndLeavesTheOutbox) {
    struct Case {
        bool noKeepSent;
        size_t deviceSentItems;
    };
    for (const Case c : {Case{false, 1}, Case{true, 0}}) {
        SCOPED_TRACE(c.noKeepSent ? "the device keeps no sent mail" : "the device keeps sent mail");
        ASSERT_EQ(RegSetDword(Device(), HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", u"NoKeepSentOver",
                              c.noKeepSent ? 1 : 0),
                  ERROR_SUCCESS);
        const std::string subject = c.noKeepSent ? "Second reply" : "First reply";
        NewMail reply = Mail(subject, {{"notes.txt", "Q2 up 12%.\n"}});
        reply.to = "ben@example.com;carla@example.com";
        ASSERT_EQ(ComposeDeviceMail(reply), S_OK);
        const SyncReport report = Sync();
        const SessionResult& mail = Of(report, "Message");
        ASSERT_EQ(mail.fromDevice.size(), 1u) << SummaryTable(report);
        EXPECT_EQ(mail.fromDevice[0].hr, SYNC_E_ITEM_NOT_KEPT);

        const WorldView view = ReadWorld();
        EXPECT_EQ(view.device.CountMail(subject, "Outbox"), 0u) << DescribeWorld(view);
        EXPECT_EQ(view.device.CountMail(subject, "Sent Items"), c.deviceSentItems);
        const MailView* sent = view.desktop.FindMail(subject, "Sent Items");
        ASSERT_NE(sent, nullptr) << DescribeWorld(view);
        EXPECT_EQ(sent->attachmentCount, 1u);

        // Sent through Simple MAPI as a real message, attachment included.
        MachineScope onDesktop(Desktop());
        DesktopMailStore store;
        ASSERT_EQ(DesktopMailStore::Open("", &store), S_OK);
        std::string eml;
        for (const MailMessageInfo& m : store.Messages(store.SpecialFolder(FOLDER_SENT)))
            if (m.subject == subject) {
                ASSERT_EQ(store.GetSource(m.id, &eml), S_OK);
            }
        EXPECT_NE(eml.find("ben@example.com"), std::string::npos);
        EXPECT_NE(eml.find("carla@example.com"), std::string::npos);
        EXPECT_NE(eml.find("notes.txt"), std::string::npos);
        EXPECT_NE(eml.find("Body of " + subject), std::string::npos);
    }
    ExpectNothingMoves();
}

TEST_F(EndToEnd, ReadStateAndADownloadRequestComeBackAndTheContentFollows) {
    ASSERT_EQ(AddDesktopMail(Mail("Report", {{"report.pdf", std::string(30 * 1024, 'r')}})), S_OK);
    Sync();
    ASSERT_EQ(SetDeviceRead("Report"), S_OK);
    ASSERT_EQ(RequestDownload("Report"), S_OK);
    const SyncReport report = Sync();
    ASSERT_EQ(tap_->taken.size(), 1u) << SummaryTable(report);
    const Bytes& packet = tap_->taken[0].packet;
    EXPECT_NE(PacketValue(packet, PR_MESSAGE_FLAGS) & 0x1, 0u) << "the read state comes back";
    EXPECT_NE(PacketValue(packet, PR_MSG_STATUS) & 0x00001000, 0u) << "so does the request";

    const WorldView view = ReadWorld();
    const MailView* got = view.device.FindMail("Report", "Inbox");
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->attachments.size(), 1u);
    EXPECT_EQ(got->attachments[0].content, 30u * 1024) << "the desktop pushed what was asked for";
    EXPECT_EQ(got->status & 0x00001000, 0u) << "nothing left wanting";
    ExpectNothingMoves();
}

TEST_F(EndToEnd, DeletionsTravelBothWays) {
    for (const char* subject : {"Gone on the desktop", "Gone on the device"}) ASSERT_EQ(AddDesktopMail(Mail(subject)), S_OK);
    ASSERT_EQ(AddDeviceContact({"Hana", "Ito", "hana@example.com", "", {}}), S_OK);
    ASSERT_EQ(AddDesktopContact({"Ivo", "Jansen", "ivo@example.com", "", {}}), S_OK);
    Sync();
    ASSERT_NE(ReadWorld().device.FindContact("Ivo Jansen"), nullptr);

    ASSERT_EQ(DeleteDesktopMail("Gone on the desktop"), S_OK);
    ASSERT_EQ(MoveDeviceMailToDeleted("Gone on the device"), S_OK);
    ASSERT_EQ(DeleteDeviceContact("Hana Ito"), S_OK);
    ASSERT_EQ(DeleteDesktopContact("Ivo Jansen"), S_OK);
    const SyncReport report = Sync();

    const WorldView view = ReadWorld();
    EXPECT_EQ(view.device.CountMail("Gone on the desktop"), 0u) << DescribeWorld(view);
    EXPECT_EQ(view.device.CountMail("Gone on the device"), 0u);
    const MailView* desktopCopy = view.desktop.FindMail("Gone on the device");
    EXPECT_TRUE(!desktopCopy || desktopCopy->folder == "Deleted Items") << "the desktop deleted its copy";
    EXPECT_EQ(view.desktop.CountContacts("Hana Ito"), 0u);
    EXPECT_EQ(view.device.CountContacts("Ivo Jansen"), 0u);
    EXPECT_EQ(Of(report, "Message").deletedOnDesktop.size(), 1u);
    ExpectNothingMoves();
}

TEST_F(EndToEnd, ContactsTravelBothWaysWithTheirPictures) {
    const std::vector<BYTE> jpeg = qb::imaging::MakeTestPicture(qb::imaging::PictureKind::Jpeg, 48, 48);
    const std::vector<BYTE> png = qb::imaging::MakeTestPicture(qb::imaging::PictureKind::Png, 40, 40);
    ASSERT_EQ(AddDeviceContact({"Ann", "Lee", "ann@example.com", "+1 555 0101", jpeg}), S_OK);
    ASSERT_EQ(AddDesktopContact({"Evan", "Park", "evan@work.example", "+1 555 0199", png}), S_OK);
    const SyncReport first = Sync();

    // The device's contact was listed for the desktop as a packet.
    ASSERT_EQ(tap_->taken.size(), 1u) << SummaryTable(first);
    EXPECT_TRUE(tap_->taken[0].isNew);
    EXPECT_FALSE(tap_->taken[0].packet.empty());

    WorldView view = ReadWorld();
    const ContactView* ann = view.desktop.FindContact("Ann Lee");
    ASSERT_NE(ann, nullptr) << DescribeWorld(view);
    EXPECT_EQ(ann->email, "ann@example.com");
    EXPECT_EQ(ann->phone, "+1 555 0101");
    EXPECT_EQ(ann->pictureBytes, jpeg.size()) << "the device's picture as it came";
    const ContactView* evan = view.device.FindContact("Evan Park");
    ASSERT_NE(evan, nullptr);
    EXPECT_EQ(evan->email, "evan@work.example");
    EXPECT_GT(evan->pictureBytes, 0u) << "the desktop's picture, made a device picture";
    ExpectNothingMoves();

    // Changes of either side's contacts reach the other.
    ASSERT_EQ(SetDeviceContactPhone("Evan Park", "+1 555 0200"), S_OK);
    ASSERT_EQ(SetDesktopContactPhone("Ann Lee", "+1 555 0300"), S_OK);
    Sync();
    view = ReadWorld();
    EXPECT_EQ(view.desktop.FindContact("Evan Park")->phone, "+1 555 0200");
    EXPECT_EQ(view.device.FindContact("Ann Lee")->phone, "+1 555 0300");
    EXPECT_EQ(view.desktop.contacts.size(), 2u);
    EXPECT_EQ(view.device.contacts.size(), 2u);
    ExpectNothingMoves();
}

TEST_F(EndToEnd, AContactOnBothSidesBeforeTheFirstSyncStaysOneContact) {
    ASSERT_EQ(AddDesktopContact({"Gina", "Holt", "", "+1 555 0150", {}}), S_OK);
    ASSERT_EQ(AddDeviceContact({"Gina", "Holt", "", "+1 555 0150", {}}), S_OK);
    const SyncReport report = Sync();
    const SessionResult& contacts = Of(report, "Address");
    ASSERT_EQ(contacts.fromDevice.size(), 1u) << SummaryTable(report);
    EXPECT_EQ(contacts.fromDevice[0].hr, SYNC_E_ITEM_NOT_KEPT);
    EXPECT_TRUE(contacts.fromDevice[0].duplicate);
    EXPECT_EQ(contacts.removeDuplicates, S_OK) << "asked after the first session";
    const WorldView view = ReadWorld();
    EXPECT_EQ(view.desktop.CountContacts("Gina Holt"), 1u) << DescribeWorld(view);
    EXPECT_EQ(view.device.CountContacts("Gina Holt"), 1u);
    ExpectNothingMoves();
}

TEST_F(EndToEnd, ChangesOnBothSidesGoToTheChosenWinner) {
    ASSERT_EQ(AddDesktopContact({"Jo", "Kim", "jo@example.com", "+1 555 0001", {}}), S_OK);
    Sync();
    struct Case {
        ConflictWinner winner;
        const char* kept;
    };
    for (const Case c : {Case{ConflictWinner::Desktop, "+1 555 0111"}, Case{ConflictWinner::Device, "+1 555 0222"}}) {
        SCOPED_TRACE(c.winner == ConflictWinner::Desktop ? "the desktop wins" : "the device wins");
        ASSERT_EQ(SetDesktopContactPhone("Jo Kim", "+1 555 0111"), S_OK);
        ASSERT_EQ(SetDeviceContactPhone("Jo Kim", "+1 555 0222"), S_OK);
        const SyncReport report = Sync(c.winner);
        ASSERT_EQ(Of(report, "Address").conflicts.size(), 1u) << SummaryTable(report);
        EXPECT_EQ(Of(report, "Address").conflicts[0].localDesc, "Jo Kim");
        const WorldView view = ReadWorld();
        EXPECT_EQ(view.desktop.FindContact("Jo Kim")->phone, c.kept);
        EXPECT_EQ(view.device.FindContact("Jo Kim")->phone, c.kept);
        ExpectNothingMoves();
    }
}

TEST_F(EndToEnd, TheAgentHearsOfDeviceChangesBetweenSessions) {
    ASSERT_EQ(AddDeviceContact({"Lea", "Moss", "lea@example.com", "", {}}), S_OK);
    Sync();
    EXPECT_EQ(agent_->WaitingChanges("Address"), 0u);
    ASSERT_EQ(SetDeviceContactPhone("Lea Moss", "+1 555 0400"), S_OK);
    EXPECT_TRUE(agent_->WaitForChanges("Address", 1)) << "ObjectNotify of the record the service changed";
    const SyncReport report = Sync();
    EXPECT_EQ(Of(report, "Address").fromDevice.size(), 1u);
    EXPECT_EQ(agent_->WaitingChanges("Address"), 0u);
}

}  // namespace
}  // namespace qb::harness
