// The "Message" type: messages to packets (exact bytes of an Outbox
// message), desktop packets to new messages and read flags, deletion with
// the Sent Items copy, and the listing of changed messages.
#include "packet_bytes.h"
#include "provider_util.h"

#include <qb/faults.h>
#include <win/time.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace tstest;

// All eight bytes differ, and the first member is the low half, so a swap of bytes or halves would
// show in the exact packet bytes.
constexpr FILETIME kDelivered = {0x89ABCDEF, 0x01D9F000};


// One attachment record, byte by byte.
std::vector<BYTE> RecordBytes(DWORD kind, DWORD size, DWORD number, std::u16string_view name) {
    // The zero filling ends the name and pads the record. The name must leave room for that: 12 +
    // 2 * length may not go beyond ATTACH_RECORD_SIZE.
    std::vector<BYTE> r(ATTACH_RECORD_SIZE, 0);
    // Three numbers stand in front of the name, lowest byte first: kind at 0, size at 4, number at
    // 8. A size of 4000, 0x0FA0, becomes A0 0F 00 00.
    for (int i = 0; i < 4; ++i) {
        r[i] = static_cast<BYTE>(kind >> (8 * i));
        r[4 + i] = static_cast<BYTE>(size >> (8 * i));
        r[8 + i] = static_cast<BYTE>(number >> (8 * i));
    }
    for (size_t i = 0; i < name.size(); ++i) {
        r[12 + 2 * i] = static_cast<BYTE>(name[i] & 0xFF);
        r[13 + 2 * i] = static_cast<BYTE>(name[i] >> 8);
    }
    return r;
}

// Eight lower-case hexadecimal digits of the record identifier: 0x2A is
// "0000002a.body".
std::u16string BodyName(CEOID record) {
    std::u16string name;
    // Eight steps from the highest four bits to the lowest, so leading zeros are kept; 0x1A2B
    // gives 00001a2b. The shift must be signed, or the loop would not end when it passes 0.
    for (int shift = 28; shift >= 0; shift -= 4) name += u"0123456789abcdef"[(record >> shift) & 0xF];
    return name + u".body";
}

// The helpers put messages into the store and read them back through MAPI, next to the provider
// and not through it, so that a test can compare what the provider answers with what the store
// really holds. The two low state bits mean the same as for contacts: 0x0001 for partner 1, 0x0002
// for partner 2.
class MessageType : public ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        MakeStore();
    }
    IReplObjHandler* InitMessage(UINT partner = 1) {
        IReplObjHandler* h = Init(u"Message", partner);
        EXPECT_NE(h, nullptr);
        return h;
    }
    void AddRecipient(const qb::mapi::EntryId& id, ULONG type, const char16_t* name, const char16_t* address) {
        IMessage* m = OpenMessage(id);
        ASSERT_NE(m, nullptr);
        // The display name has to stand last: without a name the count passed below is 2, which
        // cuts it off, so that the recipient has no such property at all instead of an empty one.
        SPropValue v[3] = {qb::props::Long(PR_RECIPIENT_TYPE, type), qb::props::Text(PR_EMAIL_ADDRESS_W, address),
                           qb::props::Text(PR_DISPLAY_NAME_W, name ? name : u"")};
        ADRLIST list{1, {{0, name ? 3u : 2u, v}}};
        EXPECT_EQ(m->ModifyRecipients(MODRECIP_ADD, &list), S_OK);
        m->Release();
    }
    // Returns the number the store gave the attachment, which the packet's attachment record
    // repeats. The size property is set from the content, so five bytes of content are expected as
    // size 5 in that record.
    ULONG Attach(const qb::mapi::EntryId& id, const char16_t* name, std::vector<BYTE> content, ULONG status) {
        SPropValue v[4] = {qb::props::Text(PR_ATTACH_FILENAME_W, name), qb::props::Long(PR_ATTACH_SIZE, static_cast<ULONG>(content.size())),
                           qb::props::Long(PR_MSG_STATUS, status), qb::props::Binary(PR_ATTACH_DATA_BIN, content)};
        ULONG num = 0;
        EXPECT_EQ(qb::mapi::AddAttachment(id, v, 4, &num), S_OK);
        return num;
    }
    // The recipients of a message: {type, name or "", address}.
    std::vector<std::tuple<ULONG, std::u16string, std::u16string>> Recipients(const qb::mapi::EntryId& id) {
        std::vector<std::tuple<ULONG, std::u16string, std::u16string>> out;
        IMessage* m = OpenMessage(id);
        IMAPITable* t = nullptr;
        EXPECT_EQ(m->GetRecipientTable(MAPI_UNICODE, &t), S_OK);
        SizedSPropTagArray(3, cols) = {3, {PR_RECIPIENT_TYPE, PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W}};
        t->SetColumns(reinterpret_cast<LPSPropTagArray>(&cols), 0);
        LPSRowSet rows = nullptr;
        // One row is asked for at a time until a call fails or brings no row. rows is set to null
        // after each release, so that a failing call cannot lead to a second release of the old
        // set; a last empty set is released after the loop.
        while (SUCCEEDED(t->QueryRows(1, 0, &rows)) && rows && rows->cRows == 1) {
            const SPropValue* p = rows->aRow[0].lpProps;
            // SetColumns fixes the order type, name, address. A column the recipient lacks comes
            // back as an error value in its place, which holds no text, so the tag's type is
            // checked before the name is read.
            out.emplace_back(p[0].Value.ul, PROP_TYPE(p[1].ulPropTag) == PT_UNICODE ? p[1].Value.lpszW : u"",
                             p[2].Value.lpszW);
            FreeProws(rows);
            rows = nullptr;
        }
        if (rows) FreeProws(rows);
        t->Release();
        m->Release();
        return out;
    }
    // Attachment n of a message, which must be by value: its status and its
    // content (empty when it has none).
    void AttachmentOf(const qb::mapi::EntryId& id, ULONG n, ULONG* status, std::vector<BYTE>* content) {
        content->clear();
        IMessage* m = OpenMessage(id);
        IAttach* a = nullptr;
        ASSERT_EQ(m->OpenAttach(n, nullptr, 0, &a), S_OK);
        SizedSPropTagArray(3, tags) = {3, {PR_MSG_STATUS, PR_ATTACH_METHOD, PR_ATTACH_DATA_BIN}};
        ULONG c = 0;
        LPSPropValue v = nullptr;
        // GetProps answers with a warning, not plain success, when one of the properties is
        // missing, so its result is not compared. It still gives one value per tag in the order
        // asked, and the third one's tag tells whether there is content.
        a->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &c, &v);
        *status = v[0].Value.ul;
        EXPECT_EQ(v[1].Value.ul, ATTACH_BY_VALUE);
        if (v[2].ulPropTag == PR_ATTACH_DATA_BIN) content->assign(v[2].Value.bin.lpb, v[2].Value.bin.lpb + v[2].Value.bin.cb);
        MAPIFreeBuffer(v);
        a->Release();
        m->Release();
    }
    std::vector<qb::mapi::EntryId> InFolder(const qb::mapi::EntryId& folder) {
        std::vector<qb::mapi::EntryId> ids;
        qb::mapi::ListMessages(folder, &ids);
        return ids;
    }
};

