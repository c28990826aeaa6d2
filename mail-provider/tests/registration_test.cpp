// Postrel.so as the manager meets it: its exports, its registration in
// partnerships and special defaults, and its class through COM.
#include "MailFixture.h"

#include <qb/mailstore.h>
#include <qb/modules.h>
#include <qb/partnership.h>
#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>

namespace {

const CLSID kClsid = {0xD1DC3EA0, 0xEABE, 0x41b1, {0x94, 0x55, 0xCC, 0x63, 0xC9, 0x4B, 0xB3, 0x0B}};

// A value's bytes and type; type REG_NONE when it cannot be read.
DWORD ReadValue(HKEY root, const std::u16string& key, const char16_t* name, void* data, DWORD cb) {
    HKEY h = nullptr;
    DWORD type = REG_NONE;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return REG_NONE;
    if (RegQueryValueExW(h, name, nullptr, &type, static_cast<LPBYTE>(data), &cb) != ERROR_SUCCESS) type = REG_NONE;
    RegCloseKey(h);
    return type;
}

std::u16string ReadString(HKEY root, const std::u16string& key, const char16_t* name) {
    WCHAR value[MAX_PATH] = {};
    if (ReadValue(root, key, name, value, sizeof value - sizeof(WCHAR)) != REG_SZ) return u"<none>";
    return value;
}

DWORD ReadDword(HKEY root, const std::u16string& key, const char16_t* name) {
    DWORD value = 0;
    return ReadValue(root, key, name, &value, sizeof value) == REG_DWORD ? value : 0xDEAD;
}

bool KeyExists(HKEY root, const std::u16string& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

void CreateKey(HKEY root, const std::u16string& key) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), ERROR_SUCCESS);
    RegCloseKey(h);
}

class RegistrationTest : public MailTest {
protected:
    void SetUp() override {
        MailTest::SetUp();
        m_hModule = LoadPostrel();
        ASSERT_NE(m_hModule, nullptr);
    }
    void TearDown() override {
        if (m_hModule) FreeLibrary(m_hModule);
        MailTest::TearDown();
    }
    HRESULT Call(const char* name) { return CallExport(m_hModule, name); }

    HMODULE m_hModule = nullptr;
};

}  // namespace

