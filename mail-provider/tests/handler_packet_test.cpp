// Desktop to device: one message into one packet, with its body and the
// chosen attachments written into the device's temporary folder.
#include "MailFixture.h"

#include <MailFolder.h>
#include <MailHandler.h>
#include <MailItem.h>
#include <MailPacket.h>
#include <PacketCodec.h>

#include <desktop/filefilter.h>
#include <desktop/rapifiles.h>
#include <qb/faults.h>
#include <qb/filefilter.h>
#include <qb/mailstore.h>
#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// A packet as the device would read it: the tags in order, and the values.
struct ReadPacket {
    // Every tag in packet order, repeats included. The maps below keep one value per tag, so order
    // and duplicates show up here alone.
    std::vector<DWORD> tags;
    // Reading a tag that is absent through [] yields 0 or an empty value and no error, so a test
    // that cares about presence must ask Has().
    std::map<DWORD, DWORD> u32;
    std::map<DWORD, std::u16string> text;
    std::map<DWORD, std::vector<BYTE>> blocks;
    std::vector<ATTACHRECORD> records;

    // Copies every value out of the packet, so the object stays usable after the handler's buffer
    // is gone. A type without a case leaves its tag but no value.
    explicit ReadPacket(const BYTE* data, DWORD size) {
        for (const auto& [tag, value] : CPacketWalk(data, size)) {
            tags.push_back(tag);
            switch (PacketTagType(tag)) {
            case PKT_TYPE_I4: u32[tag] = PacketReadU32(value); break;
            case PKT_TYPE_UNICODE: text[tag] = ReadPacketText(value); break;
            case PKT_TYPE_BINARY:
                blocks[tag].assign(PacketBlobBytes(value), PacketBlobBytes(value) + PacketBlobSize(value));
                break;
            default: break;
            }
        }
        // The records are decoded after the walk because they need both the count and the block,
        // wherever the two stand in the packet.
        if (blocks.count(PR_ATTACH_DATA_BIN))
            ReadAttachRecords(blocks[PR_ATTACH_DATA_BIN].data(), static_cast<DWORD>(blocks[PR_ATTACH_DATA_BIN].size()),
                              u32[PR_ATTACH_NUM], records);
    }
    bool Has(DWORD tag) const { return std::find(tags.begin(), tags.end(), tag) != tags.end(); }
};

// Each test writes options to the registry, adds a message, and has Packet() run a fresh store,
// folder and handler over it. The results are the decoded packet and the files left on the device.
class HandlerPacketTest : public MailTest {
protected:
    void SetUp() override {
        MailTest::SetUp();
        // 5.1 is the starting point; a test that wants an HTML body must raise it to 5.2.
        SetDeviceOs(5, 1);
    }

    // Must run before Packet(), whose new store works with these values. The size limit is in
    // units of 1024 bytes and takes effect with option 0x20; without that bit the value is still
    // written but does not hold back a file. Days is set to 0 so that the messages of 2024 pass
    // whatever the clock says.
    void SetOptions(DWORD options, DWORD bodyLimit, DWORD sizeLimit = 20) {
        const std::u16string key = PartnershipKey() + u"\\VX.WinCE.OE.4";
        for (auto [name, value] : {std::pair{u"Options", options}, {u"BodyLimit", bodyLimit}, {u"Days", 0u},
                                   {u"SizeLimit", sizeLimit}})
            ASSERT_EQ(qb::RegSetDword(qb::Desktop(), HKEY_CURRENT_USER, key, name, value), ERROR_SUCCESS);
    }

    // Uses EXPECT and not ASSERT because a fatal assertion cannot return from a function with a
    // result. If adding fails, the id is 0.
    MESSAGEID Add(const qb::MailFields& fields, bool unread = true) {
        qb::AddOptions options;
        options.unread = unread;
        options.received = MakeTime(2024, 5, 10, 8);
        MESSAGEID id = 0;
        EXPECT_EQ(m_mail.AddMessage(m_inbox, fields, options, &id), S_OK);
        return id;
    }