TEST_F(MessageType, OutboxMessagePacketHasTheseExactBytes) {
    const qb::mapi::EntryId id =
        Message(outbox_, {qb::props::Text(PR_MESSAGE_CLASS_W, u"IPM.Note"), qb::props::Text(PR_SENDER_EMAIL_ADDRESS_W, u"ann@x.org"),
                          qb::props::Text(PR_SENDER_NAME_W, u"Ann"), qb::props::Text(PR_SUBJECT_W, u"Hi"),
                          qb::props::Time(PR_MESSAGE_DELIVERY_TIME, kDelivered), qb::props::Text(PR_BODY_W, u"Hello"),
                          qb::props::Long(PR_MESSAGE_FLAGS, MSGFLAG_READ), qb::props::Long(PR_MSG_STATUS, 0x00001000)});
    AddRecipient(id, MAPI_TO, u"Bob", u"bob@x.org");
    // The name equals the address, so the packet has the bare address, where Bob and Dee get the
    // quoted name and the angle brackets.
    AddRecipient(id, MAPI_CC, u"cid@x.org", u"cid@x.org");
    AddRecipient(id, MAPI_BCC, u"Dee", u"dee@x.org");
    const ULONG num = Attach(id, u"a.txt", {'h', 'e', 'l', 'l', 'o'}, 0x00001000);
    const CEOID record = RecordMessage(id, 3);
    IReplObjHandler* h = InitMessage();

    std::vector<BYTE> packet;
    ASSERT_EQ(Read(h, record, &packet), RWRN_LAST_PACKET);
    // The body's file is named after the change record, so the path is known only once the record
    // exists. The packet carries just this path; the text is in the file.
    const std::u16string bodyPath = TempPath(BodyName(record));
    // The order of the properties counts as much as their content. The sender goes out as the
    // address in brackets, without the stored name, and the flags are 0x11: the read flag 0x01
    // together with 0x10 for an attachment.
    const std::vector<BYTE> expected = PacketBytes()
                                           .Blob(0x3E0A0102, {0, 0, 0, 0, 0x02, 0x01, 0xE2, 0x35})
                                           .FileTime(0x0E060040, kDelivered)
                                           .Text(0x0C1A001F, u"<ann@x.org>")
                                           .Text(0x0037001F, u"Hi")
                                           .Text(0x1000001F, bodyPath)
                                           .Text(0x0E04001F, u"\"Bob\" <bob@x.org>")
                                           .Text(0x0E03001F, u"cid@x.org")
                                           .Text(0x0E02001F, u"\"Dee\" <dee@x.org>")
                                           .U32(0x0E210003, 1)
                                           .Blob(0x37010102, RecordBytes(82, 5, num, u"a.txt"))
                                           .U32(0x0E070003, 0x11)
                                           .U32(0x0E170003, 0x00001000)
                                           .Blob(0x0FFF0102, id)
                                           .Bytes();
    EXPECT_EQ(packet, expected);
    std::vector<BYTE> body;
    ASSERT_TRUE(ReadDeviceFile(bodyPath, &body));
    EXPECT_EQ(body, Utf16Bytes(u"Hello"));
}

