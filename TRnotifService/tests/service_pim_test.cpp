// The PIM side of the running service with the Pocket Outlook stand-in:
// seeding, changes made by another application, echo counting of the
// provider's own writes, deletions and the purge at the next start.
#include "service_util.h"

#include "shared/ChangeDbLock.h"
#include "shared/ChangeState.h"

#include <device/poomstore.h>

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

}  // namespace