    // Opens a store and folder, and reads the packet of the message with
    // this id through the handler.
    HRESULT Packet(MESSAGEID id, std::optional<ReadPacket>* packet, DWORD cbRecommend = 256) {
        // A new store for every call, so a test can change options or the device version between
        // two packets.
        IReplStore2* pStore = NewStore();
        EXPECT_EQ(Initialize(pStore), S_OK);
        HREPLFLD hFolder = OpenFolder(pStore);
        // The last handler is the one that came with the folder just opened, so nothing may open
        // another folder between these two lines.
        auto* pHandler = static_cast<IReplObjHandler*>(m_handlers.back());
        HREPLITEM hItem = nullptr;
        // The item comes from the enumeration, so a message that is not enumerated fails here
        // before any packet is built.
        for (HREPLITEM h : Enumerate(pStore, hFolder))
            if (CMailItem::FromHandle(h)->GetMessageId() == id) hItem = h;
        EXPECT_NE(hItem, nullptr);
        REPLSETUP setup = {};
        setup.cbStruct = sizeof setup;
        setup.fRead = TRUE;
        setup.hFolder = hFolder;
        setup.hItem = hItem;
        pHandler->Setup(&setup);
        LPBYTE data = nullptr;
        DWORD size = 0;
        const HRESULT hr = pHandler->GetPacket(&data, &size, cbRecommend);
        // Has to happen before Reset, since data points into memory of the handler.
        // RWRN_LAST_PACKET counts as success; on a failure the optional stays empty.
        if (SUCCEEDED(hr)) packet->emplace(data, size);
        pHandler->Reset(&setup);
        return hr;
    }

    // For a file that does not exist the result is the text "(missing)", which keeps it apart from
    // an empty file.
    static std::string DeviceFile(const std::u16string& name) { return FileBytes(qb::Device(), u"\\Temp\\" + name); }

    // The names in a machine's folder (a Windows path there); none when it
    // does not exist.
    static std::vector<std::string> FilesIn(qb::Machine& machine, const std::u16string& folder) {
        std::string host;
        std::vector<std::string> names;
        if (!machine.HostPath(folder, &host) || !std::filesystem::exists(host)) return names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(host))
            if (e.is_regular_file()) names.push_back(e.path().filename().string());
        return names;
    }
    static std::vector<std::string> DesktopTempFiles() {
        char szTemp[MAX_PATH];
        GetTempPathA(MAX_PATH, szTemp);
        return FilesIn(qb::Desktop(), qb::ToUtf16(szTemp));
    }

    // A message in raw form: To and Cc lists, a subject, a text body and
    // attachments of one line each.
    MESSAGEID AddRaw(const std::string& to, const std::string& cc, const std::string& subject, size_t attachments) {
        // Written by hand so that the headers can have any length. The texts go in unchanged, so a
        // name in a list needs its own quotes, and the boundary b must not start a line of the
        // content.
        std::string eml = "From: Ann <ann@example.com>\r\nTo: " + to + "\r\nCc: " + cc + "\r\nSubject: " + subject +
                          "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                          "--b\r\nContent-Type: text/plain\r\n\r\nthe body\r\n";
        for (size_t i = 0; i < attachments; ++i)
            eml += "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"f" + std::to_string(i) +
                   ".txt\"\r\n\r\ncontent " + std::to_string(i) + "\r\n";
        // The boundary with two trailing dashes ends the multipart; without it the last attachment
        // would have no proper end.
        eml += "--b--\r\n";
        qb::AddOptions options;
        options.received = MakeTime(2024, 5, 10, 8);
        MESSAGEID id = 0;
        EXPECT_EQ(m_mail.AddMessage(m_inbox, eml, options, &id), S_OK);
        return id;
    }

    // The recipients cover three forms: a name with an address, a name equal to its address, and
    // no name. The last two are expected as the bare address. No body is set, so each test chooses
    // its own.
    static qb::MailFields Fields() {
        qb::MailFields f;
        f.from = {"Ann", "ann@example.com"};
        f.to = {{"Bob", "bob@example.com"}, {"carol@example.com", "carol@example.com"}};
        f.cc = {{"", "dan@example.com"}};
        f.bcc = {{"Eve", "eve@example.com"}};
        f.subject = "Figures";
        return f;
    }
};

