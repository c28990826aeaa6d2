// The notification service running on its worker thread, started and
// stopped through the services manager.
#include "service_util.h"

#include "shared/ChangeDbLock.h"
#include "shared/ChangeState.h"

#include <qb/deviceshell.h>
#include <device/cedbfeed.h>
#include <device/poomstore.h>
#include <qb/faults.h>
#include <qb/registry.h>
#include <qb/services.h>
#include <win/registry.h>

#include <condition_variable>
#include <mutex>

namespace {

using namespace trntest;

class Service : public ServiceFixture {};

TEST_F(Service, RegistrationRaisesOrderEachTime) {
    auto& m = qb::Device();
    qb::RegDeleteTreeOf(m, HKEY_LOCAL_MACHINE, u"Services\\TRNotif");
    qb::RegSetDword(m, HKEY_LOCAL_MACHINE, u"Services\\Other", u"Order", 5);
    qb::RegSetString(m, HKEY_LOCAL_MACHINE, u"Services\\NoOrder", u"Dll", u"x.dll");
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    DWORD order = 0;
    qb::RegGetDword(m, HKEY_LOCAL_MACHINE, u"Services\\TRNotif", u"Order", &order);
    EXPECT_EQ(order, 6u);
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    qb::RegGetDword(m, HKEY_LOCAL_MACHINE, u"Services\\TRNotif", u"Order", &order);
    EXPECT_EQ(order, 7u);
    std::u16string s;
    qb::RegGetString(m, HKEY_LOCAL_MACHINE, u"Services\\TRNotif", u"Dll", &s);
    EXPECT_EQ(s, u"TRnotif.dll");
    qb::RegGetString(m, HKEY_LOCAL_MACHINE, u"Services\\TRNotif", u"Prefix", &s);
    EXPECT_EQ(s, u"TRN");
    qb::RegGetString(m, HKEY_LOCAL_MACHINE, u"Services\\TRNotif", u"DisplayName", &s);
    EXPECT_EQ(s, u"Tessaril");
    DWORD keep = 0, index = 9;
    qb::RegGetDword(m, HKEY_LOCAL_MACHINE, u"Services\\TRNotif", u"Keep", &keep);
    qb::RegGetDword(m, HKEY_LOCAL_MACHINE, u"Services\\TRNotif", u"Index", &index);
    EXPECT_EQ(keep, 1u);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(CallExport("DllUnregisterServer"), S_OK);
    EXPECT_FALSE(qb::RegKeyExists(m, HKEY_LOCAL_MACHINE, u"Services\\TRNotif"));
    EXPECT_TRUE(qb::RegKeyExists(m, HKEY_LOCAL_MACHINE, u"Services\\Other"));
}

TEST_F(Service, BootsInOrderAnswersControlsAndStops) {
    MakeStore();
    EXPECT_EQ(qb::StartDeviceServices(), 1);
    EXPECT_EQ(qb::RunningServices(), u"TRN0:");
    ASSERT_TRUE(WaitStarted());
    for (const char16_t* name : {CHGDB_CONTACTS, CHGDB_CALENDAR, CHGDB_MESSAGES}) EXPECT_TRUE(DatabaseExists(name));

    HANDLE h = GetServiceHandle(const_cast<LPWSTR>(u"TRN0:"), nullptr, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ServiceIoControl(h, 0x12345678, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(ActivateService(u"TRNotif", 0), nullptr);  // one instance only
    EXPECT_TRUE(DeregisterService(h));
    EXPECT_EQ(GetServiceHandle(const_cast<LPWSTR>(u"TRN0:"), nullptr, nullptr), INVALID_HANDLE_VALUE);
    // Stopped cleanly: the volume is no longer mounted by anyone.
    CEGUID g;
    ASSERT_TRUE(CeMountDBVol(&g, const_cast<LPWSTR>(CHGDB_VOLUME_PATH), OPEN_EXISTING));
    EXPECT_TRUE(CeUnmountDBVol(&g));
    EXPECT_FALSE(CeUnmountDBVol(&g));
}

TEST_F(Service, WaitsForTheShellAndStopsWhileWaiting) {
    qb::DeviceShellStarting();
    HANDLE h = Start();
    ASSERT_NE(h, nullptr);
    // Stopping while the worker waits for the shell ends it cleanly.
    EXPECT_TRUE(DeregisterService(h));
    EXPECT_FALSE(DatabaseExists(CHGDB_CONTACTS));

    h = Start();
    ASSERT_NE(h, nullptr);
    qb::DeviceShellReady();
    EXPECT_TRUE(WaitStarted());
    EXPECT_TRUE(DeregisterService(h));
}

TEST_F(Service, StopRightAfterStartIsClean) {
    MakeStore();
    for (int i = 0; i < 20; ++i) {
        HANDLE h = Start();
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(DeregisterService(h));
    }
    EXPECT_EQ(qb::RunningServices(), u"");
}

TEST_F(Service, UnmountableVolumeRefusesTheWindow) {
    std::filesystem::create_directories(qb::Device().Root() + "/fs/tessaril.vol");
    HANDLE h = Start();
    ASSERT_NE(h, nullptr);
    // Nothing is recorded, and stopping answers at once.
    EXPECT_TRUE(DeregisterService(h));
    EXPECT_FALSE(DatabaseExists(CHGDB_CONTACTS));
}

TEST_F(Service, NoDatabaseOpensRefusesTheWindowAndLeavesNothingHeld) {
    MakeStore();
    HANDLE h = nullptr;
    {
        qb::ScopedFault f("CeOpenDatabaseEx", ERROR_ACCESS_DENIED, 0, -1);
        h = Start();
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(WaitFor([] { return qb::FaultChecks("CeOpenDatabaseEx") >= 3; }));
        EXPECT_TRUE(DeregisterService(h));
    }
    // The refused window's destruction let go of the volume and both
    // mutexes (a named mutex goes with its last handle).
    CEGUID g;
    ASSERT_TRUE(CeMountDBVol(&g, const_cast<LPWSTR>(CHGDB_VOLUME_PATH), OPEN_EXISTING));
    EXPECT_TRUE(CeUnmountDBVol(&g));
    EXPECT_FALSE(CeUnmountDBVol(&g));
    for (const char16_t* name : {CHGDB_ADDRESS_MUTEX, CHGDB_MESSAGE_MUTEX}) {
        EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, name), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
}

TEST_F(Service, WithoutAMessageStoreThePimSideRunsAlone) {
    ASSERT_EQ(qb::mapi::CreateStore(u"Other", u"SMTP", &store_), S_OK);
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());
    EXPECT_FALSE(DatabaseExists(CHGDB_MESSAGES));  // neither rebuilt nor watched
    std::u16string none;
    EXPECT_NE(qb::RegGetString(qb::Device(), HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", u"TREntryID", &none),
              ERROR_SUCCESS);
    EXPECT_TRUE(DeregisterService(h));

    // Without MAPI at all, the same: the PIM side is built and seeded and
    // the window stays.
    CEPROPVAL v{};
    v.propid = PIMPR_FIRST_NAME;
    v.val.lpwstr = const_cast<LPWSTR>(u"Ada");
    CEOID contact = 0;
    ASSERT_EQ(qb::poom::CreateItem(olFolderContacts, &v, 1, &contact), S_OK);
    {
        qb::ScopedFault f("MAPIInitialize", static_cast<DWORD>(MAPI_E_NOT_INITIALIZED), 0, -1);
        h = Start();
        ASSERT_TRUE(WaitStarted());
    }
    auto records = ReadRecords(CHGDB_CONTACTS);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].itemOid, contact);
    EXPECT_EQ(records[0].state, 0);
    EXPECT_FALSE(DatabaseExists(CHGDB_MESSAGES));
    EXPECT_TRUE(DeregisterService(h));
}

TEST_F(Service, RebuildClassifiesTheWatchedFolders) {
    MakeStore();
    auto plain = Message(inbox_);
    auto full = Message(inbox_, 0x00001000);
    auto attach = Message(inbox_, 0x00200000);
    auto other = Message(inbox_, 0, u"IPM.Schedule.Meeting");
    auto out = Message(outbox_);
    auto gone = Message(deleted_);
    auto sent = Message(sent_);
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());
    auto states = MessageStates();
    EXPECT_EQ(states.size(), 5u);
    EXPECT_EQ(states[plain], 0);
    EXPECT_EQ(states[full], 3);
    EXPECT_EQ(states[attach], 3);
    EXPECT_EQ(states[out], 3);
    EXPECT_EQ(states[gone], 3);
    EXPECT_FALSE(states.count(other));
    EXPECT_FALSE(states.count(sent));

