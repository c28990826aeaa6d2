// End to end through the manager's stand-in, in one process: Postrel.so
// registered and loaded by the manager, the desktop mail store, and the
// scripted device on the other end of the packets and sync-data requests.
#include <DesktopSession.h>
#include <MailProviderSetup.h>
#include <ScriptedDevice.h>

#include <desktop/mailstore.h>
#include <desktop/rapifiles.h>
#include <qb/faults.h>
#include <qb/mailstore.h>
#include <qb/rapi.h>
#include <qb/text.h>
#include <qb/ui_script.h>
#include <qb/world.h>
#include <qb/worldtest.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace {

using namespace qb::harness;

// The scripted device, made deaf to the desktop's answers on demand: a
// session that ends before the device hears them (a full disk, a kill) has
// the device offer the same objects again.
class AnswerLosingDevice : public ScriptedDevice {
public:
    bool loseAnswers = false;
    void ChangeResult(const DeviceChange& change, HRESULT hr) override {
        if (!loseAnswers) ScriptedDevice::ChangeResult(change, hr);
    }
};

class MailSessionTest : public qb::WorldTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WorldTest::SetUp());
        MailSetup setup;
        setup.setOptions = true;
        setup.options = 0x08 | 0x20 | 0x80;  // attachments under the size limit, HTML bodies
        setup.bodyLimit = 0;
        setup.days = 0;
        setup.sizeLimit = 20;
        ASSERT_EQ(InstallMailProvider(setup, &m_mail), S_OK);
        m_inbox = m_mail.SpecialFolder(FOLDER_INBOX);
        m_sent = m_mail.SpecialFolder(FOLDER_SENT);
    }
    void TearDown() override {
        EXPECT_EQ(qb::rapi::OpenRemoteFileCount(), 0u);
        // No copy of any mail stays on the desktop after a session.
        for (const std::string& entry : TempEntries(qb::Desktop(), u"")) ADD_FAILURE() << "left on the desktop: " << entry;
        m_mail = qb::DesktopMailStore();
        WorldTest::TearDown();
    }

    SessionResult Run(std::function<void()> whileConnected = {}) {
        SessionOptions options;
        options.deviceId = 0x00C0FFEE;
        options.objectType = kMailObjectType;
        options.device = &m_device;
        options.whileConnected = std::move(whileConnected);
        SessionResult r = DesktopSession(options).Run();
        EXPECT_EQ(r.canUnloadNow, S_OK);
        EXPECT_EQ(r.notifyRefsLeft, 0u);
        return r;
    }

    // A message from Ann in the Inbox (its attachments: name, type, content).
    MESSAGEID AddFromAnn(const std::string& subject, const std::string& text,
                         std::vector<qb::MailAttachment> attachments = {}, const std::string& html = {}) {
        qb::MailFields fields;
        fields.from = {"Ann", "ann@example.com"};
        fields.to = {{"", "user@example.com"}};
        fields.subject = subject;
        fields.text = text;
        fields.html = html;
        fields.attachments = std::move(attachments);
        MESSAGEID id = 0;
        EXPECT_EQ(m_mail.AddMessage(m_inbox, fields, qb::AddOptions{}, &id), S_OK);
        return id;
    }

    // The names in a machine's temporary folder (empty when it has none).
    static std::set<std::string> TempEntries(qb::Machine& machine, const std::u16string& devicePath) {
        std::u16string temp = devicePath;
        if (temp.empty()) {
            WCHAR path[MAX_PATH] = {};
            qb::MachineScope scope(machine);
            GetTempPathW(MAX_PATH, path);
            temp = path;
        }
        std::string host;
        std::set<std::string> names;
        if (!machine.HostPath(temp, &host) || !std::filesystem::exists(host)) return names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(host))
            names.insert(e.path().lexically_relative(host).string());
        return names;
    }
    // A plain message from the device user's Outbox to Bob.
    void AddPlainOutbox(const std::u16string& subject, const std::string& body = "words",
                        std::vector<ScriptedAttachment> attachments = {}) {
        ScriptedOutboxMessage outgoing;
        outgoing.subject = subject;
        outgoing.sender = u"me@device.example";
        outgoing.to = u"bob@example.com";
        outgoing.body = body;
        outgoing.attachments = std::move(attachments);
        m_device.AddOutboxMessage(outgoing);
    }

    static std::set<std::string> DeviceTempEntries() { return TempEntries(qb::Device(), ScriptedDevice::TempPath()); }

    static bool DeviceTempHas(const std::u16string& name) {
        std::string bytes;
        return ScriptedDevice::ReadTempFile(name, &bytes);
    }

    qb::DesktopMailStore m_mail;
    FOLDERID m_inbox = 0, m_sent = 0;
    AnswerLosingDevice m_device;
};

