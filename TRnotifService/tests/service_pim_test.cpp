// The PIM side of the running service with the Pocket Outlook stand-in:
// seeding, changes made by another application, echo counting of the
// provider's own writes, deletions and the purge at the next start.
#include "service_util.h"

#include "shared/ChangeDbLock.h"
#include "shared/ChangeState.h"

#include <device/poomstore.h>
#include <qb/faults.h>
#include <qb/window.h>

namespace {

using namespace trntest;

class ServicePim : public ServiceFixture {
protected:
    CEOID NewItem(int folder, const char16_t* subject) {
        CEPROPVAL v{};
        v.propid = folder == olFolderContacts ? PIMPR_FIRST_NAME : PIMPR_SUBJECT;
        v.val.lpwstr = const_cast<LPWSTR>(subject);
        CEOID oid = 0;
        EXPECT_EQ(qb::poom::CreateItem(folder, &v, 1, &oid), S_OK);
        return oid;
    }
    void Change(CEOID oid, int folder, const char16_t* text) {
        CEPROPVAL v{};
        v.propid = folder == olFolderContacts ? PIMPR_FIRST_NAME : PIMPR_SUBJECT;
        v.val.lpwstr = const_cast<LPWSTR>(text);
        EXPECT_EQ(qb::poom::SetItemProps(oid, &v, 1), S_OK);
    }
    // The record of an item: {found, state, kind}.
    static bool Find(const char16_t* db, CEOID item, Record* out) {
        for (const Record& r : ReadRecords(db))
            if (r.itemOid == item) {
                *out = r;
                return true;
            }
        return false;
    }
    static DWORD Kind(const char16_t* db, CEOID item) {
        CChangeDbVolume volume;
        volume.Mount(CHGDB_VOLUME_PATH, OPEN_EXISTING);
        CChangeDb d;
        d.Open(db, 0, 0, volume.VolumeId());
        CRecordBuffer buf;
        for (CEOID r = CeSeekDatabaseEx(d.Handle(), CEDB_SEEK_BEGINNING, 0, 0, nullptr); r;
             r = CeSeekDatabaseEx(d.Handle(), CEDB_SEEK_CURRENT, 1, 0, nullptr)) {
            if (FAILED(buf.Read(d, nullptr, 0))) continue;
            const CEPROPVAL* o = buf.FindPropVal(CHGPROP_ITEM_OID);
            const CEPROPVAL* k = buf.FindPropVal(CHGPROP_KIND);
            if (o && k && o->val.ulVal == item) return k->val.ulVal;
        }
        return 0xFFFFFFFF;
    }
    static bool StateIs(const char16_t* db, CEOID item, WORD state) {
        Record r;
        return Find(db, item, &r) && r.state == state;
    }
};

TEST_F(ServicePim, SeedsThenFollowsChangesOfAnotherApplication) {
    CEOID early = NewItem(olFolderContacts, u"Ada");
    CEOID meeting = NewItem(olFolderCalendar, u"Review");
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());
    ASSERT_TRUE(WaitFor([&] { return StateIs(CHGDB_CONTACTS, early, 0) && StateIs(CHGDB_CALENDAR, meeting, 0); }));
    EXPECT_EQ(Kind(CHGDB_CALENDAR, meeting), static_cast<DWORD>(ITEMKIND_APPOINTMENT));

    // Created by another application: changed for both; changed again: 0x13.
    CEOID fresh = NewItem(olFolderContacts, u"Grace");
    ASSERT_TRUE(WaitFor([&] { return StateIs(CHGDB_CONTACTS, fresh, 0x0003); }));
    EXPECT_EQ(Kind(CHGDB_CONTACTS, fresh), static_cast<DWORD>(ITEMKIND_CONTACT));
    Change(fresh, olFolderContacts, u"Grace H.");
    ASSERT_TRUE(WaitFor([&] { return StateIs(CHGDB_CONTACTS, fresh, 0x0013); }));

    // A task goes to the calendar database with its own kind.
    CEOID task = NewItem(olFolderTasks, u"File taxes");
    ASSERT_TRUE(WaitFor([&] { return StateIs(CHGDB_CALENDAR, task, 0x0003); }));
    EXPECT_EQ(Kind(CHGDB_CALENDAR, task), static_cast<DWORD>(ITEMKIND_TASK));
    Change(meeting, olFolderCalendar, u"Review moved");
    ASSERT_TRUE(WaitFor([&] { return StateIs(CHGDB_CALENDAR, meeting, 0x0003); }));

    // Deleted by another application: the record goes.
    ASSERT_EQ(qb::poom::DeleteItem(early), S_OK);
    Record r;
    ASSERT_TRUE(WaitFor([&] { return !Find(CHGDB_CONTACTS, early, &r); }));
    EXPECT_TRUE(DeregisterService(h));
}