TEST_F(MessageType, OtherFoldersCarryOnlyFlagsStatusAndIdentifier) {
    IMessage* probe = OpenMessage(Message(inbox_, {}));  // opens the test's session
    probe->Release();
    qb::mapi::EntryId top;
    ASSERT_EQ(qb::mapi::SpecialFolder(store_, PR_IPM_SUBTREE_ENTRYID, &top), S_OK);
    ULONG type = 0;
    IUnknown* unknown = nullptr;
    ASSERT_EQ(session_->OpenEntry(static_cast<ULONG>(top.size()), reinterpret_cast<LPENTRYID>(top.data()), nullptr,
                                  MAPI_MODIFY, &type, &unknown),
              S_OK);
    IMAPIFolder* folder = nullptr;
    ASSERT_EQ(static_cast<IMAPIFolder*>(unknown)->CreateFolder(FOLDER_GENERIC, const_cast<LPWSTR>(u"Mine"), nullptr,
                                                               nullptr, 0, &folder),
              S_OK);
    unknown->Release();
    ULONG n = 0;
    LPSPropValue values = nullptr;
    SizedSPropTagArray(1, tags) = {1, {PR_ENTRYID}};
    ASSERT_EQ(folder->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &values), S_OK);
    const qb::mapi::EntryId mine(values[0].Value.bin.lpb, values[0].Value.bin.lpb + values[0].Value.bin.cb);
    MAPIFreeBuffer(values);
    folder->Release();

    // No status at all counts as 0; an attachment is listed when the flags
    // say so, outside the Outbox too.
    const qb::mapi::EntryId id = Message(mine, {qb::props::Text(PR_SUBJECT_W, u"kept"), qb::props::Long(PR_MESSAGE_FLAGS, 0x10)});
    const ULONG num = Attach(id, u"b.bin", {1, 2}, 0);
    const CEOID record = RecordMessage(id, 0);
    IReplObjHandler* h = InitMessage();
    std::vector<BYTE> packet;
    ASSERT_EQ(Read(h, record, &packet), RWRN_LAST_PACKET);
    // The subject is stored but not sent, and marker, time and sender are absent too. What is left
    // is the attachment count and record, the flags, the status written as 0, and the identifier.
    EXPECT_EQ(packet, PacketBytes()
                          .U32(0x0E210003, 1)
                          .Blob(0x37010102, RecordBytes(32, 2, num, u"b.bin"))
                          .U32(0x0E070003, 0x10)
                          .U32(0x0E170003, 0)
                          .Blob(0x0FFF0102, id)
                          .Bytes());
}

TEST_F(MessageType, FolderPropertiesTheStoreLacksAreNeverReadAsEntryIdentifiers) {
    const qb::mapi::EntryId inOutbox = Message(outbox_, {});
    const qb::mapi::EntryId inInbox = Message(inbox_, {});
    IMessage* probe = OpenMessage(inInbox);  // opens the test's session
    probe->Release();
    IMsgStore* store = nullptr;
    ASSERT_EQ(session_->OpenMsgStore(0, static_cast<ULONG>(store_.size()), reinterpret_cast<LPENTRYID>(store_.data()),
                                     nullptr, 0, &store),
              S_OK);
    // MAPI puts an error value in the place of a missing property, so a reader that took it for
    // binary data would use a meaningless length and pointer. The Outbox identifier stays in place
    // for the two reads below.
    SizedSPropTagArray(2, gone) = {2, {PR_IPM_SUBTREE_ENTRYID, PR_CE_IPM_INBOX_ENTRYID}};
    ASSERT_EQ(store->DeleteProps(reinterpret_cast<LPSPropTagArray>(&gone), nullptr), S_OK);
    const CEOID outboxRecord = RecordMessage(inOutbox, 3);
    const CEOID inboxRecord = RecordMessage(inInbox, 3);
    IReplObjHandler* h = InitMessage();
    std::vector<BYTE> packet;
    ASSERT_EQ(Read(h, outboxRecord, &packet), RWRN_LAST_PACKET);
    // The tag 0x3E0A0102 lowest byte first, the length 8 and eight bytes of content. The
    // comparison skips the four bytes in front of the first property.
    const std::vector<BYTE> outboxMarker = {0x02, 0x01, 0x0A, 0x3E, 8, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x01, 0xE2, 0x35};
    EXPECT_TRUE(std::equal(outboxMarker.begin(), outboxMarker.end(), packet.begin() + 4));
    ASSERT_EQ(Read(h, inboxRecord, &packet), RWRN_LAST_PACKET);
    EXPECT_EQ(PacketBytes().U32(0x0E070003, 0).U32(0x0E170003, 0).Blob(0x0FFF0102, inInbox).Bytes(), packet);

    // Without the Outbox's identifier a deletion cannot tell whether the
    // message was sent: it is refused and the message stays.
    SizedSPropTagArray(1, outbox) = {1, {PR_IPM_OUTBOX_ENTRYID}};
    ASSERT_EQ(store->DeleteProps(reinterpret_cast<LPSPropTagArray>(&outbox), nullptr), S_OK);
    store->Release();
    EXPECT_EQ(Delete(h, outboxRecord), E_FAIL);
    EXPECT_EQ(InFolder(outbox_).size(), 1u);
}