    // The store found by its transport is remembered for the next start.
    EXPECT_TRUE(qb::RegKeyExists(qb::Device(), HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril"));
    EXPECT_TRUE(DeregisterService(h));
}

TEST_F(Service, NotificationsCreateMoveAndDeleteRecords) {
    MakeStore();
    auto kept = Message(inbox_);
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());

    // Composed on the device and saved in the Outbox: changed for both.
    auto composed = Message(outbox_);
    ASSERT_TRUE(WaitFor([&] { return MessageStates().count(composed) == 1; }));
    EXPECT_EQ(MessageStates()[composed], 3);

    // A message outside the watched folders gets no record.
    auto elsewhere = Message(sent_);
    // A status that asks for a full download marks an Inbox message changed.
    SPropValue status = {};
    status.ulPropTag = PR_MSG_STATUS;
    status.Value.ul = 0x00001000;
    ASSERT_EQ(qb::mapi::SetMessageProps(kept, &status, 1), S_OK);
    ASSERT_TRUE(WaitFor([&] { return MessageStates()[kept] == 3; }));

    // Moved out of the watched folders: state 0, the record stays.
    ASSERT_EQ(qb::mapi::MoveMessage(composed, sent_), S_OK);
    ASSERT_TRUE(WaitFor([&] { return MessageStates()[composed] == 0; }));

    // Deleted: the record goes.
    ASSERT_EQ(qb::mapi::DeleteMessage(kept), S_OK);
    ASSERT_TRUE(WaitFor([&] { return MessageStates().count(kept) == 0; }));
    EXPECT_EQ(MessageStates().count(elsewhere), 0u);

    // A message of another class gets a record at its first notification.
    auto meeting = Message(inbox_, 0, u"IPM.Schedule.Meeting");
    ASSERT_TRUE(WaitFor([&] { return MessageStates().count(meeting) == 1; }));
    EXPECT_TRUE(DeregisterService(h));
}

TEST_F(Service, RecordsSurviveARestartAndARemount) {
    MakeStore();
    auto a = Message(inbox_);
    auto b = Message(outbox_);
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());
    auto before = ReadRecords(CHGDB_MESSAGES);
    ASSERT_EQ(before.size(), 2u);
    // A state the provider wrote survives the rebuild of a restart, also
    // when the record holds other bytes that name the same message (flag
    // bytes of the entry identifier that the comparison ignores).
    {
        CChangeDbVolume volume;
        ASSERT_EQ(volume.Mount(CHGDB_VOLUME_PATH, OPEN_EXISTING), S_OK);
        CChangeDb db;
        ASSERT_EQ(db.Open(CHGDB_MESSAGES, 0, 0, volume.VolumeId()), S_OK);
        std::vector<BYTE> flagged = before[0].entryId;
        ASSERT_FALSE(flagged.empty());
        flagged[0] ^= 0x01;
        CEPROPVAL v[2] = {};
        v[0].propid = CHGPROP_STATE;
        v[0].val.uiVal = 2;
        v[1].propid = CHGPROP_ENTRYID;
        v[1].val.blob.dwCount = static_cast<DWORD>(flagged.size());
        v[1].val.blob.lpb = flagged.data();
        CEOID rec = before[0].oid;
        ASSERT_EQ(db.WriteRecord(&rec, 2, v), S_OK);
        CeFlushDBVol(volume.VolumeId());
    }
    EXPECT_TRUE(DeregisterService(h));
    h = Start();
    ASSERT_TRUE(WaitStarted());
    auto after = ReadRecords(CHGDB_MESSAGES);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].oid, before[0].oid);
    EXPECT_EQ(after[0].state, 2);
    EXPECT_EQ(after[1].oid, before[1].oid);
    EXPECT_TRUE(DeregisterService(h));

    // A message deleted while the service was stopped loses its record at
    // the next start.
    ASSERT_EQ(qb::mapi::DeleteMessage(a), S_OK);
    h = Start();
    ASSERT_TRUE(WaitStarted());
    ASSERT_TRUE(WaitFor([&] { return ReadRecords(CHGDB_MESSAGES).size() == 1; }));
    EXPECT_EQ(MessageStates().count(b), 1u);
    EXPECT_TRUE(DeregisterService(h));
}

