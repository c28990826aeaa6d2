/*
 * Exercises the pieces a sync manager is built from one at a time, without running a whole
 * session: the notification object, the agent's and the desktop's stores, anchor records, the
 * summary text and the routing of store refusals. Most tests use the simulated world's fixture,
 * because the stores and the registry live in it; the two on anchors and the summary need only
 * values in memory. What must outlast a process is checked by closing a store at the end of an
 * inner block and reading the same path through a second object. Within a test the steps build on
 * each other, so their order matters.
 */
#include "AgentStore.h"
#include "IdentityStore.h"
#include "ManagerNotify.h"
#include "StoreFiles.h"
#include "SyncRun.h"

#include <qb/registry.h>
#include <qb/sqlite.h>
#include <qb/storerefusals.h>
#include <qb/world.h>
#include <qb/worldtest.h>
#include <win/windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace qb::harness {
namespace {

using ManagerPartsTest = WorldTest;

TEST_F(ManagerPartsTest, NotifyHandsOutFreshPartnershipKeys) {
    // An invented handle: the test only compares it with what comes back, so no window needs to
    // exist.
    const HWND owner = reinterpret_cast<HWND>(static_cast<UINT_PTR>(0x4242));
    // The object starts with one reference, held by this test. There is no delete, as a COM object
    // is given up through Release; the last lines count 2, 1, 0, and nothing may touch the pointer
    // after the 0.
    ManagerNotify* notify = new ManagerNotify(Partnership(7), owner);
    EXPECT_EQ(notify->GetWindow(0), owner);

    // Both codes lead to the same partner key, so the second pass works on a key whose first
    // handle is already closed. It passes only if each query opens a handle of its own.
    for (UINT code : {QDC_SEL_DEVICE_KEY, QDC_CON_DEVICE_KEY}) {
        SCOPED_TRACE(code);
        HKEY key = nullptr;
        ASSERT_EQ(notify->QueryDevice(code, reinterpret_cast<LPVOID*>(&key)), S_OK);
        ASSERT_NE(key, nullptr);
        // Storing the code itself makes the value differ between the passes, so the second cannot
        // succeed on what the first left behind.
        const DWORD value = code;
        ASSERT_EQ(RegSetValueExA(key, "Code", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);  // the caller's to close
        DWORD stored = 0;
        // Reads by full path instead of through the handle, which proves where the key lies:
        // partnership 7 becomes the eight-digit name 00000007 under the current user's Partners
        // key.
        EXPECT_EQ(RegGetDword(Desktop(), HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows CE Services\\Partners\\00000007",
                              u"Code", &stored),
                  ERROR_SUCCESS);
        EXPECT_EQ(stored, code);
    }
    void* data = nullptr;
    // Two different refusals: a code the object does not serve gives E_NOTIMPL, while a served
    // code with nowhere to put the key gives E_INVALIDARG.
    EXPECT_EQ(notify->QueryDevice(QDC_SYNC_DATA, &data), E_NOTIMPL);
    EXPECT_EQ(notify->QueryDevice(QDC_CON_DEVICE_KEY, nullptr), E_INVALIDARG);

    char progId[] = "P", type[] = "T";
    HREPLITEM item = reinterpret_cast<HREPLITEM>(static_cast<UINT_PTR>(0x99));
    EXPECT_EQ(notify->OnItemNotify(RNC_MODIFIED, progId, type, item, 0), S_OK);
    // A notification without an item is refused and also leaves no trace in the queue, which is
    // why exactly one entry is taken below.
    EXPECT_EQ(notify->OnItemNotify(RNC_CREATED, progId, type, nullptr, 0), E_INVALIDARG);
    std::vector<ItemNotification> items = notify->TakeItemNotifications();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].code, RNC_MODIFIED);
    EXPECT_EQ(items[0].type, "T");
    EXPECT_EQ(items[0].item, item);
    // Taking hands over the queue and empties it, so a notification is dealt with once.
    EXPECT_TRUE(notify->TakeItemNotifications().empty());
    // The call log is separate from the queue: taking notifications does not clear it, and its
    // first entry is still the GetWindow call made at the top.
    EXPECT_EQ(notify->Calls().front(), "GetWindow(0)");

    EXPECT_EQ(notify->AddRef(), 2u);
    EXPECT_EQ(notify->Release(), 1u);
    EXPECT_EQ(notify->Release(), 0u);
}

