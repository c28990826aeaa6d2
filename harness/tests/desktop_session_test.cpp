#include "DesktopSession.h"
#include "DeviceSide.h"
#include "TestProviderIds.h"
#include "TestProviderSetup.h"

#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>
#include <qb/worldtest.h>
#include <win/windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace qb::harness {
namespace {

// A fresh world with the test provider installed, registered and enabled in
// the partnership of device 1, and three memos (the third hidden).
class DesktopSessionTest : public WorldTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WorldTest::SetUp());
        ASSERT_EQ(InstallTestProvider(partnership_), S_OK);
        ASSERT_EQ(SetTestStoreId("S1"), S_OK);
        ASSERT_EQ(SetTestMemo(1, "one"), S_OK);
        ASSERT_EQ(SetTestMemo(2, "two"), S_OK);
        ASSERT_EQ(SetTestMemo(3, "three"), S_OK);
        ASSERT_EQ(RegSetDword(Desktop(), HKEY_CURRENT_USER, ToUtf16(TEST_ITEMS_KEY "\\3"), u"Hidden", 1), ERROR_SUCCESS);
    }
    SessionResult Run(UINT flags = 0) {
        SessionOptions options;
        options.objectType = kTestObjectType;
        options.initFlags = flags;
        return DesktopSession(options).Run();
    }

    void SetDword(const char* name, DWORD value) {
        ASSERT_EQ(RegSetDword(Desktop(), HKEY_CURRENT_USER, ToUtf16(TEST_DATA_KEY), ToUtf16(name), value), ERROR_SUCCESS);
    }

    // Every session ends with the provider fully released.
    static void ExpectReleased(const SessionResult& r) {
        EXPECT_EQ(r.canUnloadNow, S_OK);
        EXPECT_EQ(r.notifyRefsLeft, 0u);
    }

    static size_t Count(const SessionResult& r, const std::string& call) {
        const std::vector<std::string> calls = r.Calls();
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
    }

    Partnership partnership_{1};
};

Bytes MemoBytes(DWORD id, DWORD stamp) {
    return {3, 0, TEST_KIND_ITEM, 0, 0, 0, BYTE(id), BYTE(id >> 8), BYTE(id >> 16), BYTE(id >> 24),
            BYTE(stamp), BYTE(stamp >> 8), BYTE(stamp >> 16), BYTE(stamp >> 24)};
}

TEST_F(DesktopSessionTest, FirstSessionDrivesEveryPhaseAndPersists) {
    SessionResult r = Run();
    ASSERT_EQ(r.hr, S_OK) << r.Summary();
    EXPECT_EQ(r.endedIn, Phase::Release);
    EXPECT_EQ(r.progId, TEST_PROGID);
    EXPECT_EQ(r.storeDescription, TEST_STORE_DESC);
    EXPECT_EQ(r.storeId, (Bytes{'S', '1', 0}));
    EXPECT_FALSE(r.restored);
    EXPECT_TRUE(r.folderChanged);
    EXPECT_EQ(r.desktop.added, (std::vector<Bytes>{MemoBytes(1, 1), MemoBytes(2, 1)}));
    EXPECT_EQ(r.desktop.notReplicated, 1u);  // the hidden memo
    EXPECT_EQ(r.persistedItems, 2u);
    ExpectReleased(r);

    // The order of the manager's calls, phase by phase.
    const std::vector<std::string> calls = r.Calls();
    const std::vector<std::string> head = {"CLSIDFromProgID", "LoadLibrary",   "DllGetClassObject", "CreateInstance",
                                           "ReportStatus",    "Initialize",    "GetStoreInfo",      "GetStoreInfo",
                                           "LoadIdentities",  "GetFolderInfo", "IsFolderChanged",   "FindFirstItem"};
    ASSERT_GE(calls.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + head.size()), head);
    EXPECT_EQ(r.events[6].hr, E_OUTOFMEMORY);  // the size call
    EXPECT_EQ(Count(r, "FindNextItem"), 3u);
    EXPECT_EQ(Count(r, "FreeObject"), 4u);  // three memos and the folder
    EXPECT_EQ(calls.back(), "DllCanUnloadNow");
    // The folder read its partnership option through the connected device's key.
    EXPECT_EQ(r.notifyCalls, (std::vector<std::string>{"QueryDevice(4)"}));
}

