// The object-type information the manager reads: a change database of more
// records than a 16-bit count holds is counted whole.
#include "provider_util.h"

#include <cstring>

namespace {

using namespace tstest;

// Writes records straight into the contacts change database, then starts the provider and checks
// that the object-type information it reports matches them.
class TypeInfo : public ProviderTest {};

TEST_F(TypeInfo, CountsEveryRecordOfALargeDatabase) {
    // 65537 cut to 16 bits would read as 1, so a truncated count cannot pass.
    constexpr DWORD kRecords = 65536 + 1;
    {
        CChangeDbVolume volume;
        ASSERT_EQ(volume.Mount(CHGDB_VOLUME_PATH, OPEN_EXISTING), S_OK);
        CChangeDb db;
        ASSERT_EQ(db.Open(CHGDB_CONTACTS, CHGPROP_ITEM_OID, 0, volume.VolumeId()), S_OK);
        for (DWORD i = 0; i < kRecords; ++i) {
            CEPROPVAL v[3] = {};
            v[0].propid = CHGPROP_ITEM_OID;
            v[0].val.ulVal = i + 1;
            v[1].propid = CHGPROP_STATE;
            v[2].propid = CHGPROP_KIND;
            CEOID oid = 0;
            db.WriteRecord(&oid, 3, v);
            ASSERT_NE(oid, 0u) << i;
        }
        // Flushed before the block ends, which destroys db and then volume ahead of Init.
        CeFlushDBVol(volume.VolumeId());
    }
    ASSERT_NE(Init(u"Address"), nullptr);
    OBJTYPEINFO info;
    std::memset(&info, 0, sizeof info);
    info.cbStruct = sizeof info;
    // 14 bytes are the seven UTF-16 units alone; the memset above supplies the NUL.
    std::memcpy(info.szObjType, u"Address", 14);
    ASSERT_TRUE(getObjTypeInfo_(&info));
    EXPECT_EQ(info.cObjects, kRecords);
    EXPECT_EQ(std::u16string(info.szName), u"\\tessaril.vol");
    EXPECT_NE(info.cbAllObj, 0u);
}

}  // namespace