TEST_F(Service, AnAbandonedMutexIsOwnedUsedAndReleased) {
    MakeStore();
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());
    // A provider thread ends while it holds both mutexes.
    std::thread([] {
        qb::MachineScope s(qb::Device());
        for (const char16_t* name : {CHGDB_ADDRESS_MUTEX, CHGDB_MESSAGE_MUTEX}) {
            HANDLE m = CreateMutexW(nullptr, FALSE, name);
            ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
            CloseHandle(m);
        }
    }).join();

    // The service's next waits answer WAIT_ABANDONED: the changes are
    // recorded all the same, and the mutexes are released afterwards.
    CEPROPVAL v{};
    v.propid = PIMPR_FIRST_NAME;
    v.val.lpwstr = const_cast<LPWSTR>(u"Ada");
    CEOID contact = 0;
    ASSERT_EQ(qb::poom::CreateItem(olFolderContacts, &v, 1, &contact), S_OK);
    auto composed = Message(outbox_);
    ASSERT_TRUE(WaitFor([&] {
        for (const Record& r : ReadRecords(CHGDB_CONTACTS))
            if (r.itemOid == contact) return r.state == 3;
        return false;
    }));
    ASSERT_TRUE(WaitFor([&] { return MessageStates().count(composed) == 1; }));
    for (const char16_t* name : {CHGDB_ADDRESS_MUTEX, CHGDB_MESSAGE_MUTEX}) {
        HANDLE m = CreateMutexW(nullptr, FALSE, name);
        EXPECT_EQ(WaitForSingleObject(m, 60000), WAIT_OBJECT_0);  // the bound only catches a hang
        ReleaseMutex(m);
        CloseHandle(m);
    }
    EXPECT_TRUE(DeregisterService(h));
}