TEST_F(ManagerPartsTest, IdentityStoreKeepsEachPartnershipAndTypeApart) {
    const std::string path = IdentityStore::DefaultPath();
    // The second item carries the number 0, so the comparison of items below also shows that a
    // zero survives the round trip and is not dropped as unset.
    PersistedIdentities a{{'A', 0}, {3, 0, 2, 0, 0, 0}, {{{1, 2, 3}, 0x2A}, {{4, 5}, 0}}, {0xD1, 0xD2}};
    PersistedIdentities b{{'B', 0}, {}, {{{9}, 7}}, {}};
    {
        IdentityStore store(path);
        ASSERT_EQ(store.Save("1", "Memo", a), S_OK);
        ASSERT_EQ(store.Save("2", "Memo", b), S_OK);
        // Shares its partnership with the first save and its contents with the second. If the key
        // were the partnership alone, this would overwrite the first set and the load of "1",
        // "Memo" below would fail.
        ASSERT_EQ(store.Save("1", "Other", b), S_OK);
    }
    IdentityStore store(path);  // another process, the same file
    // One result object serves every load on purpose: a load has to clear what the previous one
    // left. The empty folder of "2" and the empty items of "3" would fail if old contents stayed.
    PersistedIdentities got;
    bool found = false;
    ASSERT_EQ(store.Load("1", "Memo", &got, &found), S_OK);
    EXPECT_TRUE(found);
    EXPECT_EQ(got.storeId, a.storeId);
    EXPECT_EQ(got.folder, a.folder);
    EXPECT_EQ(got.items, a.items);
    EXPECT_EQ(got.desktopStore, a.desktopStore);
    ASSERT_EQ(store.Load("2", "Memo", &got, &found), S_OK);
    EXPECT_EQ(got.items, b.items);
    EXPECT_TRUE(got.folder.empty());

    // A save replaces the whole set.
    PersistedIdentities fewer{{'A', 0}, {}, {{{7}, 0}}, {}};
    ASSERT_EQ(store.Save("1", "Memo", fewer), S_OK);
    ASSERT_EQ(store.Load("1", "Memo", &got, &found), S_OK);
    EXPECT_EQ(got.items, fewer.items);

    // An unknown partnership is no error: the call succeeds and only the flag tells that nothing
    // was stored. Callers must look at both.
    ASSERT_EQ(store.Load("3", "Memo", &got, &found), S_OK);
    EXPECT_FALSE(found);
    EXPECT_TRUE(got.items.empty());
}

// The agent's knowledge of a type goes aside for a re-merge, stays aside
// through a re-merge cut short, and goes for good when it completes; the
// other types and partners are not touched.
TEST_F(ManagerPartsTest, AgentStoreSetsKnowledgeAsideUntilTheReMergeCompletes) {
    const std::string path = AgentStore::DefaultPath();
    {
        AgentStore store;
        ASSERT_TRUE(store.Open(path)) << store.Error();
        const Bytes desktop{3, 0, 1};
        ASSERT_TRUE(store.SetKnown(1, "Address", 4, true, {0x2A, 0, 0, 0}, &desktop));
        ASSERT_TRUE(store.SetKnown(1, "Address", 5, false));
        // The same object number 4 under another type. It shows that setting Address aside selects
        // by type as well as by partner.
        ASSERT_TRUE(store.SetKnown(1, "Message", 4, true));
        // The last argument reads back as keysValid further down, still true although the second
        // start passes false.
        ASSERT_TRUE(store.BeginRemerge(1, "Address", "the change volume was made anew", true));
        EXPECT_TRUE(store.Known(1, "Address").empty()) << "nothing set aside is told deleted";
        EXPECT_EQ(store.Known(1, "Message").size(), 1u);
        // What the re-merge pairs is known again; a second start keeps the
        // first one's reason and what it set aside.
        ASSERT_TRUE(store.SetKnown(1, "Address", 9, true));
        ASSERT_TRUE(store.BeginRemerge(1, "Address", "another reason", false));
    }
    AgentStore store;  // another process
    ASSERT_TRUE(store.Open(path)) << store.Error();
    TypeRecord record;
    ASSERT_TRUE(store.ReadType(1, "Address", &record));
    EXPECT_EQ(record.remerge, "the change volume was made anew");
    EXPECT_TRUE(record.keysValid);
    // Object 9 was learned between the two starts. It stays known and is not moved aside by the
    // second one, so a re-merge that is cut short keeps the pairs it had already made.
    EXPECT_EQ(store.Known(1, "Address"), (std::map<DWORD, bool>{{9, true}}));
    const std::vector<KnownObject> aside = store.SetAside(1, "Address");
    // The two objects known before the first start, 4 and then 5. Entry 0 must bring back its key
    // and desktop bytes whole, since these are what pairing can go by; entry 1 was stored as not
    // mapped and stays so.
    ASSERT_EQ(aside.size(), 2u);
    EXPECT_EQ(aside[0].oid, 4u);
    EXPECT_EQ(aside[0].key, (Bytes{0x2A, 0, 0, 0}));
    EXPECT_EQ(aside[0].desktop, (Bytes{3, 0, 1}));
    EXPECT_FALSE(aside[1].mapped);

    TypeRecord identities;
    identities.volume = {1, 2};
    identities.database = 7;
    identities.store = {3};
    identities.memory = {4};
    // Completing does three things at once: it clears the reason, drops what was set aside and
    // records the identities. Object 9, known since the re-merge began, is left in place, hence
    // the size of 1 at the end.
    ASSERT_TRUE(store.Complete(1, "Address", identities));
    ASSERT_TRUE(store.ReadType(1, "Address", &record));
    EXPECT_TRUE(record.found);
    EXPECT_EQ(record.remerge, "");
    EXPECT_EQ(record.volume, identities.volume);
    EXPECT_EQ(record.database, 7u);
    EXPECT_EQ(record.store, identities.store);
    EXPECT_EQ(record.memory, identities.memory);
    EXPECT_TRUE(store.SetAside(1, "Address").empty());
    EXPECT_EQ(store.Known(1, "Address").size(), 1u);
}

