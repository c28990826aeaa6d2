// The device's reading of desktop message packets: recipient tokens, lists,
// the sender text it writes, and the walk that keeps the values.
#include "MessagePacket.h"
#include "packet_bytes.h"

#include <gtest/gtest.h>

namespace {

using tstest::PacketBytes;

TEST(RecipientToken, NameAndAddressOnlyFromAWholeSmtpForm) {
    struct Case {
        std::u16string token;
        bool hasName;
        std::u16string name, address;
    } cases[] = {
        {u"\"Ann Lee\" [SMTP:ann@x.org]", true, u"Ann Lee", u"ann@x.org"},
        {u"\"\" [SMTP:ann@x.org]", true, u"", u"ann@x.org"},
        // The desktop's own sender text is an address as a whole.
        {u"\"Ann\" <ann@x.org>", false, u"", u"\"Ann\" <ann@x.org>"},
        {u"ann@x.org", false, u"", u"ann@x.org"},
        // Ending right after the marker, or without the closing bracket: the
        // whole token, never a negative length.
        {u"\"Ann\" [SMTP:", false, u"", u"\"Ann\" [SMTP:"},
        {u"\"Ann\" [SMTP:]", false, u"", u"\"Ann\" [SMTP:]"},
        {u"\"Ann\" [SMTP:ann@x.org", false, u"", u"\"Ann\" [SMTP:ann@x.org"},
        // The quote of the marker as the first character: no name to take.
        {u"\" [SMTP:ann@x.org]", false, u"", u"\" [SMTP:ann@x.org]"},
    };
    for (const Case& c : cases) {
        MAILRECIPIENTIN r;
        ParseRecipientToken(c.token, &r);
        EXPECT_EQ(r.hasName, c.hasName) << std::string(c.token.begin(), c.token.end());
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(r.address, c.address);
    }
}

TEST(RecipientList, SplitsAtSemicolonsSkippingEmptyTokens) {
    std::vector<MAILRECIPIENTIN> r;
    ParseRecipientList(u";a@x;;\"B\" [SMTP:b@x];", MAPI_CC, r);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].address, u"a@x");
    EXPECT_EQ(r[1].name, u"B");
    EXPECT_EQ(r[1].address, u"b@x");
    EXPECT_EQ(r[0].ulType, MAPI_CC);
    EXPECT_EQ(r[1].ulType, MAPI_CC);
    r.clear();
    ParseRecipientList(u"", MAPI_TO, r);
    EXPECT_TRUE(r.empty());
}

TEST(SenderText, NameOnlyWhenPresentAndDifferentAndAtMost259Characters) {
    EXPECT_EQ(MakeDeviceSenderText(u"Ann", u"ann@x.org"), u"\"Ann\" <ann@x.org>");
    EXPECT_EQ(MakeDeviceSenderText(u"ann@x.org", u"ann@x.org"), u"ann@x.org");
    EXPECT_EQ(MakeDeviceSenderText(u"", u"ann@x.org"), u"ann@x.org");
    EXPECT_EQ(MakeDeviceSenderText(nullptr, u"ann@x.org"), u"ann@x.org");
    EXPECT_EQ(MakeDeviceSenderText(u"ANN@X.ORG", u"ann@x.org"), u"\"ANN@X.ORG\" <ann@x.org>");
    const std::u16string longAddress(300, u'a');
    EXPECT_EQ(MakeDeviceSenderText(nullptr, longAddress.c_str()).size(), 259u);
}

TEST(DesktopPacket, KeepsTheLastValueOfEachTagAndReadsRecordsOnlyWhole) {
    ATTACHRECORD rec{};
    rec.dwKind = ATTACH_KIND_CONTENT;
    rec.dwSize = 12;
    SetAttachRecordName(&rec, u"a.txt");
    std::vector<BYTE> block(ATTACH_RECORD_SIZE + 100);  // one whole record and a piece
    WriteAttachRecord(rec, block.data());
    const std::vector<BYTE> packet = PacketBytes()
                                         .Text(PR_SUBJECT_W, u"first")
                                         .Text(PR_SUBJECT_W, u"second")
                                         .Text(PR_DISPLAY_CC_W, u"c@x")
                                         .U32(PR_ATTACH_NUM, 5)
                                         .Blob(PR_ATTACH_DATA_BIN, block)
                                         .Text(PR_BODY_HTML_W, u"m.htm")
                                         .U32(PR_MSG_STATUS, 0x80100000)
                                         .U32(0x12340003, 7)  // unknown: ignored
                                         .Bytes();
    MAILPACKETIN in;
    ReadDesktopMessagePacket(packet.data(), static_cast<UINT>(packet.size()), &in);
    EXPECT_EQ(in.subject, u"second");
    EXPECT_FALSE(in.hasList[0]);
    EXPECT_TRUE(in.hasList[1]);
    EXPECT_EQ(in.lists[1], u"c@x");
    EXPECT_EQ(in.bodyName, u"m.htm");
    EXPECT_EQ(in.dwStatus, 0x80100000u);
    EXPECT_FALSE(in.hasFlags);
    std::vector<ATTACHRECORD> records;
    ReadPacketAttachments(in, records);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(std::u16string(records[0].szName), u"a.txt");
    EXPECT_EQ(records[0].dwSize, 12u);

    // Without the count no record is read.
    const std::vector<BYTE> noCount = PacketBytes().Blob(PR_ATTACH_DATA_BIN, block).Bytes();
    ReadDesktopMessagePacket(noCount.data(), static_cast<UINT>(noCount.size()), &in);
    ReadPacketAttachments(in, records);
    EXPECT_TRUE(records.empty());
}

}  // namespace
