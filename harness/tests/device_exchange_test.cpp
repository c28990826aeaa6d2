// The manager's exchange with the device: packets both ways, deletions,
// notifications pumped from the provider's window, and the sync-data
// bridge. Driven with the test memo provider and a device that records.
#include "DesktopSession.h"
#include "TestProviderIds.h"
#include "TestProviderSetup.h"

#include <PacketCodec.h>

#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>
#include <qb/worldtest.h>
#include <win/windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace qb::harness {
namespace {

std::string MemoText(const Bytes& packet) {
    for (const auto& [tag, value] : CPacketWalk(packet.data(), static_cast<UINT>(packet.size()))) {
        if (tag != TEST_TAG_TEXT) continue;
        std::u16string text;
        for (const BYTE* p = static_cast<const BYTE*>(value); PacketReadU16(p); p += 2)
            text += static_cast<char16_t>(PacketReadU16(p));
        return ToUtf8(text);
    }
    return {};
}

Bytes MemoPacket(const std::string& text) {
    CPacketBuffer packet;
    ResetPacket(&packet, 64);
    const std::u16string wide = ToUtf16(text);
    AppendProperty(&packet, TEST_TAG_TEXT, wide.c_str());
    Bytes bytes(packet.m_pStart, packet.m_pStart + PacketSize(&packet));
    FreePacket(&packet);
    return bytes;
}

// A device that keeps what it receives (handing out identifiers from 100 on)
// and offers scripted changes.
class RecordingDevice : public DeviceSide {
public:
    struct Write {
        DWORD oid;       // as written (0: new)
        DWORD got;       // the object it became
        Bytes item;
        std::string text;
    };

    HRESULT SyncData(SDREQUESTW* request) override {
        requests.push_back(*request);
        if (request->fSet) return setAnswer;
        request->cbData = static_cast<UINT>(answer.size());
        if (request->lpData) {
            if (failFill) return E_FAIL;
            std::memcpy(request->lpData, answer.data(), answer.size());
        }
        return S_OK;
    }
    HRESULT ReceivePacket(const DeviceWrite& write, DWORD* oid) override {
        EXPECT_FALSE(Current().IsDesktop());
        EXPECT_NE(write.journal, 0);
        if (FAILED(refuse)) return refuse;
        *oid = write.oid ? write.oid : nextOid++;
        writes.push_back({write.oid, *oid, write.desktopItem, MemoText(Bytes(write.packet, write.packet + write.size))});
        return S_OK;
    }
    bool WriteOutcome(std::int64_t journal, HRESULT* hr, DWORD* oid) override {
        auto it = outcomes.find(journal);
        if (it == outcomes.end()) return false;
        *hr = S_OK;
        *oid = it->second;
        return true;
    }
    std::vector<DeviceChange> TakeChanges() override {
        std::vector<DeviceChange> taken;
        taken.swap(changes);
        return taken;
    }
    void ChangeResult(const DeviceChange& change, HRESULT hr) override { results.push_back({change.oid, hr}); }
    HRESULT DeleteObject(DWORD oid) override {
        deleted.push_back(oid);
        return S_OK;
    }
    HRESULT EndSession(std::int64_t journal) override {
        settled = journal;
        return S_OK;
    }