TEST_F(MailSessionTest, ANewMessageIsNotifiedTakenAndLandsOnTheDeviceWithItsFiles) {
    MESSAGEID id = 0;
    SessionResult r = Run([&] {
        id = AddFromAnn("Quarterly figures", "See the figures.",
                        {{"figures.csv", "text/csv", "q1,q2\n1,2\n"},
                         {"big.bin", "application/octet-stream", std::string(30000, 'x')}},
                        "<html><body><p>See the <b>figures</b>.</p></body></html>");
    });
    ASSERT_EQ(r.hr, S_OK) << r.Summary();
    ASSERT_EQ(r.notifications.size(), 1u);
    EXPECT_EQ(r.notifications[0].code, RNC_CREATED);
    ASSERT_EQ(r.toDevice.size(), 1u) << r.Summary();
    EXPECT_EQ(r.toDevice[0].hr, RWRN_LAST_PACKET);

    ASSERT_EQ(m_device.Received().size(), 1u);
    const ReceivedMessage& got = m_device.Received()[0];
    EXPECT_EQ(got.subject, u"Quarterly figures");
    EXPECT_EQ(got.senderAddress, u"\"Ann\" <ann@example.com>");
    EXPECT_EQ(got.bodyFile, qb::ToUtf16(std::to_string(id)));
    EXPECT_TRUE(got.htmlBody);
    EXPECT_NE(got.body.find("<b>figures</b>"), std::string::npos);
    ASSERT_EQ(got.attachments.size(), 2u);
    // The small file went; the large one is held back by the size limit.
    EXPECT_EQ(got.attachments[0].dwKind, ATTACH_KIND_CONTENT);
    EXPECT_EQ(std::u16string(got.attachments[0].szName), u"figures.csv");
    EXPECT_TRUE(DeviceTempHas(u"figures.csv"));
    EXPECT_EQ(got.attachments[1].dwKind, ATTACH_KIND_NAME);
    EXPECT_FALSE(DeviceTempHas(u"big.bin"));
    EXPECT_EQ(got.status & 0x04000000u, 0x04000000u);
    // The device's temporary folder holds what the packet names, nothing else.
    EXPECT_EQ(DeviceTempEntries(), (std::set<std::string>{std::to_string(id), "figures.csv"}));

    // The manager remembers it: a second session sends nothing.
    SessionResult again = Run();
    ASSERT_EQ(again.hr, S_OK);
    EXPECT_TRUE(again.toDevice.empty()) << again.Summary();
    EXPECT_EQ(again.restoredItems, 1u);
}

