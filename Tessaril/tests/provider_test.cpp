// The exports: ordinals, registration, dispatch by type name, the start of
// each type and termination.
#include "provider_util.h"

#include <qb/faults.h>
#include <win/memory.h>
#include <win/time.h>

#include <cstring>

namespace {

using namespace tstest;

class Provider : public ProviderTest {};

// The order of this table is part of the test: the entry at index i must be the export with
// ordinal i + 1, so "FindObjects" at index 2 is looked up as ordinal 3.
const char* const kExportNames[] = {"DllRegisterServer", "DllUnregisterServer", "FindObjects", "GetObjTypeInfo",
                                    "InitObjType",       "ObjectNotify",        "ReportStatus", "SyncData"};
const char16_t kObjectsKey[] = u"Windows CE Services\\Synchronization\\Objects";

TEST_F(Provider, ExportsAreFoundByTheirOrdinalsAsByTheirNames) {
    for (WORD ordinal = 1; ordinal <= 8; ++ordinal) {
        FARPROC byName = GetProcAddress(module_, kExportNames[ordinal - 1]);
        ASSERT_NE(byName, nullptr) << kExportNames[ordinal - 1];
        EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)), byName) << ordinal;
    }
    // Ordinal 9 is the first past the table, so an export given the next number fails here until
    // the table and the loop bound grow with it.
    EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(9)), nullptr);
    EXPECT_NE(GetProcAddress(module_, "DllMain"), nullptr);
}

TEST_F(Provider, RegistrationWritesOneStorePerTypeAndUnregistrationRemovesThem) {
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_, MAKEINTRESOURCEA(1)));
    auto unreg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_, MAKEINTRESOURCEA(2)));
    auto& m = qb::Device();
    // Without the manager's Objects key nothing is written.
    EXPECT_EQ(reg(), E_FAIL);
    EXPECT_FALSE(qb::RegKeyExists(m, HKEY_LOCAL_MACHINE, std::u16string(kObjectsKey) + u"\\Message"));

    // Writing under the sibling "Other" also brings the Objects key into being, which is what lets
    // the next registration succeed. The same sibling shows further down that unregistration
    // leaves foreign keys alone.
    ASSERT_EQ(qb::RegSetDword(m, HKEY_LOCAL_MACHINE, std::u16string(kObjectsKey) + u"\\Other", u"Keep", 1), ERROR_SUCCESS);
    EXPECT_EQ(reg(), S_OK);
    // Registering again must succeed and leave the same single value, which the loop checks.
    EXPECT_EQ(reg(), S_OK);
    for (const char16_t* type : {u"Message", u"Address", u"Dayvex"}) {
        const std::u16string key = std::u16string(kObjectsKey) + u"\\" + type;
        std::u16string store;
        EXPECT_EQ(qb::RegGetString(m, HKEY_LOCAL_MACHINE, key, u"Store", &store), ERROR_SUCCESS);
        EXPECT_EQ(store, u"\\Windows\\Tessaril.dll");
        const std::string dump = qb::RegDump(m, HKEY_LOCAL_MACHINE, key);
        // The first and last match fall on the same position when "Store" occurs once. They would
        // also agree if it were absent, a case the RegGetString check above covers.
        EXPECT_EQ(dump.find("Store"), dump.rfind("Store")) << dump;  // one value
    }
    EXPECT_EQ(unreg(), S_OK);
    for (const char16_t* type : {u"Message", u"Address", u"Dayvex"})
        EXPECT_FALSE(qb::RegKeyExists(m, HKEY_LOCAL_MACHINE, std::u16string(kObjectsKey) + u"\\" + type));
    EXPECT_TRUE(qb::RegKeyExists(m, HKEY_LOCAL_MACHINE, std::u16string(kObjectsKey) + u"\\Other"));
    // Unregistering once more, with the keys already gone, still counts as success.
    EXPECT_EQ(unreg(), S_OK);
}