TEST_F(Service, PassingFailuresNeitherCondemnNorDoubleMessageRecords) {
    MakeStore();
    auto a = Message(outbox_);
    auto b = Message(outbox_);
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());
    ASSERT_EQ(ReadRecords(CHGDB_MESSAGES).size(), 2u);
    auto exactlyOnce = [](const std::vector<qb::mapi::EntryId>& ids) {
        std::map<qb::mapi::EntryId, int> n;
        for (const Record& r : ReadRecords(CHGDB_MESSAGES)) ++n[r.entryId];
        if (n.size() != ids.size()) return false;
        for (const auto& id : ids)
            if (n[id] != 1) return false;
        return true;
    };

    // A notification whose lookup fails (the record where the message was
    // found cannot be reached, and the walk of the database stops on a
    // failure) is dropped rather than taken for "no record".
    {
        qb::ScopedFault f("CeSeekDatabaseEx", ERROR_NOT_ENOUGH_MEMORY, 0, 2);
        SPropValue status = {};
        status.ulPropTag = PR_MSG_STATUS;
        status.Value.ul = 0x00001000;
        ASSERT_EQ(qb::mapi::SetMessageProps(b, &status, 1), S_OK);
        ASSERT_TRUE(WaitFor([] { return qb::FaultChecks("CeSeekDatabaseEx") >= 2; }));
    }
    auto c = Message(outbox_);  // notified after b: once it has its record, b's event is done
    ASSERT_TRUE(WaitFor([&] { return MessageStates().count(c) == 1; }));
    EXPECT_TRUE(exactlyOnce({a, b, c}));
    EXPECT_TRUE(DeregisterService(h));

    // A rebuild whose walk of the records stops on a failure adds no second
    // record for the messages it did not reach.
    {
        qb::ScopedFault f("CeSeekDatabaseEx", ERROR_NOT_ENOUGH_MEMORY, 1, 1);
        h = Start();
        ASSERT_TRUE(WaitStarted());
    }
    EXPECT_TRUE(exactlyOnce({a, b, c}));
    EXPECT_TRUE(DeregisterService(h));

    // A rebuild whose folder listing fails condemns nothing, not even the
    // record of a message deleted meanwhile; the next complete one does.
    ASSERT_EQ(qb::mapi::DeleteMessage(a), S_OK);
    {
        qb::ScopedFault f("IMAPITable::QueryRows", MAPI_E_CALL_FAILED, 0, -1);
        h = Start();
        ASSERT_TRUE(WaitStarted());
    }
    EXPECT_TRUE(exactlyOnce({a, b, c}));
    EXPECT_TRUE(DeregisterService(h));
    h = Start();
    ASSERT_TRUE(WaitStarted());
    EXPECT_TRUE(exactlyOnce({b, c}));
    EXPECT_TRUE(DeregisterService(h));
}