TEST_F(MailSessionTest, AnOutboxMessageIsFetchedSentAsARealMessageAndNotKept) {
    ScriptedOutboxMessage outgoing;
    outgoing.subject = u"From the road";
    outgoing.sender = u"me@device.example";
    outgoing.to = u"\"Bob\" <bob@example.com>;carol@example.com;";
    outgoing.bcc = u"\"Dee\" <dee@example.com>";
    outgoing.body = "<html><body>Caf\xC3\xA9 at <b>noon</b>&amp;later</body></html>";
    outgoing.html = true;
    outgoing.attachments = {{u"plan.txt", "step one\n", true}, {u"map.txt", "north\n", false}};
    m_device.AddOutboxMessage(outgoing);

    SessionResult r = Run();
    ASSERT_EQ(r.hr, S_OK) << r.Summary();
    ASSERT_EQ(r.fromDevice.size(), 1u);
    EXPECT_EQ(r.fromDevice[0].hr, SYNC_E_ITEM_NOT_KEPT);
    EXPECT_EQ(m_device.RequestCodes(), (std::vector<UINT>{1, 4, 5, 4, 5, 2}));
    EXPECT_EQ(m_device.OutboxCount(), 0u);  // the manager let the device delete its copy
    EXPECT_FALSE(m_device.MessageOpen());

    const std::vector<qb::MailMessageInfo> sent = m_mail.Messages(m_sent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].subject, "From the road");
    EXPECT_EQ(sent[0].attachments, 3u);  // two attachments and the HTML body
    std::string eml;
    ASSERT_EQ(m_mail.GetSource(sent[0].id, &eml), S_OK);
    EXPECT_NE(eml.find("plan.txt"), std::string::npos);
    EXPECT_NE(eml.find("map.txt"), std::string::npos);
    EXPECT_NE(eml.find("bob@example.com"), std::string::npos);
    EXPECT_NE(eml.find("carol@example.com"), std::string::npos);
    EXPECT_NE(eml.find("Bcc: dee@example.com"), std::string::npos) << "the device's Bcc recipients are sent too";
    EXPECT_NE(eml.find("me@device.example"), std::string::npos);

    // Nothing of the message is left in either temporary folder (the
    // desktop's is checked after every session).
    EXPECT_TRUE(DeviceTempEntries().empty());

    SessionResult again = Run();
    EXPECT_TRUE(again.fromDevice.empty());
    EXPECT_TRUE(again.toDevice.empty());
    EXPECT_EQ(m_mail.Messages(m_sent).size(), 1u);
}

TEST_F(MailSessionTest, TheDeviceAsksForTheWholeMessageThenDeletesIt) {
    const MESSAGEID id =
        AddFromAnn("Long report", std::string(2000, 'r'), {{"data.bin", "application/octet-stream", std::string(25000, 'd')}});
    SessionResult first = Run();
    ASSERT_EQ(m_device.Received().size(), 1u) << first.Summary();
    const Bytes item = m_device.Received()[0].desktopItem;
    EXPECT_EQ(m_device.Received()[0].attachments[0].dwKind, ATTACH_KIND_NAME);  // above the size limit

    // The device user wants all of it: the manager writes the device's state,
    // and the store pushes body and attachment through requests 1, 3, 3, 2.
    m_device.RequestContent(item, 0x00001000 | 0x00200000 | 0x04000000, {true});
    SessionResult second = Run();
    ASSERT_EQ(second.fromDevice.size(), 1u) << second.Summary();
    EXPECT_EQ(second.fromDevice[0].hr, S_OK);
    EXPECT_EQ(m_device.RequestCodes(), (std::vector<UINT>{1, 3, 3, 2}));
    const ReceivedMessage& got = m_device.Received()[0];
    ASSERT_EQ(got.contents.count(0), 1u);
    EXPECT_EQ(got.contents.at(0).size(), 2 * 2000u + 2);  // the whole text, UTF-16 with its NUL
    ASSERT_EQ(got.contents.count(1), 1u);
    EXPECT_EQ(got.contents.at(1).size(), 25000u);
    EXPECT_EQ(got.status, 0u);  // nothing left wanting
    // The device took both contents in (the body file of the same name too).
    EXPECT_TRUE(DeviceTempEntries().empty());

    // Then the user deletes it on the device: the desktop message goes too.
    m_device.ClearRequests();
    m_device.MoveToDeletedItems(item);
    SessionResult third = Run();
    ASSERT_EQ(third.fromDevice.size(), 1u) << third.Summary();
    EXPECT_EQ(third.fromDevice[0].hr, SYNC_E_ITEM_NOT_KEPT);
    EXPECT_EQ(third.deletedOnDesktop.size(), 1u);
    qb::MailMessageInfo info;
    ASSERT_EQ(m_mail.GetInfo(id, &info), S_OK);
    EXPECT_EQ(info.folder, m_mail.SpecialFolder(FOLDER_DELETED));
    EXPECT_EQ(third.persistedItems, 0u);
}