TEST_F(DesktopSessionTest, SecondSessionRestoresIdentitiesAndFindsNothingChanged) {
    ASSERT_EQ(Run().hr, S_OK);
    SessionResult r = Run(ISF_SELECTED_DEVICE);
    ASSERT_EQ(r.hr, S_OK) << r.Summary();
    EXPECT_TRUE(r.restored);
    EXPECT_FALSE(r.storeChanged);
    EXPECT_EQ(r.restoredItems, 2u);
    EXPECT_EQ(r.unreadableIdentities, 0u);
    EXPECT_TRUE(r.desktop.added.empty());
    EXPECT_TRUE(r.desktop.changed.empty());
    EXPECT_TRUE(r.desktop.deleted.empty());
    EXPECT_EQ(r.desktop.unchanged, 2u);
    EXPECT_EQ(Count(r, "CompareStoreIDs"), 1u);
    EXPECT_EQ(Count(r, "BytesToObject"), 3u);  // the folder and two memos
    EXPECT_EQ(r.persistedItems, 2u);
    EXPECT_EQ(r.notifyCalls, (std::vector<std::string>{"QueryDevice(3)"}));
    ExpectReleased(r);
}

TEST_F(DesktopSessionTest, IdentitiesSurviveTheProcess) {
    ASSERT_EQ(Run().hr, S_OK);
    // A new process opens the same world folder.
    ASSERT_EQ(world_.Reopen(), S_OK);
    SessionResult r = Run();
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.restoredItems, 2u);
    EXPECT_EQ(r.desktop.unchanged, 2u);
    EXPECT_TRUE(r.desktop.added.empty());
}

TEST_F(DesktopSessionTest, ChangesDeletionsAndNewItems) {
    ASSERT_EQ(Run().hr, S_OK);
    ASSERT_EQ(SetTestMemo(1, "one, edited"), S_OK);
    ASSERT_EQ(DeleteTestMemo(2), S_OK);
    ASSERT_EQ(SetTestMemo(7, "seven"), S_OK);
    SessionResult r = Run();
    ASSERT_EQ(r.hr, S_OK) << r.Summary();
    EXPECT_EQ(r.desktop.changed, (std::vector<Bytes>{MemoBytes(1, 2)}));  // the stored identity took the new stamp
    EXPECT_EQ(r.desktop.deleted, (std::vector<Bytes>{MemoBytes(2, 1)}));
    EXPECT_EQ(r.desktop.added, (std::vector<Bytes>{MemoBytes(7, 1)}));
    EXPECT_EQ(Count(r, "IsValidObject"), 1u);
    EXPECT_EQ(Count(r, "UpdateItem"), 1u);
    ExpectReleased(r);

    SessionResult again = Run();
    EXPECT_EQ(again.desktop.unchanged, 2u);
    EXPECT_TRUE(again.desktop.changed.empty());
}

// An item the provider reports outside the enumeration becomes the
// manager's: it is listed and freed with the session's other handles.
TEST_F(DesktopSessionTest, ItemNotificationsAreTakenAndFreed) {
    SetDword("NotifyMemo", 2);
    SessionResult r = Run();
    ASSERT_EQ(r.hr, S_OK) << r.Summary();
    ASSERT_EQ(r.notifications.size(), 1u);
    EXPECT_EQ(r.notifications[0].code, RNC_MODIFIED);
    EXPECT_EQ(r.notifications[0].progId, TEST_PROGID);
    EXPECT_EQ(r.notifications[0].type, kTestObjectType);
    EXPECT_EQ(Count(r, "FreeObject"), 5u);  // three memos, the notified one and the folder
    EXPECT_EQ(r.notifyCalls, (std::vector<std::string>{"QueryDevice(4)", "OnItemNotify(2)"}));
    ExpectReleased(r);
}