// A re-merge's pairs are known in the step that sets the knowledge aside,
// with the comparisons they call for; a comparison answered goes, and so
// does the object's when it is forgotten; a re-merge planned anew keeps
// what the first one set aside. Marking the stores records the anchor and
// the identities the knowledge describes from then on.
TEST_F(ManagerPartsTest, AgentStoreKnowsAReMergesPairsAndRecordsTheAnchorOfAMarking) {
    AgentStore store;
    ASSERT_TRUE(store.Open(AgentStore::DefaultPath())) << store.Error();
    ASSERT_TRUE(store.SetKnown(1, "Address", 4, true, {0x2A}, nullptr));
    // Each pair gives the object, its key, the desktop's item, whether a comparison is due and the
    // device's state. Both 7 and 8 become known, but only 7 asks for a comparison, so ToVerify
    // lists it alone.
    const std::vector<KnownPair> pairs = {{7, {0x2B}, {3, 0, 9}, true, ChangeState::Unknown},
                                          {8, {0x2C}, {3, 0, 8}, false, ChangeState::Tracked}};
    ASSERT_TRUE(store.BeginRemerge(1, "Address", "the change volume was made anew", true, pairs));
    EXPECT_EQ(store.Known(1, "Address"), (std::map<DWORD, bool>{{7, true}, {8, true}}));
    EXPECT_EQ(store.SetAside(1, "Address").size(), 1u);
    EXPECT_EQ(store.ToVerify(1, "Address"), (std::map<DWORD, ChangeState>{{7, ChangeState::Unknown}}));
    ASSERT_TRUE(store.Verified(1, "Address", 7));
    EXPECT_TRUE(store.ToVerify(1, "Address").empty());
    // The final true marks a plan made anew. Unlike the plain second start in the test above, it
    // replaces the reason, and the comparisons are now those of the new pairs. Object 4 remains
    // the one entry set aside; 7 and 8, which came from the first plan, do not join it.
    ASSERT_TRUE(store.BeginRemerge(1, "Address", "again", true, {{9, {}, {}, true, ChangeState::Stale}}, true));
    TypeRecord record;
    ASSERT_TRUE(store.ReadType(1, "Address", &record));
    EXPECT_EQ(record.remerge, "again");
    EXPECT_EQ(store.SetAside(1, "Address").size(), 1u) << "what the first one set aside stays";
    EXPECT_EQ(store.ToVerify(1, "Address"), (std::map<DWORD, ChangeState>{{9, ChangeState::Stale}}));
    ASSERT_TRUE(store.Forget(1, "Address", 9));
    EXPECT_TRUE(store.ToVerify(1, "Address").empty());

    AnchorRecord anchors;
    const Bytes first = NewAnchor(1), second = NewAnchor(2);
    // The state in the middle of a marking: the first anchor is completed, the second pending.
    // MarkCompleted then moves the second into the completed place and empties the pending one.
    ASSERT_TRUE(store.WriteAnchors(1, "Address", {first, second}));
    TypeRecord identities;
    identities.volume = {5};
    identities.database = 6;
    identities.store = {7};
    identities.memory = {8};
    ASSERT_TRUE(store.MarkCompleted(1, "Address", second, identities));
    ASSERT_TRUE(store.ReadAnchors(1, "Address", &anchors));
    EXPECT_EQ(anchors.anchor, second);
    EXPECT_TRUE(anchors.pending.empty());
    ASSERT_TRUE(store.ReadType(1, "Address", &record));
    EXPECT_EQ(record.volume, identities.volume);
    EXPECT_EQ(record.store, identities.store);
    EXPECT_EQ(record.memory, identities.memory);
    EXPECT_EQ(record.remerge, "again") << "a marking does not end the re-merge";
}

