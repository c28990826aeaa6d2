// Partnership and device checks against a partnership record on the
// desktop and the device's registry and configuration manager.
#include "Library.h"

#include <desktop/cesvc.h>
#include <desktop/rapi.h>
#include <qb/deviceconfig.h>
#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/partnership.h>
#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/com.h>
#include <win/oleauto.h>
#include <win/registry.h>
#include <win/xml.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Neither TRUE nor FALSE, so a flag that still holds it shows that the call did not write its
// output.
constexpr BOOL kUntouched = 7;
constexpr const char16_t* kContacts = u"{0DD8685C-E272-4FCB-9ECF-2EAD7EA2497B}";

// Responder, faults and connection are state shared by the whole process, so TearDown resets them
// even after a failed assertion; otherwise the next test would meet them.
class Checks : public ::testing::Test {
protected:
    void SetUp() override { FreshPartnership(); }
    void TearDown() override {
        qb::SetDeviceConfigResponder(nullptr);
        qb::ClearModuleFaults();
        qb::ClearFaults();
        qb::DisconnectDevice();
    }
    // Writes under the key of kDevice's partnership, in the desktop's current-user hive. A test
    // that connects another device id will therefore not see the value.
    static void SetDisabled(DWORD value) {
        qb::RegSetDword(qb::Desktop(), HKEY_CURRENT_USER,
                        qb::PartnershipKeyPath(kDevice) + u"\\Services\\Synchronization\\Objects\\Message", u"Disabled",
                        value);
    }
};

TEST_F(Checks, ObjectTypeEnabledInThePartnership) {
    struct Case {
        const char* what;
        std::function<void()> setup;
        HRESULT hr;
        BOOL flag;
    };
    // The registry value is a negative: 0 means enabled, and the nonzero values tried here mean
    // disabled. Every failing case must leave the flag alone.
    const Case cases[] = {
        {"Disabled 0", [] { SetDisabled(0); }, S_OK, TRUE},
        {"Disabled 1", [] { SetDisabled(1); }, S_OK, FALSE},
        {"Disabled 2", [] { SetDisabled(2); }, S_OK, FALSE},
        {"type not registered", [] {}, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), kUntouched},
        {"no Disabled value",
         [] {
             // Creates the type's key with some other value in it, so that a missing Disabled is
             // tested apart from a missing key. Both give the same error.
             qb::RegSetString(qb::Desktop(), HKEY_CURRENT_USER,
                              qb::PartnershipKeyPath(kDevice) + u"\\Services\\Synchronization\\Objects\\Message",
                              u"Store", u"VX.WinCE.OE.4");
         },
         HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), kUntouched},
        {"no device", [] { qb::DisconnectDevice(); }, E_FAIL, kUntouched},
        {"guest device", [] { qb::ConnectDevice(0xFFFFFFFF); }, E_FAIL, kUntouched},
        {"no partnership", [] { qb::ConnectDevice(0x1234); }, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), kUntouched},
    };
    for (const Case& c : cases) {
        for (bool wide : {false, true}) {
            // The partnership is rebuilt for each form of the call because a setup may disconnect
            // the device or write values that the next round must not see.
            FreshPartnership();
            c.setup();
            BOOL flag = kUntouched;
            HRESULT hr =
                wide ? Cvwm().checkProviderEnabledW(u"Message", &flag) : Cvwm().checkProviderEnabledA("Message", &flag);
            EXPECT_EQ(hr, c.hr) << c.what << (wide ? " (W)" : " (A)");
            EXPECT_EQ(flag, c.flag) << c.what << (wide ? " (W)" : " (A)");
        }
    }
}