TEST_F(MailSessionTest, AMessageTheDeviceCannotOpenGetsNoContentButItsClose) {
    AddFromAnn("Locked", "body", {{"held.bin", "application/octet-stream", std::string(25000, 'h')}});
    Run();
    ASSERT_EQ(m_device.Received().size(), 1u);
    const Bytes item = m_device.Received()[0].desktopItem;

    const DWORD wanted = 0x00001000 | 0x00200000 | 0x04000000;
    m_device.RequestContent(item, wanted, {true});
    m_device.FailOpen(static_cast<HRESULT>(0x8004010F));
    SessionResult r = Run();
    ASSERT_EQ(r.fromDevice.size(), 1u) << r.Summary();
    EXPECT_EQ(m_device.RequestCodes(), (std::vector<UINT>{1, 2}));
    ASSERT_EQ(m_device.Requests().back().data.size(), 4u);
    EXPECT_EQ(ReadLE32(m_device.Requests().back().data.data()), wanted) << "every wish still stands";
    EXPECT_FALSE(m_device.MessageOpen());
    EXPECT_TRUE(m_device.Received()[0].contents.empty());
    EXPECT_FALSE(DeviceTempHas(u"held.bin")) << "nothing was pushed";
}

TEST_F(MailSessionTest, AnOutboxMessageOfferedAgainAfterItsSendIsNotSentTwice) {
    AddPlainOutbox(u"From the road", "Greetings", {{u"view.txt", "a view\n", true}});

    // The mail goes, but the device never hears that it did.
    m_device.loseAnswers = true;
    SessionResult first = Run();
    ASSERT_EQ(first.fromDevice.size(), 1u) << first.Summary();
    EXPECT_EQ(first.fromDevice[0].hr, SYNC_E_ITEM_NOT_KEPT);
    ASSERT_EQ(m_mail.Messages(m_sent).size(), 1u);
    ASSERT_EQ(m_device.OutboxCount(), 1u);
    std::string eml;
    ASSERT_EQ(m_mail.GetSource(m_mail.Messages(m_sent)[0].id, &eml), S_OK);
    EXPECT_EQ(eml.find("Quillbridge device message"), std::string::npos) << "the mark is the store's, not the mail's";

    // Another message of the same subject, composed since, is its own mail.
    m_device.loseAnswers = false;
    AddPlainOutbox(u"From the road", "Greetings again", {{u"view.txt", "a view\n", true}});
    m_device.ClearRequests();
    SessionResult second = Run();
    ASSERT_EQ(second.fromDevice.size(), 2u) << second.Summary();
    for (const PacketTransfer& t : second.fromDevice) EXPECT_EQ(t.hr, SYNC_E_ITEM_NOT_KEPT);
    EXPECT_EQ(m_mail.Messages(m_sent).size(), 2u);
    EXPECT_EQ(m_device.OutboxCount(), 0u) << "both answered as sent";
    // Only the new one was fetched: the first needed nothing from the device.
    EXPECT_EQ(m_device.RequestCodes(), (std::vector<UINT>{1, 4, 5, 2}));
    EXPECT_TRUE(DeviceTempEntries().empty()) << "the first one's body file went as after its send";
}

// The mail client may fold, unfold, trim or recode a subject on its way
// into Sent Items: the copy is found whatever the subject.
TEST_F(MailSessionTest, ASentCopyIsFoundWhateverItsSubject) {
    std::u16string folded;
    for (int i = 0; i < 60; ++i) folded += u"word" + qb::ToUtf16(std::to_string(i)) + u" ";
    const std::u16string subjects[] = {u"", u"  padded  ", u"tab\there", u"Caf\u00e9 \u65e5\u672c", folded};
    m_device.loseAnswers = true;
    for (const std::u16string& subject : subjects) AddPlainOutbox(subject);
    Run();
    ASSERT_EQ(m_mail.Messages(m_sent).size(), std::size(subjects));
    m_device.loseAnswers = false;
    SessionResult again = Run();
    EXPECT_EQ(again.fromDevice.size(), std::size(subjects)) << again.Summary();
    EXPECT_EQ(m_mail.Messages(m_sent).size(), std::size(subjects));
    EXPECT_EQ(m_device.OutboxCount(), 0u);
}

