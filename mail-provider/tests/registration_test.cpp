// Postrel.so as the manager meets it: its registration in partnerships and
// special defaults, and its class through COM.
#include "MailFixture.h"

#include <RegistrationCases.h>
#include <oequib_mail.h>
#include <qb/mailstore.h>

namespace {

// One expectation record, kMail, is handed to three checks inherited from RegistrationCases:
// registering and unregistering, naming the type by Windows version, and creating the class. The
// fixture builds the mail world before it loads Postrel, so every test starts with the module
// loaded.
const ProviderRegistration kMail = {
    {0xD1DC3EA0, 0xEABE, 0x41b1, {0x94, 0x55, 0xCC, 0x63, 0xC9, 0x4B, 0xB3, 0x0B}},
    u"{D1DC3EA0-EABE-41b1-9455-CC63C94BB30B}",
    u"Outlook Express",
    u"C:\\Program Files\\Quillbridge\\Postrel.dll",
    u"VX.WinCE.OE.4",
    u"Outlook Express Store",
    u"Message",
    u"Address",
    IDS_MAIL_TYPE_NEW,
    IDS_MAIL_TYPE_OLD,
    IDS_MAIL_PLURAL,
    QB_MAIL_PROGRAM_PATH,
    "Message",
    kTestDevice,
};

class MailRegistration : public RegistrationCases<MailTest> {
protected:
    void SetUp() override {
        MailTest::SetUp();
        m_hModule = LoadPostrel();
        ASSERT_NE(m_hModule, nullptr);
    }
    void TearDown() override {
        // TearDown runs even when the assertion in SetUp failed, so the handle may still be null
        // here. The module goes before the world it was loaded in.
        if (m_hModule) FreeLibrary(m_hModule);
        MailTest::TearDown();
    }
};

TEST_F(MailRegistration, RegistersWhereItBelongsAndUnregistersAgain) { RegistersWhereItBelongsAndUnregistersAgain(kMail); }

TEST_F(MailRegistration, NamesTheTypeForTheWindowsVersion) { NamesTheTypeForTheWindowsVersion(kMail); }

TEST_F(MailRegistration, TheRegisteredClassIsTheMailStore) { CreatesItsStore(kMail, m_pNotify, m_mail.Identity()); }

}  // namespace