TEST_F(HandlerPacketTest, TheDesktopToDeviceContract) {
    SetOptions(0x08 | 0x20, 1024);
    qb::MailFields f = Fields();
    f.text = std::string(3000, 't');
    // The limit is 20 * 1024 = 20480 bytes. The file of exactly that size stays a name, and the
    // one a byte shorter goes.
    f.attachments = {{"small.txt", "text/plain", "12345"},
                     {"limit.bin", "application/octet-stream", std::string(20480, 'l')},
                     {"under.bin", "application/octet-stream", std::string(20479, 'u')},
                     {"empty.bin", "application/octet-stream", ""}};
    const MESSAGEID id = Add(f);
    std::optional<ReadPacket> p;
    ASSERT_EQ(Packet(id, &p), RWRN_LAST_PACKET);

    // Pins the order as well as the set of tags, so a property that is added or moved has to be
    // changed here too.
    EXPECT_EQ(p->tags, (std::vector<DWORD>{PR_MESSAGE_DELIVERY_TIME, PR_SUBJECT_W, PR_SENDER_EMAIL_ADDRESS_W,
                                           PR_SENDER_NAME_W, PR_DISPLAY_TO_W, PR_DISPLAY_CC_W, PR_DISPLAY_BCC_W,
                                           PR_ATTACH_NUM, PR_ATTACH_DATA_BIN, PR_BODY_W, PKT_CONTENT_SIZE,
                                           PR_MESSAGE_SIZE, PKT_SPECIAL_FOLDER, PR_MESSAGE_FLAGS, PR_MSG_STATUS}));
    EXPECT_EQ(p->text[PR_SUBJECT_W], u"Figures");
    EXPECT_EQ(p->text[PR_SENDER_EMAIL_ADDRESS_W], u"\"Ann\" <ann@example.com>");
    EXPECT_EQ(p->text[PR_SENDER_NAME_W], u"Ann");
    EXPECT_EQ(p->text[PR_DISPLAY_TO_W], u"\"Bob\" <bob@example.com>;carol@example.com");
    EXPECT_EQ(p->text[PR_DISPLAY_CC_W], u"dan@example.com");
    EXPECT_EQ(p->text[PR_DISPLAY_BCC_W], u"\"Eve\" <eve@example.com>");
    EXPECT_EQ(p->blocks[PKT_SPECIAL_FOLDER], (std::vector<BYTE>{0, 0, 0, 0, 0x02, 0x01, 0x06, 0x81}));

    // Attachments: only those under the size limit and not empty went.
    ASSERT_EQ(p->records.size(), 4u);
    const DWORD kinds[] = {ATTACH_KIND_CONTENT, ATTACH_KIND_NAME, ATTACH_KIND_CONTENT, ATTACH_KIND_NAME};
    // A record of an attachment that did not go still tells its size on the desktop.
    const DWORD sizes[] = {5, 20480, 20479, 0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(p->records[i].dwKind, kinds[i]) << i;
        EXPECT_EQ(p->records[i].dwSize, sizes[i]) << i;
        EXPECT_EQ(p->records[i].dwNumber, 0u);
    }
    EXPECT_EQ(DeviceFile(u"small.txt"), "12345");
    EXPECT_EQ(DeviceFile(u"under.bin").size(), 20479u);
    EXPECT_EQ(DeviceFile(u"limit.bin"), "(missing)");

    // Body: 1024 of 3000 characters as UTF-16 with a NUL unit.
    EXPECT_EQ(p->text[PR_BODY_W], qb::ToUtf16(std::to_string(id)));
    EXPECT_EQ(DeviceFile(p->text[PR_BODY_W]).size(), 2050u);
    // Counts the whole message, sent or not: all attachments, and the full body of 3000 characters
    // at two bytes each, 46964 in all.
    EXPECT_EQ(p->u32[PKT_CONTENT_SIZE], 5u + 20480 + 20479 + 6000);
    // Counts what was chosen to travel: the two files under the limit and 1024 characters at two
    // bytes. The NUL unit in the body file is left out, so the body gives 2048 and not 2050.
    EXPECT_EQ(p->u32[PR_MESSAGE_SIZE], 5u + 20479 + 2048);
    EXPECT_EQ(p->u32[PR_MESSAGE_FLAGS], 0x10u);  // unread, with files
    // As the cases of the next test also show, 0x10000000 stands with a plain text body,
    // 0x00100000 with a body that was cut and 0x04000000 with attachments that did not all go.
    EXPECT_EQ(p->u32[PR_MSG_STATUS], 0x10000000u | 0x00100000u | 0x04000000u);

    // The read's attachment copies are gone from the desktop.
    char szTemp[MAX_PATH];
    GetTempPathA(MAX_PATH, szTemp);
    std::string hostTemp;
    ASSERT_TRUE(qb::Desktop().HostPath(qb::ToUtf16(szTemp), &hostTemp));
    for (const auto& e : std::filesystem::recursive_directory_iterator(hostTemp))
        if (e.is_regular_file()) ADD_FAILURE() << "left on the desktop: " << e.path();
}