// The desktop's plan of a re-merge is kept until the session's save, which
// removes it with the journal; anchors keep the store they were written into.
TEST_F(ManagerPartsTest, IdentityStoreKeepsAReMergesPlanUntilTheSave) {
    IdentityStore store(IdentityStore::DefaultPath());
    RemergePlan plan;
    plan.reason = "the device's change volume was put back from an older copy";
    plan.desktop = ChangeState::Stale;
    plan.desktopAbsence = false;
    // The two pairs differ in every field, so a column mixed up between them or a flag lost in
    // storage would show.
    plan.pairs = {{{3, 0, 1}, 100, true, ChangeState::Unknown}, {{3, 0, 2}, 101, false, ChangeState::Tracked}};
    plan.goneOnDevice = {{3, 0, 3}};
    plan.journal = 42;
    ASSERT_EQ(store.SavePlan("00000001", "Address", plan), S_OK);
    RemergePlan read;
    bool found = false;
    ASSERT_EQ(store.LoadPlan("00000001", "Address", &read, &found), S_OK);
    ASSERT_TRUE(found);
    EXPECT_EQ(read.reason, plan.reason);
    EXPECT_EQ(read.desktop, ChangeState::Stale);
    EXPECT_FALSE(read.desktopAbsence);
    ASSERT_EQ(read.pairs.size(), 2u);
    EXPECT_EQ(read.pairs[0].item, (Bytes{3, 0, 1}));
    EXPECT_EQ(read.pairs[0].oid, 100u);
    EXPECT_TRUE(read.pairs[0].verify);
    EXPECT_EQ(read.pairs[0].device, ChangeState::Unknown);
    EXPECT_EQ(read.goneOnDevice, plan.goneOnDevice);
    EXPECT_EQ(read.journal, 42);
    // A type without a plan loads with success and found false. Only the flag is checked, as the
    // result object was filled by the load before.
    ASSERT_EQ(store.LoadPlan("00000001", "Dayvex", &read, &found), S_OK);
    EXPECT_FALSE(found);

    const Bytes anchor = NewAnchor(3);
    // The two writes are the two halves of a marking: first the anchor is pending, written along
    // with the store's identity, then it is completed with no store given.
    ASSERT_EQ(store.WriteAnchors("00000001", "Address", {{}, anchor}, {9, 9}), S_OK);
    ASSERT_EQ(store.WriteAnchors("00000001", "Address", {anchor, {}}), S_OK);
    AnchorRecord anchors;
    Bytes marked;
    ASSERT_EQ(store.ReadAnchors("00000001", "Address", &anchors, &marked), S_OK);
    EXPECT_EQ(anchors.anchor, anchor);
    EXPECT_EQ(marked, (Bytes{9, 9})) << "a write without a store keeps the one recorded";

    // Even an empty set of identities counts as a save: what ends the plan is the call, not its
    // contents.
    ASSERT_EQ(store.Save("00000001", "Address", PersistedIdentities()), S_OK);
    ASSERT_EQ(store.LoadPlan("00000001", "Address", &read, &found), S_OK);
    EXPECT_FALSE(found) << "the save ends the re-merge";
}