    std::vector<SDREQUESTW> requests;
    Bytes answer;
    HRESULT setAnswer = S_OK;
    bool failFill = false;
    HRESULT refuse = S_OK;
    DWORD nextOid = 100;
    std::vector<Write> writes;
    std::map<std::int64_t, DWORD> outcomes;
    std::vector<DeviceChange> changes;
    std::vector<std::pair<DWORD, HRESULT>> results;
    std::vector<DWORD> deleted;
    std::int64_t settled = 0;
};

DeviceChange Change(DWORD oid, const std::string& text) {
    DeviceChange c;
    c.oid = oid;
    c.packet = MemoPacket(text);
    return c;
}

DeviceChange Deletion(DWORD oid) {
    DeviceChange c;
    c.oid = oid;
    c.deleted = true;
    return c;
}

Bytes MemoBytes(DWORD id, DWORD stamp) {
    return {3, 0, TEST_KIND_ITEM, 0, 0, 0, BYTE(id), BYTE(id >> 8), BYTE(id >> 16), BYTE(id >> 24),
            BYTE(stamp), BYTE(stamp >> 8), BYTE(stamp >> 16), BYTE(stamp >> 24)};
}

class DeviceExchangeTest : public WorldTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WorldTest::SetUp());
        ASSERT_EQ(InstallTestProvider(Partnership(1)), S_OK);
        ASSERT_EQ(SetTestStoreId("S1"), S_OK);
        ASSERT_EQ(SetTestMemo(1, "one"), S_OK);
        ASSERT_EQ(SetTestMemo(2, "two"), S_OK);
    }

    SessionResult Run(std::function<void()> whileConnected = {}, ConflictWinner winner = ConflictWinner::Desktop) {
        SessionOptions options;
        options.objectType = kTestObjectType;
        options.device = &device_;
        options.whileConnected = std::move(whileConnected);
        options.conflictWinner = winner;
        return DesktopSession(options).Run();
    }

    static bool MemoExists(DWORD id) { return !MemoTextOf(id).empty(); }
    static std::string MemoTextOf(DWORD id) {
        std::u16string text;
        RegGetString(Desktop(), HKEY_CURRENT_USER, ToUtf16(TEST_ITEMS_KEY "\\" + std::to_string(id)), u"Text", &text);
        return ToUtf8(text);
    }
    static PersistedIdentities Saved() {
        IdentityStore store(IdentityStore::DefaultPath());
        PersistedIdentities saved;
        bool found = false;
        EXPECT_EQ(store.Load(Partnership(1).Id(), kTestObjectType, &saved, &found), S_OK);
        return saved;
    }

    RecordingDevice device_;
};

TEST_F(DeviceExchangeTest, NewAndChangedItemsTravelOnceAndFailedWritesAreOfferedAgain) {
    SessionResult first = Run();
    ASSERT_EQ(first.hr, S_OK) << first.Summary();
    ASSERT_EQ(device_.writes.size(), 2u);
    EXPECT_EQ(device_.writes[0].oid, 0u);  // new on the device
    EXPECT_EQ(device_.writes[0].text, "one");
    EXPECT_EQ(device_.writes[1].text, "two");
    EXPECT_EQ(first.removeDuplicates, E_NOTIMPL) << "asked after the partnership's first session";
    EXPECT_EQ(Saved().items, (std::vector<PersistedItem>{{MemoBytes(1, 1), 100}, {MemoBytes(2, 1), 101}}));
    EXPECT_GT(device_.settled, 0) << "the device hears that the journal is saved";

    // Nothing changed: nothing goes.
    device_.writes.clear();
    SessionResult second = Run();
    EXPECT_TRUE(second.toDevice.empty());
    EXPECT_TRUE(device_.writes.empty());
    EXPECT_EQ(second.removeDuplicates, S_FALSE);

    // A memo edited goes to its device object; one that vanishes between
    // the enumeration and its packet is not remembered, so it counts as new
    // later.
    ASSERT_EQ(SetTestMemo(1, "one, edited"), S_OK);
    ASSERT_EQ(SetTestMemo(5, "five"), S_OK);
    SessionResult third = Run([] { ASSERT_EQ(DeleteTestMemo(5), S_OK); });
    ASSERT_EQ(third.toDevice.size(), 2u);
    EXPECT_EQ(third.toDevice[0].hr, RWRN_LAST_PACKET);
    EXPECT_EQ(third.toDevice[1].hr, SYNC_E_PACKET_FAILED);
    EXPECT_EQ(third.persistedItems, 2u);
    ASSERT_EQ(device_.writes.size(), 1u);
    EXPECT_EQ(device_.writes[0].oid, 100u);
    EXPECT_EQ(device_.writes[0].text, "one, edited");

    // The device refuses a change and a new memo: the change is offered
    // again (the memo keeps its device object), the new memo stays new.
    ASSERT_EQ(SetTestMemo(2, "two, edited"), S_OK);
    ASSERT_EQ(SetTestMemo(6, "six"), S_OK);
    device_.writes.clear();
    device_.refuse = E_FAIL;
    Run();
    device_.refuse = S_OK;
    SessionResult retried = Run();
    ASSERT_EQ(device_.writes.size(), 2u) << retried.Summary();
    EXPECT_EQ(device_.writes[0].oid, 101u);
    EXPECT_EQ(device_.writes[0].text, "two, edited");
    EXPECT_EQ(device_.writes[1].oid, 0u);
    EXPECT_EQ(device_.writes[1].text, "six");
}