TEST_F(HandlerPacketTest, OptionsAndDeviceVersionChooseWhatTravels) {
    struct Case {
        const char* what;
        // A body limit of 0xFFFFFFFF means no body, 0 means the whole body, and any other value
        // cuts it. Of the options, 0x08 sends attachments and 0x80 asks for HTML, which also needs
        // a device of 5.2; otherwise the plain text goes.
        DWORD options, bodyLimit, deviceMinor;
        DWORD bodyTag;  // 0: no body
        DWORD status;
        // The attachment has 4 bytes and counts even when attachments are off. The plain body adds
        // 11 characters * 2 = 22 bytes, the HTML body its 40 bytes as they are.
        DWORD content;
    } const cases[] = {
        {"no body at all", 0x08, 0xFFFFFFFF, 1, 0, 0, 4},
        {"attachments off: every record names only", 0x00, 0, 1, PR_BODY_W, 0x10000000 | 0x04000000, 4 + 22},
        {"HTML wanted, but the device is 5.1", 0x88, 0, 1, PR_BODY_W, 0x10000000, 4 + 22},
        {"HTML to a 5.2 device, whole", 0x88, 0, 2, PR_BODY_HTML_W, 0x80000000, 4 + 40},
        {"HTML cut at the body limit", 0x88, 10, 2, PR_BODY_HTML_W, 0x80000000 | 0x00100000, 4 + 40},
    };
    qb::MailFields f = Fields();
    f.text = "plain body!";
    f.html = "<b>html body, forty bytes long......</b>";
    f.attachments = {{"a.txt", "text/plain", "aaaa"}};
    const MESSAGEID id = Add(f, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetOptions(c.options, c.bodyLimit);
        // Both the options and the version are set in each round, because every call of Packet()
        // starts from the current values.
        SetDeviceOs(5, c.deviceMinor);
        std::optional<ReadPacket> p;
        ASSERT_EQ(Packet(id, &p), RWRN_LAST_PACKET);
        // Comparing the presence of each tag with the expected one also catches a packet with both
        // bodies, and in the first case one with either.
        EXPECT_EQ(p->Has(PR_BODY_W), c.bodyTag == PR_BODY_W);
        EXPECT_EQ(p->Has(PR_BODY_HTML_W), c.bodyTag == PR_BODY_HTML_W);
        EXPECT_EQ(p->u32[PR_MSG_STATUS], c.status);
        // The size is that of the uncut body: the row with a limit of 10 still reports 4 + 40.
        EXPECT_EQ(p->u32[PKT_CONTENT_SIZE], c.content);
        EXPECT_EQ(p->u32[PR_MESSAGE_FLAGS], 0x11u);  // read, with files
        if (c.bodyTag == PR_BODY_HTML_W) {
            // HTML goes as plain bytes without conversion to UTF-16, so a limit of 10 leaves the
            // first ten, "<b>html bo".
            EXPECT_EQ(DeviceFile(p->text[PR_BODY_HTML_W]), c.bodyLimit ? f.html.substr(0, c.bodyLimit) : f.html);
        }
    }
}

TEST_F(HandlerPacketTest, AMessageOfAnotherInboxKeepsItsHtmlBody) {
    SetOptions(0x80, 0);
    SetDeviceOs(5, 2);
    FOLDERID account = 0;
    // The folder must have the Inbox type, or its messages would not be enumerated and Packet()
    // would find no item.
    ASSERT_EQ(m_mail.CreateFolder(m_inbox, "Work account", &account, FOLDER_INBOX), S_OK);
    qb::MailFields f = Fields();
    f.html = "<p>only html</p>";
    qb::AddOptions options;
    options.received = MakeTime(2024, 5, 10, 8);
    MESSAGEID id = 0;
    ASSERT_EQ(m_mail.AddMessage(account, f, options, &id), S_OK);
    std::optional<ReadPacket> p;
    ASSERT_EQ(Packet(id, &p), RWRN_LAST_PACKET);
    ASSERT_TRUE(p->Has(PR_BODY_HTML_W));
    // Asks only that the file begins with the HTML, so whatever may follow it does not matter
    // here.
    EXPECT_EQ(DeviceFile(p->text[PR_BODY_HTML_W]).rfind(f.html, 0), 0u);
}

