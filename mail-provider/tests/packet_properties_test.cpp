// The message packet's shared forms: sender texts, device recipient lists,
// the attachment record, and the reader of the device's packets.
#include "PacketBuilder.h"

#include <MailPacket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The text is the quoted name followed by the address in angle brackets. The address stands alone
// when the name is null, empty or exactly equal to it; a null address is treated as empty.
TEST(MailPacketForms, SenderText) {
    struct Case {
        const char* name;
        const char* address;
        std::string text;
    } const cases[] = {
        {"Ann", "ann@example.com", "\"Ann\" <ann@example.com>"},
        {"ann@example.com", "ann@example.com", "ann@example.com"},  // name equal to the address
        {"Ann@example.com", "ann@example.com", "\"Ann@example.com\" <ann@example.com>"},  // case counts
        {"", "ann@example.com", "ann@example.com"},
        {nullptr, "ann@example.com", "ann@example.com"},
        {"Ann", nullptr, "\"Ann\" <>"},
    };
    for (const Case& c : cases) EXPECT_EQ(MakeSenderText(c.name, c.address), c.text) << (c.name ? c.name : "(null)");
    const std::string longName(400, 'n');
    // Uncut, the text would have 408 characters: 400 of the name, two quotes, a space and "<a@b>".
    // It is cut to 259, which leaves room for the NUL in 260.
    EXPECT_EQ(MakeSenderText(longName.c_str(), "a@b").size(), 259u);
}

// The list is split at semicolons. In a token with an opening bracket the address runs from there
// to the first closing one, or to the end of the token when none follows; a token without brackets
// is the address itself.
TEST(MailPacketForms, DeviceRecipientLists) {
    struct Case {
        std::u16string list;
        std::vector<std::string> addresses;
    } const cases[] = {
        {u"a@x.org;b@y.org;", {"a@x.org", "b@y.org"}},  // the empty last token is skipped
        {u"a@x.org;;b@y.org", {"a@x.org", "b@y.org"}},
        {u"\"Ann\" <ann@x.org>", {"ann@x.org"}},
        {u"Ann <ann@x.org>>;<bob@y.org", {"ann@x.org", "bob@y.org"}},
        {u"", {}},
        {u";;", {}},
    };
    for (const Case& c : cases) {
        std::vector<MAILRECIPIENT> recipients;
        // The last argument is the recipient class given to every entry; 2 is MAPI_CC.
        ParseRecipients(c.list, recipients, 2);
        std::vector<std::string> addresses;
        for (const MAILRECIPIENT& r : recipients) {
            EXPECT_EQ(r.ulClass, 2u);
            addresses.push_back(r.address);
        }
        EXPECT_EQ(addresses, c.addresses);
    }
}

TEST(MailPacketForms, AttachmentRecordBytes) {
    ATTACHRECORD record = {};
    record.dwKind = ATTACH_KIND_CONTENT;
    // Four different bytes make the byte order visible: the lowest, 0x04, has to come first, at
    // offset 4, and 0x01 last, at offset 7.
    record.dwSize = 0x01020304;
    record.dwNumber = 7;
    const std::u16string longName(300, u'n');
    SetAttachRecordName(&record, longName.c_str());
    BYTE bytes[ATTACH_RECORD_SIZE + 1];
    // A guard byte just behind the record, which must survive the write of an overlong name.
    bytes[ATTACH_RECORD_SIZE] = 0xEE;
    WriteAttachRecord(record, bytes);
    EXPECT_EQ(bytes[0], 82);
    EXPECT_EQ(bytes[4], 0x04);
    EXPECT_EQ(bytes[7], 0x01);
    EXPECT_EQ(bytes[8], 7);
    // The name starts at offset 12 with two bytes to a unit, so unit 258 is the last character
    // kept of the 300.
    EXPECT_EQ(bytes[12 + 2 * 258], 'n');
    EXPECT_EQ(bytes[12 + 2 * 259], 0);  // 259 characters and the NUL
    EXPECT_EQ(bytes[ATTACH_RECORD_SIZE], 0xEE);

    // A record whose name fills all 260 units without a NUL reads as 259.
    for (int i = 0; i < 260; ++i) bytes[12 + 2 * i] = 'x', bytes[13 + 2 * i] = 0;
    ATTACHRECORD read;
    ReadAttachRecord(bytes, &read);
    // Building the string scans for a NUL, so this relies on the reader having ended the name
    // itself.
    EXPECT_EQ(std::u16string(read.szName).size(), 259u);
    EXPECT_EQ(read.dwSize, 0x01020304u);
}