TEST_F(DesktopSessionTest, PartnershipOptionReachesTheFolder) {
    ASSERT_EQ(RegSetDword(Desktop(), HKEY_CURRENT_USER, partnership_.KeyPath(), u"MemoIncludeHidden", 1),
              ERROR_SUCCESS);
    SessionResult r = Run();
    EXPECT_EQ(r.desktop.added.size(), 3u);
    EXPECT_EQ(r.desktop.notReplicated, 0u);
}

TEST_F(DesktopSessionTest, AnotherStoreDropsThePersistedIdentities) {
    ASSERT_EQ(Run().hr, S_OK);
    ASSERT_EQ(SetTestStoreId("S2"), S_OK);
    SessionResult r = Run();
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_TRUE(r.storeChanged);
    EXPECT_EQ(r.restoredItems, 0u);
    EXPECT_EQ(r.desktop.added.size(), 2u);
}

TEST_F(DesktopSessionTest, UnreadableIdentitiesAreDropped) {
    IdentityStore store(IdentityStore::DefaultPath());
    PersistedIdentities saved;
    saved.storeId = {'S', '1', 0};
    saved.folder = {3, 0, TEST_KIND_FOLDER, 0, 0, 0};
    Bytes cut = MemoBytes(2, 1);
    cut.pop_back();
    saved.items = {{MemoBytes(1, 1)}, {{3, 0, 7, 0, 0, 0}}, {{3, 0}}, {cut}};
    ASSERT_EQ(store.Save(partnership_.Id(), kTestObjectType, saved), S_OK);
    SessionResult r = Run();
    ASSERT_EQ(r.hr, S_OK) << r.Summary();
    EXPECT_EQ(r.restoredItems, 1u);
    EXPECT_EQ(r.unreadableIdentities, 3u);  // unknown kind, no header, short kind data
    EXPECT_EQ(r.desktop.unchanged, 1u);
    EXPECT_EQ(r.desktop.added.size(), 1u);  // memo 2 again
    ExpectReleased(r);
}

