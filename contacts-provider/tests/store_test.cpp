// The contacts store: what Initialize refuses and tells the user, the
// device's own contacts synchronization found by the enabled-type test, the
// store identifier, and the address-book backup before Windows 6.
#include "ContactFixture.h"

#include <desktop/rapi.h>
#include <oequib_contacts.h>
#include <qb/text.h>
#include <qb/ui_script.h>
#include <qb/wab.h>
#include <win/files.h>

#include <filesystem>

namespace {

// Drives a contacts store through Initialize under different device and desktop conditions, and
// checks the result code, the message boxes and the identifier it then gives. Two helpers play the
// device and the manager: one writes the built-in provider's setting, the other reports a type as
// enabled. Their order matters: the setting comes first, then the report for the contacts type,
// then Initialize, because the setting alone does not bring the refusal.
constexpr const char16_t* kSyncEngine = u"{176F4FFD-F20C-4BD4-BDD7-01D0726C567B}";

// The fatal assertion leaves only this helper, so a test that calls it goes on after a failure.
void SetBuiltinProviderEnabled(const char16_t* value) {
    ASSERT_EQ(qb::SetDeviceConfigParm({u"Sync", u"Sources", u"{6B29FC40-CA47-1067-B31D-00DD010662DA}", u"Engines",
                                       kSyncEngine, u"Providers", u"{0DD8685C-E272-4FCB-9ECF-2EAD7EA2497B}"},
                                      u"Enabled", value),
              S_OK);
}

// With RSC_OBJ_TYPE_ENABLED the folder argument carries the type's name instead of a folder
// handle, hence the casts; there is no item.
HRESULT ReportEnabled(IReplStore2* pStore, const char* type) {
    return pStore->ReportStatus(reinterpret_cast<HREPLFLD>(const_cast<char*>(type)), nullptr, RSC_OBJ_TYPE_ENABLED, 0);
}

using ContactStoreTest = ContactTest;

TEST_F(ContactStoreTest, DeviceSideVersionDecidesWithAMessageUnlessConnectedRemotely) {
    struct Case {
        std::optional<DWORD> version;
        bool keyPresent;
        HRESULT expected;
    };
    // The last two rows sit on either side of the limit: 0x003FFFFF is refused, and 0x00400000,
    // one higher, is accepted.
    const Case cases[] = {
        {std::nullopt, false, S_OK},                   // no product key: not checked
        {std::nullopt, true, SYNC_E_STORE_REFUSED},    // the key without "Version"
        {0x003FFFFF, true, SYNC_E_STORE_REFUSED},
        {0x00400000, true, S_OK},
    };
    // The remote flag changes the message, not the result: 0x003FFFFF is refused in both rounds,
    // with one box for flags 0 and none for ISF_REMOTE_CONNECTED.
    for (UINT flags : {0u, static_cast<UINT>(ISF_REMOTE_CONNECTED)})
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << " version " << c.version.value_or(0) << " key "
                                            << c.keyPresent);
            // The box count below is for this round alone, so the script starts afresh each time.
            qb::ui::ResetScript();
            SetDeviceVersion(c.version, c.keyPresent);
            IReplStore2* pStore = NewStore();
            EXPECT_EQ(Initialize(pStore, flags), c.expected);
            const auto boxes = qb::ui::MessageBoxes();
            if (c.expected == S_OK || flags) {
                EXPECT_TRUE(boxes.empty());
                continue;
            }
            // Fatal, because the lines below index the first box.
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(qb::ToUtf8(boxes[0].text), ResourceText(IDS_CONTACTS_DEVICE_TOO_OLD));
            EXPECT_EQ(qb::ToUtf8(boxes[0].caption), "Quillbridge");
            EXPECT_EQ(boxes[0].owner, m_hOwner);
            EXPECT_NE(boxes[0].style & MB_ICONERROR, 0u);
        }
}

