// The two machines of a world synchronized through both managers: the
// desktop manager's sessions with the mail and contacts providers and the
// packet keeper that stands in for the desktop calendar provider, and the
// device sync agent over the device provider, the device installed through
// its CAB installer.
#include "DeviceAgent.h"
#include "SyncRun.h"
#include "TwoSidedWorld.h"
#include "WorldData.h"
#include "WorldSetup.h"

#include <PacketCodec.h>

#include <desktop/mailstore.h>
#include <device/mapi.h>
#include <device/mapitags.h>
#include <qb/faults.h>
#include <qb/imaging.h>
#include <qb/mailstore.h>
#include <qb/registry.h>
#include <qb/tempworld.h>
#include <qb/world.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

namespace qb::harness {
namespace {

// Passes everything on to the agent and keeps the device's changes it
// carried, packets included. Changes of its own (`forged`, by type) join the
// device's; their answers stay here.
class Tap : public DeviceSide {
public:
    // The tap holds the agent by reference and does not own it, so the agent has to stay alive for
    // as long as calls pass through the tap.
    explicit Tap(DeviceAgent& agent) : agent_(agent) {}
    HRESULT BeginSession(const std::string& type) override {
        // The type is remembered because TakeChanges has no type parameter and needs one to pick
        // the right list from `forged`.
        type_ = type;
        return agent_.BeginSession(type);
    }
    HRESULT EndSession(std::int64_t journal) override { return agent_.EndSession(journal); }
    std::vector<std::string> Refusals() override { return agent_.Refusals(); }
    HRESULT Recall(const Bytes& memory, const AnchorRecord& anchors, DeviceKnowledge* knowledge) override {
        return agent_.Recall(memory, anchors, knowledge);
    }
    HRESULT MarkAnchor(const Bytes& anchor) override { return agent_.MarkAnchor(anchor); }
    HRESULT Remerge(const std::string& why, const std::vector<RemergePair>& pairs, bool restart) override {
        return agent_.Remerge(why, pairs, restart);
    }
    Bytes ObjectPacket(DWORD oid) override { return agent_.ObjectPacket(oid); }
    void SessionCompleted() override { agent_.SessionCompleted(); }
    HRESULT SyncData(SDREQUESTW* request) override { return agent_.SyncData(request); }
    HRESULT ReceivePacket(const DeviceWrite& write, DWORD* oid) override { return agent_.ReceivePacket(write, oid); }
    bool WriteOutcome(std::int64_t journal, HRESULT* hr, DWORD* oid) override {
        return agent_.WriteOutcome(journal, hr, oid);
    }
    // The agent's changes are copied into `taken` before the forged ones are appended, so `taken`
    // holds what the device itself reported and tests can count it exactly. Forged changes go to
    // the caller at the end of the same list.
    std::vector<DeviceChange> TakeChanges() override {
        std::vector<DeviceChange> changes = agent_.TakeChanges();
        taken.insert(taken.end(), changes.begin(), changes.end());
        std::vector<DeviceChange>& mine = forged[type_];
        changes.insert(changes.end(), mine.begin(), mine.end());
        // `mine` refers to the list inside `forged`, so clearing it empties the map's entry.
        // Without this the same forged change would be handed over again by the next session of
        // that type.
        mine.clear();
        return changes;
    }
    // The object id decides who hears the answer. An id of kForgedOids or above belongs to a
    // change the agent did not report, so its result is stored in `forgedAnswers` instead of being
    // passed to the agent.
    void ChangeResult(const DeviceChange& change, HRESULT hr) override {
        if (change.oid >= kForgedOids)
            forgedAnswers[change.oid] = hr;
        else
            agent_.ChangeResult(change, hr);
    }
    HRESULT DeleteObject(DWORD oid) override {
        // The id is noted before the agent is asked, so it is recorded whatever the agent answers.
        deletedOids.push_back(oid);
        return agent_.DeleteObject(oid);
    }