TEST_F(MessageType, OutboxSenderDeliveryTimeAndBodyForms) {
    SPropValue html8{};
    html8.ulPropTag = PR_BODY_HTML_A;
    html8.Value.lpszA = const_cast<LPSTR>("<b>x");
    const qb::mapi::EntryId bracketed =
        Message(outbox_, {qb::props::Text(PR_SENDER_EMAIL_ADDRESS_W, u"<ann@x.org>"), qb::props::Long(PR_MSG_STATUS, 0x80000000), html8});
    const qb::mapi::EntryId wideHtml =
        Message(outbox_, {qb::props::Long(PR_MSG_STATUS, 0x80000000), qb::props::Text(PR_BODY_HTML_W, u"<b>wide")});
    const qb::mapi::EntryId bare = Message(outbox_, {});
    IReplObjHandler* h = InitMessage();

    FILETIME before, after;
    // The time is checked against a window, since the exact moment the provider takes it is
    // unknown: the clock is read before the record is made and again after the packet is there.
    GetSystemTimeAsFileTime(&before);
    std::vector<BYTE> packet;
    const CEOID r1 = RecordMessage(bracketed, 3);
    ASSERT_EQ(Read(h, r1, &packet), RWRN_LAST_PACKET);
    GetSystemTimeAsFileTime(&after);
    const std::vector<BYTE> sender = Utf16Bytes(u"<ann@x.org>", true);
    EXPECT_NE(std::search(packet.begin(), packet.end(), sender.begin(), sender.end()), packet.end());
    // The delivery time the message lacks is the current time.
    FILETIME sent;
    // The time follows the marker: 4 bytes of packet head, 4 of tag, 4 of length, 8 of marker and
    // 4 of the time's own tag, so it starts at 24. Copying avoids reading a FILETIME from an
    // address that may not be aligned.
    std::memcpy(&sent, packet.data() + 4 + 4 + 4 + 8 + 4, 8);
    EXPECT_GE(CompareFileTime(&sent, &before), 0);
    EXPECT_LE(CompareFileTime(&sent, &after), 0);
    std::vector<BYTE> body;
    ASSERT_TRUE(ReadDeviceFile(TempPath(BodyName(r1)), &body));
    // Eight-bit HTML is written with the UTF-8 mark EF BB BF in front; the wide form further down
    // goes to its file as UTF-16.
    EXPECT_EQ(body, (std::vector<BYTE>{0xEF, 0xBB, 0xBF, '<', 'b', '>', 'x'}));

    const CEOID r2 = RecordMessage(wideHtml, 3);
    ASSERT_EQ(Read(h, r2, &packet), RWRN_LAST_PACKET);
    ASSERT_TRUE(ReadDeviceFile(TempPath(BodyName(r2)), &body));
    EXPECT_EQ(body, Utf16Bytes(u"<b>wide"));

    // No sender, no subject, no body: none of them is in the packet.
    const CEOID r3 = RecordMessage(bare, 3);
    ASSERT_EQ(Read(h, r3, &packet), RWRN_LAST_PACKET);
    // Counted up: the marker is 4 + 4 + 8 = 16, the time 4 + 8 = 12, flags and status 8 each, and
    // 8 for tag and length before the identifier. With the head that is 56 bytes plus the
    // identifier.
    EXPECT_EQ(packet.size(), 4u + 16 + 12 + 8 + 8 + 8 + bare.size());  // marker, time, flags, status, id
    EXPECT_FALSE(DeviceFileExists(TempPath(BodyName(r3))));

    // A body file that cannot be written is not named.
    {
        // The failure costs the packet only its body: the read still succeeds, and the tag
        // 0x1000001F, searched for lowest byte first, must not be found.
        qb::ScopedFault noFile("CreateFile", ERROR_DISK_FULL);
        ASSERT_EQ(Read(h, r2, &packet), RWRN_LAST_PACKET);
    }
    const std::vector<BYTE> bodyTag = {0x1F, 0x00, 0x00, 0x10};
    EXPECT_EQ(std::search(packet.begin(), packet.end(), bodyTag.begin(), bodyTag.end()), packet.end());

    EXPECT_EQ(Read(h, r1, &packet, 0), E_FAIL);  // a recommended size of 0
    EXPECT_EQ(Read(h, 999999, &packet), E_FAIL);
}