TEST_F(ServicePim, EchoesOfTheProvidersOwnWriteAreCountedDown) {
    CEOID contact = NewItem(olFolderContacts, u"Linus");
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());
    ASSERT_TRUE(WaitFor([&] { return StateIs(CHGDB_CONTACTS, contact, 0); }));

    // The provider, holding the Address mutex, saves the contact twice and
    // marks its record for partner 2 with an echo count of 2.
    {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, CHGDB_ADDRESS_MUTEX);
        CChangeDbLock lock(mutex);
        ASSERT_TRUE(lock.Owned());
        Change(contact, olFolderContacts, u"Linus T.");
        Change(contact, olFolderContacts, u"Linus Torvalds");
        Record rec;
        ASSERT_TRUE(Find(CHGDB_CONTACTS, contact, &rec));
        CChangeDbVolume volume;
        ASSERT_EQ(volume.Mount(CHGDB_VOLUME_PATH, OPEN_EXISTING), S_OK);
        CChangeDb db;
        ASSERT_EQ(db.Open(CHGDB_CONTACTS, CHGPROP_ITEM_OID, 0, volume.VolumeId()), S_OK);
        CEPROPVAL v{};
        v.propid = CHGPROP_STATE;
        v.val.uiVal = chgstate::AfterProviderPimWrite(1, 2);
        CEOID id = rec.oid;
        ASSERT_EQ(db.WriteRecord(&id, 1, &v), S_OK);
        CeFlushDBVol(volume.VolumeId());
        lock.Unlock();
        CloseHandle(mutex);
    }
    // Both echoes are swallowed: the contact stays changed for partner 2 only.
    ASSERT_TRUE(WaitFor([&] { return StateIs(CHGDB_CONTACTS, contact, 0x0002); }));
    // A real change by the user afterwards reaches both partners.
    Change(contact, olFolderContacts, u"L. Torvalds");
    ASSERT_TRUE(WaitFor([&] { return StateIs(CHGDB_CONTACTS, contact, 0x0003); }));
    EXPECT_TRUE(DeregisterService(h));
}

TEST_F(ServicePim, RestartPurgesGoneItemsAndKeepsStates) {
    CEOID a = NewItem(olFolderContacts, u"A");
    CEOID b = NewItem(olFolderContacts, u"B");
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());
    Change(a, olFolderContacts, u"A2");
    ASSERT_TRUE(WaitFor([&] { return StateIs(CHGDB_CONTACTS, a, 3); }));
    EXPECT_TRUE(DeregisterService(h));

    // While stopped: b is deleted, c is created.
    ASSERT_EQ(qb::poom::DeleteItem(b), S_OK);
    CEOID c = NewItem(olFolderContacts, u"C");
    h = Start();
    ASSERT_TRUE(WaitStarted());
    Record r;
    ASSERT_TRUE(WaitFor([&] { return StateIs(CHGDB_CONTACTS, c, 0); }));
    EXPECT_TRUE(StateIs(CHGDB_CONTACTS, a, 3));
    EXPECT_FALSE(Find(CHGDB_CONTACTS, b, &r));
    EXPECT_TRUE(DeregisterService(h));
}

// A record naming an item that is now of another kind (an item store put
// back from an older copy, or made anew, hands identifiers out again) is
// dropped at the next start like one whose item is gone; the item keeps
// its own record in its own database.
TEST_F(ServicePim, RestartPurgesARecordWhoseItemIsNowOfAnotherKind) {
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());
    EXPECT_TRUE(DeregisterService(h));
    const CEOID contact = NewItem(olFolderContacts, u"Now a contact");
    const CEOID appointment = NewItem(olFolderCalendar, u"Still an appointment");
    for (CEOID item : {contact, appointment}) {
        CEPROPVAL values[3] = {};
        values[0].propid = CHGPROP_ITEM_OID;
        values[0].val.ulVal = item;
        values[1].propid = CHGPROP_STATE;
        values[1].val.uiVal = 0;
        values[2].propid = CHGPROP_KIND;
        values[2].val.ulVal = ITEMKIND_APPOINTMENT;
        ASSERT_NE(WriteNewRecord(CHGDB_CALENDAR, values, 3), 0u);
    }
    h = Start();
    ASSERT_TRUE(WaitStarted());
    Record r;
    ASSERT_TRUE(WaitFor([&] { return Find(CHGDB_CONTACTS, contact, &r); }));
    EXPECT_FALSE(Find(CHGDB_CALENDAR, contact, &r)) << "the record of another kind is dropped";
    EXPECT_TRUE(Find(CHGDB_CALENDAR, appointment, &r));
    EXPECT_EQ(Kind(CHGDB_CALENDAR, appointment), static_cast<DWORD>(ITEMKIND_APPOINTMENT));
    EXPECT_TRUE(DeregisterService(h));
}