TEST_F(RegistrationTest, RegistersInQualifyingPartnershipsAndNewPlatformDefaults) {
    struct Partner {
        DWORD device;
        const char16_t* type;
        DWORD major;
        bool gets;
    };
    const Partner partners[] = {
        {0x101, u"pocketpc", 4, true},  {0x102, u"Smartphone", 5, true}, {0x103, u"PocketPC", 3, false},
        {0x104, u"Palm PC", 5, false},
    };
    // Another provider's type in each partnership.
    for (const Partner& p : partners) ASSERT_NO_FATAL_FAILURE(AddPartnership(p.device, p.type, p.major, u"Address"));
    CreateKey(HKEY_LOCAL_MACHINE, std::u16string(kSpecial) + u"PocketPC04" + kObjects);
    CreateKey(HKEY_LOCAL_MACHINE, std::u16string(kSpecial) + u"PocketPC" + kObjects + u"\\Message");
    ASSERT_EQ(qb::RegSetDword(qb::Desktop(), HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvanta\\Quillbridge", u"Message", 1),
              ERROR_SUCCESS);

    ASSERT_EQ(Call("DllRegisterServer"), S_OK);

    const std::u16string clsid = u"CLSID\\{D1DC3EA0-EABE-41b1-9455-CC63C94BB30B}";
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsid, nullptr), u"Outlook Express");
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsid + u"\\InprocServer32", nullptr),
              u"C:\\Program Files\\Quillbridge\\Postrel.dll");
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsid + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsid + u"\\ProgId", nullptr), u"VX.WinCE.OE.4");
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"VX.WinCE.OE.4", nullptr), u"Outlook Express Store");
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"VX.WinCE.OE.4", u"Display Name"), u"Outlook Express");
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"VX.WinCE.OE.4\\CLSID", nullptr),
              u"{D1DC3EA0-EABE-41b1-9455-CC63C94BB30B}");

    const std::u16string display = qb::ToUtf16(ResourceText(1014));
    auto checkType = [&](HKEY root, const std::u16string& key) {
        SCOPED_TRACE(qb::ToUtf8(key));
        EXPECT_EQ(ReadString(root, key, nullptr), display);
        EXPECT_EQ(ReadString(root, key, u"Display Name"), display);
        EXPECT_EQ(ReadString(root, key, u"Plural Name"), qb::ToUtf16(ResourceText(1009)));
        EXPECT_EQ(ReadString(root, key, u"Store"), u"VX.WinCE.OE.4");
        EXPECT_EQ(ReadDword(root, key, u"Disabled"), 1u);
        EXPECT_EQ(ReadString(root, key, u"DefaultIcon"), std::u16string(QB_MAIL_PROGRAM_PATH) + u",0");
    };
    for (const Partner& p : partners) {
        EXPECT_EQ(KeyExists(HKEY_CURRENT_USER, PartnershipObjects(p.device) + u"\\Message"), p.gets) << p.device;
        if (p.gets) checkType(HKEY_CURRENT_USER, PartnershipObjects(p.device) + u"\\Message");
    }
    checkType(HKEY_LOCAL_MACHINE, std::u16string(kSpecial) + u"PocketPC04" + kObjects + u"\\Message");
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, std::u16string(kSpecial) + u"PocketPC" + kObjects + u"\\Message"))
        << "the older platform loses the type";
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, std::u16string(kSpecial) + u"Smartphone04"))
        << "a missing special-defaults key is not created";

    ASSERT_EQ(Call("DllUnregisterServer"), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, clsid));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"VX.WinCE.OE.4"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, std::u16string(kSpecial) + u"PocketPC04" + kObjects + u"\\Message"));
    for (const Partner& p : partners) {
        EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, PartnershipObjects(p.device) + u"\\Message"));
        EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, PartnershipObjects(p.device) + u"\\Address"))
            << "other types stay";
    }
}

TEST_F(RegistrationTest, DisplayNameFollowsTheWindowsVersionAndDisabledDefaultsToZero) {
    qb::Desktop().SetVersion(5, 1);
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    const std::u16string key = PartnershipObjects(kTestDevice) + u"\\Message";
    EXPECT_EQ(ReadString(HKEY_CURRENT_USER, key, nullptr), qb::ToUtf16(ResourceText(1013)));
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, key, u"Disabled"), 0u);
}

TEST_F(RegistrationTest, TheRegisteredClassIsTheMailStore) {
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    IReplStore2* pStore = nullptr;
    ASSERT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IReplStore2, reinterpret_cast<void**>(&pStore)),
              S_OK);
    EXPECT_EQ(Call("DllCanUnloadNow"), S_FALSE);
    ASSERT_EQ(pStore->Initialize(m_pNotify, 0), S_OK);
    std::string id;
    EXPECT_EQ(StoreIdentifier(pStore, &id), S_OK);
    EXPECT_EQ(id, m_mail.Identity());
    pStore->ReportStatus(nullptr, nullptr, RSC_RELEASE, 0);
    pStore->Release();
    EXPECT_EQ(Call("DllCanUnloadNow"), S_OK);
    auto enable = reinterpret_cast<HRESULT (*)(DWORD)>(GetProcAddress(m_hModule, "OnSSPEnable"));
    auto disable = reinterpret_cast<HRESULT (*)(DWORD)>(GetProcAddress(m_hModule, "OnSSPDisable"));
    ASSERT_TRUE(enable && disable);
    EXPECT_EQ(enable(1), S_OK);
    EXPECT_EQ(disable(1), S_OK);
}