// The service finds a message's record where it last found it, but only
// while that record still holds the message: a record that went (deleted by
// another writer of the database) sends it back to the walk, which finds
// none, so the message gets one new record.
TEST_F(Service, AMessageWhoseKnownRecordWentGetsOneNewRecord) {
    MakeStore();
    auto kept = Message(outbox_);
    auto other = Message(outbox_);
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());
    ASSERT_EQ(MessageStates().size(), 2u);
    CEOID gone = 0;
    for (const Record& r : ReadRecords(CHGDB_MESSAGES))
        if (r.entryId == kept) gone = r.oid;
    ASSERT_NE(gone, 0u);
    {
        CChangeDbVolume volume;
        ASSERT_EQ(volume.Mount(CHGDB_VOLUME_PATH, OPEN_EXISTING), S_OK);
        CChangeDb db;
        ASSERT_EQ(db.Open(CHGDB_MESSAGES, 0, 0, volume.VolumeId()), S_OK);
        ASSERT_TRUE(CeDeleteRecord(db.Handle(), gone));
    }
    SPropValue subject = {};
    subject.ulPropTag = PR_SUBJECT_W;
    subject.Value.lpszW = const_cast<LPWSTR>(u"again");
    ASSERT_EQ(qb::mapi::SetMessageProps(kept, &subject, 1), S_OK);
    ASSERT_EQ(qb::mapi::SetMessageProps(other, &subject, 1), S_OK);
    ASSERT_TRUE(WaitFor([&] { return MessageStates().count(kept) == 1; }));
    std::map<qb::mapi::EntryId, int> records;
    for (const Record& r : ReadRecords(CHGDB_MESSAGES)) {
        ++records[r.entryId];
        if (r.entryId == kept) {
            EXPECT_GT(r.oid, gone);
        }
    }
    EXPECT_EQ(records, (std::map<qb::mapi::EntryId, int>{{kept, 1}, {other, 1}}));
    EXPECT_TRUE(DeregisterService(h));
}

// A record that another writer made for a message under other bytes that
// name it (flag bytes the comparison ignores) is the message's record: the
// service, which learns the record while it looks for another message, finds
// it when the message is notified, and makes no second one.
TEST_F(Service, ARecordUnderOtherBytesOfTheMessageIsFound) {
    MakeStore();
    auto later = Message(sent_);  // unwatched: no record
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());
    std::vector<BYTE> flagged = later;
    flagged[0] ^= 0x01;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, CHGDB_MESSAGE_MUTEX);
    ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    auto first = Message(outbox_);
    ASSERT_NE(RecordMessage(flagged, 2), 0u);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    ASSERT_TRUE(WaitFor([&] { return MessageStates().count(first) == 1; }));
    ASSERT_EQ(qb::mapi::MoveMessage(later, outbox_), S_OK);
    // The move classifies the record as changed for both.
    ASSERT_TRUE(WaitFor([&] { return MessageStates()[flagged] == 3; }));
    EXPECT_EQ(ReadRecords(CHGDB_MESSAGES).size(), 2u);
    EXPECT_EQ(MessageStates().count(later), 0u);
    EXPECT_TRUE(DeregisterService(h));
}

// Changes that wait for the service (while the device provider holds the
// mutexes, as it does while it writes) are taken in batches that share a
// flush: the change volume is committed once per batch, not once per change.
TEST_F(Service, ChangesThatWaitedShareAFlush) {
    MakeStore();
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());
    std::mutex m;
    std::condition_variable told;
    size_t records = 0, commits = 0;
    const DWORD feed = qb::cedb::SubscribeRecordChanges(qb::Device(), [&](const std::vector<qb::cedb::RecordChange>& batch) {
        std::lock_guard<std::mutex> lock(m);
        records += batch.size();
        ++commits;
        told.notify_all();
    });
    HANDLE address = CreateMutexW(nullptr, FALSE, CHGDB_ADDRESS_MUTEX);
    HANDLE message = CreateMutexW(nullptr, FALSE, CHGDB_MESSAGE_MUTEX);
    ASSERT_EQ(WaitForSingleObject(address, INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(message, INFINITE), WAIT_OBJECT_0);
    constexpr size_t kEach = 6;
    for (size_t i = 0; i < kEach; ++i) {
        Message(outbox_);
        CEPROPVAL v{};
        v.propid = PIMPR_FIRST_NAME;
        v.val.lpwstr = const_cast<LPWSTR>(u"Waiting");
        CEOID oid = 0;
        ASSERT_EQ(qb::poom::CreateItem(olFolderContacts, &v, 1, &oid), S_OK);
    }
    ReleaseMutex(message);
    ReleaseMutex(address);
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(told.wait_for(lock, std::chrono::seconds(60), [&] { return records >= 2 * kEach; }));
        // At most: the first change of each kind, which the service took
        // before it waited for the mutex, and the batch of the rest.
        EXPECT_LE(commits, 4u);
    }
    qb::cedb::UnsubscribeRecordChanges(qb::Device(), feed);
    EXPECT_EQ(ReadRecords(CHGDB_MESSAGES).size(), kEach);
    EXPECT_EQ(ReadRecords(CHGDB_CONTACTS).size(), kEach);
    CloseHandle(message);
    CloseHandle(address);
    EXPECT_TRUE(DeregisterService(h));
}