TEST_F(MessageType, DesktopPacketMakesANewInboxMessageMarkedForTheOtherPartner) {
    IReplObjHandler* h = InitMessage(1);
    const std::vector<BYTE> html = {'<', 'p', '>', 'h', 'i'};
    ASSERT_TRUE(WriteDeviceFile(TempPath(u"m.htm"), html));
    ASSERT_TRUE(WriteDeviceFile(TempPath(u"att.bin"), {7, 7, 7}));
    // Three records make the three cases: content waiting in the temporary folder, a name with no
    // content, and content announced whose file does not exist. They lie one behind the other in a
    // single value, with their count in a property of its own.
    std::vector<BYTE> records = RecordBytes(82, 3, 0, u"att.bin");
    const std::vector<BYTE> named = RecordBytes(32, 4000, 0, u"big.iso");
    const std::vector<BYTE> missing = RecordBytes(82, 9, 0, u"gone.bin");
    records.insert(records.end(), named.begin(), named.end());
    records.insert(records.end(), missing.begin(), missing.end());
    const std::vector<BYTE> packet = PacketBytes()
                                         .FileTime(0x0E060040, kDelivered)
                                         .Text(0x0037001F, u"Hello")
                                         .Text(0x0C1F001F, u"\"Ann\" <ann@x.org>")
                                         .Text(0x0C1A001F, u"Ann")
                                         .Text(0x0E04001F, u"\"Bob\" [SMTP:bob@x.org];cid@x.org")
                                         .Text(0x0E02001F, u"dan@x.org;")
                                         .U32(0x0E210003, 3)
                                         .Blob(0x37010102, records)
                                         .Text(0x1013001F, u"m.htm")
                                         .U32(0x81110003, 4321)
                                         .U32(0x0E080003, 99)
                                         .Blob(0x3E0A0102, {0, 0, 0, 0, 0x02, 0x01, 0x06, 0x81})
                                         .U32(0x0E070003, 0x11)
                                         .U32(0x0E170003, 0x90100000)
                                         .Bytes();
    CEOID record = 0;
    ASSERT_EQ(Write(h, 0, packet, &record), S_OK);
    const std::vector<qb::mapi::EntryId> inbox = InFolder(inbox_);
    ASSERT_EQ(inbox.size(), 1u);
    const qb::mapi::EntryId& id = inbox[0];
    const Record r = RecordOf(CHGDB_MESSAGES, record);
    EXPECT_EQ(r.entryId, id);
    // Partner 1 delivered the message, so only partner 2's bit is set. Unlike a new contact's
    // state, this one has no echo count in the high byte.
    EXPECT_EQ(r.state, 0x0002);

    EXPECT_EQ(Prop(id, PR_MESSAGE_CLASS_W), Utf16Bytes(u"IPM.Note"));
    EXPECT_EQ(Prop(id, PR_SUBJECT_W), Utf16Bytes(u"Hello"));
    EXPECT_EQ(Prop(id, PR_SENDER_EMAIL_ADDRESS_W), Utf16Bytes(u"\"Ann\" <ann@x.org>"));
    // Of the status 0x90100000 only 0x00100000 is kept. The next line finds 4321, 0x10E1, lowest
    // byte first, while the 99 the packet gave under 0x0E080003 is not stored as the message's
    // size.
    EXPECT_EQ(Prop(id, PR_MSG_STATUS), (std::vector<BYTE>{0, 0, 0x10, 0}));  // 0x00100000
    EXPECT_EQ(Prop(id, PKT_CONTENT_SIZE), (std::vector<BYTE>{0xE1, 0x10, 0, 0}));
    EXPECT_FALSE(HasProp(id, PR_MESSAGE_SIZE));
    EXPECT_EQ(Prop(id, PR_BODY_HTML_A), html);
    EXPECT_FALSE(DeviceFileExists(TempPath(u"m.htm")));
    EXPECT_FALSE(DeviceFileExists(TempPath(u"att.bin")));

    using R = std::tuple<ULONG, std::u16string, std::u16string>;
    // A semicolon separates recipients and a trailing one adds none. Only the form with [SMTP:...]
    // gives a name here; a bare address leaves it empty.
    EXPECT_EQ(Recipients(id), (std::vector<R>{R{MAPI_TO, u"Bob", u"bob@x.org"}, R{MAPI_TO, u"", u"cid@x.org"},
                                              R{MAPI_BCC, u"", u"dan@x.org"}}));

    // The attachments: content copied (status 0), name only and a missing
    // content (status 0x10000, to be asked for later).
    ULONG statuses[3] = {};
    std::vector<BYTE> contents[3];
    for (ULONG n = 1; n <= 3; ++n) AttachmentOf(id, n, &statuses[n - 1], &contents[n - 1]);
    EXPECT_EQ(statuses[0], 0u);
    EXPECT_EQ(contents[0], (std::vector<BYTE>{7, 7, 7}));
    EXPECT_EQ(statuses[1], 0x00010000u);
    EXPECT_TRUE(contents[1].empty());
    EXPECT_EQ(statuses[2], 0x00010000u);
}

// The status decides whether the body file is read, not the file's being there: with status 0 the
// text stays out and the file is not used up. Partner 2 writes here, which leaves 0x0001 for
// partner 1.
TEST_F(MessageType, StatusWithoutBodyBitsEmptiesTheBodyAndLeavesTheFile) {
    IReplObjHandler* h = InitMessage(2);
    ASSERT_TRUE(WriteDeviceFile(TempPath(u"b.txt"), Utf16Bytes(u"text", true)));
    CEOID record = 0;
    ASSERT_EQ(Write(h, 0, PacketBytes().Text(0x1000001F, u"b.txt").U32(0x0E170003, 0).Bytes(), &record), S_OK);
    const qb::mapi::EntryId id = InFolder(inbox_).at(0);
    EXPECT_TRUE(Prop(id, PR_BODY_W).empty());
    EXPECT_TRUE(DeviceFileExists(TempPath(u"b.txt")));
    EXPECT_EQ(RecordOf(CHGDB_MESSAGES, record).state, 0x0001);

    // A body name that is not a bare name is not read: the body stays empty.
    ASSERT_TRUE(WriteDeviceFile(u"\\secret.txt", Utf16Bytes(u"secret", true)));
    ASSERT_EQ(Write(h, 0, PacketBytes().Text(0x1000001F, u"..\\secret.txt").U32(0x0E170003, 0x10000000).Bytes()), S_OK);
    for (const qb::mapi::EntryId& m : InFolder(inbox_)) EXPECT_TRUE(Prop(m, PR_BODY_W).empty());
    EXPECT_TRUE(DeviceFileExists(u"\\secret.txt"));
}

