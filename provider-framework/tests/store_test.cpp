/*
 * Checks the test store through its CStore methods: interfaces, identifiers, initialization, and
 * the objects it makes. Each StoreTest case gets a fresh store and a counting notify, and calls
 * Ready only where an initialized store matters. Objects travel as handles that come from Bytes or
 * GetFolderInfo, and the case gives them back with FreeObject before TearDown releases the store.
 * Settings written with SetDword and SetString steer the provider's hooks, while reference counts
 * and CTestHandler::LiveCount show who still owns what.
 */
#include "FrameworkFixture.h"

#include "TestFolder.h"
#include "TestItem.h"

#include <cstring>

namespace {

// Type names are passed as char* and cast to HREPLFLD. A string literal allows neither, hence the
// writable arrays.
char kMemo[] = TEST_OBJTYPE;
char kMessage[] = "Message";

// A store with its lifetime bound to the test.
class StoreTest : public FrameworkTest {
protected:
    // The base set-up goes first because the store's constructor already reads the registry. A
    // StoreId written in a test body comes too late for store_.
    void SetUp() override {
        FrameworkTest::SetUp();
        store_ = CTestStore::Create();
    }
    // notify_ is a member and so outlives this Release, in which the store gives up a notify it
    // still holds.
    void TearDown() override {
        store_->Release();
        FrameworkTest::TearDown();
    }
    void Ready() { ASSERT_EQ(store_->Initialize(&notify_, 0), S_OK); }
    // The vector is gone when this returns, so the object has to keep its own copy of the values.
    // The caller owns the handle and ends it with FreeObject.
    HREPLOBJ Bytes(std::vector<BYTE> b) { return store_->BytesToObject(b.data(), static_cast<UINT>(b.size())); }