TEST_F(DeviceExchangeTest, DeviceChangesAreWrittenDeletedAndRemembered) {
    ASSERT_EQ(Run().hr, S_OK);
    device_.changes = {Change(200, "from the device"), Change(100, "one, edited on the device"), Deletion(101),
                       Deletion(999)};

    SessionResult r = Run();
    ASSERT_EQ(r.hr, S_OK) << r.Summary();
    EXPECT_EQ(device_.results, (std::vector<std::pair<DWORD, HRESULT>>{{200, S_OK}, {100, S_OK}, {101, S_OK}, {999, S_OK}}));
    ASSERT_EQ(r.fromDevice.size(), 4u);
    EXPECT_TRUE(r.fromDevice[0].isNew);
    EXPECT_FALSE(r.fromDevice[1].isNew);
    EXPECT_TRUE(r.fromDevice[2].deleted);
    EXPECT_FALSE(MemoExists(2));
    EXPECT_EQ(r.deletedOnDesktop.size(), 1u);
    EXPECT_EQ(MemoTextOf(1), "one, edited on the device");
    EXPECT_EQ(r.persistedItems, 2u);  // memo 1 and the device's new memo
    EXPECT_TRUE(device_.writes.size() == 2u) << "nothing went back to the device";

    // The new memo is known now: the next session does not send it back,
    // and a later change of it on the device reaches the same memo.
    SessionResult again = Run();
    EXPECT_EQ(again.restoredItems, 2u);
    EXPECT_TRUE(again.toDevice.empty());
    device_.changes = {Change(200, "from the device, edited")};
    ASSERT_EQ(Run().hr, S_OK);
    EXPECT_EQ(MemoTextOf(3), "from the device, edited");
}