TEST_F(MessageType, AttachmentNamesThatAreNotBareNamesOfTheTemporaryFolderReadNothing) {
    IReplObjHandler* h = InitMessage(1);
    const std::vector<BYTE> secret = {5, 5, 5};
    ASSERT_TRUE(WriteDeviceFile(u"\\secret.bin", secret));
    // The last name would make a path of 260 characters.
    const std::u16string names[] = {u"..\\secret.bin", u"\\secret.bin", u"C:\\secret.bin", u"x/../../secret.bin",
                                    std::u16string(260 - TempFolder().size(), u'n')};
    std::vector<BYTE> records;
    for (const std::u16string& name : names) {
        // Kind and size are those of a real content file, and 3 is the size of the planted one, so
        // that nothing but the name can make the provider pass it over.
        const std::vector<BYTE> r = RecordBytes(82, 3, 0, name);
        records.insert(records.end(), r.begin(), r.end());
    }
    ASSERT_EQ(Write(h, 0, PacketBytes().U32(0x0E210003, 5).Blob(0x37010102, records).Bytes()), S_OK);
    const qb::mapi::EntryId id = InFolder(inbox_).at(0);
    // A refused name does not fail the message: all five attachments are made, each without
    // content and with the status of one to be asked for later.
    for (ULONG n = 1; n <= 5; ++n) {
        ULONG status = 0;
        std::vector<BYTE> content;
        AttachmentOf(id, n, &status, &content);
        EXPECT_EQ(status, 0x00010000u) << n;
        EXPECT_TRUE(content.empty()) << n;
    }
    std::vector<BYTE> kept;
    // Content files are deleted after use, so the file outside the temporary folder must also
    // still be there, unchanged.
    ASSERT_TRUE(ReadDeviceFile(u"\\secret.bin", &kept));
    EXPECT_EQ(kept, secret);
}