TEST_F(Checks, ObjectTypeRegisteredOnTheDevice) {
    // This goes into the device's own registry, not the desktop partnership used by the test
    // above. It stays in place for all four cases, so the disconnected one fails to find it only
    // for lack of a connection.
    qb::RegSetString(qb::Device(), HKEY_LOCAL_MACHINE, u"Windows CE Services\\Synchronization\\Objects\\Message",
                     u"Store", u"Tessaril.dll");
    struct Case {
        const char* type;
        bool connected;
        BOOL flag;
    };
    // "MESSAGE" finds the key because registry key names ignore case. Without a device the answer
    // is FALSE rather than an error, unlike checkProviderEnabled, which returns E_FAIL.
    for (const Case& c : {Case{"Message", true, TRUE}, Case{"MESSAGE", true, TRUE}, Case{"Address", true, FALSE},
                          Case{"Message", false, FALSE}}) {
        if (c.connected) {
            qb::ConnectDevice(kDevice);
        } else {
            qb::DisconnectDevice();
        }
        BOOL flag = kUntouched;
        EXPECT_EQ(Cvwm().ceCheckProviderEnabledA(c.type, &flag), S_OK) << c.type;
        EXPECT_EQ(flag, c.flag) << c.type << " connected " << c.connected;
        // Reset so that the wide call cannot pass on the value the 8-bit call left behind.
        flag = kUntouched;
        EXPECT_EQ(Cvwm().ceCheckProviderEnabledW(qb::ToUtf16(c.type).c_str(), &flag), S_OK);
        EXPECT_EQ(flag, c.flag);
    }
}

TEST_F(Checks, LocalDataSourceOfTheConnectedPartnership) {
    BSTR guid = nullptr;
    ASSERT_EQ(Cvwm().getConnectedDeviceLocalSourceGUID(&guid), S_OK);
    EXPECT_EQ(std::u16string(guid, SysStringLen(guid)), kSource);
    SysFreeString(guid);

    // This id stands for a guest device. The pointer is cleared first because its string has just
    // been freed, and the last check then shows that neither failing call stored anything.
    qb::ConnectDevice(0xFFFFFFFF);
    guid = nullptr;
    EXPECT_EQ(Cvwm().getConnectedDeviceLocalSourceGUID(&guid), E_INVALIDARG) << "the store's own answer";
    qb::DisconnectDevice();
    EXPECT_EQ(Cvwm().getConnectedDeviceLocalSourceGUID(&guid), E_FAIL);
    EXPECT_EQ(guid, nullptr);
}

// The device's answers, modelled on its Sync configuration tree.
TEST_F(Checks, DeviceProviderEnabledFromTheSyncTree) {
    struct Case {
        const char* what;
        // The text is handed to the device as it is. "1" and "-1" both read as true, while text
        // that is no boolean comes back as a type mismatch instead of FALSE.
        const char16_t* enabled;  // NULL: no such parm on the device
        HRESULT hr;
        BOOL flag;
    };
    const Case cases[] = {
        {"1", u"1", S_OK, TRUE},
        {"-1", u"-1", S_OK, TRUE},
        {"0", u"0", S_OK, FALSE},
        {"not a boolean", u"maybe", DISP_E_TYPEMISMATCH, kUntouched},
        {"no parm", nullptr, S_FALSE, kUntouched},
    };
    for (const Case& c : cases) {
        FreshPartnership();
        if (c.enabled) {
            ASSERT_EQ(qb::SetDeviceConfigParm(ProviderPath(kContacts), u"Enabled", c.enabled), S_OK);
        }
        // A second provider that is enabled in every case. If the library picked up just any
        // Enabled parm, the "0" and "no parm" cases would wrongly come out as TRUE.
        qb::SetDeviceConfigParm(ProviderPath(u"{OTHER}"), u"Enabled", u"1");
        BOOL flag = kUntouched;
        EXPECT_EQ(Cvwm().checkSyncObjEnabledA("{0DD8685C-E272-4FCB-9ECF-2EAD7EA2497B}", &flag), c.hr) << c.what;
        EXPECT_EQ(flag, c.flag) << c.what;
    }
}

