// Contavo.so as the manager meets it: its registration in partnerships and
// special defaults, and its class through COM.
#include "ContactFixture.h"

#include <RegistrationCases.h>
#include <oequib_contacts.h>
#include <qb/text.h>
#include <qb/wab.h>

namespace {

// Holds one table of the registration values expected for contacts and passes it to the shared
// RegistrationCases checks, so the tests here are little more than calls with it. The fixture
// loads the module after the base set-up and frees it before the base tear-down. The GUID appears
// twice, as a structure and as text, and both forms must change together.
const ProviderRegistration kContacts = {
    {0xF8B8DC0C, 0x4B75, 0x48e3, {0xB1, 0xAA, 0x2F, 0x0C, 0xBE, 0xA2, 0x14, 0x40}},
    u"{F8B8DC0C-4B75-48e3-B1AA-2F0CBEA21440}",
    u"Address Book",
    u"C:\\Program Files\\Quillbridge\\Contavo.dll",
    u"Corvanta.WinContacts.Sync",
    u"Address Book Store",
    u"Address",
    u"Message",
    IDS_CONTACTS_TYPE_NEW,
    IDS_CONTACTS_TYPE_OLD,
    IDS_CONTACTS_PLURAL,
    QB_WAB_PROGRAM_PATH,
    "Address",
    kTestDevice,
};

class ContactRegistration : public RegistrationCases<ContactTest> {
protected:
    void SetUp() override {
        ContactTest::SetUp();
        m_hModule = LoadContavo();
        ASSERT_NE(m_hModule, nullptr);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when the assertion in SetUp failed, so the handle can be
        // null here.
        if (m_hModule) FreeLibrary(m_hModule);
        ContactTest::TearDown();
    }
};

TEST_F(ContactRegistration, RegistersWhereItBelongsAndUnregistersAgain) {
    RegistersWhereItBelongsAndUnregistersAgain(kContacts);
}

TEST_F(ContactRegistration, NamesTheTypeForTheWindowsVersion) { NamesTheTypeForTheWindowsVersion(kContacts); }

TEST_F(ContactRegistration, TheRegisteredClassIsTheContactsStoreAndOneFunctionAnswersBothNotifications) {
    CreatesItsStore(kContacts, m_pNotify, qb::ToUtf8(QB_WAB_FILE_PATH));
    // Only the addresses are compared; neither export is called.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(m_hModule, "OnSSPEnable")),
              reinterpret_cast<void*>(GetProcAddress(m_hModule, "OnSSPDisable")));
}

}  // namespace