TEST_F(Provider, CallsReachOnlyTheHandlerOfTheirExactTypeName) {
    EXPECT_TRUE(reportStatus_(const_cast<LPWSTR>(u"Whatever"), 1, 2));

    // The list handed back is freed whatever the type.
    FINDOBJINFO info = FindInfo(u"Other");
    info.uFlags = FO_DONE_ONE_VOL;
    // The block passes to FindObjects: the test does not free it and takes the nulled poid as the
    // sign that the list was given up.
    info.poid = static_cast<UINT*>(LocalAlloc(LPTR, 4 * sizeof(UINT)));
    EXPECT_EQ(findObjects_(&info), S_OK);
    EXPECT_EQ(info.poid, nullptr);

    // A known type before its InitObjType is answered as an unknown one.
    for (const char16_t* type : {u"Other", u"Address", u"address", u"Address "}) {
        FINDOBJINFO find = FindInfo(type);
        EXPECT_EQ(findObjects_(&find), E_UNEXPECTED);
        OBJNOTIFY notify = Notify(type, ONF_RECORD, 1);
        EXPECT_FALSE(objectNotify_(&notify));
        OBJTYPEINFO typeInfo{};
        typeInfo.cbStruct = sizeof typeInfo;
        // Copies the characters without a terminator, which the zeroed typeInfo supplies.
        std::memcpy(typeInfo.szObjType, type, std::char_traits<char16_t>::length(type) * 2);
        EXPECT_FALSE(getObjTypeInfo_(&typeInfo));
        DWORD answer = 0;
        SDREQUEST request = Request(type, FALSE, SYNC_ADDR_QUERY_ENABLED, &answer, 4);
        // Refusal looks different per export: E_UNEXPECTED from FindObjects, FALSE from
        // ObjectNotify and GetObjTypeInfo, E_FAIL from SyncData.
        EXPECT_EQ(syncData_(&request), E_FAIL);
    }
    ASSERT_NE(Init(u"Address"), nullptr);
    FINDOBJINFO find = FindInfo(u"Address");
    EXPECT_EQ(findObjects_(&find), S_OK);
    EXPECT_EQ(find.poid, nullptr);  // nothing to list

    // Record sizes are checked before any dispatch.
    OBJNOTIFY notify = Notify(u"Address", ONF_RECORD, 1);
    // "Address" is initialised by now, so an unknown type cannot be the reason for the refusal.
    // One size is a byte too small and the other, below, a byte too large, so the check has to be
    // for equality.
    notify.cbStruct = sizeof(OBJNOTIFY) - 1;
    EXPECT_FALSE(objectNotify_(&notify));
    OBJTYPEINFO typeInfo{};
    typeInfo.cbStruct = sizeof typeInfo + 1;
    std::memcpy(typeInfo.szObjType, u"Address", 14);
    EXPECT_FALSE(getObjTypeInfo_(&typeInfo));
}

