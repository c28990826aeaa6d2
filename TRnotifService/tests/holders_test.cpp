// The change-database holders against the record-database stand-in.
#include "shared/ChangeDb.h"
#include "shared/ChangeDbDefs.h"
#include "shared/ChangeDbVolume.h"
#include <EntryIdBlob.h>
#include "shared/MapiBinary.h"
#include "shared/MapiBufferHolder.h"
#include "shared/MapiSessionHolder.h"
#include "shared/RecordBuffer.h"

#include <qb/faults.h>
#include <qb/world.h>
#include <qb/worldtest.h>
#include <win/kernel.h>

#include <win/base.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Holders = qb::DeviceWorldTest;

// The inner scope matters: the holder's destructor must have run before the mount references are
// checked below it.
TEST_F(Holders, VolumeMountsOnceAndUnmountsInItsDestructor) {
    {
        CChangeDbVolume v;
        EXPECT_EQ(v.Unmount(), E_FAIL);  // nothing held: the all-zero identifier
        EXPECT_EQ(v.Mount(nullptr, OPEN_ALWAYS), E_FAIL);
        EXPECT_EQ(v.Mount(u"", OPEN_ALWAYS), E_FAIL);
        // OPEN_EXISTING fails because no volume exists yet, so this line has to come before the
        // OPEN_ALWAYS mount that creates it.
        EXPECT_EQ(v.Mount(CHGDB_VOLUME_PATH, OPEN_EXISTING), E_FAIL);
        EXPECT_FALSE(v.IsMounted());
        ASSERT_EQ(v.Mount(CHGDB_VOLUME_PATH, OPEN_ALWAYS), S_OK);
        EXPECT_TRUE(v.HasValidId());
        // A second mount of the same holder unmounts first: one reference.
        ASSERT_EQ(v.Mount(CHGDB_VOLUME_PATH, OPEN_ALWAYS), S_OK);
    }
    // Mounts once directly and unmounts once. If the holder had kept a reference, the second
    // unmount would succeed as well.
    CEGUID g;
    ASSERT_TRUE(CeMountDBVol(&g, const_cast<LPWSTR>(CHGDB_VOLUME_PATH), OPEN_EXISTING));
    EXPECT_TRUE(CeUnmountDBVol(&g));
    EXPECT_FALSE(CeUnmountDBVol(&g));  // the holder left no reference behind
}