TEST_F(ServicePim, APassingPocketOutlookFailureCondemnsNothing) {
    CEOID kept = NewItem(olFolderContacts, u"Kept");
    CEOID gone = NewItem(olFolderContacts, u"Gone");
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());
    EXPECT_TRUE(DeregisterService(h));
    ASSERT_EQ(qb::poom::DeleteItem(gone), S_OK);

    // Pocket Outlook fails every lookup at the next start: no record goes,
    // not even the one of the item that is really gone.
    Record r;
    {
        qb::ScopedFault f("IPOutlookApp::GetItemFromOid", E_FAIL, 0, -1);
        h = Start();
        ASSERT_TRUE(WaitStarted());
    }
    EXPECT_TRUE(Find(CHGDB_CONTACTS, kept, &r));
    EXPECT_TRUE(Find(CHGDB_CONTACTS, gone, &r));
    EXPECT_TRUE(DeregisterService(h));

    // "No such item" condemns.
    h = Start();
    ASSERT_TRUE(WaitStarted());
    EXPECT_TRUE(Find(CHGDB_CONTACTS, kept, &r));
    EXPECT_FALSE(Find(CHGDB_CONTACTS, gone, &r));
    EXPECT_TRUE(DeregisterService(h));
}

TEST_F(ServicePim, RescanOnRequestAndUnwatchedFolders) {
    CEOID known = NewItem(olFolderContacts, u"Known");
    CEOID task = NewItem(olFolderTasks, u"Task");
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());
    HWND wnd = FindWindowW(nullptr, u"_notif_TR");
    ASSERT_NE(wnd, nullptr);

    // An outside party leaves a dead record (OID 0), a record of an item
    // that does not exist, and takes away the records of two live items.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, CHGDB_ADDRESS_MUTEX);
    {
        CChangeDbLock held(mutex);
        CChangeDbVolume volume;
        ASSERT_EQ(volume.Mount(CHGDB_VOLUME_PATH, OPEN_EXISTING), S_OK);
        for (auto [name, live] : {std::pair{CHGDB_CONTACTS, known}, std::pair{CHGDB_CALENDAR, task}}) {
            CChangeDb db;
            ASSERT_EQ(db.Open(name, CHGPROP_ITEM_OID, 0, volume.VolumeId()), S_OK);
            for (DWORD oid : {0u, 0x7FFFFFF0u}) {
                CEPROPVAL v[2] = {};
                v[0].propid = CHGPROP_ITEM_OID;
                v[0].val.ulVal = oid;
                v[1].propid = CHGPROP_STATE;
                v[1].val.uiVal = 3;
                CEOID rec = 0;
                ASSERT_EQ(db.WriteRecord(&rec, 2, v), S_OK);
            }
            Record r;
            ASSERT_TRUE(Find(name, live, &r));
            ASSERT_TRUE(CeDeleteRecord(db.Handle(), r.oid));
        }
        CeFlushDBVol(volume.VolumeId());
    }
    auto count = [](const char16_t* name) { return ReadRecords(name).size(); };
    const size_t contacts = count(CHGDB_CONTACTS), calendar = count(CHGDB_CALENDAR);

    // A notification of a folder that is not watched changes nothing and
    // leaves the mutex free; a rescan of anything but 0 or 3 is refused.
    PostMessageW(wnd, PIM_ITEM_CHANGED_REMOTE, known, 11);
    // The sent rescan below would run ahead of the posted notification.
    ASSERT_TRUE(qb::WaitForPostedMessages(wnd, 60));
    EXPECT_EQ(SendMessageW(wnd, WM_APP, 1, 0), E_FAIL);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    ReleaseMutex(mutex);
    EXPECT_EQ(count(CHGDB_CONTACTS), contacts);
    EXPECT_EQ(count(CHGDB_CALENDAR), calendar);

    // Rescans purge the dead records and seed the live items anew.
    struct Row {
        WPARAM which;
        const char16_t* db;
        CEOID item;
    };
    for (const Row& r : {Row{0, CHGDB_CONTACTS, known}, Row{3, CHGDB_CALENDAR, task}}) {
        EXPECT_EQ(SendMessageW(wnd, WM_APP, r.which, 0), S_OK);
        EXPECT_TRUE(StateIs(r.db, r.item, 0));
        Record dead;
        EXPECT_FALSE(Find(r.db, 0, &dead));
        EXPECT_FALSE(Find(r.db, 0x7FFFFFF0, &dead));
    }
    EXPECT_EQ(Kind(CHGDB_CALENDAR, task), static_cast<DWORD>(ITEMKIND_TASK));
    CloseHandle(mutex);
    EXPECT_TRUE(DeregisterService(h));
}

}  // namespace