TEST_F(ContactStoreTest, TheDevicesOwnContactsSynchronizationRefusesTheNextInitialize) {
    IReplStore2* pStore = NewStore();
    SetBuiltinProviderEnabled(u"1");
    ASSERT_EQ(ReportEnabled(pStore, "Message"), S_OK);
    EXPECT_EQ(Initialize(pStore), S_OK) << "another type's report changes nothing";

    // The odd capitals check that the type's name is matched without regard to case.
    ASSERT_EQ(ReportEnabled(pStore, "aDDRESS"), S_OK);
    EXPECT_EQ(Initialize(pStore), SYNC_E_STORE_REFUSED);
    auto boxes = qb::ui::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    std::string expected = ResourceText(IDS_CONTACTS_BUILTIN_ON);
    // The expected text is the first string with its "%1" replaced by the type's name, followed
    // directly by the second string.
    expected.replace(expected.find("%1"), 2, ResourceText(IDS_CONTACTS_TYPE_NEW));
    EXPECT_EQ(qb::ToUtf8(boxes[0].text), expected + ResourceText(IDS_CONTACTS_BUILTIN_NEW));
    std::string id;
    EXPECT_EQ(StoreIdentifier(pStore, &id), S_OK);
    EXPECT_EQ(id, "") << "a refused store gives no identifier";

    // Without the type enabled the refusal stays, silently.
    qb::ui::ResetScript();
    ASSERT_EQ(qb::RegSetDword(qb::Desktop(), HKEY_CURRENT_USER,
                              qb::PartnershipKeyPath(kTestDevice) + u"\\Services\\Synchronization\\Objects\\Address",
                              u"Disabled", 1),
              ERROR_SUCCESS);
    // No new report was made since the refusal above, so the store still holds to what it found
    // then.
    EXPECT_EQ(Initialize(pStore), SYNC_E_STORE_REFUSED);
    EXPECT_TRUE(qb::ui::MessageBoxes().empty());

    SetBuiltinProviderEnabled(u"0");
    // Turning the setting off is followed by a fresh report, which lifts the refusal; "Disabled"
    // is still 1 at this point.
    ASSERT_EQ(ReportEnabled(pStore, "Address"), S_OK);
    EXPECT_EQ(Initialize(pStore), S_OK);
}

TEST_F(ContactStoreTest, TheStoreIdentifierIsTheAddressBookPath) {
    IReplStore2* pStore = NewStore();
    STOREINFO info = {};
    info.cbStruct = sizeof info;
    // GetStoreInfo already answers before Initialize: the ProgId and description are filled in,
    // and only the identifier is empty.
    ASSERT_EQ(pStore->GetStoreInfo(&info), S_OK);
    EXPECT_EQ(info.cbStoreId, 0u) << "not ready: no identifier";
    EXPECT_STREQ(info.szProgId, "Corvanta.WinContacts.Sync");
    EXPECT_STREQ(info.szStoreDesc, "Address Book");

    ASSERT_EQ(Initialize(pStore), S_OK);
    std::string id;
    UINT cb = 0;
    ASSERT_EQ(StoreIdentifier(pStore, &id, &cb), S_OK);
    EXPECT_EQ(id, qb::ToUtf8(QB_WAB_FILE_PATH));
    // The size includes the terminating null, so a path of 20 characters gives 21.
    EXPECT_EQ(cb, id.size() + 1);
}

TEST_F(ContactStoreTest, BeforeWindows6TheAddressBookIsBackedUpWholeBeforeSynchronizing) {
    const Bytes ann = AddContact({Text(PR_DISPLAY_NAME_A, "Ann Smith")});
    // Every address-book object released: the file alone holds the book.
    m_pBook->Release();
    // Both members are filled again at the end, when WABOpen opens the backup in place of the
    // original book.
    m_pBook = nullptr;
    m_pWab->Release();
    m_pWab = nullptr;

    std::string backups;
    ASSERT_TRUE(qb::Desktop().HostPath(u"C:\\Users\\user\\AppData\\Local\\Corvanta\\Quillbridge", &backups));
    auto count = [&] {
        // With the error code the iterator does not throw on a folder that does not exist yet; the
        // loop is then empty and the count is 0.
        std::error_code ec;
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(backups, ec))
            if (e.path().filename().string().rfind("user_", 0) == 0 && e.path().extension() == ".wab") ++n;
        return n;
    };
    // Version 6.0 goes first: the count of 0 after it shows that the single backup found later
    // came from the 5.1 run.
    qb::Desktop().SetVersion(6, 0);
    ASSERT_EQ(Initialize(NewStore()), S_OK);
    EXPECT_EQ(count(), 0u);

    qb::Desktop().SetVersion(5, 1);
    ASSERT_EQ(Initialize(NewStore()), S_OK);
    ASSERT_EQ(count(), 1u);
    std::u16string copy;
    for (const auto& e : std::filesystem::directory_iterator(backups))
        copy = u"C:\\Users\\user\\AppData\\Local\\Corvanta\\Quillbridge\\" + qb::ToUtf16(e.path().filename().string());
    WAB_PARAM param = {};
    param.cbSize = sizeof param;
    const std::string copyA = qb::ToUtf8(copy);
    // The parameter only points into copyA, which therefore has to outlive the WABOpen call.
    param.szFileName = const_cast<LPSTR>(copyA.c_str());
    ASSERT_EQ(WABOpen(&m_pBook, &m_pWab, &param, 0), S_OK);
    // The entry identifier from the original book must find the same contact in the copy.
    EXPECT_EQ(ReadContact(ann)[PR_DISPLAY_NAME_A].text, "Ann Smith");
}

}  // namespace
