// The configuration manager called on the device (DMProcessConfigXML): its
// answer block, e-mail accounts and their message stores.
#include <qb/worldtest.h>

#include <qb/deviceconfig.h>
#include <device/cfgmgr.h>
#include <device/mapistore.h>
#include <qb/faults.h>
#include <qb/registry.h>

#include <memory>

namespace {

constexpr const char16_t* kId = u"{AAAA0000-1111-2222-3333-444455556666}";

std::u16string Account(const std::u16string& name, const std::u16string& transport) {
    return u"<wap-provisioningdoc><characteristic type=\"EMAIL2\"><characteristic type=\"" + std::u16string(kId) +
           u"\"><parm name=\"SERVICENAME\" value=\"" + name + u"\"/><parm name=\"SERVICETYPE\" value=\"" + transport +
           u"\"/></characteristic></characteristic></wap-provisioningdoc>";
}
std::u16string Removal() {
    return u"<wap-provisioningdoc><characteristic type=\"EMAIL2\"><nocharacteristic type=\"" + std::u16string(kId) +
           u"\"/></characteristic></wap-provisioningdoc>";
}

class DeviceConfig : public qb::DeviceWorldTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(qb::DeviceWorldTest::SetUp());
    }
    void TearDown() override {
        qb::SetDeviceConfigResponder(nullptr);
        qb::SetDeviceConfigRefusesMissing(false);
        qb::DeviceWorldTest::TearDown();
    }
    // Processes a document; its answer ("(none)" without one), freed as
    // callers free it.
    static std::u16string Process(const std::u16string& doc, HRESULT expected = S_OK) {
        LPWSTR answer = reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(1));
        EXPECT_EQ(DMProcessConfigXML(doc.c_str(), CFGFLAG_PROCESS, &answer), expected);
        std::u16string out = answer ? std::u16string(answer) : u"(none)";
        delete[] answer;
        return out;
    }
};

TEST_F(DeviceConfig, AnAccountHasAStoreFromCreationToRemoval) {
    std::u16string answer = Process(Account(u"Quillbridge", u"Tessaril"));
    EXPECT_NE(answer.find(u"<parm name=\"SERVICENAME\" value=\"Quillbridge\"/>"), std::u16string::npos);
    auto stores = qb::mapi::ListStores();
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0].displayName, u"Quillbridge");
    EXPECT_EQ(stores[0].transport, u"Tessaril");

    // Provisioned again, the account keeps its one store.
    Process(Account(u"Quillbridge", u"Tessaril"));
    EXPECT_EQ(qb::mapi::ListStores().size(), 1u);

    Process(Removal());
    EXPECT_TRUE(qb::mapi::ListStores().empty());
    std::u16string value;
    EXPECT_NE(qb::GetDeviceConfigParm({u"EMAIL2", kId}, u"SERVICENAME", &value), S_OK);
    Process(Removal());  // nothing left to remove
    EXPECT_TRUE(qb::mapi::ListStores().empty());

    // A store removed behind the manager's back is made again.
    Process(Account(u"Again", u"Tessaril"));
    qb::mapi::DeleteStore(qb::mapi::ListStores()[0].entryId);
    Process(Account(u"Again", u"Tessaril"));
    ASSERT_EQ(qb::mapi::ListStores().size(), 1u);
    EXPECT_EQ(qb::mapi::ListStores()[0].displayName, u"Again");

    // Clearing the whole tree clears its accounts.
    qb::ClearDeviceConfig();
    EXPECT_TRUE(qb::mapi::ListStores().empty());
}

// A manager told to refuse the removal of what is not there fails such a
// document whole, before anything of it is applied; what is there is
// removed as before.
TEST_F(DeviceConfig, AManagerMayRefuseToRemoveWhatIsNotThere) {
    qb::SetDeviceConfigRefusesMissing(true);
    const std::u16string both =
        u"<wap-provisioningdoc><characteristic type=\"Other\"><parm name=\"p\" value=\"1\"/></characteristic>"
        u"<characteristic type=\"EMAIL2\"><nocharacteristic type=\"" +
        std::u16string(kId) + u"\"/></characteristic></wap-provisioningdoc>";
    EXPECT_EQ(Process(both, CONFIG_E_ENTRYNOTFOUND), u"(none)");
    EXPECT_EQ(Process(Removal(), CONFIG_E_ENTRYNOTFOUND), u"(none)");
    std::u16string value;
    EXPECT_NE(qb::GetDeviceConfigParm({u"Other"}, u"p", &value), S_OK) << "nothing of the document applied";

    Process(Account(u"Quillbridge", u"Tessaril"));
    ASSERT_EQ(qb::mapi::ListStores().size(), 1u);
    Process(Removal());
    EXPECT_TRUE(qb::mapi::ListStores().empty());
    EXPECT_EQ(Process(Removal(), CONFIG_E_ENTRYNOTFOUND), u"(none)");
    qb::SetDeviceConfigRefusesMissing(false);
    Process(Removal());
}

