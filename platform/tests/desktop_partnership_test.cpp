// The CE services store: partnership records as desktop registry keys, seen
// through every root the system opens them with.
#include <desktop/cesvc.h>
#include <qb/partnership.h>
#include <qb/registry.h>

#include <qb/faults.h>
#include <qb/world.h>
#include <win/registry.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Writes partnership records and reads them back through the CE services calls, so that a value
// stored through one root has to appear through another and through the plain registry. A record
// is named by its device id, carried as the pointer value itself with no string behind it, which
// is why the ids go through a cast. The tests share one registry and one connection state, and the
// fixture clears both around each test.
LPSTR Id(DWORD id) { return reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(id)); }

class Partnerships : public ::testing::Test {
protected:
    void SetUp() override {
        // The base is plain ::testing::Test, so this cleanup is what separates the tests. A test
        // that uses a new id must add it here and in TearDown. Results are ignored because an id
        // may have no record.
        for (DWORD id : {0x1111u, 0x2222u, 0x3333u}) qb::DeletePartnership(id);
        qb::DisconnectDevice();
    }
    void TearDown() override {
        for (DWORD id : {0x1111u, 0x2222u, 0x3333u}) qb::DeletePartnership(id);
        qb::DisconnectDevice();
    }
};

TEST_F(Partnerships, RecordsAreKeysWhereEveryViewMeets) {
    qb::PartnershipInfo info;
    info.deviceId = 0x1111;
    info.localDataSourceGuid = u"{5E1F0C39-6A2B-4C1D-9E8F-0A1B2C3D4E5F}";
    ASSERT_EQ(qb::CreatePartnership(info), S_OK);
    EXPECT_EQ(qb::PartnershipKeyPath(0x1111), u"Software\\Microsoft\\Windows CE Services\\Partners\\00001111");

    // Root 3: the partnership record.
    HCESVC record = nullptr;
    ASSERT_EQ(CeSvcOpen(CESVC_DEVICEX, Id(0x1111), FALSE, &record), S_OK);
    char guid[130];
    ASSERT_EQ(CeSvcGetString(record, "LocalDataSourceGUID", guid, sizeof guid), S_OK);
    EXPECT_STREQ(guid, "{5E1F0C39-6A2B-4C1D-9E8F-0A1B2C3D4E5F}");
    // The GUID takes 38 characters plus a terminator, so 10 bytes cannot hold it, while the 130
    // above can.
    EXPECT_EQ(CeSvcGetString(record, "LocalDataSourceGUID", guid, 10), HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    DWORD major = 0;
    EXPECT_EQ(CeSvcGetDword(record, "PlatformMajor", &major), S_OK);
    // The test never set a version, so 5 is a default filled in when the record is created.
    EXPECT_EQ(major, 5u);
    EXPECT_EQ(CeSvcGetDword(record, "DeviceType", &major), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));

    // A provider registers its type with ordinary registry calls under root 3.
    HKEY objects = nullptr;
    // The service handle doubles as a registry key. This call opens without creating, so creating
    // the partnership must already have made the Objects key.
    ASSERT_EQ(RegOpenKeyExA(record, "Services\\Synchronization\\Objects", 0, KEY_ALL_ACCESS, &objects), ERROR_SUCCESS);
    HKEY message = nullptr;
    ASSERT_EQ(RegCreateKeyExA(objects, "Message", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &message, nullptr),
              ERROR_SUCCESS);
    DWORD disabled = 1;
    RegSetValueExA(message, "Disabled", 0, REG_DWORD, reinterpret_cast<BYTE*>(&disabled), 4);
    RegCloseKey(message);
    RegCloseKey(objects);
    EXPECT_EQ(CeSvcClose(record), S_OK);

    // Root 13 + "Objects\Message" is the same key.
    HCESVC sync = nullptr, type = nullptr;
    ASSERT_EQ(CeSvcOpen(CESVC_SYNC_DEVICEX, Id(0x1111), FALSE, &sync), S_OK);
    ASSERT_EQ(CeSvcOpenEx(sync, "Objects\\Message", FALSE, &type), S_OK);
    // Starts at neither 0 nor 1, so a read that left it untouched would show.
    DWORD value = 7;
    EXPECT_EQ(CeSvcGetDword(type, "Disabled", &value), S_OK);
    EXPECT_EQ(value, 1u);
    // Changes the value from 1 to 0, so the registry read below can only pass if this write
    // reached the same key.
    EXPECT_EQ(CeSvcSetDword(type, "Disabled", 0), S_OK);
    CeSvcClose(type);
    CeSvcClose(sync);

    // And the partnership key the manager hands out holds the same record.
    DWORD seen = 9;
    EXPECT_EQ(qb::RegGetDword(qb::Desktop(), HKEY_CURRENT_USER,
                              qb::PartnershipKeyPath(0x1111) + u"\\Services\\Synchronization\\Objects\\Message",
                              u"Disabled", &seen),
              ERROR_SUCCESS);
    EXPECT_EQ(seen, 0u);
}