// Two managers' records of a type's anchors name one moment while they
// share an anchor; one whose completed anchor is older was put back.
TEST(Anchors, ARecordSharesAMomentOrIsOlder) {
    const Bytes a3 = NewAnchor(3), a4 = NewAnchor(4), a5 = NewAnchor(5);
    EXPECT_EQ(AnchorSequence(a4), 4u);
    EXPECT_NE(NewAnchor(4), a4) << "random beyond its sequence";
    // Each record is a completed anchor followed by a pending one. The marking record meets the
    // marked one through its pending a4 and the older one through its completed a3. The marked and
    // older records have nothing in common, and sequence 3 against 4 then tells which was put
    // back.
    const AnchorRecord marking{a3, a4}, marked{a4, {}}, older{a3, {}}, elsewhere{a5, {}};
    EXPECT_TRUE(marking.Shares(marked)) << "a marking cut short";
    EXPECT_TRUE(marking.Shares(older));
    EXPECT_FALSE(marked.Shares(older));
    EXPECT_LT(older.Sequence(), marked.Sequence());
    EXPECT_EQ(marking.Sequence(), 3u) << "a pending anchor proves nothing";
    EXPECT_EQ(marking.Highest(), 4u);
    EXPECT_TRUE(marking.Holds(a4));
    EXPECT_FALSE(elsewhere.Holds(a3));
    // A blank record's own anchors are empty, so plain equality would find a match here. An empty
    // anchor has to count as held by nobody, or two managers without any history would seem to
    // share a moment.
    EXPECT_FALSE(AnchorRecord().Holds({}));
}

// The table names each object that failed, and a re-merge of a session
// that stopped is said to go on, not to have deleted nothing.
TEST(SyncSummary, NamesEveryFailedObjectAndSaysAStoppedReMergeGoesOn) {
    SyncReport report;
    TypeSync contacts;
    contacts.type = "Address";
    contacts.ran = true;
    PacketTransfer sent;
    sent.title = "Evan Park";
    sent.deviceHr = E_FAIL;
    // A deletion has no title to show, so the table falls back on the object number, 77. Failures
    // towards the device are read from deviceHr, those towards the desktop from hr.
    PacketTransfer deletion;
    deletion.deleted = true;
    deletion.oid = 77;
    deletion.deviceHr = E_FAIL;
    PacketTransfer taken;
    taken.title = "Ben Ortiz";
    taken.hr = E_OUTOFMEMORY;
    contacts.result.toDevice = {sent, deletion};
    contacts.result.fromDevice = {taken};
    contacts.result.remerge = "the device's change volume \\tessaril.vol was made anew";
    report.types.push_back(contacts);
    std::string table = SummaryTable(report);
    for (const char* line : {"Address failed: \"Evan Park\" (desktop -> device, 0x80004005), offered again by the next sync",
                             "Address failed: device object 77 (a deletion, desktop -> device, 0x80004005)",
                             "Address failed: \"Ben Ortiz\" (device -> desktop, 0x8007000E)",
                             "Address: re-merged, the device's change volume"})
        EXPECT_NE(table.find(line), std::string::npos) << line << "\n" << table;

    // The same report, now with the session of the type itself failed while sending to the device.
    // Before this, only single transfers had failed and the re-merge counted as done.
    report.types[0].result.hr = E_FAIL;
    report.types[0].result.endedIn = Phase::ToDevice;
    table = SummaryTable(report);
    EXPECT_EQ(table.find("nothing deleted because of it"), std::string::npos) << table;
    EXPECT_NE(table.find("did not complete: the next sync takes it up"), std::string::npos) << table;
}

// A store of the first layout (no keys, no desktop bytes, no identities)
// keeps what it knew and takes the rest from then on.
TEST_F(ManagerPartsTest, AgentStoreOfTheFirstLayoutIsBroughtUpToDate) {
    const std::string path = AgentStore::DefaultPath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        // The block closes this connection before the store opens the file. The directory is made
        // by hand above because the file is written here directly and not through AgentStore.
        qb::sql::Database old;
        // The one row reads as partner 1, object 4, mapped. The table has no columns for a key or
        // desktop bytes, which the store must add without losing the row.
        ASSERT_TRUE(old.Open(path,
                             "CREATE TABLE known(partner INTEGER NOT NULL, objtype TEXT NOT NULL, oid INTEGER NOT NULL,"
                             " mapped INTEGER NOT NULL, PRIMARY KEY(partner, objtype, oid)) WITHOUT ROWID;"
                             "CREATE TABLE writes(journal INTEGER PRIMARY KEY, partner INTEGER NOT NULL, objtype TEXT"
                             " NOT NULL, target INTEGER NOT NULL, done INTEGER NOT NULL DEFAULT 0, hr INTEGER NOT NULL"
                             " DEFAULT 0, oid INTEGER NOT NULL DEFAULT 0);"
                             "INSERT INTO known VALUES(1, 'Address', 4, 1);"));
    }
    AgentStore store;
    ASSERT_TRUE(store.Open(path)) << store.Error();
    EXPECT_EQ(store.Known(1, "Address"), (std::map<DWORD, bool>{{4, true}}));
    // Writes a key into the row that came from the old layout. It then has to travel through
    // BeginRemerge, which shows that the knowledge set aside holds keys too after the upgrade.
    ASSERT_TRUE(store.SetKnown(1, "Address", 4, true, {7}));
    ASSERT_TRUE(store.BeginRemerge(1, "Address", "why", true));
    ASSERT_EQ(store.SetAside(1, "Address").size(), 1u);
    EXPECT_EQ(store.SetAside(1, "Address")[0].key, Bytes{7});
}