TEST_F(HandlerPacketTest, AttachmentsThatDoNotReachTheDeviceStayNamesOnly) {
    // Without the size limit an empty file is pushed, but a copy of nothing
    // counts as failed; a copy the device refuses leaves its desktop size.
    SetOptions(0x08, 0);
    qb::MailFields f = Fields();
    f.attachments = {{"empty.bin", "application/octet-stream", ""},
                     {"refused.txt", "text/plain", "refused"},
                     {"fine.txt", "text/plain", "fine"}};
    const MESSAGEID id = Add(f);
    std::optional<ReadPacket> p;
    {
        // The empty file never gets as far as a write, so the fault meets refused.txt. It strikes
        // once, which lets fine.txt through in the same packet.
        qb::ScopedFault fault("CeWriteFile", ERROR_WRITE_FAULT);  // the first write: refused.txt
        ASSERT_EQ(Packet(id, &p), RWRN_LAST_PACKET);
    }
    ASSERT_EQ(p->records.size(), 3u);
    const DWORD kinds[] = {ATTACH_KIND_NAME, ATTACH_KIND_NAME, ATTACH_KIND_CONTENT};
    const DWORD sizes[] = {0, 7, 4};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p->records[i].dwKind, kinds[i]) << i;
        EXPECT_EQ(p->records[i].dwSize, sizes[i]) << i;
    }
    EXPECT_EQ(DeviceFile(u"empty.bin"), "(missing)");
    EXPECT_EQ(DeviceFile(u"refused.txt"), "(missing)") << "a partial copy does not stay on the device";
    EXPECT_EQ(DeviceFile(u"fine.txt"), "fine");
    EXPECT_EQ(p->u32[PR_MESSAGE_SIZE], 0u + 7 + 4);  // chosen files count whether or not they went
    EXPECT_EQ(p->u32[PR_MSG_STATUS] & 0x04000000u, 0x04000000u);
}

TEST_F(HandlerPacketTest, SeventyFilesGiveSixtyFourRecords) {
    SetOptions(0x08, 0);
    qb::MailFields f = Fields();
    // Each file has its own name, so none is renamed on the device, and a size of one byte keeps
    // the packet's limit out of the matter.
    for (int i = 0; i < 70; ++i) f.attachments.push_back({"f" + std::to_string(i) + ".txt", "text/plain", "x"});
    std::optional<ReadPacket> p;
    ASSERT_EQ(Packet(Add(f), &p), RWRN_LAST_PACKET);
    EXPECT_EQ(p->u32[PR_ATTACH_NUM], 64u);
    ASSERT_EQ(p->records.size(), 64u);
    for (const ATTACHRECORD& r : p->records) EXPECT_EQ(r.dwKind, ATTACH_KIND_CONTENT);
    EXPECT_EQ(p->u32[PR_MESSAGE_FLAGS], 0x10u);
    // All 64 records carry content, yet the bit is set, because six files of the message have no
    // record at all.
    EXPECT_EQ(p->u32[PR_MSG_STATUS] & 0x04000000u, 0x04000000u);
}

TEST_F(HandlerPacketTest, ConvertedNamesThatCollideAreMadeUnique) {
    SetOptions(0x08, 0);
    // One converter serves both extensions and turns each into rtf, so two names that differ on
    // the desktop meet on the device.
    const CLSID clsid = qb::TestConverterClsid(qb::TestConverterMode::Convert);
    ASSERT_EQ(qb::RegisterFileFilterClass(clsid, u"rtf"), S_OK);
    // The filter is registered for the test device, so it applies to files going to that device.
    ASSERT_EQ(qb::SetFileFilter(kTestDevice, u".txt", qb::ClsidText(clsid), u""), S_OK);
    ASSERT_EQ(qb::SetFileFilter(kTestDevice, u".doc", qb::ClsidText(clsid), u""), S_OK);
    qb::MailFields f = Fields();
    f.attachments = {{"report.txt", "text/plain", "one"}, {"report.doc", "text/plain", "two"}};
    std::optional<ReadPacket> p;
    ASSERT_EQ(Packet(Add(f), &p), RWRN_LAST_PACKET);
    ASSERT_EQ(p->records.size(), 2u);
    EXPECT_EQ(std::u16string(p->records[0].szName), u"report.rtf");
    EXPECT_EQ(std::u16string(p->records[1].szName), u"report (2).rtf");
    // The content is looked up under each name, because a right pair of names alone would not show
    // that the second file had overwritten the first.
    EXPECT_NE(DeviceFile(u"report.rtf").find("one"), std::string::npos);
    EXPECT_NE(DeviceFile(u"report (2).rtf").find("two"), std::string::npos);
}

