// The remote API on the device machine, its library and the device's
// configuration manager.
#include <desktop/cesvc.h>
#include <desktop/rapi.h>
#include <qb/deviceconfig.h>
#include <qb/partnership.h>
#include <qb/registry.h>

#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/module.h>
#include <win/registry.h>

#include <gtest/gtest.h>

namespace {

// The device connection, the configuration tree, the responder and the module faults all live
// outside the fixture and outlast a test. The tree is emptied before and after each test, and the
// rest is undone in TearDown, so a test may change them without cleaning up.
class Rapi : public ::testing::Test {
protected:
    void SetUp() override {
        qb::ConnectDevice(0x4242);
        qb::ClearDeviceConfig();
    }
    void TearDown() override {
        qb::DisconnectDevice();
        qb::SetDeviceConfigResponder(nullptr);
        qb::ClearModuleFaults();
        qb::ClearDeviceConfig();
    }
};

using ConfigCall = HRESULT (*)(LPCWSTR, DWORD, LPWSTR*);

TEST_F(Rapi, RegistryCallsReachTheDevicesRegistry) {
    // Both machines get the same key and value name with different data, 0x00400000 on the device
    // and 1 on the desktop, so the number read back shows which registry answered.
    qb::RegSetDword(qb::Device(), HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", u"Version", 0x00400000);
    qb::RegSetDword(qb::Desktop(), HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", u"Version", 1);
    HKEY key = nullptr;
    ASSERT_EQ(CeRegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", 0, 0, &key), ERROR_SUCCESS);
    DWORD value = 0, size = sizeof(value), type = 0;
    EXPECT_EQ(CeRegQueryValueEx(key, u"Version", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 0x00400000u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(CeRegCloseKey(key), ERROR_SUCCESS);
    // The registry calls return their error code directly, so no CeGetLastError is needed here,
    // unlike with CeGetVersionEx.
    EXPECT_EQ(CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Windows CE Services\\Synchronization\\Objects\\Nothing", 0, 0, &key),
              ERROR_FILE_NOT_FOUND);

    CEOSVERSIONINFO info{};
    // The caller states the structure's size, and the call checks it: 12 bytes, tried below, is
    // less than the structure and makes the call fail.
    info.dwOSVersionInfoSize = sizeof(info);
    qb::Device().SetVersion(5, 1);
    ASSERT_TRUE(CeGetVersionEx(&info));
    EXPECT_EQ(info.dwMajorVersion, 5u);
    EXPECT_EQ(info.dwMinorVersion, 1u);
    qb::Device().SetVersion(5, 2);
    info.dwOSVersionInfoSize = 12;
    EXPECT_FALSE(CeGetVersionEx(&info));
}

TEST_F(Rapi, EveryCallFailsWithoutADevice) {
    qb::RegSetDword(qb::Device(), HKEY_LOCAL_MACHINE, u"Software\\Probe", u"x", 1);
    HKEY key = nullptr;
    // Opened while the device is still connected, so that the calls below can show what happens to
    // a key that outlives the connection.
    ASSERT_EQ(CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Probe", 0, 0, &key), ERROR_SUCCESS);
    qb::DisconnectDevice();
    HKEY other = nullptr;
    EXPECT_EQ(CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software", 0, 0, &other), ERROR_DEVICE_NOT_CONNECTED);
    DWORD size = 0;
    // A key opened earlier is no help: the lost connection is reported before anything about the
    // value.
    EXPECT_EQ(CeRegQueryValueEx(key, u"x", nullptr, nullptr, nullptr, &size), ERROR_DEVICE_NOT_CONNECTED);
    CEOSVERSIONINFO info{};
    info.dwOSVersionInfoSize = sizeof(info);
    EXPECT_FALSE(CeGetVersionEx(&info));
    EXPECT_EQ(CeGetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    // This call and CeProcessDeviceConfig return an HRESULT, so the same Win32 error arrives
    // wrapped, while the registry calls return it bare.
    EXPECT_EQ(CeRapiInit(), HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
    // Starts as a non-null dummy so that the null check below proves the failing call cleared it.
    // It must never be dereferenced or freed.
    LPWSTR answer = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(CeProcessDeviceConfig(u"<wap-provisioningdoc/>", CFGFLAG_PROCESS, &answer),
              HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(answer, nullptr);
    qb::ConnectDevice(0x4242);
    // The key from before the loss can still be closed after reconnecting, so it does not stay
    // open past the test.
    EXPECT_EQ(CeRegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(Rapi, TheLibraryExportsTheConfigurationCallByOrdinal) {
    HMODULE rapi = LoadLibraryW(u"rapi.dll");
    ASSERT_NE(rapi, nullptr);
    // Modules are found by name without regard to case, and the lookup gives the same handle as
    // the load.
    EXPECT_EQ(GetModuleHandleW(u"RAPI.DLL"), rapi);
    // MAKEINTRESOURCEA carries the number 25 in place of a name pointer, which makes
    // GetProcAddress look the function up by ordinal.
    auto call = reinterpret_cast<ConfigCall>(GetProcAddress(rapi, MAKEINTRESOURCEA(25)));
    ASSERT_NE(call, nullptr);
    EXPECT_NE(GetProcAddress(rapi, "CeRegOpenKeyEx"), nullptr);
    EXPECT_NE(GetProcAddress(rapi, "CeRapiFreeBuffer"), nullptr);

    // Hides this one ordinal only: the lookup by name below still works. The setting outlasts
    // FreeLibrary and is undone by ClearModuleFaults in TearDown.
    qb::SetExportMissing(u"rapi.dll", static_cast<WORD>(25), true);
    EXPECT_EQ(GetProcAddress(rapi, MAKEINTRESOURCEA(25)), nullptr);
    EXPECT_NE(GetProcAddress(rapi, "CeGetVersionEx"), nullptr);
    FreeLibrary(rapi);
    {
        // Inside this scope the load is made by the device, where the library does not exist.
        qb::MachineScope device(qb::Device());
        EXPECT_EQ(LoadLibraryW(u"rapi.dll"), nullptr) << "the remote API is a desktop library";
    }
}

// Sends one document to the configuration manager, checks the result code and hands back the
// answer as a string the caller owns. A null answer becomes "(none)", so a test can tell a refused
// document from one answered with an empty text. The document is printed when the code is not the
// expected one.
std::u16string Process(const char16_t* doc, HRESULT expected = S_OK) {
    LPWSTR answer = nullptr;
    EXPECT_EQ(CeProcessDeviceConfig(doc, CFGFLAG_PROCESS, &answer), expected) << qb::ToUtf8(doc);
    std::u16string out = answer ? std::u16string(answer) : std::u16string(u"(none)");
    // Runs only after the text was copied above, since the answer is gone afterwards. It also runs
    // for a null answer, and must return S_OK then too.
    EXPECT_EQ(CeRapiFreeBuffer(answer), S_OK);
    return out;
}

TEST_F(Rapi, ConfigurationManagerAnswersQueriesFromItsTree) {
    // A path names the nested characteristics from the outermost inwards, one element for each
    // level of the document.
    const std::vector<std::u16string> provider = {u"Sync", u"Sources",   u"{A1}", u"Engines",
                                                  u"{E1}", u"Providers", u"{P1}"};
    ASSERT_EQ(qb::SetDeviceConfigParm(provider, u"Enabled", u"1"), S_OK);
    ASSERT_EQ(qb::SetDeviceConfigParm({u"Sync", u"Sources", u"{A1}", u"Engines", u"{E1}", u"Settings"},
                                      u"ConflictResolution", u"2"),
              S_OK);

    // The answer repeats the nesting of the question and turns each parm-query that finds
    // something into a parm with its value. "Missing" is simply left out: the call still returns
    // S_OK, which Process checks by default.
    EXPECT_EQ(
        Process(u"<wap-provisioningdoc><characteristic type=\"Sync\"><characteristic type=\"Sources\">"
                u"<characteristic type=\"{A1}\"><characteristic type=\"Engines\"><characteristic type=\"{E1}\">"
                u"<characteristic type=\"Providers\"><characteristic type=\"{P1}\"><parm-query name=\"Enabled\" />"
                u"<parm-query name=\"Missing\" /></characteristic></characteristic></characteristic>"
                u"</characteristic></characteristic></characteristic></characteristic></wap-provisioningdoc>"),
        u"<wap-provisioningdoc><characteristic type=\"Sync\"><characteristic type=\"Sources\">"
        u"<characteristic type=\"{A1}\"><characteristic type=\"Engines\"><characteristic type=\"{E1}\">"
        u"<characteristic type=\"Providers\"><characteristic type=\"{P1}\"><parm name=\"Enabled\" value=\"1\"/>"
        u"</characteristic></characteristic></characteristic></characteristic></characteristic>"
        u"</characteristic></characteristic></wap-provisioningdoc>");

    // A characteristic-query returns the whole subtree below the named type, so this short
    // question brings back both the Providers branch and its sibling Settings, each with its
    // values.
    EXPECT_EQ(Process(u"<wap-provisioningdoc><characteristic type=\"Sync\"><characteristic-query type=\"Sources\"/>"
                      u"</characteristic></wap-provisioningdoc>"),
              u"<wap-provisioningdoc><characteristic type=\"Sync\"><characteristic type=\"Sources\">"
              u"<characteristic type=\"{A1}\"><characteristic type=\"Engines\"><characteristic type=\"{E1}\">"
              u"<characteristic type=\"Providers\"><characteristic type=\"{P1}\"><parm name=\"Enabled\" value=\"1\"/>"
              u"</characteristic></characteristic><characteristic type=\"Settings\">"
              u"<parm name=\"ConflictResolution\" value=\"2\"/></characteristic></characteristic></characteristic>"
              u"</characteristic></characteristic></characteristic></wap-provisioningdoc>");
}

TEST_F(Rapi, ConfigurationManagerSetsRemovesAndRefuses) {
    // The value is written as XML, so the entity is decoded on the way in: "a &amp; b" in the
    // document is stored as "a & b".
    Process(
        u"<wap-provisioningdoc><characteristic type=\"EMAIL2\"><characteristic type=\"{X}\">"
        u"<parm name=\"NAME\" value=\"a &amp; b\"/></characteristic></characteristic></wap-provisioningdoc>");
    std::u16string value;
    EXPECT_EQ(qb::GetDeviceConfigParm({u"EMAIL2", u"{X}"}, u"NAME", &value), S_OK);
    EXPECT_EQ(value, u"a & b");
    // Removing a characteristic takes its parms along, so NAME can no longer be found.
    Process(
        u"<wap-provisioningdoc><characteristic type=\"EMAIL2\"><nocharacteristic type=\"{X}\"/>"
        u"</characteristic></wap-provisioningdoc>");
    EXPECT_EQ(qb::GetDeviceConfigParm({u"EMAIL2", u"{X}"}, u"NAME", &value), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

    // In turn: an unknown element after a valid parm, a backslash inside a type, a wrong root, a
    // parm directly under the root, elements left unclosed, and text that is no XML at all. Each
    // gives E_INVALIDARG and no answer.
    for (const char16_t* bad :
         {u"<wap-provisioningdoc><characteristic type=\"A\"><parm name=\"N\" value=\"1\"/>"
          u"<script/></characteristic></wap-provisioningdoc>",
          u"<wap-provisioningdoc><characteristic type=\"A\\B\"/></wap-provisioningdoc>", u"<other/>",
          u"<wap-provisioningdoc><parm name=\"N\" value=\"1\"/></wap-provisioningdoc>",
          u"<wap-provisioningdoc><characteristic type=\"A\">", u"not xml"})
        EXPECT_EQ(Process(bad, E_INVALIDARG), u"(none)");
    // The first refused document set N under A before its unknown element, so finding N here would
    // mean that document was partly applied.
    EXPECT_EQ(qb::GetDeviceConfigParm({u"A"}, u"N", &value), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
        << "a refused document changes nothing";

    LPWSTR answer = nullptr;
    // The metadata flag on its own, without CFGFLAG_PROCESS, is refused.
    EXPECT_EQ(CeProcessDeviceConfig(u"<wap-provisioningdoc/>", CFGFLAG_METADATA, &answer), E_INVALIDARG);
}

// Whatever names a document gave its parms, a query lists every one of them.
TEST_F(Rapi, ConfigurationManagerListsLongParmNames) {
    // At 300 characters the name does not fit a buffer of 256 or 260. The second, short parm shows
    // that the listing also goes on after the long one.
    std::u16string longName(300, u'n');
    Process((u"<wap-provisioningdoc><characteristic type=\"L\"><parm name=\"" + longName +
             u"\" value=\"1\"/><parm name=\"short\" value=\"2\"/></characteristic></wap-provisioningdoc>")
                .c_str());
    // Here the query stands directly under the root, with no characteristic around it.
    std::u16string answer = Process(u"<wap-provisioningdoc><characteristic-query type=\"L\"/></wap-provisioningdoc>");
    EXPECT_NE(answer.find(u"<parm name=\"" + longName + u"\" value=\"1\"/>"), std::u16string::npos);
    EXPECT_NE(answer.find(u"<parm name=\"short\" value=\"2\"/>"), std::u16string::npos);
}

// A document refused anywhere changes nothing, not even the parms that come
// before the refused part: names too long for the tree are seen before
// anything is written.
TEST_F(Rapi, ARefusedDocumentWritesNoneOfItsParms) {
    // The two sides of the limit: 16383 characters is the longest parm name accepted, and one more
    // is refused.
    const std::u16string tooLong(16384, u'n'), longest(16383, u'n');
    // The same length check holds for setting, querying and removing a parm, even though a query
    // would write nothing. The fourth case does the same for a characteristic's type, with 256
    // characters.
    for (const std::u16string& bad :
         {u"<parm name=\"" + tooLong + u"\" value=\"2\"/>", u"<parm-query name=\"" + tooLong + u"\"/>",
          u"<noparm name=\"" + tooLong + u"\"/>", u"<characteristic type=\"" + std::u16string(256, u't') + u"\"/>"}) {
        // The valid parm First comes ahead of the bad part on purpose: a manager that wrote while
        // it was still reading would leave it behind.
        std::u16string doc = u"<wap-provisioningdoc><characteristic type=\"A\"><parm name=\"First\" value=\"1\"/>" +
                             bad + u"</characteristic></wap-provisioningdoc>";
        EXPECT_EQ(Process(doc.c_str(), E_INVALIDARG), u"(none)");
        std::u16string value;
        EXPECT_EQ(qb::GetDeviceConfigParm({u"A"}, u"First", &value), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    // The same shape of document with a name exactly at the limit must go through, so the refusals
    // above are due to length alone.
    std::u16string doc = u"<wap-provisioningdoc><characteristic type=\"A\"><parm name=\"First\" value=\"1\"/>"
                         u"<parm name=\"" + longest + u"\" value=\"2\"/></characteristic></wap-provisioningdoc>";
    Process(doc.c_str());
    std::u16string value;
    EXPECT_EQ(qb::GetDeviceConfigParm({u"A"}, longest, &value), S_OK) << "the longest name the tree holds";
}

TEST_F(Rapi, AResponderStandsInForTheManager) {
    // The responder gets the document and the flags, and fills in the result code and the answer
    // itself. Its empty optional reaches the caller as a null pointer, not as an empty string.
    qb::SetDeviceConfigResponder([](std::u16string_view, DWORD, HRESULT* hr, std::optional<std::u16string>* answer) {
        *hr = S_OK;
        *answer = std::nullopt;
        return true;
    });
    LPWSTR answer = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(CeProcessDeviceConfig(u"<wap-provisioningdoc/>", CFGFLAG_PROCESS, &answer), S_OK);
    EXPECT_EQ(answer, nullptr);
    // An armed fault wins over the responder, which is still installed and would have answered
    // S_OK.
    qb::ScopedFault fault("CeProcessDeviceConfig", static_cast<DWORD>(E_ACCESSDENIED));
    EXPECT_EQ(CeProcessDeviceConfig(u"<wap-provisioningdoc/>", CFGFLAG_PROCESS, &answer), E_ACCESSDENIED);
}

}  // namespace
