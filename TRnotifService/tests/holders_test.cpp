// The change-database holders against the record-database stand-in.
#include "shared/ChangeDb.h"
#include "shared/ChangeDbDefs.h"
#include "shared/ChangeDbVolume.h"
#include "shared/EntryIdBlob.h"
#include "shared/RecordBuffer.h"

#include <qb/world.h>
#include <win/kernel.h>

#include <win/base.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

class Holders : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() / ("qb-holders-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder_);
        ASSERT_EQ(qb::OpenWorld(folder_.string()), S_OK);
        scope_ = std::make_unique<qb::MachineScope>(qb::Device());
    }
    void TearDown() override {
        scope_.reset();
        qb::CloseWorld();
        std::filesystem::remove_all(folder_);
    }
    std::filesystem::path folder_;
    std::unique_ptr<qb::MachineScope> scope_;
};

TEST_F(Holders, VolumeMountsOnceAndUnmountsInItsDestructor) {
    {
        CChangeDbVolume v;
        EXPECT_EQ(v.Unmount(), E_FAIL);  // nothing held: the all-zero identifier
        EXPECT_EQ(v.Mount(nullptr, OPEN_ALWAYS), E_FAIL);
        EXPECT_EQ(v.Mount(u"", OPEN_ALWAYS), E_FAIL);
        EXPECT_EQ(v.Mount(CHGDB_VOLUME_PATH, OPEN_EXISTING), E_FAIL);
        EXPECT_FALSE(v.IsMounted());
        ASSERT_EQ(v.Mount(CHGDB_VOLUME_PATH, OPEN_ALWAYS), S_OK);
        EXPECT_TRUE(v.HasValidId());
        // A second mount of the same holder unmounts first: one reference.
        ASSERT_EQ(v.Mount(CHGDB_VOLUME_PATH, OPEN_ALWAYS), S_OK);
    }
    CEGUID g;
    ASSERT_TRUE(CeMountDBVol(&g, const_cast<LPWSTR>(CHGDB_VOLUME_PATH), OPEN_EXISTING));
    EXPECT_TRUE(CeUnmountDBVol(&g));
    EXPECT_FALSE(CeUnmountDBVol(&g));  // the holder left no reference behind
}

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
    EXPECT_EQ(CChangeDb::Create(u"x", 0, nullptr, 5, &sort, v.VolumeId()), E_INVALIDARG);

    CChangeDb db;
    CEOID rec = 0;
    EXPECT_EQ(db.WriteRecord(&rec, 0, nullptr), E_FAIL);  // not open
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
    EXPECT_EQ(buf.Read(db, nullptr, 0), E_FAIL);
}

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

}  // namespace