TEST_F(Partnerships, MissingRecordsAndBadIds) {
    // Starts non-null so the check below proves that a failed open clears the handle.
    HCESVC h = reinterpret_cast<HCESVC>(1);
    EXPECT_EQ(CeSvcOpen(CESVC_DEVICEX, Id(0x2222), FALSE, &h), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(CeSvcOpen(CESVC_SYNC_DEVICEX, Id(0x2222), FALSE, &h), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // These two ids are refused as arguments, unlike 0x2222, which is valid but has no record yet.
    for (DWORD bad : {0u, 0xFFFFFFFFu}) EXPECT_EQ(CeSvcOpen(CESVC_DEVICEX, Id(bad), FALSE, &h), E_INVALIDARG);
    EXPECT_EQ(CeSvcOpen(7, Id(0x2222), FALSE, &h), E_INVALIDARG);
    // Creating through the sync root also makes the partnership record, as the next open succeeds
    // without asking for creation.
    ASSERT_EQ(CeSvcOpen(CESVC_SYNC_DEVICEX, Id(0x2222), TRUE, &h), S_OK) << "created on request";
    CeSvcClose(h);
    ASSERT_EQ(CeSvcOpen(CESVC_DEVICEX, Id(0x2222), FALSE, &h), S_OK);
    HCESVC sub = nullptr;
    EXPECT_EQ(CeSvcOpenEx(h, "Objects\\Address", FALSE, &sub), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    char text[8];
    EXPECT_EQ(CeSvcGetString(h, "Nothing", text, sizeof text), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    CeSvcClose(h);
}

TEST_F(Partnerships, ProfilesEnumerateInIdOrder) {
    // Created in descending order, so the ascending result cannot be creation order.
    for (DWORD id : {0x3333u, 0x1111u}) {
        qb::PartnershipInfo info;
        info.deviceId = id;
        ASSERT_EQ(qb::CreatePartnership(info), S_OK);
    }
    HCESVC e = nullptr;
    std::vector<DWORD> ids;
    DWORD id = 0;
    // The first call gets a null handle to fill in, and later calls reuse it. Index 0 gives
    // 0x1111, 1 gives 0x3333 and 2 ends the loop. Any failure would end it too, so index 2 is
    // asked again below for its exact error.
    for (DWORD i = 0; CeSvcEnumProfiles(&e, i, &id) == S_OK; ++i) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<DWORD>{0x1111, 0x3333}));
    EXPECT_EQ(CeSvcEnumProfiles(&e, 2, &id), HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS));
    CeSvcClose(e);

    qb::ScopedFault fault("CeSvcEnumProfiles", static_cast<DWORD>(E_FAIL));
    // The old handle is closed, so the enumeration must start afresh.
    e = nullptr;
    EXPECT_EQ(CeSvcEnumProfiles(&e, 0, &id), E_FAIL);
}

TEST_F(Partnerships, ConnectionGivesTheDeviceId) {
    EXPECT_EQ(CeGetDeviceId(), 0u);
    // No partnership is created for this id; the connection alone supplies it.
    qb::ConnectDevice(0x3333);
    EXPECT_EQ(CeGetDeviceId(), 0x3333u);
    {
        // The inner block restores the previous machine before the disconnect below.
        qb::MachineScope device(qb::Device());
        EXPECT_EQ(CeGetDeviceId(), 0x3333u) << "the desktop's connection whatever machine asks";
    }
    qb::DisconnectDevice();
    EXPECT_EQ(CeGetDeviceId(), 0u);
}

}  // namespace