TEST_F(HandlerPacketTest, HighIdsNameTheBodyFileNegativeAndFailuresLeaveThePacket) {
    SetOptions(0, 0);
    ASSERT_EQ(m_mail.SetNextMessageId(0x80000005), S_OK);
    qb::MailFields f = Fields();
    f.text = "body";
    const MESSAGEID id = Add(f);
    ASSERT_EQ(id, 0x80000005u);
    std::optional<ReadPacket> p;
    ASSERT_EQ(Packet(id, &p), RWRN_LAST_PACKET);
    // The id is printed as a signed 32-bit number: 0x80000005 is 2147483653, and minus 2^32 that
    // gives -2147483643.
    EXPECT_EQ(p->text[PR_BODY_W], u"-2147483643");
    // The length is given explicitly because the expected UTF-16 bytes contain NULs, at which a
    // plain literal would end.
    EXPECT_EQ(DeviceFile(u"-2147483643").substr(0, 8), std::string("b\0o\0d\0y\0", 8));

    // No item: E_UNEXPECTED; a message that cannot be read: the packet
    // handed out before stays as it was.
    IReplStore2* pStore = NewStore();
    ASSERT_EQ(Initialize(pStore), S_OK);
    HREPLFLD hFolder = OpenFolder(pStore);
    auto* pHandler = static_cast<IReplObjHandler*>(m_handlers.back());
    std::vector<HREPLITEM> items = Enumerate(pStore, hFolder);
    ASSERT_EQ(items.size(), 1u);
    REPLSETUP setup = {};
    setup.cbStruct = sizeof setup;
    setup.fRead = TRUE;
    setup.hFolder = hFolder;
    // Setup runs while hItem is still null. The item is put into the same struct later, without a
    // second Setup, and is used: the handler works on the caller's struct, which must therefore
    // live until Reset.
    pHandler->Setup(&setup);
    LPBYTE data = nullptr;
    DWORD size = 0;
    EXPECT_EQ(pHandler->GetPacket(&data, &size, 0), E_UNEXPECTED);
    setup.hItem = items[0];
    // A manager that recommends no size still gets the whole packet.
    ASSERT_EQ(pHandler->GetPacket(&data, &size, 0), RWRN_LAST_PACKET);
    EXPECT_TRUE(ReadPacket(data, size).Has(PR_MSG_STATUS));
    // Copied now, since comparing the buffer with itself after the failing call would prove
    // nothing.
    const std::vector<BYTE> first(data, data + size);
    qb::ScopedFault fault("MAPIReadMail", MAPI_E_FAILURE);
    LPBYTE again = nullptr;
    EXPECT_EQ(pHandler->GetPacket(&again, &size, 0), SYNC_E_PACKET_FAILED);
    // Uses the length of the copy and not size, which was passed to the failing call and may have
    // changed. data must still be valid because Reset has not run yet.
    EXPECT_EQ(std::vector<BYTE>(data, data + first.size()), first);
    pHandler->Reset(&setup);
}