TEST_F(Service, EachMessageNotificationFollowsTheFolderAndStatus) {
    MakeStore();
    qb::mapi::EntryId top;
    ASSERT_EQ(qb::mapi::SpecialFolder(store_, PR_IPM_SUBTREE_ENTRYID, &top), S_OK);
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());
    constexpr int kNone = -1;
    // What happens to one message, and the record it must end with.
    enum Action { kCreate, kProviderCreate, kMove, kStatus };
    struct Row {
        const char* what;
        Action action;
        const qb::mapi::EntryId* folder;  // where it is created
        const qb::mapi::EntryId* to;      // where it moves, for kMove
        ULONG status;                     // its new status, for kStatus
        int state;                        // kNone: no record
    };
    const Row rows[] = {
        {"composed in the Outbox", kCreate, &outbox_, nullptr, 0, 3},
        {"put in Deleted Items", kCreate, &deleted_, nullptr, 0, 3},
        {"new in the Inbox, any class", kCreate, &inbox_, nullptr, 0, 3},
        {"new in Sent Items", kCreate, &sent_, nullptr, 0, kNone},
        {"new at the top of the tree", kCreate, &top, nullptr, 0, kNone},
        {"written by the provider into the Inbox", kProviderCreate, &inbox_, nullptr, 0, 0},
        {"moved from the Outbox to Deleted Items", kMove, &outbox_, &deleted_, 0, 3},
        {"moved out of the watched folders", kMove, &outbox_, &sent_, 0, 0},
        {"moved to the top of the tree: nothing changes", kMove, &outbox_, &top, 0, 3},
        {"Inbox message asking for its attachments", kStatus, &inbox_, nullptr, 0x00200000, 3},
        {"Inbox message asking for nothing any more", kStatus, &inbox_, nullptr, 0, 0},
    };
    HANDLE mutex = CreateMutexW(nullptr, FALSE, CHGDB_MESSAGE_MUTEX);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        qb::mapi::EntryId id;
        if (r.action == kProviderCreate) {
            // The provider holds the mutex from the creation to its record
            // {state for the other partner}; the creation notification then
            // classifies it.
            CChangeDbLock held(mutex);
            id = Message(*r.folder);
            ASSERT_NE(RecordMessage(id, chgstate::AfterProviderMessageWrite(2)), 0u);
        } else {
            // A message that already has its record when it is moved or
            // changed: the one its creation gave it.
            id = Message(*r.folder);
            if (r.action != kCreate) {
                ASSERT_TRUE(WaitFor([&] { return MessageStates().count(id) == 1; }));
            }
            if (r.action == kMove) {
                ASSERT_EQ(qb::mapi::MoveMessage(id, *r.to), S_OK);
            }
            if (r.action == kStatus) {
                SPropValue status = {};
                status.ulPropTag = PR_MSG_STATUS;
                status.Value.ul = r.status ? r.status : 0x00001000;
                ASSERT_EQ(qb::mapi::SetMessageProps(id, &status, 1), S_OK);
                ASSERT_TRUE(WaitFor([&] { return MessageStates()[id] == 3; }));
                status.Value.ul = r.status;
                ASSERT_EQ(qb::mapi::SetMessageProps(id, &status, 1), S_OK);
            }
        }
        // Notifications are handled in order: once a later message has its
        // record, this one's notifications are done.
        auto sentinel = Message(outbox_);
        ASSERT_TRUE(WaitFor([&] { return MessageStates().count(sentinel) == 1; }));
        auto states = MessageStates();
        if (r.state == kNone) {
            EXPECT_EQ(states.count(id), 0u);
        } else {
            ASSERT_EQ(states.count(id), 1u);
            EXPECT_EQ(states[id], r.state);
        }
    }
    CloseHandle(mutex);
    EXPECT_TRUE(DeregisterService(h));
}

}  // namespace