    // The first id reserved for forged changes. The split in ChangeResult holds as long as the ids
    // the device gives its own objects stay below this value.
    static constexpr DWORD kForgedOids = 0x7F000000;
    std::vector<DWORD> deletedOids;
    // Grows across the types and sessions of a sync until the fixture's Sync clears it, so a size
    // check on it counts the device's changes of all types together.
    std::vector<DeviceChange> taken;
    std::map<std::string, std::vector<DeviceChange>> forged;
    std::map<DWORD, HRESULT> forgedAnswers;

private:
    DeviceAgent& agent_;
    std::string type_;
};

// One 32-bit property of a packet (0 when absent).
DWORD PacketValue(const Bytes& packet, DWORD tag) {
    // The walk stops at the first property with the tag. An absent property and one whose value is
    // zero both give 0, so a caller can prove presence with a nonzero value but not with a zero
    // one.
    for (const auto& [t, value] : CPacketWalk(packet.data(), static_cast<UINT>(packet.size()))) {
        if (t == tag) return PacketReadU32(value);
    }
    return 0;
}

// The body is derived from the subject: "Figures" gives "Body of Figures.", which lets the tests
// find a message's text again on the other machine. Tests that need other recipients overwrite
// `to` afterwards.
NewMail Mail(const std::string& subject, std::vector<NewMail::File> files = {}) {
    return {subject, "Ann Lee", "ann@example.com", "dana@corvanta.example", "Body of " + subject + ".", "",
            std::move(files), false};
}

// Gives a test its own pair of machines in a temporary folder, an agent over them, and a tap
// through which Sync runs its sessions. Tests change one or both machines, call Sync, and then
// read both back with ReadWorld.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure inside the helper would end just the helper. The wrapper ends SetUp as
        // well, so the next line does not dereference an agent that was never made.
        ASSERT_NO_FATAL_FAILURE(OpenTwoSidedWorld(folder_, &world_, &agent_));
        tap_ = std::make_unique<Tap>(*agent_);
    }
    void TearDown() override { CloseTwoSidedWorld(&agent_); }

    // Runs one whole sync through the tap and expects success. `taken` is cleared first, so
    // afterwards it describes this sync alone. The expectation is not fatal and the report is
    // still returned; tests in which a session is meant to fail call RunSync directly.
    SyncReport Sync(ConflictWinner winner = ConflictWinner::Desktop) {
        tap_->taken.clear();
        SyncOptions options;
        options.winner = winner;
        options.through = tap_.get();
        SyncReport report = RunSync(world_, *agent_, options);
        EXPECT_TRUE(report.Succeeded()) << SummaryTable(report);
        return report;
    }
    // The result is a reference into the report, so the report must be kept in a variable while it
    // is used. A type that did not run marks the test failed and yields an empty static result,
    // which lets the caller continue without a null check.
    static const SessionResult& Of(const SyncReport& report, const std::string& type) {
        for (const TypeSync& t : report.types)
            if (t.type == type) return t.result;
        static const SessionResult none;
        ADD_FAILURE() << type << " did not run";
        return none;
    }
    // The agent's own view of what waits, before a session takes it.
    void ExpectNothingMoves() {
        // This is a complete further sync, not a mere look: it clears and refills `tap_->taken`.
        // Check `taken`, and drop pointers or references into it, before calling
        // ExpectNothingMoves.
        const SyncReport again = Sync();
        EXPECT_EQ(again.Moved(), 0u) << SummaryTable(again);
    }