// The manager's own stores open strictly: an emptied one is refused with
// its name, never made new.
TEST_F(ManagerPartsTest, ManagersStoresRefuseAnEmptiedFile) {
    const std::string agentPath = AgentStore::DefaultPath();
    const std::string identitiesPath = IdentityStore::DefaultPath();
    for (const std::string& path : {agentPath, identitiesPath}) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // Leaves a file of zero bytes. SQLite by itself takes such a file for a new database, so
        // the stores have to refuse it themselves.
        std::ofstream(path).close();
    }
    AgentStore agent;
    EXPECT_FALSE(agent.Open(agentPath));
    EXPECT_NE(agent.Error().find(agentPath), std::string::npos) << agent.Error();
    IdentityStore identities(identitiesPath);
    PersistedIdentities got;
    bool found = false;
    // The constructor returns no result, so the refusal surfaces at the first call, with the path
    // in Error().
    EXPECT_EQ(identities.Load("1", "Memo", &got, &found), E_FAIL);
    EXPECT_NE(identities.Error().find(identitiesPath), std::string::npos) << identities.Error();
    // The size is still 0: the refusal came before any table was written into the file.
    EXPECT_EQ(std::filesystem::file_size(agentPath), 0u);
    EXPECT_EQ(std::filesystem::file_size(identitiesPath), 0u);
}

// A store's refusal stops the sessions of the types whose files it names;
// one that names no type's file (a volume, a hive) stops every type's.
TEST_F(ManagerPartsTest, RefusalsConcernTheTypesWhoseFilesTheyName) {
    struct Case {
        std::string reason;
        std::vector<std::string> concerned;
    };
    const Case cases[] = {
        {PimStoreFile() + ": is damaged", {"Address", "Dayvex"}},
        {MessageStoreFile() + ": is empty", {"Message"}},
        {ChangeVolumeFile() + ": is empty", {"Message", "Address", "Dayvex", "Memo"}},
        {Desktop().Root() + "/registry.db: is damaged", {"Message", "Address", "Dayvex", "Memo"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // Every type is tried against every reason, so a type stopped without cause fails the test
        // just as one wrongly left running does.
        for (const std::string type : {"Message", "Address", "Dayvex", "Memo"})
            EXPECT_EQ(RefusalConcerns(c.reason, type),
                      std::find(c.concerned.begin(), c.concerned.end(), type) != c.concerned.end())
                << type;
    }
    // Each type's session is told once; a reason noted again is told again.
    {
        MachineScope onDevice(Device());
        NoteStoreRefusal(PimStoreFile() + ": is damaged");
    }
    // Message is not concerned by this file. Its asking yields nothing and does not use up what
    // Address and Dayvex have yet to be told.
    EXPECT_TRUE(TakeStoreRefusalsFor("Message").empty());
    EXPECT_EQ(TakeStoreRefusalsFor("Address").size(), 1u);
    EXPECT_EQ(TakeStoreRefusalsFor("Dayvex").size(), 1u);
    EXPECT_TRUE(TakeStoreRefusalsFor("Address").empty());
    {
        MachineScope onDevice(Device());
        NoteStoreRefusal(PimStoreFile() + ": is damaged");
    }
    EXPECT_EQ(TakeStoreRefusalsFor("Address").size(), 1u);
    // After the second note Dayvex still has a refusal waiting, since only Address took its own.
    // Settling drops it untold, so the next take finds nothing.
    SettleStoreRefusals();
    EXPECT_TRUE(TakeStoreRefusalsFor("Dayvex").empty());
}

}  // namespace
}  // namespace qb::harness