TEST_F(MessageType, ANewMessageWhoseLaterStepFailsIsDeletedAndItsFilesStayAndNoneIsLeftOver) {
    IReplObjHandler* h = InitMessage(1);
    const std::vector<BYTE> packet = PacketBytes()
                                         .Text(0x0037001F, u"Hello")
                                         .Text(0x0E04001F, u"bob@x.org")
                                         .U32(0x0E210003, 1)
                                         .Blob(0x37010102, RecordBytes(82, 3, 0, u"att.bin"))
                                         .Text(0x1000001F, u"b.txt")
                                         .U32(0x0E170003, 0x10000000)
                                         .Bytes();
    // The faults strike later and later: recipients, attachment, a stream's commit, and last the
    // change record. The first three answer with the store's own error, the record failure with a
    // code of its own.
    struct Case {
        const char* fault;
        DWORD error;
        HRESULT answer;
    } cases[] = {
        {"IMessage::ModifyRecipients", static_cast<DWORD>(MAPI_E_NOT_ENOUGH_DISK), MAPI_E_NOT_ENOUGH_DISK},
        {"IMessage::CreateAttach", static_cast<DWORD>(MAPI_E_NOT_ENOUGH_DISK), MAPI_E_NOT_ENOUGH_DISK},
        {"IMAPIProp::CommitStream", static_cast<DWORD>(MAPI_E_NOT_ENOUGH_DISK), MAPI_E_NOT_ENOUGH_DISK},
        {"CeWriteRecordProps", ERROR_DISK_FULL, SYNC_E_RECORD_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_TRUE(WriteDeviceFile(TempPath(u"att.bin"), {7, 7, 7}));
        ASSERT_TRUE(WriteDeviceFile(TempPath(u"b.txt"), Utf16Bytes(u"text", true)));
        CEOID record = 5;
        {
            qb::ScopedFault fault(c.fault, c.error);
            EXPECT_EQ(Write(h, 0, packet, &record), c.answer);
        }
        EXPECT_TRUE(InFolder(inbox_).empty());
        EXPECT_TRUE(ReadRecords(CHGDB_MESSAGES).empty());
        // The desktop's next try names the same files, so a failed write must not use them up.
        EXPECT_TRUE(DeviceFileExists(TempPath(u"att.bin")));
        EXPECT_TRUE(DeviceFileExists(TempPath(u"b.txt")));
    }
    // A full store refuses the deletion that takes the message back too: it
    // goes at the next write, which the desktop's second try is, so that
    // one message is left, with its record.
    {
        qb::ScopedFault record("CeWriteRecordProps", ERROR_DISK_FULL);
        qb::ScopedFault deletion("IMAPIFolder::DeleteMessages", static_cast<DWORD>(MAPI_E_NOT_ENOUGH_DISK));
        EXPECT_EQ(Write(h, 0, packet), SYNC_E_RECORD_FAILED);
    }
    EXPECT_EQ(InFolder(inbox_).size(), 1u) << "left over";
    CEOID again = 0;
    EXPECT_EQ(Write(h, 0, packet, &again), S_OK);
    ASSERT_EQ(InFolder(inbox_).size(), 1u);
    ASSERT_EQ(ReadRecords(CHGDB_MESSAGES).size(), 1u);
    EXPECT_EQ(ReadRecords(CHGDB_MESSAGES)[0].oid, again);
    // A truncated packet creates nothing at all.
    std::vector<BYTE> truncated = packet;
    // Three bytes less cut into the last number, so everything before it is well formed and only
    // the end is missing. The message kept from the second try is still the only one afterwards.
    truncated.resize(truncated.size() - 3);
    EXPECT_EQ(Write(h, 0, truncated), SYNC_E_PACKET_FAILED);
    EXPECT_EQ(InFolder(inbox_).size(), 1u);
}

TEST_F(MessageType, ExistingMessageTakesOnlyTheReadFlag) {
    // Only 0x01 is taken from the packet: 0x12 with 0x01 becomes 0x13, and with 0x10 it goes back
    // to 0x12. The stored 0x02, which neither packet carries, is kept, and the subject stays as it
    // was.
    const qb::mapi::EntryId id = Message(inbox_, {qb::props::Text(PR_SUBJECT_W, u"old"), qb::props::Long(PR_MESSAGE_FLAGS, 0x12)});
    const CEOID record = RecordMessage(id, 0x0003);
    IReplObjHandler* h = InitMessage(1);
    ASSERT_EQ(Write(h, record, PacketBytes().Text(0x0037001F, u"new").U32(0x0E070003, 0x01).Bytes()), S_OK);
    EXPECT_EQ(Prop(id, PR_MESSAGE_FLAGS), (std::vector<BYTE>{0x13, 0, 0, 0}));
    EXPECT_EQ(Prop(id, PR_SUBJECT_W), Utf16Bytes(u"old"));
    // Partner 1's write clears its own bit; partner 2 still has a change to fetch, so 0x0003 ends
    // as 0x0002.
    EXPECT_EQ(RecordOf(CHGDB_MESSAGES, record).state, 0x0002);
    ASSERT_EQ(Write(h, record, PacketBytes().U32(0x0E070003, 0x10).Bytes()), S_OK);
    EXPECT_EQ(Prop(id, PR_MESSAGE_FLAGS), (std::vector<BYTE>{0x12, 0, 0, 0}));
    EXPECT_TRUE(FAILED(Write(h, 999999, PacketBytes().U32(0x0E070003, 1).Bytes())));
}

TEST_F(MessageType, DeletionCopiesSentMailToSentItemsOnlyWhenTheDeviceKeepsIt) {
    IReplObjHandler* h = InitMessage(1);
    auto& m = qb::Device();
    // Three things must agree for a copy: the message lies in the Outbox, SaveSent is 1, and
    // NoKeepSentOver is not 1. Either value counts as 0 when it is absent, so without SaveSent no
    // copy is made.
    struct Case {
        bool outbox;
        int noKeep;    // -1: absent
        int saveSent;  // -1: absent
        bool copied;
    } cases[] = {
        {true, -1, 1, true},   {true, 0, 1, true},   {true, 1, 1, false}, {true, -1, 0, false},
        {true, -1, -1, false}, {false, -1, 1, false}, {false, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.outbox << " " << c.noKeep << " " << c.saveSent);
        // Values left from the round before would stand in for the absent ones (-1), so both keys
        // are removed first.
        qb::RegDeleteTreeOf(m, HKEY_CURRENT_USER, u"Software\\Microsoft\\Inbox");
        qb::RegDeleteTreeOf(m, HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril");
        if (c.noKeep >= 0)
            qb::RegSetDword(m, HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", u"NoKeepSentOver", c.noKeep);
        if (c.saveSent >= 0) qb::RegSetDword(m, HKEY_CURRENT_USER, u"Software\\Microsoft\\Inbox\\Settings", u"SaveSent", c.saveSent);
        const size_t sentBefore = InFolder(sent_).size();
        const qb::mapi::EntryId id = Message(c.outbox ? outbox_ : inbox_, {qb::props::Text(PR_SUBJECT_W, u"gone")});
        const CEOID record = RecordMessage(id, 3);
        EXPECT_EQ(Delete(h, record), S_OK);
        EXPECT_TRUE(InFolder(c.outbox ? outbox_ : inbox_).empty());
        EXPECT_EQ(InFolder(sent_).size(), sentBefore + (c.copied ? 1 : 0));
        EXPECT_EQ(RecordOf(CHGDB_MESSAGES, record).oid, record);  // the service deletes records
    }
    EXPECT_EQ(Delete(h, 999999), E_FAIL);
}

// A deletion cut short after the copy to Sent Items (here its deletion
// fails; a killed process is the same) is asked for again: the second one
// finds the copy the first made and does not make another.
TEST_F(MessageType, ADeletionAskedForAgainAfterItsCopyDoesNotCopyTwice) {
    IReplObjHandler* h = InitMessage(1);
    auto& m = qb::Device();
    qb::RegSetDword(m, HKEY_CURRENT_USER, u"Software\\Microsoft\\Inbox\\Settings", u"SaveSent", 1);
    const size_t sentBefore = InFolder(sent_).size();
    qb::mapi::EntryId id = Message(outbox_, {qb::props::Text(PR_SUBJECT_W, u"sent")});
    const CEOID record = RecordMessage(id, 3);
    qb::InjectFault("IMAPIFolder::DeleteMessages", static_cast<DWORD>(MAPI_E_CALL_FAILED));
    EXPECT_NE(Delete(h, record), S_OK);
    qb::ClearFaults();
    EXPECT_EQ(InFolder(sent_).size(), sentBefore + 1);
    EXPECT_EQ(Delete(h, record), S_OK);
    EXPECT_EQ(InFolder(sent_).size(), sentBefore + 1);
    // A message carrying the key of the one sent before (its sent copy put
    // back in the Outbox) is copied as any other.
    const CEOID other = RecordMessage(Message(outbox_, {qb::props::Text(PR_SUBJECT_W, u"again"), qb::props::Binary(PR_SEARCH_KEY, id)}), 3);
    EXPECT_EQ(Delete(h, other), S_OK);
    EXPECT_EQ(InFolder(sent_).size(), sentBefore + 2);
    EXPECT_EQ(InFolder(outbox_).size(), 0u);
}

// The copy to Sent Items that a full store (or anything else) keeps from
// being made fails the deletion, which then deletes nothing: the message
// stays in the Outbox until a later deletion can keep its copy.
TEST_F(MessageType, ASentMessageWhoseCopyCannotBeMadeStaysInTheOutbox) {
    IReplObjHandler* h = InitMessage(1);
    qb::RegSetDword(qb::Device(), HKEY_CURRENT_USER, u"Software\\Microsoft\\Inbox\\Settings", u"SaveSent", 1);
    const struct {
        const char* call;
        int skip;  // calls of the same name the deletion makes before
    } steps[] = {{"IMAPIFolder::CopyMessages", 0},
                 {"IMsgStore::OpenEntry", 1},  // Sent Items (the message's folder is opened first)
                 {"IMAPIFolder::GetContentsTable", 0},
                 {"IMAPITable::QueryRows", 0}};
    // Each round begins with an empty Outbox because the round before ended with its message
    // deleted, so a count of 1 means this round's message.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.call);
        const size_t sentBefore = InFolder(sent_).size();
        const qb::mapi::EntryId id = Message(outbox_, {qb::props::Text(PR_SUBJECT_W, u"from the road")});
        const CEOID record = RecordMessage(id, 3);
        // The key the copy is looked up by is there from the start, so that
        // the lookup is made too.
        const SPropValue key = qb::props::Binary(PR_SEARCH_KEY, id);
        ASSERT_EQ(qb::mapi::SetMessageProps(id, &key, 1), S_OK);
        {
            qb::ScopedFault full(step.call, static_cast<DWORD>(MAPI_E_NOT_ENOUGH_DISK), step.skip);
            // The store's error must reach the caller unchanged, also from the lookup: a failed
            // lookup may not be taken for "no copy yet", or a second copy could arise.
            EXPECT_EQ(Delete(h, record), MAPI_E_NOT_ENOUGH_DISK);
        }
        EXPECT_EQ(InFolder(outbox_).size(), 1u);
        EXPECT_EQ(InFolder(sent_).size(), sentBefore);
        // With room again, the deletion asked for again keeps one copy.
        EXPECT_EQ(Delete(h, record), S_OK);
        EXPECT_TRUE(InFolder(outbox_).empty());
        EXPECT_EQ(InFolder(sent_).size(), sentBefore + 1);
    }
}

// The folder plays no part here: the message in the Outbox is listed among the others, by partner
// 1's bit alone. The listing also takes 0x0010 off r3, leaving 0x0003.
TEST_F(MessageType, FindObjectsListsEveryRecordByItsState) {
    const CEOID r0 = RecordMessage(Message(inbox_, {}), 0x0000);
    const CEOID r1 = RecordMessage(Message(inbox_, {}), 0x0001);
    const CEOID r2 = RecordMessage(Message(inbox_, {}), 0x0002);
    const CEOID r3 = RecordMessage(Message(outbox_, {}), 0x0013);
    InitMessage(1);
    std::vector<CEOID> unchanged, changed;
    ASSERT_EQ(Find(u"Message", &unchanged, &changed), S_OK);
    EXPECT_EQ(unchanged, (std::vector<CEOID>{r0, r2}));
    EXPECT_EQ(changed, (std::vector<CEOID>{r1, r3}));
    EXPECT_EQ(RecordOf(CHGDB_MESSAGES, r3).state, 0x0003);
    EXPECT_EQ(RecordOf(CHGDB_MESSAGES, r1).state, 0x0001);

    // With 0x0010 gone there is no sign of a further change, so the clearing takes partner 1's
    // bit, 0x0003 to 0x0002, and the answer is FALSE.
    OBJNOTIFY clear = Notify(u"Message", ONF_CLEAR_CHANGE, r3);
    EXPECT_FALSE(objectNotify_(&clear));
    EXPECT_EQ(RecordOf(CHGDB_MESSAGES, r3).state, 0x0002);
}

}  // namespace