    // Members are destroyed in reverse order, so the tap goes before the agent it refers to, the
    // agent before the world, and the world before the folder. Keep this order when adding
    // members.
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
    // The text "q1,q2\n1,2\n" is 6 + 4 = 10 bytes, so the whole file arrived. The other
    // attachment, of 30 * 1024 = 30720 bytes, is expected to show a content size of 0.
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
    // Both passes share one world, so what the first leaves in Sent Items is still there during
    // the second. Each pass has its own subject, which keeps the counts by subject independent.
    for (const Case c : {Case{false, 1}, Case{true, 0}}) {
        SCOPED_TRACE(c.noKeepSent ? "the device keeps no sent mail" : "the device keeps sent mail");
        ASSERT_EQ(RegSetDword(Device(), HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", u"NoKeepSentOver",
                              c.noKeepSent ? 1 : 0),
                  ERROR_SUCCESS);
        const std::string subject = c.noKeepSent ? "Second reply" : "First reply";
        NewMail reply = Mail(subject, {{"notes.txt", "Q2 up 12%.\n"}});
        // Two recipients separated by a semicolon; the checks on the sent source below look for
        // both, so losing either one in the hand-over fails the test.
        reply.to = "ben@example.com;carla@example.com";
        ASSERT_EQ(ComposeDeviceMail(reply), S_OK);
        const SyncReport report = Sync();
        const SessionResult& mail = Of(report, "Message");
        ASSERT_EQ(mail.fromDevice.size(), 1u) << SummaryTable(report);
        // Here this code is the expected answer, not a failure: the desktop sends the message
        // without keeping it as a synchronized item. Sync has already checked that the report as a
        // whole counts as succeeded.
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
        // If no sent message has the subject, `eml` stays empty and the searches below fail, so a
        // missing message cannot pass unnoticed.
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

// Takes two syncs. The first delivers the message with its 30 KB attachment by name only; the
// second carries the read state and the request to the desktop and brings the content back within
// the same run.
TEST_F(EndToEnd, ReadStateAndADownloadRequestComeBackAndTheContentFollows) {
    ASSERT_EQ(AddDesktopMail(Mail("Report", {{"report.pdf", std::string(30 * 1024, 'r')}})), S_OK);
    Sync();
    ASSERT_EQ(SetDeviceRead("Report"), S_OK);
    ASSERT_EQ(RequestDownload("Report"), S_OK);
    const SyncReport report = Sync();
    // Marking the message read and asking for the download are two edits of one object, and they
    // are expected to arrive as a single change whose packet holds both.
    ASSERT_EQ(tap_->taken.size(), 1u) << SummaryTable(report);
    const Bytes& packet = tap_->taken[0].packet;
    // PacketValue gives 0 for a missing property, so these two checks fail both when the bit is
    // clear and when the property was left out.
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
    // Makes sure the contact really reached the device. Otherwise the count of 0 at the end would
    // hold without any deletion having travelled.
    ASSERT_NE(ReadWorld().device.FindContact("Ivo Jansen"), nullptr);

    ASSERT_EQ(DeleteDesktopMail("Gone on the desktop"), S_OK);
    // On the device the message is deleted by moving it to the deleted folder, as a user would,
    // and the sync must treat that move as a deletion.
    ASSERT_EQ(MoveDeviceMailToDeleted("Gone on the device"), S_OK);
    ASSERT_EQ(DeleteDeviceContact("Hana Ito"), S_OK);
    ASSERT_EQ(DeleteDesktopContact("Ivo Jansen"), S_OK);
    const SyncReport report = Sync();

    const WorldView view = ReadWorld();
    EXPECT_EQ(view.device.CountMail("Gone on the desktop"), 0u) << DescribeWorld(view);
    EXPECT_EQ(view.device.CountMail("Gone on the device"), 0u);
    const MailView* desktopCopy = view.desktop.FindMail("Gone on the device");
    // Either outcome is accepted for the desktop's copy: gone altogether, or moved to Deleted
    // Items. The null test comes first so that `folder` is not read through a null pointer.
    EXPECT_TRUE(!desktopCopy || desktopCopy->folder == "Deleted Items") << "the desktop deleted its copy";
    EXPECT_EQ(view.desktop.CountContacts("Hana Ito"), 0u);
    EXPECT_EQ(view.device.CountContacts("Ivo Jansen"), 0u);
    // One, not two: the other message was deleted on the desktop itself, so the session had
    // nothing to delete there for it.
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
    // The device's JPEG must arrive with its size unchanged. The desktop's PNG is converted on its
    // way to the device, so its size there cannot be predicted and is checked below just for being
    // nonzero.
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
    // Assigning the view replaces what `ann` and `evan` point into, so neither may be used from
    // here on.
    view = ReadWorld();
    EXPECT_EQ(view.desktop.FindContact("Evan Park")->phone, "+1 555 0200");
    EXPECT_EQ(view.device.FindContact("Ann Lee")->phone, "+1 555 0300");
    EXPECT_EQ(view.desktop.contacts.size(), 2u);
    EXPECT_EQ(view.device.contacts.size(), 2u);
    ExpectNothingMoves();
}

// Both machines start with the same name and phone number and no sync history. The device's
// contact is offered, recognized as a duplicate and not kept, and after the session the device is
// asked to remove duplicates, leaving one on each side.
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
    // The first pass leaves 0111 on both machines. In the second the desktop is set to 0111 again,
    // so the test relies on writing the same number still counting as a change; the device's 0222
    // must then win.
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

// Kai is changed on the desktop and deleted on the device, Mia the other way round. Both must
// survive with the changed number under either winner setting, because the setting decides between
// two changes and not between a change and a deletion.
TEST_F(EndToEnd, AChangeOutlivesADeletionOnTheOtherSideWhoeverWinsConflictsAndTheTableSaysWhichWon) {
    for (const ConflictWinner winner : {ConflictWinner::Desktop, ConflictWinner::Device}) {
        SCOPED_TRACE(winner == ConflictWinner::Desktop ? "the desktop wins conflicts" : "the device wins conflicts");
        ASSERT_EQ(AddDesktopContact({"Kai", "Lund", "kai@example.com", "+1 555 0301", {}}), S_OK);
        ASSERT_EQ(AddDesktopContact({"Mia", "Nolan", "mia@example.com", "+1 555 0302", {}}), S_OK);
        Sync();
        ASSERT_EQ(SetDesktopContactPhone("Kai Lund", "+1 555 0311"), S_OK);
        ASSERT_EQ(DeleteDeviceContact("Kai Lund"), S_OK);
        ASSERT_EQ(SetDeviceContactPhone("Mia Nolan", "+1 555 0322"), S_OK);
        ASSERT_EQ(DeleteDesktopContact("Mia Nolan"), S_OK);
        const SyncReport report = Sync(winner);

        const SessionResult& contacts = Of(report, "Address");
        // A change against a deletion is reported in `deletionConflicts`, and `conflicts` must
        // stay empty.
        EXPECT_TRUE(contacts.conflicts.empty()) << SummaryTable(report);
        ASSERT_EQ(contacts.deletionConflicts.size(), 2u) << SummaryTable(report);
        const std::string table = SummaryTable(report);
        for (const char* line :
             {"Address conflict: \"Kai Lund\" changed on the desktop and deleted on the device, the change kept: the "
              "device gets it again",
              "Address conflict: \"Mia Nolan\" changed on the device and deleted on the desktop, the change kept: the "
              "desktop gets it again"})
            EXPECT_NE(table.find(line), std::string::npos) << table;
        const WorldView view = ReadWorld();
        for (const SideView* side : {&view.desktop, &view.device}) {
            SCOPED_TRACE(side == &view.desktop ? "desktop" : "device");
            // The count is fatal because the next line dereferences the result of FindContact,
            // which would be null for a missing contact.
            ASSERT_EQ(side->CountContacts("Kai Lund"), 1u) << DescribeWorld(view);
            EXPECT_EQ(side->FindContact("Kai Lund")->phone, "+1 555 0311");
            ASSERT_EQ(side->CountContacts("Mia Nolan"), 1u) << DescribeWorld(view);
            EXPECT_EQ(side->FindContact("Mia Nolan")->phone, "+1 555 0322");
        }
        ExpectNothingMoves();
        // Clears both contacts from both machines, so that the second pass can add them afresh and
        // still expect a count of 1.
        ASSERT_EQ(DeleteDesktopContact("Kai Lund"), S_OK);
        ASSERT_EQ(DeleteDesktopContact("Mia Nolan"), S_OK);
        Sync();
    }
}

TEST_F(EndToEnd, TheAgentHearsOfDeviceChangesBetweenSessions) {
    ASSERT_EQ(AddDeviceContact({"Lea", "Moss", "lea@example.com", "", {}}), S_OK);
    Sync();
    EXPECT_EQ(agent_->WaitingChanges("Address"), 0u);
    ASSERT_EQ(SetDeviceContactPhone("Lea Moss", "+1 555 0400"), S_OK);
    // No session is open at this point, so the change has to reach the agent through the device's
    // notification. The sync that follows then takes it, and the waiting count returns to 0.
    EXPECT_TRUE(agent_->WaitForChanges("Address", 1)) << "ObjectNotify of the record the service changed";
    const SyncReport report = Sync();
    EXPECT_EQ(Of(report, "Address").fromDevice.size(), 1u);
    EXPECT_EQ(agent_->WaitingChanges("Address"), 0u);
}

// The packet the device provider made for a change the session carried
// (the agent calls its GetPacket), by the subject the view reads from it.
const DeviceChange* TakenWithPacket(const std::vector<DeviceChange>& taken, const Bytes& packet) {
    // The match is on the packet's bytes alone. Deletions are skipped, and null means no change
    // carried these bytes. The pointer leads into `taken` and is good until the next Sync clears
    // it.
    for (const DeviceChange& c : taken)
        if (!c.deleted && c.packet == packet) return &c;
    return nullptr;
}

TEST_F(EndToEnd, DeviceAppointmentsAndTasksReachTheKeeperAsTheDeviceProviderMadeThemAndEditsFollow) {
    ASSERT_EQ(AddDeviceAppointment({"Weekly review", {2024, 1, 8, 9, 0}, 1,
                                    {{"Ann Lee", "ann@example.com"}, {"Ben Ortiz", "ben@example.com"}}, 6, {2, 4}}),
              S_OK);
    ASSERT_EQ(AddDeviceTask("Send the figures", {2024, 1, 12, 0, 0}), S_OK);

    const SyncReport first = Sync();
    const SessionResult& calendar = Of(first, "Dayvex");
    // Appointments and tasks travel under the one type "Dayvex", so the meeting and the task
    // together make 2. The views tell them apart by kind: 1 for the appointment, 2 for the task.
    EXPECT_EQ(calendar.fromDevice.size(), 2u) << SummaryTable(first);
    EXPECT_TRUE(calendar.toDevice.empty()) << "the keeper does not send back what it was given";
    const WorldView view = ReadWorld();
    const CalendarView* meeting = view.desktop.FindCalendar("Weekly review");
    ASSERT_NE(meeting, nullptr) << DescribeWorld(view);
    EXPECT_EQ(meeting->kind, 1u);
    EXPECT_EQ(meeting->when, "2024-01-08 09:00");
    EXPECT_TRUE(meeting->recurring);
    EXPECT_EQ(meeting->attendees, 2u);
    EXPECT_EQ(meeting->exceptions, 2u);
    const CalendarView* task = view.desktop.FindCalendar("Send the figures");
    ASSERT_NE(task, nullptr) << DescribeWorld(view);
    EXPECT_EQ(task->kind, 2u);
    EXPECT_EQ(task->when, "2024-01-12 00:00");
    // Byte for byte what the device provider's GetPacket made.
    for (const char* subject : {"Weekly review", "Send the figures"}) {
        const Bytes kept = DesktopCalendarPacket(subject);
        // An empty packet is ruled out first, since it could match a change that carries no packet
        // and make the comparison below meaningless.
        ASSERT_FALSE(kept.empty()) << subject;
        EXPECT_NE(TakenWithPacket(tap_->taken, kept), nullptr) << subject << ": the keeper holds other bytes";
    }
    ExpectNothingMoves();

    // Another application on the device renames the meeting.
    ASSERT_EQ(SetDeviceCalendarSubject("Weekly review", "Weekly review (room 2)"), S_OK);
    const SyncReport edit = Sync();
    const SessionResult& edited = Of(edit, "Dayvex");
    ASSERT_EQ(edited.fromDevice.size(), 1u) << SummaryTable(edit);
    EXPECT_FALSE(edited.fromDevice[0].isNew);
    const WorldView after = ReadWorld();
    // The old subject must be gone as well as the new one present, which shows that the rename
    // changed the kept item and did not add a second. The 2 exceptions must survive the edit.
    EXPECT_EQ(after.desktop.CountCalendar("Weekly review"), 0u) << DescribeWorld(after);
    const CalendarView* renamed = after.desktop.FindCalendar("Weekly review (room 2)");
    ASSERT_NE(renamed, nullptr) << DescribeWorld(after);
    EXPECT_EQ(renamed->exceptions, 2u);
    EXPECT_NE(TakenWithPacket(tap_->taken, DesktopCalendarPacket("Weekly review (room 2)")), nullptr);
    ExpectNothingMoves();
}

TEST_F(EndToEnd, TheKeepersItemsAreMadeOnTheDeviceAndItsDeletionsDeleteThem) {
    ASSERT_EQ(AddDesktopAppointment("Site visit", {2024, 2, 5, 10, 0}), S_OK);
    ASSERT_EQ(AddDesktopTask("Renew the lease", {2024, 2, 9, 0, 0}), S_OK);

    const SyncReport first = Sync();
    const SessionResult& calendar = Of(first, "Dayvex");
    ASSERT_EQ(calendar.toDevice.size(), 2u) << SummaryTable(first);
    // The report lists what was sent; `deviceHr` is the device's own answer to it, so this checks
    // that the device accepted both items.
    for (const PacketTransfer& t : calendar.toDevice) EXPECT_EQ(t.deviceHr, S_OK);
    EXPECT_TRUE(calendar.fromDevice.empty()) << "the device does not report back what the desktop wrote";
    WorldView view = ReadWorld();
    const CalendarView* visit = view.device.FindCalendar("Site visit");
    ASSERT_NE(visit, nullptr) << DescribeWorld(view);
    EXPECT_EQ(visit->kind, 1u);
    EXPECT_EQ(visit->when, "2024-02-05 10:00");
    const CalendarView* lease = view.device.FindCalendar("Renew the lease");
    ASSERT_NE(lease, nullptr) << DescribeWorld(view);
    EXPECT_EQ(lease->kind, 2u);
    EXPECT_EQ(lease->when, "2024-02-09 00:00");
    ExpectNothingMoves();

    ASSERT_EQ(DeleteDesktopCalendarItem("Site visit"), S_OK);
    const SyncReport deletion = Sync();
    const SessionResult& deleted = Of(deletion, "Dayvex");
    ASSERT_EQ(deleted.toDevice.size(), 1u) << SummaryTable(deletion);
    EXPECT_TRUE(deleted.toDevice[0].deleted);
    view = ReadWorld();
    EXPECT_EQ(view.device.CountCalendar("Site visit"), 0u) << DescribeWorld(view);
    // Deleting one of the two items must leave the other in place on the device.
    EXPECT_NE(view.device.FindCalendar("Renew the lease"), nullptr);
    ExpectNothingMoves();
}

// A deletion asked for again (a session cut short after the device deleted
// the object asks again) finds it gone: done, not failed.
TEST_F(EndToEnd, ADeletionAskedForAgainIsDone) {
    ASSERT_EQ(AddDesktopContact({"Ivo", "Jansen", "ivo@example.com", "", {}}), S_OK);
    Sync();
    ASSERT_EQ(DeleteDesktopContact("Ivo Jansen"), S_OK);
    // Cleared so that the next sync's deletion is the one id recorded, which the test then asks
    // for a second time.
    tap_->deletedOids.clear();
    Sync();
    ASSERT_EQ(tap_->deletedOids.size(), 1u);
    const DWORD gone = tap_->deletedOids[0];
    ASSERT_EQ(agent_->BeginSession("Address"), S_OK);
    // Calls the agent directly, past the tap, inside an "Address" session opened by hand. The
    // object is already gone, and the answer must still be S_OK.
    EXPECT_EQ(agent_->DeleteObject(gone), S_OK);
    agent_->EndSession(0);
    EXPECT_EQ(ReadWorld().device.CountContacts("Ivo Jansen"), 0u);
    ExpectNothingMoves();
}

// A session whose device could not put what it reported on the disk at its
// end says so and fails; what it did stays done, so the next sync moves
// nothing.
TEST_F(EndToEnd, ASessionWhoseFinalFlushFailedReportsFailure) {
    ASSERT_EQ(AddDesktopMail(Mail("Flushed or not")), S_OK);
    SyncReport report;
    {
        // The fault lives in its own block, so it is lifted before the world is read and
        // synchronized again. RunSync is called directly because Sync would report the expected
        // failure as a test failure.
        const ScopedFault fault("FlushDeviceStores", static_cast<DWORD>(E_FAIL));
        report = RunSync(world_, *agent_);
    }
    EXPECT_FALSE(report.Succeeded()) << SummaryTable(report);
    const SessionResult& mail = Of(report, "Message");
    EXPECT_EQ(mail.hr, E_FAIL) << mail.Summary();
    EXPECT_NE(SummaryTable(report).find("could not be put on the disk"), std::string::npos) << SummaryTable(report);
    EXPECT_EQ(Of(report, "Address").hr, S_OK) << "the next type's flush is its own";
    EXPECT_NE(ReadWorld().device.FindMail("Flushed or not", "Inbox"), nullptr);
    ExpectNothingMoves();
}

// A desktop message whose file cannot be read whole when the device asks
// for it fails, and the table names it by the provider's words and the
// file's damage; it is offered again until the file is whole.
TEST_F(EndToEnd, AMessageWhoseDesktopFileCannotBeReadIsNamedInTheTable) {
    // The 30 KB attachment reaches the device by name only, so the download request forces the
    // desktop to read its message file again, and by then the file has been cut to half its size.
    ASSERT_EQ(AddDesktopMail(Mail("Report", {{"report.pdf", std::string(30 * 1024, 'r')}})), S_OK);
    Sync();
    ASSERT_EQ(RequestDownload("Report"), S_OK);
    std::string eml;
    // Keeps the path of the last .eml file found in an Inbox folder. This world holds a single
    // message, so that is its file, and the path is needed again for the expected text in the
    // table.
    for (const auto& e : std::filesystem::recursive_directory_iterator(Desktop().Root()))
        if (e.path().extension() == ".eml" && e.path().parent_path().filename() == "Inbox") eml = e.path().string();
    ASSERT_FALSE(eml.empty());
    std::filesystem::resize_file(eml, std::filesystem::file_size(eml) / 2);
    SyncOptions options;
    options.through = tap_.get();
    const SyncReport report = RunSync(world_, *agent_, options);
    const std::string table = SummaryTable(report);
    EXPECT_NE(table.find("Message failed: the desktop's copy of \"Report\" cannot be read: " + eml), std::string::npos)
        << table;
    EXPECT_NE(table.find("offered again by the next sync"), std::string::npos) << table;
}

// A packet of 32-bit properties, built with the codec.
Bytes U32Packet(std::initializer_list<std::pair<DWORD, DWORD>> properties) {
    CPacketBuffer packet;
    ResetPacket(&packet, 64);
    // EXPECT is used because a fatal ASSERT can stand only in functions that return void.
    for (const auto& [tag, value] : properties) EXPECT_EQ(AppendProperty(&packet, tag, &value), S_OK);
    return Bytes(packet.m_pStart, packet.m_pStart + PacketSize(&packet));
}

TEST_F(EndToEnd, TheKeeperRefusesAPacketThatIsNoAppointmentOrTaskAndKeepsNothing) {
    constexpr DWORD kKind = 0x60020003, kImportance = 0x00600013;
    const struct {
        const char* what;
        Bytes packet;
    } cases[] = {
        {"no property", U32Packet({})},
        {"the kind not first", U32Packet({{kImportance, 1}, {kKind, 1}})},
        {"a contact's kind", U32Packet({{kKind, 0}})},
        {"an unknown kind", U32Packet({{kKind, 3}})},
    };
    DWORD oid = Tap::kForgedOids;
    // The four cases get consecutive ids from 0x7F000000 to 0x7F000003, so subtracting kForgedOids
    // from an id gives the index of its case below. They wait in the tap until the "Dayvex"
    // session takes its changes.
    for (const auto& c : cases) tap_->forged["Dayvex"].push_back({oid++, true, false, c.packet, {}});
    Sync();
    for (DWORD o = Tap::kForgedOids; o < oid; ++o) {
        // Presence is checked first because operator[] would insert a zero for a missing id,
        // hiding the difference between a wrong answer and none at all.
        ASSERT_EQ(tap_->forgedAnswers.count(o), 1u) << cases[o - Tap::kForgedOids].what;
        EXPECT_EQ(tap_->forgedAnswers[o], SYNC_E_PACKET_FAILED) << cases[o - Tap::kForgedOids].what;
    }
    const WorldView view = ReadWorld();
    EXPECT_TRUE(view.desktop.calendar.empty()) << DescribeWorld(view);
}

}  // namespace
}  // namespace qb::harness