// Runs the provider query and the settings query against the same failures. Both must return the
// same code and leave their output as it was.
TEST_F(Checks, DeviceQueriesFailSoundly) {
    qb::SetDeviceConfigParm(ProviderPath(kContacts), u"Enabled", u"1");
    struct Case {
        const char* what;
        std::function<void()> setup;
        HRESULT hr;
    };
    // Replaces the device's reply with a given result and text. Returning true from the responder
    // means it has answered; the lambda copies its captures because it outlives this call.
    auto answer = [](std::optional<std::u16string> text, HRESULT result) {
        qb::SetDeviceConfigResponder([=](std::u16string_view, DWORD, HRESULT* hr, std::optional<std::u16string>* a) {
            *hr = result;
            *a = text;
            return true;
        });
    };
    const Case cases[] = {
        {"no device", [] { qb::DisconnectDevice(); }, E_FAIL},
        {"call missing from the remote library", [] { qb::SetExportMissing(u"rapi.dll", static_cast<WORD>(25), true); },
         E_FAIL},
        {"partnership without a data source",
         [] {
             qb::MachineScope desktop(qb::Desktop());
             HKEY key = nullptr;
             if (RegOpenKeyExW(HKEY_CURRENT_USER, qb::PartnershipKeyPath(kDevice).c_str(), 0, KEY_ALL_ACCESS, &key) ==
                 ERROR_SUCCESS) {
                 // Only the one value goes. The partnership key stays, so the error comes from the
                 // missing data source and not from a missing partnership.
                 RegDeleteValueW(key, u"LocalDataSourceGUID");
                 RegCloseKey(key);
             }
         },
         HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {"call fails", [] { qb::InjectFault("CeProcessDeviceConfig", static_cast<DWORD>(E_ACCESSDENIED)); },
         E_ACCESSDENIED},
        {"success without a document", [=] { answer(std::nullopt, S_OK); }, S_FALSE},
        {"answer that does not parse", [=] { answer(u"<wap-provisioningdoc><parm", S_OK); }, S_FALSE},
        {"answer whose entities would blow up when read",
         [=] {
             // One entity of 4000 characters, referenced 1000 times, would grow a document of a
             // few thousand characters to four million when expanded.
             std::u16string bomb = u"<!DOCTYPE w [<!ENTITY a \"" + std::u16string(4000, u'1') +
                                   u"\">]><wap-provisioningdoc><parm name=\"Enabled\" value=\"";
             for (int i = 0; i < 1000; ++i) bomb += u"&a;";
             // The second parm uses the entity too, so that the settings query, which asks for
             // ConflictResolution, meets the same kind of document.
             answer(bomb + u"\"/><parm name=\"ConflictResolution\" value=\"&a;&a;\"/></wap-provisioningdoc>", S_OK);
         },
         S_FALSE},
        {"DOM unavailable", [] { qb::InjectFault("CoCreateInstance", static_cast<DWORD>(REGDB_E_CLASSNOTREG)); },
         REGDB_E_CLASSNOTREG},
    };
    for (const Case& c : cases) {
        qb::ConnectDevice(kDevice);
        c.setup();
        BOOL flag = kUntouched;
        EXPECT_EQ(Cvwm().checkSyncObjEnabledW(kContacts, &flag), c.hr) << c.what;
        EXPECT_EQ(flag, kUntouched) << c.what;
        VARIANT v;
        VariantInit(&v);
        // The failure is set up again from a clean state, so that the second query meets it just
        // as the first did.
        qb::ClearFaults();
        c.setup();
        EXPECT_EQ(Cvwm().ceCheckDeviceSettingsW(u"ConflictResolution", &v), c.hr) << c.what;
        EXPECT_EQ(v.vt, VT_EMPTY) << c.what;
        qb::ClearFaults();
        qb::ClearModuleFaults();
        qb::SetDeviceConfigResponder(nullptr);
        FreshPartnership();
        // Enabled is put back to "1" for the next case, so a failure that did not take effect
        // would show as S_OK and TRUE instead of passing unnoticed.
        qb::SetDeviceConfigParm(ProviderPath(kContacts), u"Enabled", u"1");
    }
}

TEST_F(Checks, QueryDocumentsAreTheLibrarysTemplatesWithEscapedInserts) {
    std::u16string seen;
    // Records the query and then returns false, so the result codes below still come from the
    // normal configuration manager.
    qb::SetDeviceConfigResponder([&](std::u16string_view doc, DWORD flags, HRESULT*, std::optional<std::u16string>*) {
        seen = doc;
        EXPECT_EQ(flags, static_cast<DWORD>(CFGFLAG_PROCESS));
        return false;  // the manager answers as usual
    });
    BOOL flag = kUntouched;
    // The result is of no interest here; the call only makes the library send its document.
    Cvwm().checkSyncObjEnabledW(u"{P}", &flag);
    EXPECT_EQ(seen,
              u"<wap-provisioningdoc><characteristic type=\"Sync\"><characteristic type=\"Sources\"><characteristic "
              u"type=\"{6B29FC40-CA47-1067-B31D-00DD010662DA}\"><characteristic type=\"Engines\"><characteristic "
              u"type=\"{176F4FFD-F20C-4BD4-BDD7-01D0726C567B}\"><characteristic type=\"Providers\"><characteristic "
              u"type=\"{P}\"><parm-query name=\"Enabled\" /></characteristic></characteristic></characteristic>"
              u"</characteristic></characteristic></characteristic></characteristic></wap-provisioningdoc>");

    VARIANT v;
    VariantInit(&v);
    // The name goes into an attribute, so <, & and the quotes must be escaped. S_FALSE rather than
    // a parse error shows that the device could read the document.
    EXPECT_EQ(Cvwm().ceCheckDeviceSettingsW(u"A<B&\"C\"", &v), S_FALSE) << "well-formed, and no such setting";
    EXPECT_NE(seen.find(u"<parm-query name=\"A&lt;B&amp;&quot;C&quot;\" />"), std::u16string::npos);
    EXPECT_NE(seen.find(u"<characteristic type=\"Settings\">"), std::u16string::npos);
    EXPECT_EQ(Cvwm().checkSyncObjEnabledW(u"{P>&'}", &flag), S_FALSE) << "well-formed, and no such provider";
    EXPECT_NE(seen.find(u"<characteristic type=\"{P&gt;&amp;&apos;}\"><parm-query name=\"Enabled\" />"),
              std::u16string::npos);
    EXPECT_EQ(flag, kUntouched);
}

TEST_F(Checks, DeviceSettingsComeBackAsTheAttributeText) {
    qb::SetDeviceConfigParm(SettingsPath(), u"ConflictResolution", u"2");
    qb::SetDeviceConfigParm(SettingsPath(), u"Caf\u00e9", u"x");
    VARIANT v;
    VariantInit(&v);
    // The variant goes in holding a string, which a caller may do. The result must replace it, not
    // leave the old text or type.
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"earlier value, cleared by the copy");
    ASSERT_EQ(Cvwm().ceCheckDeviceSettingsA("ConflictResolution", &v), S_OK);
    EXPECT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(v.bstrVal), u"2");
    VariantClear(&v);

    // In code page 1252 the byte E9 is the letter U+00E9, so the name matches the parm set above.
    // In UTF-8 that byte alone would not be valid text.
    qb::Current().SetAnsiCodePage(1252);
    EXPECT_EQ(Cvwm().ceCheckDeviceSettingsA("Caf\xe9", &v), S_OK);
    // Put back before the checks. The call above uses EXPECT rather than ASSERT so that this line
    // is reached even when it fails.
    qb::Current().SetAnsiCodePage(65001);
    EXPECT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(v.bstrVal), u"x") << "the name widened with the thread's code page";
    VariantClear(&v);

    struct Case {
        const char16_t* name;
        HRESULT hr;
    };
    // An apostrophe in a setting's name is an error, not a missing setting, whereas in a
    // provider's id it gave S_FALSE in the test above.
    for (const Case& c : {Case{u"Missing", S_FALSE}, Case{u"it's", E_FAIL}}) {
        VariantInit(&v);
        EXPECT_EQ(Cvwm().ceCheckDeviceSettingsW(c.name, &v), c.hr) << qb::ToUtf8(c.name);
        EXPECT_EQ(v.vt, VT_EMPTY);
    }
}

}  // namespace
