// The named mutexes the provider shares with the notification service: every
// operation that reads or writes change records, or writes a message or a
// contact, first waits for its type's mutex, so that an update the service
// makes meanwhile is seen and never overwritten.
#include "packet_bytes.h"
#include "provider_util.h"
#include "shared/ChangeDbDefs.h"

#include <qb/handles.h>
#include <win/kernel.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

namespace {

using namespace tstest;

// Writes a record's state word as the notification service does.
void SetRecordState(const char16_t* database, CEOID record, WORD state) {
    CChangeDbVolume volume;
    ASSERT_EQ(volume.Mount(CHGDB_VOLUME_PATH, OPEN_EXISTING), S_OK);
    CChangeDb db;
    ASSERT_EQ(db.Open(database, 0, 0, volume.VolumeId()), S_OK);
    CEPROPVAL v{};
    v.propid = CHGPROP_STATE;
    v.val.uiVal = state;
    CEOID oid = record;
    db.WriteRecord(&oid, 1, &v);
    ASSERT_EQ(oid, record);
    CeFlushDBVol(volume.VolumeId());
}

class MutexWait : public ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        MakeStore();
    }

    // Runs `op` on a thread of its own (the mutex then belongs to that
    // thread, so the whole operation runs there) while this thread holds
    // the named mutex, and `whileHeld` once `op` waits for it. True when
    // `op` waited: it had begun to wait and had not finished before the
    // mutex was released.
    bool WaitsFor(const char16_t* mutexName, const std::function<void()>& op, const std::function<void()>& whileHeld) {
        HANDLE m = CreateMutexW(nullptr, FALSE, mutexName);
        EXPECT_NE(m, nullptr);
        EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
        std::atomic<bool> done{false};
        std::thread worker([&] {
            qb::MachineScope device(qb::Device());
            op();
            done = true;
        });
        while (!done && qb::kernel::WaitersOf(m) == 0) std::this_thread::yield();
        const bool waited = !done;
        if (waited) whileHeld();
        ReleaseMutex(m);
        worker.join();
        CloseHandle(m);
        return waited;
    }
};

TEST_F(MutexWait, ListingAndClearingChangesReadTheStateTheServiceLeft) {
    struct Case {
        const char* what;
        const char16_t* type;
        const char16_t* mutex;
        const char16_t* database;
        bool contact;
    } cases[] = {
        {"contacts", u"Address", CHGDB_ADDRESS_MUTEX, CHGDB_CONTACTS, true},
        {"messages", u"Message", CHGDB_MESSAGE_MUTEX, CHGDB_MESSAGES, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CEOID record =
            c.contact ? RecordContact(Contact({}), 0x0000) : RecordMessage(Message(inbox_, {}), 0x0000);
        ASSERT_NE(Init(c.type, 1), nullptr);

        // The service marks the object changed while the listing waits: the
        // listing reports it changed.
        std::vector<CEOID> unchanged, changed;
        HRESULT found = E_FAIL;
        EXPECT_TRUE(WaitsFor(
            c.mutex, [&] { found = Find(c.type, &unchanged, &changed); },
            [&] { SetRecordState(c.database, record, 0x0003); }));
        EXPECT_EQ(found, S_OK);
        EXPECT_EQ(changed, std::vector<CEOID>{record});
        EXPECT_TRUE(unchanged.empty());

        // The object changes again while the manager's clear-change waits:
        // partner 1 keeps its bit, so the newer change reaches it.
        BOOL cleared = FALSE;
        EXPECT_TRUE(WaitsFor(
            c.mutex,
            [&] {
                OBJNOTIFY n = Notify(c.type, ONF_CLEAR_CHANGE, record);
                cleared = objectNotify_(&n);
            },
            [&] { SetRecordState(c.database, record, 0x0013); }));
        EXPECT_TRUE(cleared);
        EXPECT_EQ(RecordOf(c.database, record).state, 0x0003);
    }
}

TEST_F(MutexWait, WritesAndDeletionsWaitForTheirTypesMutex) {
    IReplObjHandler* contacts = Init(u"Address", 1);
    IReplObjHandler* messages = Init(u"Message", 1);
    ASSERT_TRUE(contacts && messages);
    const qb::mapi::EntryId doomed = Message(inbox_, {qb::props::Text(PR_SUBJECT_W, u"doomed")});
    const CEOID doomedRecord = RecordMessage(doomed, 0);
    const qb::mapi::EntryId opened = Message(inbox_, {qb::props::Text(PR_SUBJECT_W, u"opened")});

    HRESULT wroteContact = E_FAIL, wroteMessage = E_FAIL, deleted = E_FAIL, closed = E_FAIL;
    struct Case {
        const char* what;
        const char16_t* mutex;
        std::function<void()> op;
    } cases[] = {
        {"a contact's write", CHGDB_ADDRESS_MUTEX,
         [&] {
             wroteContact = Write(contacts, 0, PacketBytes().U32(0x60020003, 0).Text(0x0082001F, u"Ann").Bytes());
         }},
        {"a message's write", CHGDB_MESSAGE_MUTEX,
         [&] { wroteMessage = Write(messages, 0, PacketBytes().Text(0x0037001F, u"new").Bytes()); }},
        {"a message's deletion", CHGDB_MESSAGE_MUTEX, [&] { deleted = Delete(messages, doomedRecord); }},
        {"the desktop's work on an open message", CHGDB_MESSAGE_MUTEX,
         [&] {
             std::vector<BYTE> id = opened;
             SDREQUEST open = Request(u"Message", TRUE, SYNC_MSG_OPEN, id.data(), static_cast<UINT>(id.size()));
             EXPECT_EQ(syncData_(&open), S_OK);
             BYTE status[4] = {0x42, 0, 0, 0};
             SDREQUEST close = Request(u"Message", TRUE, SYNC_MSG_CLOSE, status, 4);
             closed = syncData_(&close);
         }},
    };
    for (const Case& c : cases) EXPECT_TRUE(WaitsFor(c.mutex, c.op, [] {})) << c.what;

    EXPECT_EQ(wroteContact, S_OK);
    EXPECT_EQ(wroteMessage, S_OK);
    EXPECT_EQ(deleted, S_OK);
    EXPECT_EQ(closed, S_OK);
    std::vector<qb::mapi::EntryId> inbox;
    qb::mapi::ListMessages(inbox_, &inbox);
    EXPECT_EQ(std::count(inbox.begin(), inbox.end(), doomed), 0);
    EXPECT_EQ(Prop(opened, PR_MSG_STATUS), (std::vector<BYTE>{0x42, 0, 0, 0}));
}

}  // namespace