TEST_F(Provider, InitialisationStartsPocketOutlookAndTheServiceEvenForAnUnknownType) {
    InstallService();
    // Lower case is another name: FALSE, after the service was started.
    EXPECT_EQ(Init(u"message"), nullptr);
    // A valid handle for the service's device name shows that it is running, although the Init
    // call just above was refused.
    EXPECT_NE(GetServiceHandle(const_cast<LPWSTR>(u"TRN0:"), nullptr, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_NE(Init(u"Dayvex"), nullptr);
    // Only partners 1 and 2 exist.
    EXPECT_EQ(Init(u"Address", 3), nullptr);
    EXPECT_EQ(Init(u"Address", 0), nullptr);

    const CEOID contact = Contact({});
    const CEOID record = RecordContact(contact, 0);
    IReplObjHandler* h = Init(u"Address");
    ASSERT_NE(h, nullptr);
    std::vector<BYTE> packet;
    // RWRN_LAST_PACKET on the first read means the whole contact came in one packet.
    EXPECT_EQ(Read(h, record, &packet), RWRN_LAST_PACKET);

    // Termination twice; afterwards a new initialisation logs on anew.
    EXPECT_TRUE(initObjType_(nullptr, nullptr, 0));
    // Nothing is left to end in the second call, and it still answers TRUE.
    EXPECT_TRUE(initObjType_(nullptr, nullptr, 0));
    // The old object handler outlives its type handler without harm.
    EXPECT_EQ(Read(h, record, &packet), E_FAIL);
    // h stays in the fixture's list beside the new handler, so TearDown releases both.
    IReplObjHandler* again = Init(u"Address");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Read(again, record, &packet), RWRN_LAST_PACKET);
}

TEST_F(Provider, AReplacedTypeHandlerServesTheObjectHandlersItMade) {
    const CEOID record = RecordContact(Contact({}), 0);
    IReplObjHandler* first = Init(u"Address");
    // The second call for the same type replaces the type handler while the object handler from
    // the first is still held; both must go on reading the record.
    IReplObjHandler* second = Init(u"Address");
    ASSERT_TRUE(first && second);
    std::vector<BYTE> packet;
    EXPECT_EQ(Read(first, record, &packet), RWRN_LAST_PACKET);
    EXPECT_EQ(Read(second, record, &packet), RWRN_LAST_PACKET);

    // Starts as a non-null dummy so that the check below proves QueryInterface clears the pointer
    // when it refuses.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(first->QueryInterface(IID_IUnknown, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    // A count of 2 shows that the fixture's list held the sole reference. The Release below must
    // bring it back to 1, or TearDown's own Release would not be the last.
    EXPECT_EQ(first->AddRef(), 2u);
    EXPECT_EQ(first->Release(), 1u);
}

TEST_F(Provider, MessageTypeNeedsASessionAndTheSynchronizedStore) {
    EXPECT_EQ(Init(u"Message"), nullptr);  // no "TREntryID"
    MakeStore();
    // Creating a store and deleting it at once yields a well-formed entry identifier that no
    // longer leads to a store.
    qb::mapi::EntryId other;
    ASSERT_EQ(qb::mapi::CreateStore(u"Other", u"", &other), S_OK);
    ASSERT_EQ(qb::mapi::DeleteStore(other), S_OK);
    ASSERT_EQ(qb::RegSetBinary(qb::Device(), HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", u"TREntryID", other),
              ERROR_SUCCESS);
    EXPECT_EQ(Init(u"Message"), nullptr);  // a store that is gone
    // The good identifier has to be back before the fault is set, so that the failing
    // MAPIInitialize is what makes the next Init fail.
    ASSERT_EQ(qb::RegSetBinary(qb::Device(), HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", u"TREntryID", store_),
              ERROR_SUCCESS);
    {
        // The fault ends with this block, and the same call succeeds right after it.
        qb::ScopedFault noMapi("MAPIInitialize", static_cast<DWORD>(MAPI_E_NOT_INITIALIZED));
        EXPECT_EQ(Init(u"Message"), nullptr);
    }
    EXPECT_NE(Init(u"Message"), nullptr);
}

TEST_F(Provider, WithoutItsVolumeNoTypeIsInitialised) {
    // SetUp loaded the module with its volume available, so it must be unloaded and loaded afresh
    // for the fault to strike during loading.
    FreeLibrary(module_);
    module_ = nullptr;
    // Cleared so that TearDown does not call into the unloaded module if the assertion on the
    // reload ends the test early.
    initObjType_ = nullptr;
    {
        qb::ScopedFault noVolume("CeMountDBVol", ERROR_DISK_FULL);
        module_ = LoadLibraryW(u"\\Windows\\Tessaril.dll");
    }
    ASSERT_NE(module_, nullptr);
    // Just this pointer is fetched again. The other export pointers still date from the first load
    // and must not be called in this test.
    initObjType_ = reinterpret_cast<PFN_INITOBJTYPE>(GetProcAddress(module_, "InitObjType"));
    // The fault is already lifted here, so a refusal shows that Init does not make up for a mount
    // that failed at load time.
    EXPECT_EQ(Init(u"Address"), nullptr);
    EXPECT_TRUE(initObjType_(nullptr, nullptr, 0));
}

TEST_F(Provider, TypeInformationNamesTheVolumeAndCountsTheTypesRecords) {
    MakeStore();
    for (int i = 0; i < 3; ++i) RecordMessage(Message(inbox_, {}), 0);
    ASSERT_NE(Init(u"Message"), nullptr);
    OBJTYPEINFO info;
    std::memset(&info, 0, sizeof info);
    info.cbStruct = sizeof info;
    // 14 bytes are the seven letters of "Message" at two bytes each; the memset above provides the
    // terminator.
    std::memcpy(info.szObjType, u"Message", 14);
    // An arbitrary marker, there to show that the call does not touch the field.
    info.uFlags = 7;
    ASSERT_TRUE(getObjTypeInfo_(&info));
    EXPECT_EQ(std::u16string(info.szName), u"\\tessaril.vol");
    EXPECT_EQ(info.cObjects, 3u);
    EXPECT_EQ(info.uFlags, 7u);  // left as the caller set it

    CEOIDINFO dbInfo{};
    CChangeDbVolume volume;
    // The expected size and time are read from the database itself through a mount of the test's
    // own. OPEN_EXISTING makes this fail rather than create an empty volume.
    ASSERT_EQ(volume.Mount(CHGDB_VOLUME_PATH, OPEN_EXISTING), S_OK);
    CChangeDb db;
    ASSERT_EQ(db.Open(CHGDB_MESSAGES, 0, 0, volume.VolumeId()), S_OK);
    ASSERT_TRUE(CeOidGetInfoEx(volume.VolumeId(), db.Oid(), &dbInfo));
    EXPECT_EQ(info.cbAllObj, dbInfo.infDatabase.dwSize);
    EXPECT_EQ(CompareFileTime(&info.ftLastModified, &dbInfo.infDatabase.ftLastModified), 0);
}

}  // namespace
