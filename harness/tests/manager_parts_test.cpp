#include "IdentityStore.h"
#include "ManagerNotify.h"

#include <qb/registry.h>
#include <qb/world.h>
#include <qb/worldtest.h>
#include <win/windows.h>

#include <gtest/gtest.h>


namespace qb::harness {
namespace {

using ManagerPartsTest = WorldTest;

TEST_F(ManagerPartsTest, NotifyHandsOutFreshPartnershipKeys) {
    const HWND owner = reinterpret_cast<HWND>(static_cast<UINT_PTR>(0x4242));
    ManagerNotify* notify = new ManagerNotify(Partnership(7), owner);
    EXPECT_EQ(notify->GetWindow(0), owner);

    for (UINT code : {QDC_SEL_DEVICE_KEY, QDC_CON_DEVICE_KEY}) {
        SCOPED_TRACE(code);
        HKEY key = nullptr;
        ASSERT_EQ(notify->QueryDevice(code, reinterpret_cast<LPVOID*>(&key)), S_OK);
        ASSERT_NE(key, nullptr);
        const DWORD value = code;
        ASSERT_EQ(RegSetValueExA(key, "Code", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);  // the caller's to close
        DWORD stored = 0;
        EXPECT_EQ(RegGetDword(Desktop(), HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows CE Services\\Partners\\00000007",
                              u"Code", &stored),
                  ERROR_SUCCESS);
        EXPECT_EQ(stored, code);
    }
    void* data = nullptr;
    EXPECT_EQ(notify->QueryDevice(QDC_SYNC_DATA, &data), E_NOTIMPL);
    EXPECT_EQ(notify->QueryDevice(QDC_CON_DEVICE_KEY, nullptr), E_INVALIDARG);

    char progId[] = "P", type[] = "T";
    HREPLITEM item = reinterpret_cast<HREPLITEM>(static_cast<UINT_PTR>(0x99));
    EXPECT_EQ(notify->OnItemNotify(RNC_MODIFIED, progId, type, item, 0), S_OK);
    EXPECT_EQ(notify->OnItemNotify(RNC_CREATED, progId, type, nullptr, 0), E_INVALIDARG);
    std::vector<ItemNotification> items = notify->TakeItemNotifications();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].code, RNC_MODIFIED);
    EXPECT_EQ(items[0].type, "T");
    EXPECT_EQ(items[0].item, item);
    EXPECT_TRUE(notify->TakeItemNotifications().empty());
    EXPECT_EQ(notify->Calls().front(), "GetWindow(0)");

    EXPECT_EQ(notify->AddRef(), 2u);
    EXPECT_EQ(notify->Release(), 1u);
    EXPECT_EQ(notify->Release(), 0u);
}

TEST_F(ManagerPartsTest, IdentityStoreKeepsEachPartnershipAndTypeApart) {
    const std::string path = IdentityStore::DefaultPath();
    PersistedIdentities a{{'A', 0}, {3, 0, 2, 0, 0, 0}, {{{1, 2, 3}, 0x2A}, {{4, 5}, 0}}, {0xD1, 0xD2}};
    PersistedIdentities b{{'B', 0}, {}, {{{9}, 7}}, {}};
    {
        IdentityStore store(path);
        ASSERT_EQ(store.Save("1", "Memo", a), S_OK);
        ASSERT_EQ(store.Save("2", "Memo", b), S_OK);
        ASSERT_EQ(store.Save("1", "Other", b), S_OK);
    }
    IdentityStore store(path);  // another process, the same file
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

    ASSERT_EQ(store.Load("3", "Memo", &got, &found), S_OK);
    EXPECT_FALSE(found);
    EXPECT_TRUE(got.items.empty());
}

}  // namespace
}  // namespace qb::harness