// The steps build on one another: the volume must be mounted before the database is created, and
// the database needs its sort order on CHGPROP_ITEM_OID before it can be opened and searched by
// that property.
TEST_F(Holders, DatabaseCreateOpenWriteRead) {
    CChangeDbVolume v;
    ASSERT_EQ(v.Mount(CHGDB_VOLUME_PATH, OPEN_ALWAYS), S_OK);
    SORTORDERSPEC sort = {CHGPROP_ITEM_OID, 0};
    CEOID oid = 0;
    EXPECT_EQ(CChangeDb::Create(CHGDB_CONTACTS, 0, &oid, 1, &sort, v.VolumeId()), S_OK);
    EXPECT_NE(oid, 0u);
    // Creating it again fails with the platform's code, a positive number.
    EXPECT_EQ(CChangeDb::Create(CHGDB_CONTACTS, 0, nullptr, 1, &sort, v.VolumeId()), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(CChangeDb::Create(nullptr, 0, nullptr, 0, nullptr, v.VolumeId()), E_INVALIDARG);
    // Five exceeds the limit on sort orders, so Create returns before it copies anything; `sort`
    // is a single element and could not supply five.
    EXPECT_EQ(CChangeDb::Create(u"x", 0, nullptr, 5, &sort, v.VolumeId()), E_INVALIDARG);

    CChangeDb db;
    CEOID rec = 0;
    EXPECT_EQ(db.WriteRecord(&rec, 0, nullptr), E_FAIL);  // not open
    // A failed open returns the platform's code and leaves the holder closed, which the next check
    // confirms.
    EXPECT_EQ(db.Open(u"missing", 0, 0, v.VolumeId()), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(db.IsOpen());
    ASSERT_EQ(db.Open(CHGDB_CONTACTS, CHGPROP_ITEM_OID, 0, v.VolumeId()), S_OK);
    EXPECT_EQ(db.Oid(), oid);

    CEPROPVAL vals[3] = {};
    vals[0].propid = CHGPROP_ITEM_OID;
    vals[0].val.ulVal = 77;
    vals[1].propid = CHGPROP_STATE;
    vals[1].val.uiVal = 3;
    vals[2].propid = CHGPROP_KIND;
    vals[2].val.ulVal = ITEMKIND_CONTACT;
    ASSERT_EQ(db.WriteRecord(&rec, 3, vals), S_OK);
    EXPECT_NE(rec, 0u);

    // The seek makes the record with item id 77 the current one. ReadRecord takes no record id, so
    // the reads below depend on this position.
    CEPROPVAL key = vals[0];
    ASSERT_EQ(CeSeekDatabaseEx(db.Handle(), CEDB_SEEK_VALUEFIRSTEQUAL, reinterpret_cast<DWORD_PTR>(&key), 1, nullptr),
              rec);
    CRecordBuffer buf;
    CEPROPID state = CHGPROP_STATE;
    ASSERT_EQ(buf.Read(db, &state, 1), S_OK);
    EXPECT_EQ(buf.Oid(), rec);
    ASSERT_NE(buf.FindPropVal(CHGPROP_STATE), nullptr);
    EXPECT_EQ(buf.FindPropVal(CHGPROP_STATE)->val.uiVal, 3);
    EXPECT_EQ(buf.FindPropVal(CHGPROP_ITEM_OID), nullptr);  // not asked for
    // Reads the same record again without a new seek. The null list asks for every property, hence
    // the three values written above.
    ASSERT_EQ(buf.Read(db, nullptr, 0), S_OK);
    EXPECT_EQ(buf.Count(), 3);
    EXPECT_EQ(buf.FindPropVal(CHGPROP_ENTRYID), nullptr);
    buf.Release();
    buf.Release();
    EXPECT_EQ(buf.Count(), 0);

    // A failed write gives the platform's code and record id 0.
    CEOID bad = 0xFFFFF;
    EXPECT_EQ(db.WriteRecord(&bad, 1, vals), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(bad, 0u);
    db.Close();
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(db.Oid(), 0u);
    // Fails on the closed handle inside ReadRecord, before any platform call.
    EXPECT_EQ(buf.Read(db, nullptr, 0), E_FAIL);
}

// For these three bytes the block is seven long: 3, 0, 0, 0 for the count, then 9, 8, 7. Bytes()
// points past the first four.
TEST(EntryIdBlob, CountThenBytes) {
    CEntryIdBlob b;
    EXPECT_TRUE(b.IsEmpty());
    const BYTE id[3] = {9, 8, 7};
    b.Assign(3, id);
    ASSERT_FALSE(b.IsEmpty());
    EXPECT_EQ(b.Count(), 3u);
    EXPECT_EQ(std::memcmp(b.Bytes(), id, 3), 0);
    b.Assign(3, nullptr);  // frees, copies nothing
    EXPECT_TRUE(b.IsEmpty());
    b.Release();
    b.Release();
}

// Checks that each holder owns a copy or buffer of its own, that a failure leaves it empty and
// that a second Release does nothing.
TEST_F(Holders, MapiHoldersOwnWhatTheyHoldAndReleaseTwice) {
    const BYTE bytes[4] = {1, 2, 3, 4};
    CMapiBinary bin;
    ASSERT_EQ(bin.Assign(SBinary{4, const_cast<LPBYTE>(bytes)}), S_OK);
    EXPECT_EQ(bin.cb, 4u);
    EXPECT_EQ(std::memcmp(bin.lpb, bytes, 4), 0);
    ASSERT_EQ(bin.Assign(SBinary{0, nullptr}), S_OK);  // an empty value is a valid one
    EXPECT_EQ(bin.cb, 0u);
    {
        // The allocation fails only within this scope. Assign has already released the old value
        // by then, which is why the holder is empty afterwards and does not keep its earlier
        // content.
        qb::ScopedFault f("MAPIAllocateBuffer", static_cast<DWORD>(MAPI_E_NOT_ENOUGH_MEMORY));
        EXPECT_EQ(bin.Assign(SBinary{4, const_cast<LPBYTE>(bytes)}), MAPI_E_NOT_ENOUGH_MEMORY);
    }
    EXPECT_EQ(bin.lpb, nullptr);  // the old value went, nothing new came
    EXPECT_EQ(bin.cb, 0u);
    bin.Release();

    CMapiBufferHolder<SPropValue> buf;
    // The overloaded & returns the address of the inner pointer, so MAPIAllocateBuffer stores the
    // buffer straight into the holder, which then owns it.
    ASSERT_EQ(MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<LPVOID*>(&buf)), S_OK);
    EXPECT_NE(buf.Get(), nullptr);
    buf.Release();
    buf.Release();
    EXPECT_EQ(buf.Get(), nullptr);
}

// MAPIInitialize succeeds and sets the flag before the logon fails, so calling Open again does not
// retry the logon. A caller that wants another attempt must call Close first, as done here.
TEST_F(Holders, SessionHolderInitialisesOnceEvenAfterAFailedLogon) {
    CMapiSessionHolder s;
    {
        qb::ScopedFault f("MAPILogonEx", static_cast<DWORD>(MAPI_E_LOGON_FAILED));
        EXPECT_EQ(s.Open(), MAPI_E_LOGON_FAILED);
    }
    EXPECT_TRUE(s.IsInitialized());
    EXPECT_EQ(s.Session(), nullptr);
    EXPECT_EQ(s.Open(), S_OK);  // flag set: answers at once, still no session
    EXPECT_EQ(s.Session(), nullptr);
    // There is no session to log off, but the flag is set, so this still uninitialises MAPI and
    // lets the next Open run in full.
    s.Close();
    EXPECT_FALSE(s.IsInitialized());
    ASSERT_EQ(s.Open(), S_OK);
    EXPECT_NE(s.Session(), nullptr);
    s.Close();
    EXPECT_EQ(s.Session(), nullptr);
    // Both fields were reset by the Close before, so this one finds nothing to undo.
    s.Close();
}

}  // namespace