// A send that fails, or Sent Items that cannot be looked through for an
// earlier send, keep the Outbox message for the next session: nothing is
// sent, the device keeps its copy, and the next session sends it once.
TEST_F(MailSessionTest, AnOutboxMessageNotSentIsKeptForTheNextSession) {
    const struct {
        const char* name;
        const char* call;
        DWORD error;
        int skip;
    } cases[] = {
        {"the send fails", "MAPISendMail", 2 /* MAPI_E_FAILURE */, 0},
        // The enumeration of the Inbox lists first; then Sent Items fail.
        {"Sent Items cannot be listed", "GetFirstMessage", static_cast<DWORD>(E_FAIL), 1},
    };
    size_t sentBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AddPlainOutbox(u"Retry me");
        SessionResult failed;
        {
            qb::ScopedFault fault(c.call, c.error, c.skip);
            failed = Run();
        }
        ASSERT_EQ(failed.fromDevice.size(), 1u) << failed.Summary();
        EXPECT_TRUE(FAILED(failed.fromDevice[0].hr));
        EXPECT_NE(failed.fromDevice[0].hr, SYNC_E_ITEM_NOT_KEPT);
        EXPECT_EQ(m_device.OutboxCount(), 1u);
        EXPECT_EQ(m_mail.Messages(m_sent).size(), sentBefore);

        SessionResult retried = Run();
        ASSERT_EQ(retried.fromDevice.size(), 1u);
        EXPECT_EQ(retried.fromDevice[0].hr, SYNC_E_ITEM_NOT_KEPT);
        EXPECT_EQ(m_device.OutboxCount(), 0u);
        EXPECT_EQ(m_mail.Messages(m_sent).size(), ++sentBefore);
    }
}

TEST_F(MailSessionTest, AReadChangeTravelsOnce) {
    const MESSAGEID id = AddFromAnn("Read me", "x");
    ASSERT_EQ(Run().toDevice.size(), 1u);
    ASSERT_EQ(m_mail.SetRead(id, true), S_OK);
    SessionResult changed = Run();
    EXPECT_EQ(changed.toDevice.size(), 1u) << changed.Summary();
    SessionResult again = Run();
    EXPECT_TRUE(again.toDevice.empty()) << again.Summary();
}

// A refusal is a message box over the manager's own window: a live
// top-level window of the desktop while the session runs, gone after it.
TEST_F(MailSessionTest, ARefusalIsShownOverTheManagersWindow) {
    {
        // A device side whose version is too old for the mail provider.
        qb::MachineScope onDevice(qb::Device());
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const DWORD version = 1;
        RegSetValueExW(key, u"Version", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&version), sizeof version);
        RegCloseKey(key);
    }
    bool ownerLive = false;
    HWND parent = reinterpret_cast<HWND>(1);
    std::u16string ownerClass;
    qb::ui::SetMessageBoxHandler([&](const qb::ui::MessageBoxRecord& box) {
        ownerLive = IsWindow(box.owner) != FALSE;
        parent = GetParent(box.owner);
        WCHAR name[64] = {};
        GetClassNameW(box.owner, name, 64);
        ownerClass = name;
        return IDOK;
    });
    SessionResult r = Run();
    qb::ui::SetMessageBoxHandler(nullptr);
    EXPECT_TRUE(r.Refused()) << r.Summary();
    const std::vector<qb::ui::MessageBoxRecord> boxes = qb::ui::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, u"Quillbridge");
    EXPECT_TRUE(ownerLive);
    EXPECT_EQ(parent, nullptr);
    EXPECT_EQ(ownerClass, u"QuillbridgeSyncManager");
    EXPECT_FALSE(IsWindow(boxes[0].owner));
}

}  // namespace
