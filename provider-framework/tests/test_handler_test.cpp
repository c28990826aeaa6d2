// The test provider's handler: a memo into a packet and back, through the
// codec and the 8-bit conversion at the packet edge.
#include "FrameworkFixture.h"

#include "TestItem.h"
#include "TestFolder.h"
#include "TestMemos.h"

namespace {

TEST_F(FrameworkTest, MemoTravelsAsOnePacketAndComesBackAsANewMemo) {
    ASSERT_EQ(WriteMemo(5, "caf\xc3\xa9 at noon", nullptr), S_OK);
    CStore* store = CTestStore::Create();
    CTestItem item(store, 5, 1);
    CTestHandler* handler = new CTestHandler();

    REPLSETUP read = {};
    read.cbStruct = sizeof read;
    read.fRead = TRUE;
    read.hItem = item.Handle();
    ASSERT_EQ(handler->Setup(&read), S_OK);
    LPBYTE packet = nullptr;
    DWORD size = 0;
    ASSERT_EQ(handler->GetPacket(&packet, &size, 16), RWRN_LAST_PACKET);
    CPacketReader reader;
    BeginReadPacket(&reader, packet, size);
    EXPECT_EQ(ReadPacketCount(&reader), 2u);
    const std::vector<BYTE> copy(packet, packet + size);  // the handler's block ends with its read Reset

    // Into a new memo on the write side.
    CTestFolder* folder = static_cast<CTestFolder*>(store->CreateFolder(TEST_OBJTYPE));
    REPLSETUP write = {};
    write.cbStruct = sizeof write;
    write.dwFlags = RSF_NEW_OBJECT;
    write.hFolder = folder->Handle();
    ASSERT_EQ(handler->Setup(&write), S_OK);
    ASSERT_EQ(handler->SetPacket(const_cast<LPBYTE>(copy.data()), static_cast<DWORD>(copy.size())), S_OK);
    CTestItem* created = static_cast<CTestItem*>(CItem::FromHandle(write.hItem));
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->m_dwId, 6u);
    MemoRecord memo;
    ASSERT_TRUE(ReadMemo(6, &memo));
    EXPECT_EQ(memo.strText, "caf\xc3\xa9 at noon");

    // A packet without the text is refused; the memo goes with DeleteObj.
    BYTE empty[4] = {};
    write.dwFlags = 0;
    EXPECT_EQ(handler->SetPacket(empty, sizeof empty), SYNC_E_PACKET_FAILED);
    EXPECT_EQ(handler->DeleteObj(&write), S_OK);
    EXPECT_FALSE(ReadMemo(6, &memo));

    EXPECT_EQ(handler->Reset(&read), S_OK);
    EXPECT_EQ(handler->Reset(&write), S_OK);
    read.hItem = nullptr;
    ASSERT_EQ(handler->Setup(&read), S_OK);
    EXPECT_EQ(handler->GetPacket(&packet, &size, 16), E_UNEXPECTED);
    created->FreeObject();
    folder->FreeObject();
    handler->Release();
    store->Release();
}

}  // namespace