// Numbers the records from 1, so that the number of the last one read tells how many were taken,
// and that they were taken from the start.
std::vector<BYTE> Records(DWORD count) {
    std::vector<BYTE> bytes(count * ATTACH_RECORD_SIZE);
    for (DWORD i = 0; i < count; ++i) {
        ATTACHRECORD r = {};
        r.dwNumber = i + 1;
        SetAttachRecordName(&r, u"file.txt");
        WriteAttachRecord(r, bytes.data() + i * ATTACH_RECORD_SIZE);
    }
    return bytes;
}

// Records are read only when the flags contain 0x10 (MSGFLAG_HASATTACH), and then as many as the
// smaller of the stated count and the whole records in the block. A count of 9 over two records
// gives 2.
TEST(MailDevicePacket, AttachmentRecordsAreGatedAndBounded) {
    struct Case {
        const char* what;
        DWORD flags;
        DWORD count;
        DWORD recordsInBlock;
        size_t expected;
    } const cases[] = {
        {"flags with 0x10, count matches", 0x11, 2, 2, 2},
        {"no 0x10 in the flags", 0x01, 2, 2, 0},
        {"count 0", 0x10, 0, 2, 0},
        {"count above what the block holds", 0x10, 9, 2, 2},
        {"count below the block", 0x10, 1, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BYTE> block = Records(c.recordsInBlock);
        block.resize(block.size() + 100);  // a partial record at the end is never read
        // The flags come last here, so the reader cannot decide about the attachments until it has
        // seen the whole packet.
        const std::vector<BYTE> bytes = PacketBuilder()
                                            .U32(PR_ATTACH_NUM, c.count)
                                            .Block(PR_ATTACH_DATA_BIN, block)
                                            .U32(PR_MESSAGE_FLAGS, c.flags)
                                            .Bytes();
        MAILDEVICEPACKET packet;
        ReadDevicePacket(bytes.data(), static_cast<DWORD>(bytes.size()), &packet);
        ASSERT_EQ(packet.attachments.size(), c.expected);
        // back() must not be called on an empty list.
        if (c.expected) {
            EXPECT_EQ(packet.attachments.back().dwNumber, c.expected);
        }
    }
}

TEST(MailDevicePacket, ValuesMarkerAndMalformedPackets) {
    const std::vector<BYTE> marker = {0, 0, 0, 0, 0x02, 0x01, 0xE2, 0x35};  // the Outbox
    std::vector<BYTE> bytes = PacketBuilder()
                                  .Block(PKT_SPECIAL_FOLDER, marker)
                                  .Text(PR_SUBJECT_W, u"first")
                                  .U32(PR_MSG_STATUS, 0x80001000)
                                  .Text(PR_SUBJECT_W, u"last")  // the last value of a tag counts
                                  .U32(0x12340003, 5)            // unknown tags are skipped
                                  .Text(PR_BODY_W, u"\\Temp\\0000002a.body")
                                  .Block(PR_ENTRYID, {1, 2, 3})
                                  .Bytes();
    // The same object takes all three packets below, so each read has to reset what the one before
    // left in it.
    MAILDEVICEPACKET packet;
    ReadDevicePacket(bytes.data(), static_cast<DWORD>(bytes.size()), &packet);
    EXPECT_EQ(packet.dwFolderTag, MAIL_FOLDER_OUTBOX);
    EXPECT_EQ(packet.subject, u"last");
    EXPECT_TRUE(packet.hasStatus);
    EXPECT_EQ(packet.dwStatus, 0x80001000u);
    EXPECT_EQ(packet.body, u"\\Temp\\0000002a.body");
    ASSERT_NE(packet.pEntryIdBlock, nullptr);
    // The block begins with its length, 3, not with the first data byte, 1.
    EXPECT_EQ(packet.pEntryIdBlock[0], 3);
    EXPECT_FALSE(packet.hasTo);

    // No marker is folder tag 0; a packet cut inside its body path keeps
    // what came before and nothing after.
    bytes = PacketBuilder().U32(PR_MESSAGE_FLAGS, 1).Text(PR_BODY_W, u"\\Temp\\x.body").U32(PR_MSG_STATUS, 9).Bytes();
    // Twelve bytes take away the whole status property and the end of the body path in front of
    // it.
    bytes.resize(bytes.size() - 12);
    ReadDevicePacket(bytes.data(), static_cast<DWORD>(bytes.size()), &packet);
    EXPECT_EQ(packet.dwFolderTag, 0u);
    EXPECT_TRUE(packet.hasFlags);
    EXPECT_FALSE(packet.hasBody);
    // The status read from the first packet must not linger, though this packet lost its own.
    EXPECT_FALSE(packet.hasStatus);
    // An empty packet is valid input and still clears the flags found by the previous read.
    ReadDevicePacket(nullptr, 0, &packet);
    EXPECT_FALSE(packet.hasFlags);
}

}  // namespace
