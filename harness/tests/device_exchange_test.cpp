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

namespace qb::harness {
namespace {

std::string MemoText(const Bytes& packet) {
    CPacketReader reader;
    BeginReadPacket(&reader, packet.data(), static_cast<UINT>(packet.size()));
    const DWORD count = ReadPacketCount(&reader);
    for (DWORD i = 0; i < count; ++i) {
        DWORD tag = 0;
        const void* value = ReadProperty(&reader, &tag);
        if (!value) break;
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

// A device that keeps what it receives and offers scripted changes.
class RecordingDevice : public DeviceSide {
public:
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
    void ReceivePacket(const Bytes& item, const BYTE* packet, DWORD size) override {
        EXPECT_FALSE(Current().IsDesktop());
        received.push_back({item, MemoText(Bytes(packet, packet + size))});
    }
    std::vector<DeviceChange> TakeChanges() override {
        std::vector<DeviceChange> taken;
        taken.swap(changes);
        return taken;
    }
    void ChangeResult(const DeviceChange& change, HRESULT hr) override { results.push_back({change.oid, hr}); }
    void DesktopDeleted(const Bytes& item) override { deleted.push_back(item); }

    std::vector<SDREQUESTW> requests;
    Bytes answer;
    HRESULT setAnswer = S_OK;
    bool failFill = false;
    std::vector<std::pair<Bytes, std::string>> received;
    std::vector<DeviceChange> changes;
    std::vector<std::pair<DWORD, HRESULT>> results;
    std::vector<Bytes> deleted;
};

class DeviceExchangeTest : public WorldTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WorldTest::SetUp());
        ASSERT_EQ(InstallTestProvider(Partnership(1)), S_OK);
        ASSERT_EQ(SetTestStoreId("S1"), S_OK);
        ASSERT_EQ(SetTestMemo(1, "one"), S_OK);
        ASSERT_EQ(SetTestMemo(2, "two"), S_OK);
    }

    SessionResult Run(std::function<void()> whileConnected = {}) {
        SessionOptions options;
        options.objectType = kTestObjectType;
        options.device = &device_;
        options.whileConnected = std::move(whileConnected);
        return DesktopSession(options).Run();
    }

    static bool MemoExists(DWORD id) {
        std::u16string text;
        return RegGetString(Desktop(), HKEY_CURRENT_USER, ToUtf16(TEST_ITEMS_KEY "\\" + std::to_string(id)), u"Text",
                            &text) == ERROR_SUCCESS;
    }

    RecordingDevice device_;
};

TEST_F(DeviceExchangeTest, NewAndChangedItemsTravelOnceAndFailedPacketsAreOfferedAgain) {
    SessionResult first = Run();
    ASSERT_EQ(first.hr, S_OK) << first.Summary();
    ASSERT_EQ(device_.received.size(), 2u);
    EXPECT_EQ(device_.received[0].second, "one");
    EXPECT_EQ(device_.received[1].second, "two");

    // Nothing changed: nothing goes.
    device_.received.clear();
    SessionResult second = Run();
    EXPECT_TRUE(second.toDevice.empty());
    EXPECT_TRUE(device_.received.empty());

    // A memo edited, and one that vanishes between the enumeration and its
    // packet: the failed one is not remembered, so it counts as new later.
    ASSERT_EQ(SetTestMemo(1, "one, edited"), S_OK);
    ASSERT_EQ(SetTestMemo(5, "five"), S_OK);
    SessionResult third = Run([] { ASSERT_EQ(DeleteTestMemo(5), S_OK); });
    ASSERT_EQ(third.toDevice.size(), 2u);
    EXPECT_EQ(third.toDevice[0].hr, RWRN_LAST_PACKET);
    EXPECT_EQ(third.toDevice[1].hr, SYNC_E_PACKET_FAILED);
    EXPECT_EQ(third.persistedItems, 2u);
    ASSERT_EQ(device_.received.size(), 1u);
    EXPECT_EQ(device_.received[0].second, "one, edited");
}

TEST_F(DeviceExchangeTest, DeviceChangesAreWrittenDeletedAndRemembered) {
    SessionResult first = Run();
    ASSERT_EQ(first.hr, S_OK);
    const Bytes memo1 = device_.received[0].first, memo2 = device_.received[1].first;

    DeviceChange created;
    created.oid = 100;
    created.isNew = true;
    created.packet = MemoPacket("from the device");
    DeviceChange edited;
    edited.oid = 101;
    edited.desktopItem = memo1;
    edited.packet = MemoPacket("one, edited on the device");
    DeviceChange removed;
    removed.oid = 102;
    removed.deleted = true;
    removed.desktopItem = memo2;
    DeviceChange unknown;
    unknown.oid = 103;
    unknown.desktopItem = {3, 0, TEST_KIND_ITEM, 0, 0, 0, 99, 0, 0, 0, 1, 0, 0, 0};
    unknown.packet = MemoPacket("nobody");
    device_.changes = {created, edited, removed, unknown};

    SessionResult r = Run();
    ASSERT_EQ(r.hr, S_OK) << r.Summary();
    ASSERT_EQ(device_.results.size(), 4u);
    EXPECT_EQ(device_.results[0], (std::pair<DWORD, HRESULT>{100, S_OK}));
    EXPECT_EQ(device_.results[1], (std::pair<DWORD, HRESULT>{101, S_OK}));
    EXPECT_EQ(device_.results[2], (std::pair<DWORD, HRESULT>{102, S_OK}));
    EXPECT_EQ(device_.results[3], (std::pair<DWORD, HRESULT>{103, SYNC_E_OBJECT_GONE}));
    EXPECT_FALSE(MemoExists(2));
    EXPECT_EQ(r.deletedOnDesktop.size(), 1u);
    std::u16string text;
    ASSERT_EQ(RegGetString(Desktop(), HKEY_CURRENT_USER, ToUtf16(TEST_ITEMS_KEY "\\1"), u"Text", &text), ERROR_SUCCESS);
    EXPECT_EQ(text, u"one, edited on the device");
    EXPECT_EQ(r.persistedItems, 2u);  // memo 1 and the device's new memo

    // The new memo is known now: the next session does not send it back.
    device_.received.clear();
    SessionResult again = Run();
    EXPECT_EQ(again.restoredItems, 2u);
    EXPECT_TRUE(device_.received.empty());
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