// An account whose record of its store went with the device's registry
// takes its store again when it is written anew (its mail is there), not
// a store of another name, nor one another account holds.
TEST_F(DeviceConfig, AnAccountWhoseRecordWasLostTakesItsStoreAgain) {
    Process(Account(u"Quillbridge", u"Tessaril"));
    const qb::mapi::EntryId own = qb::mapi::ListStores().at(0).entryId;
    qb::mapi::EntryId other;
    ASSERT_EQ(qb::mapi::CreateStore(u"Quillbridge 2", u"Tessaril", &other), S_OK);
    // The registry's records are lost; the message store stays.
    ASSERT_EQ(qb::RegDeleteTreeOf(qb::Device(), HKEY_LOCAL_MACHINE, u"System"), ERROR_SUCCESS);

    Process(Account(u"Quillbridge", u"Tessaril"));
    EXPECT_EQ(qb::mapi::ListStores().size(), 2u) << "no second store of the account";
    Process(Removal());
    auto stores = qb::mapi::ListStores();
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0].entryId, other) << "the account's own store went with it";
}

TEST_F(DeviceConfig, AnAccountWithoutItsNamesGetsNoStore) {
    Process(u"<wap-provisioningdoc><characteristic type=\"EMAIL2\"><characteristic type=\"{B}\">"
            u"<parm name=\"SERVICENAME\" value=\"Half\"/></characteristic></characteristic></wap-provisioningdoc>");
    EXPECT_TRUE(qb::mapi::ListStores().empty());
    // Other characteristics are only the tree's.
    Process(u"<wap-provisioningdoc><characteristic type=\"Other\"><characteristic type=\"{C}\">"
            u"<parm name=\"SERVICENAME\" value=\"x\"/><parm name=\"SERVICETYPE\" value=\"y\"/></characteristic>"
            u"</characteristic></wap-provisioningdoc>");
    EXPECT_TRUE(qb::mapi::ListStores().empty());
}

TEST_F(DeviceConfig, QueriesAnswerFromTheTreeAndFailuresGiveNoAnswer) {
    ASSERT_EQ(qb::SetDeviceConfigParm({u"Sync", u"Sources", u"{S}", u"Engines", u"{E}", u"Providers", u"{P}"},
                                      u"Enabled", u"1"),
              S_OK);
    std::u16string answer = Process(
        u"<wap-provisioningdoc><characteristic type=\"Sync\"><characteristic-query type=\"Sources\" />"
        u"</characteristic></wap-provisioningdoc>");
    EXPECT_NE(answer.find(u"<characteristic type=\"{P}\"><parm name=\"Enabled\" value=\"1\"/>"), std::u16string::npos);

    EXPECT_EQ(Process(u"<not-provisioning/>", E_INVALIDARG), u"(none)");
    LPWSTR out = nullptr;
    EXPECT_EQ(DMProcessConfigXML(u"<wap-provisioningdoc/>", CFGFLAG_METADATA, &out), E_INVALIDARG);
    EXPECT_EQ(DMProcessConfigXML(nullptr, CFGFLAG_PROCESS, &out), E_INVALIDARG);
    EXPECT_EQ(DMProcessConfigXML(u"<wap-provisioningdoc/>", CFGFLAG_PROCESS, nullptr), E_INVALIDARG);
    {
        qb::ScopedFault fault("DMProcessConfigXML", static_cast<DWORD>(E_ACCESSDENIED));
        EXPECT_EQ(Process(u"<wap-provisioningdoc/>", E_ACCESSDENIED), u"(none)");
    }
    // A test's responder answers in the manager's place, here too.
    qb::SetDeviceConfigResponder([](std::u16string_view, DWORD, HRESULT* hr, std::optional<std::u16string>* a) {
        *hr = S_OK;
        *a = u"<answer/>";
        return true;
    });
    EXPECT_EQ(Process(u"<wap-provisioningdoc/>"), u"<answer/>");
}

}  // namespace
