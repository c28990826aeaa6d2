// The setup library and the device's ActiveSync: whether ActiveSync
// synchronizes mail itself, and the "Message" object type's registration.
#include "SetupWorld.h"

#include <qb/deviceconfig.h>

namespace {

using namespace setuptest;

// Calls the library's ActiveSync exports by name, as the account tool would. The files are placed
// and registered, but Install_Init and Install_Exit are not run.
class ActiveSync : public SetupWorld {
protected:
    void SetUp() override {
        SetupWorld::SetUp();
        PlaceFiles();
    }
    BOOL MailSyncEnabled() { return Entry<BOOL (*)()>("isMailActiveSyncConfiguredForSync")(); }
    LONG Register() { return Entry<LONG (*)()>("mail_ActiveSyncRegister")(); }
    LONG Unregister() { return Entry<LONG (*)()>("mail_ActiveSyncUnregister")(); }
};

TEST_F(ActiveSync, MailSyncIsSeenInTheSyncSources) {
    EXPECT_FALSE(MailSyncEnabled()) << "no sync sources";
    SetMailSync(false);
    EXPECT_FALSE(MailSyncEnabled());
    // The mail provider stays at 0 while another is set to 1, so a search that looked at "Enabled"
    // alone would fail here.
    SetMailSync(true, u"{0DD8685C-E272-4FCB-9ECF-2EAD7EA2497B}");
    EXPECT_FALSE(MailSyncEnabled()) << "another provider enabled";
    SetMailSync(true);
    EXPECT_TRUE(MailSyncEnabled());
}

TEST_F(ActiveSync, AnAnswerThatSaysNothingIsNo) {
    // The device really has mail sync on, so each FALSE below must come from the substituted
    // answer.
    SetMailSync(true);
    struct Case {
        HRESULT hr;
        std::optional<std::u16string> answer;
    };
    const Case cases[] = {
        {E_FAIL, std::nullopt},
        {S_OK, std::nullopt},
        {S_OK, std::u16string(u"<wap-provisioningdoc><characteristic type=\"Sync\">")},
        {S_OK, std::u16string(u"not xml at all")},
        {S_OK, std::u16string(u"<wap-provisioningdoc/>")},
    };
    for (const Case& c : cases) {
        qb::SetDeviceConfigResponder([&](std::u16string_view, DWORD, HRESULT* hr, std::optional<std::u16string>* a) {
            *hr = c.hr;
            *a = c.answer;
            return true;
        });
        EXPECT_FALSE(MailSyncEnabled()) << qb::ToUtf8(c.answer.value_or(u"(none)"));
    }
    // Removing the responder brings back the device's own answer, which proves the setting was
    // intact throughout.
    qb::SetDeviceConfigResponder(nullptr);
    EXPECT_TRUE(MailSyncEnabled());
}

TEST_F(ActiveSync, MessageIsRegisteredWithTheAddressProvider) {
    auto& d = qb::Device();
    struct Case {
        const char* what;
        std::optional<std::u16string> store;  // nullopt: no "Address" type
        DWORD type;
        LONG result;
    };
    // The two long values fix the limit: 260 characters are accepted, 261 refused with 1.
    const Case cases[] = {
        {"no Address type", std::nullopt, REG_SZ, 1},
        {"empty Store", std::u16string(), REG_SZ, 1},
        {"Store that is no string", std::u16string(u"x"), REG_BINARY, 1},
        {"Store longer than a path", std::u16string(261, u's'), REG_SZ, 1},
        {"Store of a path's length", std::u16string(260, u's'), REG_SZ, 0},
        {"the provider", std::u16string(kProviderPath), REG_SZ, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the tree keeps a "Message" key made by an earlier case from passing for this
        // one's.
        qb::RegDeleteTreeOf(d, HKEY_LOCAL_MACHINE, kObjects);
        // Recreates the objects key by writing its unnamed value, so the first case fails for want
        // of "Address" and not of the parent key, which is tested after the loop.
        qb::RegSetString(d, HKEY_LOCAL_MACHINE, kObjects, u"", u"");
        if (c.store) qb::RegSetString(d, HKEY_LOCAL_MACHINE, std::u16string(kObjects) + u"\\Address", u"Store",
                                      *c.store, c.type);
        EXPECT_EQ(Register(), c.result);
        // A refused registration must leave no "Message" key behind, not even an empty one.
        EXPECT_EQ(qb::RegKeyExists(d, HKEY_LOCAL_MACHINE, kMessageType), c.result == 0);
        if (c.result == 0) {
            EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kMessageType, u"Store"), *c.store);
        }
    }
    qb::RegDeleteTreeOf(d, HKEY_LOCAL_MACHINE, kObjects);
    EXPECT_EQ(Register(), 1) << "no object types at all";
}

TEST_F(ActiveSync, MessageIsUnregistered) {
    auto& d = qb::Device();
    // No Register call is needed first: SetupWorld's seeding already wrote a "Store" under
    // "Message".
    EXPECT_EQ(Unregister(), ERROR_SUCCESS);
    EXPECT_FALSE(qb::RegKeyExists(d, HKEY_LOCAL_MACHINE, kMessageType));
    EXPECT_TRUE(qb::RegKeyExists(d, HKEY_LOCAL_MACHINE, std::u16string(kObjects) + u"\\Address"));
    // With the parent key present, the delete's own error comes back; once the parent is gone too,
    // the result is 1.
    EXPECT_EQ(Unregister(), ERROR_FILE_NOT_FOUND);
    qb::RegDeleteTreeOf(d, HKEY_LOCAL_MACHINE, kObjects);
    EXPECT_EQ(Unregister(), 1);
}

}  // namespace