    CStore* store_ = nullptr;
    CTestNotify notify_;
};

// The 14 bytes of a stored item: 3 and 0, the kind byte with three zeros, then id and stamp of
// four bytes each, lowest byte first. Id 0x01020304 becomes 04 03 02 01.
std::vector<BYTE> ItemBytes(DWORD id, DWORD stamp) {
    return {3, 0, TEST_KIND_ITEM, 0, 0, 0, BYTE(id), BYTE(id >> 8), BYTE(id >> 16), BYTE(id >> 24),
            BYTE(stamp), BYTE(stamp >> 8), BYTE(stamp >> 16), BYTE(stamp >> 24)};
}

TEST_F(StoreTest, QueryInterfaceServesTheStoreInterfacesOnly) {
    struct Case {
        const IID* iid;
        HRESULT hr;
    } cases[] = {{&IID_IUnknown, S_OK}, {&IID_IReplStore, S_OK}, {&IID_IReplStore2, S_OK}, {&IID_IClassFactory, E_NOINTERFACE}};
    for (const Case& c : cases) {
        // Starts as a non-null marker, so a null afterwards proves that the refused call cleared
        // it.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(store_->QueryInterface(*c.iid, &p), c.hr);
        EXPECT_EQ(p == nullptr, c.hr != S_OK);
        if (p) static_cast<IUnknown*>(p)->Release();
    }
    EXPECT_EQ(store_->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(StoreTest, GetStoreInfoBeforeAndAfterInitialize) {
    STOREINFO info;
    // With every byte at 0xCC, a field that was left alone reads 0xCCCCCCCC and cannot be mistaken
    // for one set to zero.
    std::memset(&info, 0xCC, sizeof info);
    info.cbStruct = sizeof info - 1;
    EXPECT_EQ(store_->GetStoreInfo(&info), E_INVALIDARG);
    EXPECT_EQ(info.uFlags, 0xCCCCCCCCu);  // nothing written

    // Not ready: names given, identifier fields untouched.
    info.cbStruct = sizeof info;
    // Replaces the filler with a capacity of zero. It does not matter until the store is ready;
    // then the first call reuses this struct and must find the room too small.
    info.cbMaxStoreId = 0;
    EXPECT_EQ(store_->GetStoreInfo(&info), S_OK);
    EXPECT_EQ(info.uFlags, 3u);
    EXPECT_STREQ(info.szProgId, TEST_PROGID);
    EXPECT_STREQ(info.szStoreDesc, TEST_STORE_DESC);
    EXPECT_EQ(info.cbStoreId, 0xCCCCCCCCu);

    // Ready: the two calls of the manager.
    Ready();
    const std::string id = "memo store";
    // lpbStoreId still holds filler here, so the size has to be refused before the buffer is
    // touched.
    EXPECT_EQ(store_->GetStoreInfo(&info), E_OUTOFMEMORY);
    // The size counts the closing nul: "memo store" has 10 characters and needs 11 bytes.
    EXPECT_EQ(info.cbStoreId, id.size() + 1);
    info.cbMaxStoreId = info.cbStoreId;
    info.lpbStoreId = nullptr;
    EXPECT_EQ(store_->GetStoreInfo(&info), E_POINTER);
    std::vector<BYTE> buffer(info.cbStoreId);
    info.lpbStoreId = buffer.data();
    EXPECT_EQ(store_->GetStoreInfo(&info), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data())), id);
    EXPECT_EQ(buffer.back(), 0);
}

// Uses the base fixture because StoreTest would create its store, and so read StoreId, before the
// empty value is written. Even an empty identifier takes one byte, which a capacity of 0 cannot
// hold.
TEST_F(FrameworkTest, EmptyStoreIdentifierIsOneNul) {
    SetString("StoreId", "");
    CStore* store = CTestStore::Create();
    CTestNotify notify;
    ASSERT_EQ(store->Initialize(&notify, 0), S_OK);
    STOREINFO info = {};
    info.cbStruct = sizeof info;
    EXPECT_EQ(store->GetStoreInfo(&info), E_OUTOFMEMORY);
    EXPECT_EQ(info.cbStoreId, 1u);
    store->Release();
    // The store's reference went with the store; the one left is the test's own.
    EXPECT_EQ(notify.m_cRef, 1u);
}

TEST_F(StoreTest, CompareStoreIDs) {
    BYTE a[] = {1, 2, 3, 4};
    BYTE b[] = {9, 9, 9};
    // As a signed char 0x80 would be -128 and sort before 9.
    BYTE high[] = {0x80, 0, 0};
    struct Case {
        LPBYTE id1;
        UINT cb1;
        LPBYTE id2;
        UINT cb2;
        int expected;
    } cases[] = {
        {b, 3, a, 4, -1},     // shorter first, whatever the bytes
        {a, 4, b, 3, 1},
        {a, 4, a, 4, 0},
        {high, 3, b, 3, 1},  // bytes compare unsigned: 0x80 > 0x09
        {nullptr, 0, nullptr, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(store_->CompareStoreIDs(c.id1, c.cb1, c.id2, c.cb2), c.expected);
}

TEST_F(StoreTest, InitializeKeepsOneNotifyAndRefusesOnStatus) {
    EXPECT_EQ(store_->Initialize(nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(static_cast<CTestStore*>(store_)->IsReady(), false);

    CTestNotify second;
    Ready();
    // One reference is the test's own, the other the store's.
    EXPECT_EQ(notify_.m_cRef, 2u);
    ASSERT_EQ(store_->Initialize(&second, ISF_SELECTED_DEVICE), S_OK);
    EXPECT_EQ(notify_.m_cRef, 1u);  // the first one was released, not leaked
    EXPECT_EQ(second.m_cRef, 2u);
    EXPECT_EQ(store_->GetInitFlags(), ISF_SELECTED_DEVICE | CStore::kReadyBit);

    // The enabled-type test runs for the store's type in any case, never for
    // another type or a missing name.
    SetDword("TypeConflict", 1);
    char lower[] = "memo";
    // With RSC_OBJ_TYPE_ENABLED the folder argument carries the type's name, hence the cast.
    EXPECT_EQ(store_->ReportStatus(reinterpret_cast<HREPLFLD>(kMessage), nullptr, RSC_OBJ_TYPE_ENABLED, 0), S_OK);
    EXPECT_EQ(store_->GetStatus(), 0u);
    EXPECT_EQ(store_->ReportStatus(nullptr, nullptr, RSC_OBJ_TYPE_ENABLED, 0), S_OK);
    EXPECT_EQ(store_->GetStatus(), 0u);
    EXPECT_EQ(store_->ReportStatus(reinterpret_cast<HREPLFLD>(lower), nullptr, RSC_OBJ_TYPE_ENABLED, 0), S_OK);
    EXPECT_EQ(store_->GetStatus(), TEST_STATUS_TYPE_CONFLICT);
    // "Refuse" is not set yet, so this refusal comes from the status bit that the report above
    // raised.
    EXPECT_EQ(store_->Initialize(&second, 0), SYNC_E_STORE_REFUSED);
    EXPECT_FALSE(store_->IsReady());
    EXPECT_EQ(second.m_cRef, 2u);  // a refused store still holds its notify

    SetDword("TypeConflict", 0);
    // Changing the setting does not clear the bit by itself. The type test has to run again before
    // Initialize can succeed.
    EXPECT_EQ(store_->ReportStatus(reinterpret_cast<HREPLFLD>(kMemo), nullptr, RSC_OBJ_TYPE_ENABLED, 0), S_OK);
    EXPECT_EQ(store_->Initialize(&second, 0), S_OK);

    // A provider check refuses at once.
    SetDword("Refuse", 1);
    EXPECT_EQ(store_->Initialize(&second, 0), SYNC_E_STORE_REFUSED);
    // RSC_RELEASE makes the store drop its notify. That has to happen before second goes out of
    // scope, since TearDown releases the store only afterwards.
    EXPECT_EQ(store_->ReportStatus(nullptr, nullptr, RSC_RELEASE, 0), S_OK);
    EXPECT_EQ(second.m_cRef, 1u);
    EXPECT_EQ(store_->GetNotify(), nullptr);
    EXPECT_EQ(store_->ReportStatus(nullptr, nullptr, 99, 0), S_OK);  // other codes are ignored
}

// A folder is the six-byte header alone, and an item needs exactly eight bytes more. The entry
// with kind 7 has the full 14 bytes, so only its kind, for which NewObjectOfKind returns null, can
// get it refused.
TEST_F(StoreTest, BytesToObjectRefusesWhatItCannotRead) {
    struct Case {
        const char* name;
        std::vector<BYTE> bytes;
    } refused[] = {
        {"empty", {}},
        {"five bytes", {3, 0, TEST_KIND_ITEM, 0, 0}},
        {"unknown kind 7", {3, 0, 7, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
        {"item header only", {3, 0, TEST_KIND_ITEM, 0, 0, 0}},
        {"item one byte short", {3, 0, TEST_KIND_ITEM, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}},
        {"item one byte long", {3, 0, TEST_KIND_ITEM, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Bytes(c.bytes), nullptr);
    }
    // The length is right for an item, so it is the null pointer that is refused.
    EXPECT_EQ(store_->BytesToObject(nullptr, 14), nullptr);

    // The four bytes of the id all differ, so a wrong byte order would show.
    HREPLOBJ item = Bytes(ItemBytes(0x01020304, 7));
    ASSERT_NE(item, nullptr);
    CTestItem* memo = static_cast<CTestItem*>(CItem::FromHandle(item));
    EXPECT_EQ(memo->m_dwId, 0x01020304u);
    EXPECT_EQ(memo->m_dwStamp, 7u);
    EXPECT_EQ(memo->GetOwner(), store_);

    // Round trip: the same bytes, an item that compares equal.
    std::vector<BYTE> out(store_->ObjectToBytes(item, nullptr));
    // The call above passed no buffer and got only the size; this one writes the bytes.
    EXPECT_EQ(store_->ObjectToBytes(item, out.data()), 14u);
    EXPECT_EQ(out, ItemBytes(0x01020304, 7));
    HREPLOBJ again = Bytes(out);
    EXPECT_EQ(store_->CompareItem(item, again), 0);
    EXPECT_EQ(store_->ObjectToBytes(nullptr, out.data()), 0u);
    store_->FreeObject(again);
    store_->FreeObject(item);

    // A folder rebuilt from its bytes is opened (it has its handler), and
    // destroying it releases that handler.
    HREPLOBJ folder = Bytes({3, 0, TEST_KIND_FOLDER, 0, 0, 0});
    ASSERT_NE(folder, nullptr);
    EXPECT_NE(CFolder::FromHandle(folder)->GetObjHandler(), nullptr);
    EXPECT_EQ(CTestHandler::LiveCount(), 1);
    store_->FreeObject(folder);
    EXPECT_EQ(CTestHandler::LiveCount(), 0);
}

// The source comes first and the destination second: copying b to a gives a the stamp 5. A refused
// copy between an item and a folder has to leave the item as it was, here with id 1.
TEST_F(StoreTest, CopyObjectNeedsTheSameKind) {
    HREPLOBJ a = Bytes(ItemBytes(1, 1));
    HREPLOBJ b = Bytes(ItemBytes(2, 5));
    HREPLOBJ folder = Bytes({3, 0, TEST_KIND_FOLDER, 0, 0, 0});
    EXPECT_FALSE(store_->CopyObject(a, folder));
    EXPECT_FALSE(store_->CopyObject(folder, a));
    EXPECT_EQ(static_cast<CTestItem*>(CItem::FromHandle(a))->m_dwId, 1u);
    EXPECT_TRUE(store_->CopyObject(b, a));
    EXPECT_EQ(store_->CompareItem(a, b), 0);
    EXPECT_EQ(static_cast<CTestItem*>(CItem::FromHandle(a))->m_dwStamp, 5u);
    for (HREPLOBJ o : {a, b, folder}) store_->FreeObject(o);
}

TEST_F(StoreTest, GetFolderInfoCreatesOnceAndHandsTheHandlerOver) {
    HREPLFLD folder = nullptr;
    // A marker that must not be dereferenced: the refused call leaves it alone, and the good call
    // below overwrites it.
    IUnknown* handler = reinterpret_cast<IUnknown*>(0x1234);
    EXPECT_EQ(store_->GetFolderInfo(kMessage, &folder, &handler), E_INVALIDARG);
    EXPECT_EQ(folder, nullptr);
    EXPECT_EQ(handler, reinterpret_cast<IUnknown*>(0x1234));

    ASSERT_EQ(store_->GetFolderInfo(kMemo, &folder, &handler), S_OK);
    ASSERT_NE(folder, nullptr);
    ASSERT_NE(handler, nullptr);
    BOOL changed = FALSE;
    // Asking clears the flag, so the first answer after GetFolderInfo is TRUE and the next is
    // FALSE until GetFolderInfo runs again.
    EXPECT_EQ(store_->IsFolderChanged(folder, &changed), S_OK);
    EXPECT_TRUE(changed);
    EXPECT_EQ(store_->IsFolderChanged(folder, &changed), S_OK);
    EXPECT_FALSE(changed);
    EXPECT_EQ(store_->IsFolderChanged(folder, nullptr), S_OK);

    // With the handle set: nothing new, the changed flag set again.
    HREPLFLD same = folder;
    IUnknown* handler2 = nullptr;
    ASSERT_EQ(store_->GetFolderInfo(kMemo, &same, &handler2), S_OK);
    EXPECT_EQ(same, folder);
    // The same handler comes back without a further reference for the caller: the single Release
    // at the end takes the count to 0.
    EXPECT_EQ(handler2, handler);
    EXPECT_EQ(store_->IsFolderChanged(folder, &changed), S_OK);
    EXPECT_TRUE(changed);

    // The manager owns the handler: destroying the folder leaves it alone.
    store_->FreeObject(folder);
    EXPECT_EQ(CTestHandler::LiveCount(), 1);
    EXPECT_EQ(handler->Release(), 0u);
}

TEST_F(StoreTest, SlotsGuardTheirArguments) {
    // Wrong sizes and missing folders answer E_INVALIDARG with nothing written.
    OBJUIDATA ui;
    std::memset(&ui, 0, sizeof ui);
    ui.cbStruct = sizeof ui + 1;
    EXPECT_EQ(store_->GetObjTypeUIData(nullptr, &ui), E_INVALIDARG);
    ui.cbStruct = sizeof ui;
    // The size is right this time, so the missing folder is the reason for the refusal.
    EXPECT_EQ(store_->GetObjTypeUIData(nullptr, &ui), E_INVALIDARG);
    EXPECT_EQ(ui.szName[0], '\0');
    CONFINFO conf = {};
    conf.cbStruct = sizeof conf + 1;
    EXPECT_EQ(store_->GetConflictInfo(&conf), E_INVALIDARG);
    conf.cbStruct = sizeof conf;
    EXPECT_EQ(store_->GetConflictInfo(&conf), E_INVALIDARG);  // no folder
    EXPECT_EQ(store_->IsValidObject(nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(store_->ActivateDialog(1, nullptr, nullptr, nullptr), E_NOTIMPL);  // the folder is not touched

    HREPLFLD folder = nullptr;
    IUnknown* handler = nullptr;
    ASSERT_EQ(store_->GetFolderInfo(kMemo, &folder, &handler), S_OK);
    ASSERT_EQ(store_->GetObjTypeUIData(folder, &ui), S_OK);
    EXPECT_STREQ(ui.szName, TEST_STORE_DESC);
    EXPECT_STREQ(ui.szSyncText, "Test Memos");  // from the resource library
    conf.hFolder = folder;
    EXPECT_EQ(store_->GetConflictInfo(&conf), S_OK);
    EXPECT_STREQ(conf.szLocalName, TEST_OBJTYPE);
    // The folder's own handle is never taken for one of its items.
    EXPECT_EQ(store_->IsValidObject(folder, folder, 0), S_OK);
    // Freeing the folder does not end the handler that GetFolderInfo handed out, so the test
    // releases it separately.
    store_->FreeObject(folder);
    handler->Release();
}

// A null type asks about all types and folds their answers into one, where E_NOTIMPL counts as
// nothing to report. For a named type that E_NOTIMPL reaches the caller. An unknown type is
// refused even while the setting reports duplicates.
TEST_F(StoreTest, RemoveDuplicatesAggregatesOverTheTypes) {
    struct Case {
        DWORD duplicates;
        char* type;
        HRESULT expected;
    } cases[] = {
        {0, nullptr, S_OK},  // the folder's E_NOTIMPL is dropped
        {0, kMemo, E_NOTIMPL},
        {1, nullptr, SYNC_E_DUPLICATES},
        {1, kMemo, SYNC_E_DUPLICATES},
        {1, kMessage, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type ? c.type : "(all types)");
        // One store serves all the cases, so the setting has to take effect on a store that
        // already exists.
        SetDword("Duplicates", c.duplicates);
        EXPECT_EQ(store_->RemoveDuplicates(c.type, 0), c.expected);
        EXPECT_EQ(CTestHandler::LiveCount(), 0);  // the temporary folders keep nothing
    }
}

// Ready gives the store a notify of its own, so the test can see that it is back in place after
// the dialog. The lent one ends with only the test's reference, and an unknown type is refused
// before any notify is asked.
TEST_F(StoreTest, ShowOptionsDialogLendsTheGivenNotify) {
    Ready();
    CTestNotify dialogNotify;
    EXPECT_EQ(store_->ShowOptionsDialog(nullptr, kMessage, &dialogNotify), E_INVALIDARG);
    EXPECT_TRUE(dialogNotify.m_codes.empty());
    EXPECT_EQ(store_->ShowOptionsDialog(nullptr, kMemo, &dialogNotify), S_OK);
    // The folder's open and its dialog asked the lent notify, not the store's.
    EXPECT_EQ(dialogNotify.m_codes, (std::vector<UINT>{QDC_CON_DEVICE_KEY, QDC_CON_DEVICE_KEY}));
    EXPECT_TRUE(notify_.m_codes.empty());
    EXPECT_EQ(dialogNotify.m_cRef, 1u);
    EXPECT_EQ(store_->GetNotify(), &notify_);
    EXPECT_EQ(CTestHandler::LiveCount(), 0);
}

}  // namespace