TEST_F(DeviceExchangeTest, ConflictsGoToTheConfiguredWinnerAndAChangeOutlivesADeletion) {
    struct Case {
        ConflictWinner winner;
        const char* desktopAfter;
        const char* deviceGot;  // what the device was written for memo 1 ("" nothing)
    };
    const Case cases[] = {
        {ConflictWinner::Desktop, "one, desktop", "one, desktop"},
        {ConflictWinner::Device, "one, device", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktopAfter);
        ASSERT_EQ(SetTestMemo(1, "one"), S_OK);
        ASSERT_EQ(Run().hr, S_OK);
        const DWORD oid = Saved().items.at(0).deviceOid;
        device_.writes.clear();
        device_.results.clear();
        ASSERT_EQ(SetTestMemo(1, "one, desktop"), S_OK);
        device_.changes = {Change(oid, "one, device")};
        SessionResult r = Run({}, c.winner);
        ASSERT_EQ(r.hr, S_OK) << r.Summary();
        ASSERT_EQ(r.conflicts.size(), 1u);
        EXPECT_EQ(r.conflicts[0].oid, oid);
        EXPECT_EQ(r.conflicts[0].localDesc, "one, desktop");
        EXPECT_EQ(r.conflicts[0].desktopWon, c.winner == ConflictWinner::Desktop);
        EXPECT_EQ(MemoTextOf(1), c.desktopAfter);
        EXPECT_EQ(device_.writes.empty() ? std::string() : device_.writes[0].text, c.deviceGot);
        EXPECT_EQ(device_.results, (std::vector<std::pair<DWORD, HRESULT>>{{oid, S_OK}}));
        EXPECT_TRUE(Run().toDevice.empty()) << "settled either way";
    }

    // Deleted on the device, changed here: the memo goes again as a new
    // object. Deleted here, changed on the device: it comes back.
    const PersistedIdentities saved = Saved();
    const DWORD oid1 = saved.items.at(0).deviceOid, oid2 = saved.items.at(1).deviceOid;
    device_.writes.clear();
    ASSERT_EQ(SetTestMemo(1, "one, kept"), S_OK);
    ASSERT_EQ(DeleteTestMemo(2), S_OK);
    device_.changes = {Deletion(oid1), Change(oid2, "two, kept")};
    SessionResult r = Run();
    ASSERT_EQ(r.hr, S_OK) << r.Summary();
    ASSERT_EQ(r.deletionConflicts.size(), 2u);
    EXPECT_EQ(r.deletionConflicts[0].oid, oid1);
    EXPECT_TRUE(r.deletionConflicts[0].deletedOnDevice);
    EXPECT_EQ(r.deletionConflicts[1].oid, oid2);
    EXPECT_FALSE(r.deletionConflicts[1].deletedOnDevice);
    EXPECT_TRUE(r.conflicts.empty());
    ASSERT_EQ(device_.writes.size(), 1u);
    EXPECT_EQ(device_.writes[0].oid, 0u);
    EXPECT_EQ(device_.writes[0].text, "one, kept");
    EXPECT_TRUE(device_.deleted.empty()) << "the device's changed object is not deleted";
    EXPECT_TRUE(MemoExists(1));
    EXPECT_EQ(MemoTextOf(2), "two, kept");  // made anew under the free number
    EXPECT_EQ(Saved().items.size(), 2u);
}

TEST_F(DeviceExchangeTest, TheJournalOfAKilledSessionRestoresItsMappingsAndAnswers) {
    ASSERT_EQ(Run().hr, S_OK);  // memos 1 and 2 on the device as 100 and 101
    // What a session killed mid-way left: memo 7 sent (its answer lost, the
    // device knows it), memo 8 made from device object 301, device object
    // 302 being written when it died, device object 303 not kept.
    ASSERT_EQ(SetTestMemo(7, "seven"), S_OK);
    ASSERT_EQ(SetTestMemo(8, "eight"), S_OK);
    IdentityStore store(IdentityStore::DefaultPath());
    const std::string id = Partnership(1).Id();
    JournalEntry sent;
    sent.item = MemoBytes(7, 1);
    ASSERT_EQ(store.Begin(id, kTestObjectType, &sent), S_OK);
    device_.outcomes[sent.seq] = 300;
    JournalEntry made;
    made.kind = JournalKind::Receive;
    made.target = 301;
    ASSERT_EQ(store.Begin(id, kTestObjectType, &made), S_OK);
    made.done = true;
    made.item = MemoBytes(8, 1);
    ASSERT_EQ(store.Complete(made), S_OK);
    JournalEntry cut;
    cut.kind = JournalKind::Receive;
    cut.target = 302;
    ASSERT_EQ(store.Begin(id, kTestObjectType, &cut), S_OK);
    JournalEntry notKept;
    notKept.kind = JournalKind::Receive;
    notKept.target = 303;
    ASSERT_EQ(store.Begin(id, kTestObjectType, &notKept), S_OK);
    notKept.done = true;
    notKept.hr = SYNC_E_ITEM_NOT_KEPT;
    ASSERT_EQ(store.Complete(notKept), S_OK);

    device_.writes.clear();
    SessionResult r = Run();
    ASSERT_EQ(r.hr, S_OK) << r.Summary();
    EXPECT_EQ(r.recovered, 3u);
    EXPECT_EQ(r.unresolved, 1u);
    EXPECT_TRUE(device_.writes.empty()) << "memos 7 and 8 are on the device already";
    EXPECT_EQ(device_.results, (std::vector<std::pair<DWORD, HRESULT>>{{303, SYNC_E_ITEM_NOT_KEPT}}));
    const PersistedIdentities saved = Saved();
    EXPECT_EQ(saved.items, (std::vector<PersistedItem>{
                               {MemoBytes(1, 1), 100}, {MemoBytes(2, 1), 101}, {MemoBytes(7, 1), 300}, {MemoBytes(8, 1), 301}}));
    std::vector<JournalEntry> journal;
    ASSERT_EQ(store.Journal(id, kTestObjectType, &journal), S_OK);
    EXPECT_TRUE(journal.empty()) << "the save folded it in";
    EXPECT_GE(device_.settled, notKept.seq);
}

