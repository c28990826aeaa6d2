// Contavo.so as the manager meets it: its exports, its registration in
// partnerships and special defaults, and its class through COM.
#include "ContactFixture.h"

#include <oequib_contacts.h>
#include <qb/modules.h>
#include <qb/text.h>
#include <qb/wab.h>
#include <win/registry.h>

namespace {

const CLSID kClsid = {0xF8B8DC0C, 0x4B75, 0x48e3, {0xB1, 0xAA, 0x2F, 0x0C, 0xBE, 0xA2, 0x14, 0x40}};

std::u16string ReadString(HKEY root, const std::u16string& key, const char16_t* name) {
    std::u16string value;
    return qb::RegGetString(qb::Desktop(), root, key, name ? name : u"", &value) == ERROR_SUCCESS ? value : u"<none>";
}

DWORD ReadDword(HKEY root, const std::u16string& key, const char16_t* name) {
    DWORD value = 0xDEAD;
    qb::RegGetDword(qb::Desktop(), root, key, name, &value);
    return value;
}

bool KeyExists(HKEY root, const std::u16string& key) { return qb::RegKeyExists(qb::Desktop(), root, key); }

void CreateKey(HKEY root, const std::u16string& key) {
    ASSERT_EQ(qb::RegSetString(qb::Desktop(), root, key, u"", u""), ERROR_SUCCESS);
}

class ContactRegistrationTest : public ContactTest {
protected:
    void SetUp() override {
        ContactTest::SetUp();
        m_hModule = LoadContavo();
        ASSERT_NE(m_hModule, nullptr);
    }
    void TearDown() override {
        if (m_hModule) FreeLibrary(m_hModule);
        ContactTest::TearDown();
    }
    HRESULT Call(const char* name) { return CallExport(m_hModule, name); }

    HMODULE m_hModule = nullptr;
};

TEST_F(ContactRegistrationTest, RegistersTheClassAndTheAddressTypeWhereTheMailProviderWould) {
    struct Partner {
        DWORD device;
        const char16_t* type;
        DWORD major;
        bool gets;
    };
    const Partner partners[] = {{0x201, u"Smartphone", 5, true}, {0x202, u"PocketPC", 3, false}};
    // Another provider's type in each partnership.
    for (const Partner& p : partners) ASSERT_NO_FATAL_FAILURE(AddPartnership(p.device, p.type, p.major, u"Message"));
    CreateKey(HKEY_LOCAL_MACHINE, std::u16string(kSpecial) + u"Smartphone04" + kObjects);
    CreateKey(HKEY_LOCAL_MACHINE, std::u16string(kSpecial) + u"Palm PC" + kObjects + u"\\Address");
    ASSERT_EQ(qb::RegSetDword(qb::Desktop(), HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvanta\\Quillbridge", u"Address", 1),
              ERROR_SUCCESS);

    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    const std::u16string clsid = u"CLSID\\{F8B8DC0C-4B75-48e3-B1AA-2F0CBEA21440}";
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsid, nullptr), u"Address Book");
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsid + u"\\InprocServer32", nullptr),
              u"C:\\Program Files\\Quillbridge\\Contavo.dll");
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsid + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsid + u"\\ProgId", nullptr), u"Corvanta.WinContacts.Sync");
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"Corvanta.WinContacts.Sync", nullptr), u"Address Book Store");
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"Corvanta.WinContacts.Sync", u"Display Name"), u"Address Book");
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"Corvanta.WinContacts.Sync\\CLSID", nullptr),
              u"{F8B8DC0C-4B75-48e3-B1AA-2F0CBEA21440}");

    auto checkType = [&](HKEY root, const std::u16string& key) {
        SCOPED_TRACE(qb::ToUtf8(key));
        EXPECT_EQ(ReadString(root, key, nullptr), qb::ToUtf16(ResourceText(IDS_CONTACTS_TYPE_NEW)));
        EXPECT_EQ(ReadString(root, key, u"Display Name"), qb::ToUtf16(ResourceText(IDS_CONTACTS_TYPE_NEW)));
        EXPECT_EQ(ReadString(root, key, u"Plural Name"), qb::ToUtf16(ResourceText(IDS_CONTACTS_PLURAL)));
        EXPECT_EQ(ReadString(root, key, u"Store"), u"Corvanta.WinContacts.Sync");
        EXPECT_EQ(ReadDword(root, key, u"Disabled"), 1u);
        EXPECT_EQ(ReadString(root, key, u"DefaultIcon"), std::u16string(QB_WAB_PROGRAM_PATH) + u",0");
    };
    for (const Partner& p : partners) {
        EXPECT_EQ(KeyExists(HKEY_CURRENT_USER, PartnershipObjects(p.device) + u"\\Address"), p.gets) << p.device;
        if (p.gets) checkType(HKEY_CURRENT_USER, PartnershipObjects(p.device) + u"\\Address");
    }
    checkType(HKEY_LOCAL_MACHINE, std::u16string(kSpecial) + u"Smartphone04" + kObjects + u"\\Address");
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, std::u16string(kSpecial) + u"Palm PC" + kObjects + u"\\Address"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, std::u16string(kSpecial) + u"PocketPC04"));

    ASSERT_EQ(Call("DllUnregisterServer"), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, clsid));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Corvanta.WinContacts.Sync"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, std::u16string(kSpecial) + u"Smartphone04" + kObjects + u"\\Address"));
    for (const Partner& p : partners) {
        EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, PartnershipObjects(p.device) + u"\\Address"));
        EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, PartnershipObjects(p.device) + u"\\Message")) << "other types stay";
    }
}

TEST_F(ContactRegistrationTest, BeforeWindows6TheTypeIsNamedForTheOlderAddressBook) {
    qb::Desktop().SetVersion(5, 1);
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    const std::u16string key = PartnershipObjects(kTestDevice) + u"\\Address";
    EXPECT_EQ(ReadString(HKEY_CURRENT_USER, key, nullptr), qb::ToUtf16(ResourceText(IDS_CONTACTS_TYPE_OLD)));
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, key, u"Disabled"), 0u);
}

TEST_F(ContactRegistrationTest, TheRegisteredClassIsTheContactsStoreAndOneFunctionAnswersBothNotifications) {
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    IReplStore2* pStore = nullptr;
    ASSERT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IReplStore2, reinterpret_cast<void**>(&pStore)),
              S_OK);
    EXPECT_EQ(Call("DllCanUnloadNow"), S_FALSE);
    ASSERT_EQ(pStore->Initialize(m_pNotify, 0), S_OK);
    std::string id;
    EXPECT_EQ(StoreIdentifier(pStore, &id), S_OK);
    EXPECT_EQ(id, qb::ToUtf8(QB_WAB_FILE_PATH));
    pStore->ReportStatus(nullptr, nullptr, RSC_RELEASE, 0);
    pStore->Release();
    EXPECT_EQ(Call("DllCanUnloadNow"), S_OK);

    auto enable = reinterpret_cast<HRESULT (*)(DWORD)>(GetProcAddress(m_hModule, "OnSSPEnable"));
    auto disable = reinterpret_cast<HRESULT (*)(DWORD)>(GetProcAddress(m_hModule, "OnSSPDisable"));
    ASSERT_TRUE(enable && disable);
    EXPECT_EQ(reinterpret_cast<void*>(enable), reinterpret_cast<void*>(disable));
    EXPECT_EQ(enable(7), S_OK);
}

}  // namespace