// Texts of any length (the subject, a recipient list) that would take the
// room of the properties after them are left out, as a reader takes a
// missing property; the attachments, the body, the flags and the status
// always arrive, and the packet keeps its limit.
TEST_F(HandlerPacketTest, ATextThatDoesNotFitIsLeftOutAndTheRestArrives) {
    SetOptions(0x08, 0);
    // Every address has 19 characters, as the number keeps six digits up to 20000 entries. With
    // the separator in the packet that is 20 characters or 40 bytes, so 6050 addresses give the
    // 242,000 bytes named below.
    auto list = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += (i ? ", u" : "u") + std::to_string(100000 + i) + "@example.com";
        return text;
    };
    struct Case {
        const char* what;
        int to;
        size_t subjectChars;
        size_t attachments;
        DWORD missing;
    } const cases[] = {
        {"a To list longer than a packet", 20000, 10, 2, PR_DISPLAY_TO_W},
        // About 242,000 bytes: it fits alone, but not with 64 records after it.
        {"a To list that leaves no room for the records", 6050, 10, 70, PR_DISPLAY_TO_W},
        {"a subject longer than a packet", 2, 140000, 2, PR_SUBJECT_W},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MESSAGEID id = AddRaw(list(c.to), "cc@example.com", std::string(c.subjectChars, 's'), c.attachments);
        std::optional<ReadPacket> p;
        ASSERT_EQ(Packet(id, &p), RWRN_LAST_PACKET);
        EXPECT_FALSE(p->Has(c.missing));
        // The subject and the To list are not in this list, since each of them is the one left out
        // in some case.
        for (DWORD tag : {PR_MESSAGE_DELIVERY_TIME, PR_SENDER_EMAIL_ADDRESS_W, PR_DISPLAY_CC_W, PR_ATTACH_NUM,
                          PR_ATTACH_DATA_BIN, PR_BODY_W, PKT_CONTENT_SIZE, PR_MESSAGE_SIZE, PKT_SPECIAL_FOLDER,
                          PR_MESSAGE_FLAGS, PR_MSG_STATUS})
            EXPECT_TRUE(p->Has(tag)) << std::hex << tag;
        EXPECT_EQ(p->records.size(), std::min<size_t>(c.attachments, 64));
        // The Cc list follows the To list in the packet, so its arrival shows that one oversized
        // text is skipped and not everything after it.
        EXPECT_EQ(p->text[PR_DISPLAY_CC_W], u"cc@example.com");
        EXPECT_EQ(p->u32[PR_MSG_STATUS] & 0x10000000u, 0x10000000u);
    }
}

// A packet that cannot grow (memory) fails as a whole, wherever it fails:
// nothing half-built is handed out, and neither the device nor the desktop
// keeps a file of it. The same message then goes once memory is back.
TEST_F(HandlerPacketTest, APacketThatCannotGrowFailsAndLeavesNoFiles) {
    SetOptions(0x08, 0);
    // The long names and the long subject make each of these properties large enough to need more
    // room on its own, so the failure can strike at different places.
    const MESSAGEID id = AddRaw("\"" + std::string(600, 't') + "\" <to@example.com>",
                                "\"" + std::string(600, 'c') + "\" <cc@example.com>", std::string(600, 's'), 3);
    // Static, so that the lambda below can use it without a capture and still convert to a plain
    // function pointer.
    static int s_left = 0;  // reallocations that still succeed
    // Once the count is used up it goes on below zero, so every later call fails too. As with
    // realloc, the old block stays valid when null is returned.
    auto failing = [](void* block, size_t size) -> void* { return s_left-- > 0 ? std::realloc(block, size) : nullptr; };
    int failures = 0;
    // Each round lets one more reallocation succeed, so the failure moves step by step through the
    // building of the packet until a round gets through.
    for (int allowed = 0;; ++allowed) {
        SCOPED_TRACE(allowed);
        s_left = allowed;
        SetPacketReallocForTesting(failing);
        std::optional<ReadPacket> p;
        // Recommends no size, so that the packet starts small and has to grow; a generous size
        // could hide the failures.
        const HRESULT hr = Packet(id, &p, 0);
        // The hook is taken out before the first check, because a failing ASSERT leaves the test
        // and would leave the hook in place for the tests after it.
        SetPacketReallocForTesting(nullptr);
        // Files on the device are allowed in the round that succeeds. Every failed round must
        // leave the folder empty, so the next one starts clean and answers for its own files.
        EXPECT_TRUE(FilesIn(qb::Device(), u"\\Temp").empty() || hr == RWRN_LAST_PACKET);
        EXPECT_TRUE(DesktopTempFiles().empty());
        if (hr == RWRN_LAST_PACKET) {
            EXPECT_EQ(p->records.size(), 3u);
            EXPECT_EQ(p->text[PR_SUBJECT_W], std::u16string(600, u's'));
            break;
        }
        ASSERT_EQ(hr, SYNC_E_PACKET_FAILED);
        ++failures;
        // Ends the loop if the packet never succeeds, as it otherwise has no bound.
        ASSERT_LT(failures, 50);
    }
    // The envelope, the lists and the records each made the packet grow.
    EXPECT_GE(failures, 4);
}

}  // namespace