TEST_F(DeviceExchangeTest, AWriteAKillCutShortIsFinishedRatherThanTakenForAConflict) {
    ASSERT_EQ(Run().hr, S_OK);  // memo 1 on the device as 100
    // Killed while device object 100's change was being written to memo 1:
    // the memo is half written (it looks changed here), the device never
    // heard an answer and offers its change again.
    IdentityStore store(IdentityStore::DefaultPath());
    JournalEntry cut;
    cut.kind = JournalKind::Receive;
    cut.target = 100;
    ASSERT_EQ(store.Begin(Partnership(1).Id(), kTestObjectType, &cut), S_OK);
    ASSERT_EQ(SetTestMemo(1, "one, half"), S_OK);
    device_.writes.clear();
    device_.changes = {Change(100, "one, device")};

    SessionResult r = Run({}, ConflictWinner::Desktop);
    ASSERT_EQ(r.hr, S_OK) << r.Summary();
    EXPECT_TRUE(r.conflicts.empty());
    EXPECT_EQ(MemoTextOf(1), "one, device");
    EXPECT_TRUE(device_.writes.empty()) << "the half-written state does not go over the device's change";
    EXPECT_EQ(device_.results, (std::vector<std::pair<DWORD, HRESULT>>{{100, S_OK}}));
    EXPECT_TRUE(Run().toDevice.empty());
}

TEST(SyncDataBridge, SetsPassThroughGetsComeBackInAGlobalBlock) {
    RecordingDevice device;
    SDREQUESTA request = {};
    std::strcpy(request.szObjType, "Message");

    BYTE data[4] = {1, 2, 3, 4};
    request.fSet = TRUE;
    request.uCode = 2;
    request.lpData = data;
    request.cbData = 4;
    device.setAnswer = static_cast<HRESULT>(0x8004010F);
    EXPECT_EQ(SyncDataBridge(device, &request), static_cast<HRESULT>(0x8004010F));  // the device's own answer
    ASSERT_EQ(device.requests.size(), 1u);
    EXPECT_EQ(std::u16string(device.requests[0].szObjType), u"Message");
    EXPECT_EQ(device.requests[0].lpData, data);

    // A get: the size question, then the answer into a block the caller frees.
    device.answer = Bytes(532, 0x5A);
    request.fSet = FALSE;
    request.uCode = 5;
    request.lpData = nullptr;
    request.cbData = 0;
    ASSERT_EQ(SyncDataBridge(device, &request), S_OK);
    ASSERT_EQ(device.requests.size(), 3u);
    EXPECT_EQ(device.requests[1].lpData, nullptr);
    ASSERT_NE(request.lpData, nullptr);
    EXPECT_EQ(request.cbData, 532u);
    EXPECT_EQ(GlobalSize(request.lpData), 532u);
    EXPECT_EQ(request.lpData[531], 0x5A);
    EXPECT_EQ(GlobalFree(request.lpData), nullptr);

    // A device that fails to write its answer hands back nothing.
    device.failFill = true;
    request.lpData = nullptr;
    EXPECT_EQ(SyncDataBridge(device, &request), E_FAIL);
    EXPECT_EQ(request.lpData, nullptr);
    EXPECT_EQ(request.cbData, 0u);
}

}  // namespace
}  // namespace qb::harness
