// The "Address" type: listing changed contacts, answering notifications,
// contacts to packets and back with their change records, deletion, and
// the one sync-data request.
#include "PimPacket.h"
#include "packet_bytes.h"
#include "provider_util.h"

#include <qb/faults.h>
#include <win/window.h>

#include <cstring>

namespace {

using namespace tstest;

// Each test sets up contacts and change records by hand, calls the provider through its entry
// points and then reads the database itself, so that the answer and the stored state are checked
// apart. In a state, 0x0001 means changed for partner 1 and 0x0002 changed for partner 2.
class ContactType : public ProviderTest {
protected:
    // The volume's identifier and the contacts database's, as notifications
    // carry them.
    void Ids(CEGUID* volume, CEOID* database) {
        // The database is opened on the mounted volume through its identifier, so v has to outlive
        // db; being declared first, it is destroyed last. The method returns void because the
        // ASSERT macros return without a value.
        CChangeDbVolume v;
        ASSERT_EQ(v.Mount(CHGDB_VOLUME_PATH, OPEN_EXISTING), S_OK);
        *volume = *v.VolumeId();
        CChangeDb db;
        ASSERT_EQ(db.Open(CHGDB_CONTACTS, 0, 0, v.VolumeId()), S_OK);
        *database = db.Oid();
    }
    size_t ContactCount() {
        std::vector<CEOID> oids;
        qb::poom::ListItems(olFolderContacts, &oids);
        return oids.size();
    }
};

// Partner 1's bit 0x0001 alone decides the list, so 0x0002 counts as unchanged and 0x0201 as
// changed. Listing also writes back: 0x0201 is stored as 0x0001 afterwards.
TEST_F(ContactType, FindObjectsListsUnchangedThenChangedAndClearsTheHighBits) {
    const CEOID r0 = RecordContact(Contact({}), 0x0000);
    const CEOID r1 = RecordContact(Contact({}), 0x0001);
    const CEOID r2 = RecordContact(Contact({}), 0x0002);
    const CEOID r3 = RecordContact(Contact({}), 0x0201);
    const CEOID appointment = RecordContact(Contact({}), 0x0013, ITEMKIND_APPOINTMENT);
    ASSERT_NE(Init(u"Address", 1), nullptr);
    std::vector<CEOID> unchanged, changed;
    ASSERT_EQ(Find(u"Address", &unchanged, &changed), S_OK);
    EXPECT_EQ(unchanged, (std::vector<CEOID>{r0, r2}));
    EXPECT_EQ(changed, (std::vector<CEOID>{r1, r3}));
    EXPECT_EQ(RecordOf(CHGDB_CONTACTS, r3).state, 0x0001);
    EXPECT_EQ(RecordOf(CHGDB_CONTACTS, r1).state, 0x0001);
    EXPECT_EQ(RecordOf(CHGDB_CONTACTS, appointment).state, 0x0013);  // not ours: untouched

    // For partner 2 the same records read the other way round.
    ASSERT_NE(Init(u"Address", 2), nullptr);
    // The vectors still hold partner 1's lists; the exact comparisons below pass only because Find
    // replaces what is in them.
    ASSERT_EQ(Find(u"Address", &unchanged, &changed), S_OK);
    EXPECT_EQ(unchanged, (std::vector<CEOID>{r0, r1, r3}));
    EXPECT_EQ(changed, (std::vector<CEOID>{r2}));
}

TEST_F(ContactType, ObjectNotifyAnswersForThisVolumesContactRecordsOnly) {
    const CEOID changed = RecordContact(Contact({}), 0x0011);
    const CEOID unchanged = RecordContact(Contact({}), 0x0002);
    const CEOID appointment = RecordContact(Contact({}), 0x0003, ITEMKIND_APPOINTMENT);
    ASSERT_NE(Init(u"Address", 1), nullptr);
    CEGUID volume;
    CEOID database = 0;
    Ids(&volume, &database);
    CEGUID otherVolume = volume;
    otherVolume.Data4 ^= 1;

    // The rows run in order and three of them use the same record: the first turns 0x0011 into
    // 0x0001, and the two refused for their volume or database expect that 0x0001 to stay. Moving
    // the first row down would break them.
    struct Case {
        const char* what;
        CEOID record;
        CEGUID* vol;
        CEOID parent;
        BOOL answer;
        UINT cChg;
        WORD stateAfter;
    } cases[] = {
        {"changed for partner 1, changed again cleared", changed, &volume, database, TRUE, 1, 0x0001},
        {"not changed for partner 1", unchanged, &volume, database, FALSE, 0, 0x0002},
        {"another volume's record", changed, &otherVolume, database, FALSE, 0, 0x0001},
        {"another database's record", changed, &volume, database + 1, FALSE, 0, 0x0001},
        {"an appointment's record", appointment, &volume, database, FALSE, 0, 0x0003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OBJNOTIFY n = Notify(u"Address", ONF_RECORD | ONF_CHANGED, c.record);
        n.oidInfo.wObjType = OBJTYPE_RECORD;
        n.oidInfo.infRecord.oidParent = c.parent;
        n.lpbVolumeID = reinterpret_cast<LPBYTE>(c.vol);
        n.cbVolumeID = sizeof(CEGUID);
        EXPECT_EQ(objectNotify_(&n), c.answer);
        if (c.answer) {
            EXPECT_EQ(n.cOidChg, c.cChg);
            // The answer's list of identifiers is the notification's own oidObject field, so it is
            // valid only as long as n is; the volume pointer passed in comes back as null.
            EXPECT_EQ(n.poid, &n.oidObject);
            EXPECT_EQ(n.lpbVolumeID, nullptr);
        }
        EXPECT_EQ(RecordOf(CHGDB_CONTACTS, c.record).state, c.stateAfter);
    }

    // No record 12345 was made: a deleted record can no longer be read, so neither its kind nor
    // its state can decide. The answer rests on the parent database, and database + 1 is refused.
    OBJNOTIFY deleted = Notify(u"Address", ONF_RECORD | ONF_DELETED, 12345);
    deleted.oidInfo.infRecord.oidParent = database;
    EXPECT_TRUE(objectNotify_(&deleted));
    EXPECT_EQ(deleted.cOidDel, 1u);
    deleted.oidInfo.infRecord.oidParent = database + 1;
    EXPECT_FALSE(objectNotify_(&deleted));

    // The record size must be exact.
    OBJNOTIFY big = Notify(u"Address", ONF_RECORD, changed);
    big.cbStruct = sizeof big + 1;
    EXPECT_FALSE(objectNotify_(&big));
}

// Worked through for partner 1: 0x0213 has 0x0010, the mark of a further change, so 0x0001 stays
// and only 0x0210 goes, leaving 0x0003 and the answer TRUE. 0x0203 lacks the mark, so 0x0001 goes
// along with 0x0200, leaving 0x0002 and FALSE.
TEST_F(ContactType, ClearingAChangeKeepsTheBitOnlyWhenTheContactChangedAgain) {
    struct Case {
        WORD before;
        UINT flags;
        BOOL answer;
        WORD after;
    } cases[] = {
        {0x0213, ONF_CLEAR_CHANGE, TRUE, 0x0003},
        {0x0203, ONF_CLEAR_CHANGE, FALSE, 0x0002},
        {0x0001, ONF_CLEAR_CHANGE, FALSE, 0x0000},
        // A deleted record has no state to clear: it is left alone.
        {0x0003, ONF_CLEAR_CHANGE | ONF_DELETED, FALSE, 0x0003},
    };
    ASSERT_NE(Init(u"Address", 1), nullptr);
    for (const Case& c : cases) {
        const CEOID record = RecordContact(Contact({}), c.before);
        OBJNOTIFY n = Notify(u"Address", c.flags, record);
        EXPECT_EQ(objectNotify_(&n), c.answer) << std::hex << c.before;
        EXPECT_EQ(RecordOf(CHGDB_CONTACTS, record).state, c.after) << std::hex << c.before;
    }
}

TEST_F(ContactType, ANewContactFromTheDesktopGetsARecordCountingItsOwnEchoes) {
    IReplObjHandler* h = Init(u"Address", 1);
    ASSERT_NE(h, nullptr);
    // Counting starts before the write, so that the notifications the write itself causes are
    // seen. Take hands out the count and starts again from zero, since the second write below is
    // expected to give 1 and not 3.
    NotificationCounter observer;
    const std::vector<BYTE> picture = {0x89, 'P', 'N', 'G', 1, 2, 3};
    CEOID record = 0;
    ASSERT_EQ(Write(h, 0,
                    PacketBytes()
                        .U32(0x60020003, 0)
                        .Text(0x0082001F, u"Ann")
                        .Blob(0x00FF0064, picture)
                        .U32(0x6005000B, 0)
                        .Bytes(),
                    &record),
              S_OK);
    ASSERT_NE(record, 0u);
    const Record r = RecordOf(CHGDB_CONTACTS, record);
    // The high byte holds the number of echoes this write caused, here two, and the low 0x02
    // leaves the contact to be sent to partner 2. Partner 1's bit stays clear, because the contact
    // came from there.
    EXPECT_EQ(r.state, 0x0202);
    EXPECT_TRUE(r.hasKind);
    EXPECT_EQ(r.kind, 0u);
    EXPECT_EQ(observer.Take(), 2);  // the echo count
    std::vector<BYTE> stored;
    ASSERT_EQ(qb::poom::ReadItemProp(r.itemOid, PIMPR_PICTURE, &stored), S_OK);
    EXPECT_EQ(stored, picture);

    // The same contact again, picture kept: one echo, for partner 2 this time.
    IReplObjHandler* h2 = Init(u"Address", 2);
    ASSERT_EQ(Write(h2, record, PacketBytes().U32(0x60020003, 0).Text(0x0082001F, u"Anne").U32(0x6005000B, 1).Bytes()),
              S_OK);
    // The state is replaced, not added to: 0x0202 becomes 0x0101, one echo and partner 1's bit,
    // because this write came from partner 2.
    EXPECT_EQ(RecordOf(CHGDB_CONTACTS, record).state, 0x0101);
    EXPECT_EQ(observer.Take(), 1);
    ASSERT_EQ(qb::poom::ReadItemProp(r.itemOid, PIMPR_PICTURE, &stored), S_OK);
    EXPECT_EQ(stored, picture);
}

TEST_F(ContactType, PacketsThatAreNotWholeContactPacketsChangeNothing) {
    IReplObjHandler* h = Init(u"Address", 1);
    ASSERT_NE(h, nullptr);
    const CEOID contact = Contact({RecText(PIMPR_FIRST_NAME, u"Ann"), RecText(PIMPR_LAST_NAME, u"Lee")});
    const CEOID record = RecordContact(contact, 0);
    std::vector<BYTE> truncated = PacketBytes().U32(0x60020003, 0).Text(0x0082001F, u"Bob").Bytes();
    truncated[0] = 5;  // announces more than it holds
    struct Case {
        const char* what;
        std::vector<BYTE> packet;
    } cases[] = {
        {"an appointment packet", PacketBytes().U32(0x60020003, 1).Text(0x0020001F, u"Lunch").Bytes()},
        {"a packet without its kind", PacketBytes().Text(0x0082001F, u"Bob").Bytes()},
        {"a truncated packet", truncated},
        {"no packet", {}},
    };
    const size_t before = ContactCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CEOID newRecord = 7;
        // Each packet is tried on both paths, record 0 for a new contact and an existing record
        // for a change. A refusal must leave nothing behind, so no contact is added and the
        // record's state stays 0.
        EXPECT_EQ(Write(h, 0, c.packet, &newRecord), SYNC_E_PACKET_FAILED);
        EXPECT_EQ(ContactCount(), before);
        EXPECT_EQ(Write(h, record, c.packet), SYNC_E_PACKET_FAILED);
        std::vector<BYTE> last;
        // None of the packets carries a last name, so this finds a write that emptied the fields
        // missing from its packet before it failed.
        EXPECT_EQ(qb::poom::ReadItemProp(contact, PIMPR_LAST_NAME, &last), S_OK);
        EXPECT_EQ(last, Utf16Bytes(u"Lee"));
        EXPECT_EQ(RecordOf(CHGDB_CONTACTS, record).state, 0);
    }
    EXPECT_EQ(ReadRecords(CHGDB_CONTACTS).size(), 1u);
}

TEST_F(ContactType, ANewContactWhoseRecordCannotBeWrittenIsDeletedAgain) {
    IReplObjHandler* h = Init(u"Address", 1);
    ASSERT_NE(h, nullptr);
    const size_t before = ContactCount();
    {
        // The contact is stored before its record is written. Reading and deleting find a contact
        // through its record, so one left without a record could not be reached and has to be
        // taken back; the count after the block shows that.
        qb::ScopedFault noRecord("CeWriteRecordProps", ERROR_DISK_FULL);
        CEOID record = 0;
        EXPECT_EQ(Write(h, 0, PacketBytes().U32(0x60020003, 0).Text(0x0082001F, u"Ann").Bytes(), &record),
                  SYNC_E_RECORD_FAILED);
        EXPECT_EQ(record, 0u);
    }
    EXPECT_EQ(ContactCount(), before);
    {
        qb::ScopedFault noSave("IItem::Save", static_cast<DWORD>(E_OUTOFMEMORY));
        CEOID record = 0;
        EXPECT_EQ(Write(h, 0, PacketBytes().U32(0x60020003, 0).Text(0x0082001F, u"Ann").Bytes(), &record),
                  E_OUTOFMEMORY);
    }
    EXPECT_EQ(ContactCount(), before);
    EXPECT_TRUE(ReadRecords(CHGDB_CONTACTS).empty());
}

TEST_F(ContactType, ReadingAndDeletingNeedTheRecordAndItsContact) {
    IReplObjHandler* h = Init(u"Address", 1);
    ASSERT_NE(h, nullptr);
    const CEOID contact = Contact({RecText(PIMPR_FIRST_NAME, u"Ann")});
    const CEOID record = RecordContact(contact, 0);
    const CEOID deadRecord = RecordContact(contact + 1000, 0);
    std::vector<BYTE> packet;
    EXPECT_EQ(Read(h, record, &packet), RWRN_LAST_PACKET);
    EXPECT_EQ(packet, PacketBytes().U32(0x60020003, 0).Text(0x0082001F, u"Ann").Bytes());
    // A recommended size of 0 gives no packet to hand out.
    EXPECT_EQ(Read(h, record, &packet, 0), E_FAIL);
    EXPECT_TRUE(packet.empty());
    EXPECT_EQ(Read(h, deadRecord, &packet), E_FAIL);
    EXPECT_EQ(Read(h, 999999, &packet), E_FAIL);

    EXPECT_EQ(Delete(h, 999999), E_FAIL);
    EXPECT_EQ(Delete(h, record), S_OK);
    int folder = 0;
    EXPECT_EQ(qb::poom::FolderOf(contact, &folder), POOM_E_ITEM_NOT_FOUND);
    EXPECT_EQ(ReadRecords(CHGDB_CONTACTS).size(), 2u);  // the service deletes records
}

TEST_F(ContactType, QueryEnabledReadsThePartnershipsOwnSetting) {
    ASSERT_NE(Init(u"Address", 1), nullptr);
    auto& m = qb::Device();
    const std::u16string id = u"{11111111-2222-3333-4444-555555555555}";
    const std::u16string enabledKey =
        u"Software\\Microsoft\\ActiveSync\\Partners\\" + id + u"\\{0DD8685C-E272-4FCB-9ECF-2EAD7EA2497B}";
    // Init is repeated for each question, since it sets the partner whose setting is read. The
    // answer starts as 0xEEEEEEEE, so a request that writes nothing cannot pass for a 2, 6 or 7.
    auto ask = [&](UINT partner) {
        EXPECT_NE(Init(u"Address", partner), nullptr);
        BYTE answer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        SDREQUEST r = Request(u"Address", FALSE, SYNC_ADDR_QUERY_ENABLED, answer, 4);
        EXPECT_EQ(syncData_(&r), S_OK);
        EXPECT_EQ(r.cbData, 4u);
        return ReadLE32(answer);
    };
    const std::u16string p1 = u"Software\\Microsoft\\Windows CE Services\\Partners\\P1";
    EXPECT_EQ(ask(1), 2u);  // nothing configured
    qb::RegSetString(m, HKEY_LOCAL_MACHINE, p1, u"DataSourceID", id);
    EXPECT_EQ(ask(1), 2u);  // no setting yet
    qb::RegSetDword(m, HKEY_CURRENT_USER, enabledKey, u"Enabled", 1);
    // Of the answers, 2 stands when no setting is found, 0x4 is added once there is one, and 0x1
    // follows its value: 7 for 1 and 6 for 0.
    EXPECT_EQ(ask(1), 7u);
    EXPECT_EQ(ask(2), 2u);  // no "P2"
    qb::RegSetDword(m, HKEY_CURRENT_USER, enabledKey, u"Enabled", 0);
    EXPECT_EQ(ask(1), 6u);
    qb::RegSetString(m, HKEY_LOCAL_MACHINE, p1, u"DataSourceID", id, REG_EXPAND_SZ);
    EXPECT_EQ(ask(1), 6u);

    // An identifier that is no GUID never becomes part of a key path.
    const std::u16string hostile[] = {id + u"\\..\\..\\Other", u"..\\" + id, std::u16string(300, u'a'), u""};
    for (const std::u16string& bad : hostile) {
        // The setting is planted exactly where the key path would lead if the identifier were put
        // into it as it is. Following that path would answer 7; the 2 shows that the identifier
        // was not used.
        qb::RegSetDword(m, HKEY_CURRENT_USER,
                        u"Software\\Microsoft\\ActiveSync\\Partners\\" + bad + u"\\{0DD8685C-E272-4FCB-9ECF-2EAD7EA2497B}",
                        u"Enabled", 1);
        qb::RegSetString(m, HKEY_LOCAL_MACHINE, p1, u"DataSourceID", bad);
        EXPECT_EQ(ask(1), 2u) << bad.size();
    }

    // The size question, a short buffer, and requests of other codes.
    SDREQUEST size = Request(u"Address", FALSE, SYNC_ADDR_QUERY_ENABLED, nullptr, 0);
    EXPECT_EQ(syncData_(&size), S_OK);
    EXPECT_EQ(size.cbData, 4u);
    BYTE small[3] = {1, 2, 3};
    SDREQUEST shortBuf = Request(u"Address", FALSE, SYNC_ADDR_QUERY_ENABLED, small, 3);
    // A buffer below four bytes is refused whole: neither the size nor the first byte changes, so
    // no part of an answer is handed out.
    EXPECT_EQ(syncData_(&shortBuf), E_INVALIDARG);
    EXPECT_EQ(shortBuf.cbData, 3u);
    EXPECT_EQ(small[0], 1);
    SDREQUEST other = Request(u"Address", TRUE, SYNC_ADDR_QUERY_ENABLED, small, 3);
    EXPECT_EQ(syncData_(&other), S_OK);
    EXPECT_EQ(small[0], 1);
}

}  // namespace