TEST_F(DesktopSessionTest, RefusedSessionsReleaseEverything) {
    struct Case {
        const char* name;
        const char* setting;
    } cases[] = {{"Initialize check", "Refuse"}, {"enabled-type test status bit", "TypeConflict"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetDword(c.setting, 1);
        SessionResult r = Run();
        EXPECT_TRUE(r.Refused());
        EXPECT_EQ(r.endedIn, Phase::Initialize);
        EXPECT_EQ(Count(r, "GetStoreInfo"), 0u);
        ExpectReleased(r);
        SetDword(c.setting, 0);
    }
}

TEST_F(DesktopSessionTest, UnregisteredTypeFailsToLoad) {
    SessionOptions options;
    options.objectType = "Message";
    SessionResult r = DesktopSession(options).Run();
    EXPECT_EQ(r.hr, REGDB_E_CLASSNOTREG);
    EXPECT_EQ(r.endedIn, Phase::Load);
}

// A device for the re-merge's decisions: it takes every write (new objects
// from 100 on), holds no changes of its own, and knows what it is told to.
class KnowingDevice : public DeviceSide {
public:
    HRESULT SyncData(SDREQUESTW*) override { return E_NOTIMPL; }
    HRESULT ReceivePacket(const DeviceWrite& write, DWORD* oid) override {
        *oid = write.oid ? write.oid : next++;
        writes.push_back({write.oid, write.desktopItem});
        return S_OK;
    }
    std::vector<DeviceChange> TakeChanges() override { return {}; }
    void ChangeResult(const DeviceChange&, HRESULT) override {}
    HRESULT DeleteObject(DWORD oid) override {
        deleted.push_back(oid);
        return S_OK;
    }
    HRESULT Recall(const Bytes& memory, const AnchorRecord&, DeviceKnowledge* out) override {
        heardMemory = memory;
        *out = knowledge;
        return S_OK;
    }
    HRESULT Remerge(const std::string& reason, const std::vector<RemergePair>& told, bool) override {
        remerge = reason;
        for (const RemergePair& p : told)
            pairs.push_back({p.oid, p.desktopItem.size() >= 10 ? p.desktopItem[6] : 0u, p.verify});
        return S_OK;
    }
    void SessionCompleted() override { ++completed; }

    struct Pair {
        DWORD oid;
        DWORD memo;  // the memo the desktop's bytes name
        bool verify;
        bool operator==(const Pair&) const = default;
    };
    DWORD next = 100;
    DeviceKnowledge knowledge;
    Bytes heardMemory;
    std::string remerge;
    std::vector<Pair> pairs;
    std::vector<std::pair<DWORD, Bytes>> writes;
    std::vector<DWORD> deleted;
    int completed = 0;
};

void PrintTo(const KnowingDevice::Pair& p, std::ostream* os) {
    *os << "{" << p.oid << ", memo " << p.memo << (p.verify ? ", compared" : "") << "}";
}

// Memos 1 and 2 on the device as objects 100 and 101; then the device, or
// either side's memory, is not what it was. What can still be named is
// paired (and compared where the device cannot tell its changes), what the
// device's user deleted is deleted here when the device can tell, and
// everything else goes anew; the device deletes nothing because of it.
TEST_F(DesktopSessionTest, ARemergePairsWhatBothSidesStillNameAndSendsTheRestAsNew) {
    struct Case {
        const char* name;
        std::string deviceReason;
        bool identitiesLost;
        std::vector<RecalledObject> recalled;
        std::vector<RecalledObject> gone;  // deleted on the device
        bool recordsValid;
        ChangeState state;
        bool absence;
        std::vector<KnowingDevice::Pair> pairs;  // told to the device
        std::vector<DWORD> sentAnew;             // memos that go as new objects
        std::vector<DWORD> deletedHere;          // memos deleted on the desktop
    };
    const Case cases[] = {
        // The device found memo 1's object again as 200, memo 2's not: its
        // contents are compared (its changes are not known any more).
        {"the device's records made anew", "the change volume was made anew", false,
         {{200, 100, {}}, {300, 300, {}}}, {}, false, ChangeState::Unknown, true,
         {{200, 1, true}}, {2}, {}},
        // ... and memo 2's item is gone from the device's store, which can
        // tell: its user deleted it.
        {"an object deleted on the device meanwhile", "the change volume was made anew", false,
         {{200, 100, {}}}, {{0, 101, {}}}, false, ChangeState::Unknown, true,
         {{200, 1, true}}, {}, {2}},
        // The desktop lost its identities: the device gives its bytes back.
        {"the desktop's identities lost", "", true,
         {{100, 100, MemoBytes(1, 1)}, {101, 101, MemoBytes(2, 1)}}, {}, true, ChangeState::Tracked, true,
         {{100, 1, false}, {101, 2, false}}, {}, {}},
        // The device lost its memory: the desktop's names the objects, which
        // the device lists by the same identifiers.
        {"the device's memory lost", "the device manager's store was lost", false,
         {{100, 100, {}}, {101, 101, {}}}, {}, true, ChangeState::Tracked, true,
         {{100, 1, false}, {101, 2, false}}, {}, {}},
        // Its store put back from an older copy: memo 2's object is not in
        // it, which tells nothing; memo 1's is compared.
        {"the device's store put back", "the store was put back from an older copy", false,
         {{100, 100, {}}}, {}, true, ChangeState::Stale, false,
         {{100, 1, true}}, {2}, {}},
        // Nothing the device can name: everything goes anew.
        {"the device's store another one", "the store is another one", false, {}, {}, true, ChangeState::Tracked,
         false, {}, {1, 2}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(IdentityStore::DefaultPath());
        ASSERT_EQ(SetTestMemo(2, "two"), S_OK);
        KnowingDevice device;
        SessionOptions options;
        options.objectType = kTestObjectType;
        options.device = &device;
        ASSERT_EQ(DesktopSession(options).Run().hr, S_OK);
        ASSERT_EQ(device.writes.size(), 2u);
        EXPECT_EQ(device.completed, 1);

        if (c.identitiesLost) {
            std::filesystem::remove(IdentityStore::DefaultPath());
            device.knowledge.memory = device.heardMemory;
        }
        device.knowledge.knows = true;
        device.knowledge.remerge = c.deviceReason;
        device.knowledge.objects = c.recalled;
        device.knowledge.gone = c.gone;
        device.knowledge.recordsValid = c.recordsValid;
        device.knowledge.state = c.state;
        device.knowledge.absence = c.absence;
        device.writes.clear();
        SessionResult r = DesktopSession(options).Run();
        ASSERT_EQ(r.hr, S_OK) << r.Summary();
        EXPECT_FALSE(r.remerge.empty());
        EXPECT_EQ(device.remerge, r.remerge);
        EXPECT_EQ(device.pairs, c.pairs);
        EXPECT_EQ(r.remergePaired, c.pairs.size());
        std::vector<DWORD> sent;
        for (const auto& [oid, item] : device.writes) {
            EXPECT_EQ(oid, 0u) << "only new objects go";
            sent.push_back(item.size() >= 10 ? item[6] : 0);
        }
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(sent, c.sentAnew);
        EXPECT_TRUE(device.deleted.empty()) << "nothing is deleted on the device because of a re-merge";
        for (DWORD memo : {1u, 2u}) {
            const bool deleted = std::find(c.deletedHere.begin(), c.deletedHere.end(), memo) != c.deletedHere.end();
            EXPECT_EQ(RegKeyExists(Desktop(), HKEY_CURRENT_USER, ToUtf16(TEST_ITEMS_KEY "\\" + std::to_string(memo))),
                      !deleted)
                << "memo " << memo;
        }
        EXPECT_EQ(r.remergeDeleted, c.deletedHere.size());
        EXPECT_EQ(device.completed, 2);
        EXPECT_NE(r.Summary().find("re-merged, " + r.remerge), std::string::npos) << r.Summary();
    }
}

// A desktop item is never written over a device object that stands for
// another one: memo 1's change does not go over object 100 when the device
// says 100 is memo 2's; the write fails instead, and nothing is written.
TEST_F(DesktopSessionTest, AnItemIsNotWrittenOverADeviceObjectOfAnotherItem) {
    KnowingDevice device;
    SessionOptions options;
    options.objectType = kTestObjectType;
    options.device = &device;
    ASSERT_EQ(DesktopSession(options).Run().hr, S_OK);
    ASSERT_EQ(device.writes.size(), 2u);
    device.knowledge.knows = true;
    device.knowledge.objects = {{100, 100, MemoBytes(2, 1)}, {101, 101, MemoBytes(2, 1)}};
    device.writes.clear();
    ASSERT_EQ(SetTestMemo(1, "one, changed"), S_OK);
    const SessionResult r = DesktopSession(options).Run();
    ASSERT_EQ(r.toDevice.size(), 1u) << r.Summary();
    EXPECT_EQ(r.toDevice[0].oid, 100u);
    EXPECT_EQ(r.toDevice[0].deviceHr, E_UNEXPECTED) << r.Summary();
    EXPECT_TRUE(device.writes.empty()) << "nothing written over object 100";
}

// The manager's memory refuses a file that was emptied: nothing is read,
// nothing goes, and the file is named.
TEST_F(DesktopSessionTest, AnEmptiedIdentitiesStoreStopsTheSession) {
    ASSERT_EQ(Run().hr, S_OK);
    const std::string path = IdentityStore::DefaultPath();
    std::filesystem::resize_file(path, 0);
    SessionResult r = Run();
    EXPECT_EQ(r.hr, kStoreRefused);
    EXPECT_EQ(r.endedIn, Phase::Restore);
    ASSERT_EQ(r.refusals.size(), 1u);
    EXPECT_NE(r.refusals[0].find(path), std::string::npos) << r.refusals[0];
    EXPECT_EQ(std::filesystem::file_size(path), 0u) << "left as it was";
    ExpectReleased(r);
}

}  // namespace
}  // namespace qb::harness
