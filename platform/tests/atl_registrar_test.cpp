/*
 * Runs registration scripts through ATL::CRegObject and reads the outcome back from the registry
 * with the qb::Reg helpers. The Registrar fixture gives each test its own object and works under
 * the key QbRgs, which TearDown deletes from both hives so that one test's keys can't satisfy or
 * break the next. A test typically adds replacements or seeds keys first, runs a script from a
 * string or a module resource, then checks both what changed and what had to stay. Failures are
 * provoked by malformed scripts, by excessive nesting, or by an armed fault that makes a chosen
 * registry write fail.
 */
#include <atl/registrar.h>
#include <qb/registry.h>
#include <win/windows.h>

#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/resources.h>
#include <qb/text.h>
#include <qb/world.h>

#include <gtest/gtest.h>

namespace {

// Gives values as text with their type, which lets a test check binary and multi-string data that
// the string and DWORD getters don't cover.
std::string Dump(const char16_t* path) { return qb::RegDump(qb::Current(), HKEY_CLASSES_ROOT, path); }

class Registrar : public ::testing::Test {
protected:
    void TearDown() override {
        // Unregistering isn't enough to clean up: a script that marks QbRgs as NoRemove leaves it
        // behind.
        qb::RegDeleteTreeOf(qb::Current(), HKEY_CLASSES_ROOT, u"QbRgs");
        qb::RegDeleteTreeOf(qb::Current(), HKEY_CURRENT_USER, u"QbRgs");
    }
    ATL::CRegObject reg;
};

// The raw literal matters for List: backslash and zero reach the parser as two characters, and the
// parser turns them into the separator between the strings a and b. Names between percent signs
// are filled in from AddReplacement, while a doubled percent sign stands for one, so '100%%' is
// stored as 100%.
const char16_t kScript[] = uR"(
HKCR
{
    NoRemove QbRgs
    {
        App.Thing.1 = s 'Thing Class'
        {
            CLSID = s '%CLSID%'
        }
        ForceRemove Fresh = s '%MODULE%'
        {
            val ThreadingModel = s 'Apartment'
            val Count = d '42'
            val Hex = d 0x10
            val Blob = b '00ff7F'
            val List = m 'a\0b'
            'Empty Key'
        }
        NoRemove Kept
        {
            val Added = s 'yes'
        }
        Delete Gone
        {00000000-0000-0000-0000-0000000000AB} = s 'braced'
    }
}
HKCU { QbRgs = s '100%%' }
)";

TEST_F(Registrar, RegistersAndUnregisters) {
    ASSERT_EQ(reg.AddReplacement(u"MODULE", u"C:\\Program Files\\It's\\x.dll"), S_OK);
    ASSERT_EQ(reg.AddReplacement(u"CLSID", u"{00000000-0000-0000-0000-000000000001}"), S_OK);
    auto& m = qb::Current();
    // One seed for each modifier: Stale must vanish because ForceRemove empties Fresh first, Mine
    // must survive because Kept is only opened, and Gone has a subkey so that Delete has to take a
    // whole subtree.
    qb::RegSetString(m, HKEY_CLASSES_ROOT, u"QbRgs\\Fresh\\Stale", u"", u"old");
    qb::RegSetString(m, HKEY_CLASSES_ROOT, u"QbRgs\\Kept", u"Mine", u"stays");
    qb::RegSetString(m, HKEY_CLASSES_ROOT, u"QbRgs\\Gone\\Sub", u"", u"x");
    ASSERT_EQ(reg.StringRegister(kScript), S_OK);

    std::u16string s;
    EXPECT_EQ(qb::RegGetString(m, HKEY_CLASSES_ROOT, u"QbRgs\\App.Thing.1", u"", &s), ERROR_SUCCESS);
    EXPECT_EQ(s, u"Thing Class");
    EXPECT_EQ(qb::RegGetString(m, HKEY_CLASSES_ROOT, u"QbRgs\\App.Thing.1\\CLSID", u"", &s), ERROR_SUCCESS);
    EXPECT_EQ(s, u"{00000000-0000-0000-0000-000000000001}");
    // A quote in a replacement is text, not script.
    EXPECT_EQ(qb::RegGetString(m, HKEY_CLASSES_ROOT, u"QbRgs\\Fresh", u"", &s), ERROR_SUCCESS);
    EXPECT_EQ(s, u"C:\\Program Files\\It's\\x.dll");
    EXPECT_FALSE(qb::RegKeyExists(m, HKEY_CLASSES_ROOT, u"QbRgs\\Fresh\\Stale"));  // ForceRemove
    EXPECT_TRUE(qb::RegKeyExists(m, HKEY_CLASSES_ROOT, u"QbRgs\\Fresh\\Empty Key"));
    EXPECT_FALSE(qb::RegKeyExists(m, HKEY_CLASSES_ROOT, u"QbRgs\\Gone"));  // Delete
    EXPECT_EQ(qb::RegGetString(m, HKEY_CLASSES_ROOT, u"QbRgs\\{00000000-0000-0000-0000-0000000000AB}", u"", &s),
              ERROR_SUCCESS);
    DWORD d = 0;
    EXPECT_EQ(qb::RegGetDword(m, HKEY_CLASSES_ROOT, u"QbRgs\\Fresh", u"Count", &d), ERROR_SUCCESS);
    EXPECT_EQ(d, 42u);
    EXPECT_EQ(qb::RegGetDword(m, HKEY_CLASSES_ROOT, u"QbRgs\\Fresh", u"Hex", &d), ERROR_SUCCESS);
    // The script wrote 0x10 without quotes, so this covers both the unquoted form and the
    // hexadecimal prefix: 0x10 is 16.
    EXPECT_EQ(d, 16u);
    // Type 3 is REG_BINARY. The mixed-case digits 00ff7F come back as the bytes 00, ff and 7f,
    // which shows that they were parsed rather than stored as text.
    std::string dump = Dump(u"QbRgs\\Fresh");
    EXPECT_NE(dump.find("\"ThreadingModel\"=sz:Apartment"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"Blob\"=hex(3):00,ff,7f"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"List\"=multi:a|b||"), std::string::npos) << dump;
    EXPECT_EQ(qb::RegGetString(m, HKEY_CURRENT_USER, u"QbRgs", u"", &s), ERROR_SUCCESS);
    EXPECT_EQ(s, u"100%");

    // The same script drives removal. Keys without NoRemove go with their subkeys, whereas a
    // NoRemove key stays and loses just the values the script lists, so Kept drops Added but
    // retains Mine. QbRgs under HKCU carries no NoRemove and disappears.
    ASSERT_EQ(reg.StringUnregister(kScript), S_OK);
    EXPECT_TRUE(qb::RegKeyExists(m, HKEY_CLASSES_ROOT, u"QbRgs"));  // NoRemove
    EXPECT_FALSE(qb::RegKeyExists(m, HKEY_CLASSES_ROOT, u"QbRgs\\App.Thing.1"));
    EXPECT_FALSE(qb::RegKeyExists(m, HKEY_CLASSES_ROOT, u"QbRgs\\Fresh"));
    EXPECT_EQ(qb::RegGetString(m, HKEY_CLASSES_ROOT, u"QbRgs\\Kept", u"Mine", &s), ERROR_SUCCESS);  // not listed
    EXPECT_NE(qb::RegGetString(m, HKEY_CLASSES_ROOT, u"QbRgs\\Kept", u"Added", &s), ERROR_SUCCESS);
    EXPECT_FALSE(qb::RegKeyExists(m, HKEY_CURRENT_USER, u"QbRgs"));
}

TEST_F(Registrar, ScriptsThatDoNotParseChangeNothing) {
    // The number 4294967296 is 2^32, one more than a DWORD can hold. The last entry starts with a
    // complete, valid block and ends with a stray brace, so it passes only if the entire script is
    // checked before the first key is written.
    const char16_t* bad[] = {
        u"HKCR { QbRgs { A = s 'x' }",           // unclosed
        u"HKXX { QbRgs }",                       // unknown root
        u"HKCR { QbRgs = q 'x' }",               // unknown type
        u"HKCR { QbRgs = d 'twelve' }",          // not a number
        u"HKCR { QbRgs = d '4294967296' }",      // too large
        u"HKCR { QbRgs = b '0' }",               // odd hex
        u"HKCR { QbRgs = s '%NOSUCH%' }",        // unknown replacement
        u"HKCR { QbRgs = s 'open }",             // unterminated quote
        u"HKCR { val X = s 'y' }",               // value outside a key
        u"HKCR { 'a\\b' }",                      // a path, not a key name
        u"HKCR { QbRgs } HKCR { QbRgs = s 'x' } }",
    };
    for (const char16_t* script : bad) {
        // The script text is attached to both checks because the loop would otherwise not show
        // which entry failed.
        EXPECT_EQ(reg.StringRegister(script), DISP_E_EXCEPTION) << qb::ToUtf8(script);
        EXPECT_FALSE(qb::RegKeyExists(qb::Current(), HKEY_CLASSES_ROOT, u"QbRgs")) << qb::ToUtf8(script);
    }
}

TEST_F(Registrar, AFailedRegistrationIsTakenBack) {
    qb::RegKeyExists(qb::Current(), HKEY_CLASSES_ROOT, u"QbRgs");  // the hive exists before the fault is armed
    // The last argument is the number of calls let through before the fault strikes: A's default
    // value is written, then B's is denied.
    qb::ScopedFault fault("RegSetValueEx", ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ(reg.StringRegister(u"HKCR { QbRgs { A = s 'one' B = s 'two' } }"), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    // QbRgs itself was created by the failed run, so it has to go too, along with A, whose write
    // had succeeded.
    EXPECT_FALSE(qb::RegKeyExists(qb::Current(), HKEY_CLASSES_ROOT, u"QbRgs"));
}

// The keys and values that were there before a failed registration stay as
// they were: only what the run created goes, what it changed or removed
// comes back.
TEST_F(Registrar, AFailedRegistrationTakesBackOnlyWhatItDid) {
    auto& m = qb::Current();
    // Three kinds of earlier content: a nested value the script never mentions, a value it
    // overwrites, and a subtree that ForceRemove deletes before the failure.
    ASSERT_EQ(qb::RegSetString(m, HKEY_CURRENT_USER, u"QbRgs\\Existing\\Deep", u"Keep", u"mine"), ERROR_SUCCESS);
    ASSERT_EQ(qb::RegSetString(m, HKEY_CURRENT_USER, u"QbRgs\\Existing", u"Changed", u"before"), ERROR_SUCCESS);
    ASSERT_EQ(qb::RegSetDword(m, HKEY_CURRENT_USER, u"QbRgs\\Forced\\Child", u"Old", 7), ERROR_SUCCESS);
    // Set values: Changed, New's default, Forced's default, then Last's X fails.
    qb::ScopedFault fault("RegSetValueEx", ERROR_ACCESS_DENIED, 3);
    EXPECT_EQ(reg.StringRegister(uR"(HKCU { QbRgs {
                  Existing { val Changed = s 'after' New = s 'n' }
                  ForceRemove Forced = s 'f'
                  Last { val X = s 'x' } } })"),
              HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    std::u16string s;
    DWORD d = 0;
    EXPECT_EQ(qb::RegGetString(m, HKEY_CURRENT_USER, u"QbRgs\\Existing\\Deep", u"Keep", &s), ERROR_SUCCESS);
    EXPECT_EQ(s, u"mine");
    EXPECT_EQ(qb::RegGetString(m, HKEY_CURRENT_USER, u"QbRgs\\Existing", u"Changed", &s), ERROR_SUCCESS);
    EXPECT_EQ(s, u"before");
    EXPECT_FALSE(qb::RegKeyExists(m, HKEY_CURRENT_USER, u"QbRgs\\Existing\\New"));
    EXPECT_EQ(qb::RegGetDword(m, HKEY_CURRENT_USER, u"QbRgs\\Forced\\Child", u"Old", &d), ERROR_SUCCESS);
    EXPECT_EQ(d, 7u);
    // Forced had no default value before the run, so the 'f' written to it must be gone, not
    // merely the old child restored.
    EXPECT_NE(qb::RegGetString(m, HKEY_CURRENT_USER, u"QbRgs\\Forced", u"", &s), ERROR_SUCCESS);
    EXPECT_FALSE(qb::RegKeyExists(m, HKEY_CURRENT_USER, u"QbRgs\\Last"));
}

// Nesting is bounded, so a script of thousands of nested keys is refused
// rather than exhausting the stack; nesting within the bound works.
TEST_F(Registrar, DeeplyNestedScriptsAreRefused) {
    // Builds balanced scripts, so depth is the only reason to refuse one. For example, nested(2)
    // yields HKCR { QbRgs { k { k } } }.
    auto nested = [](int depth) {
        std::u16string script = u"HKCR { QbRgs";
        for (int i = 0; i < depth; ++i) script += u" { k";
        for (int i = 0; i < depth; ++i) script += u" }";
        return script + u" }";
    };
    EXPECT_EQ(reg.StringRegister(nested(50000).c_str()), DISP_E_EXCEPTION);
    EXPECT_FALSE(qb::RegKeyExists(qb::Current(), HKEY_CLASSES_ROOT, u"QbRgs"));
    ASSERT_EQ(reg.StringRegister(nested(100).c_str()), S_OK);
    // Checking the innermost of the 100 levels is enough, since a registry key can't exist without
    // its parents.
    std::u16string deepest = u"QbRgs";
    for (int i = 0; i < 100; ++i) deepest += u"\\k";
    EXPECT_TRUE(qb::RegKeyExists(qb::Current(), HKEY_CLASSES_ROOT, deepest));
    EXPECT_EQ(reg.StringUnregister(nested(100).c_str()), S_OK);
    EXPECT_FALSE(qb::RegKeyExists(qb::Current(), HKEY_CLASSES_ROOT, u"QbRgs"));
}

// The bytes c3 a9 are the UTF-8 form of U+00E9, which the test expects as a single character in
// the registry.
const char kUtf8Script[] = "HKCR { QbRgs = s 'from utf-8 \xc3\xa9' }";
// Little-endian UTF-16 with its byte-order mark FF FE, spelling HKCR { QbRgs }. It sets no value,
// as removal needs only the key's name.
const unsigned char kUtf16Script[] = {0xFF, 0xFE, 'H', 0, 'K', 0, 'C', 0, 'R', 0, ' ', 0, '{', 0, ' ', 0, 'Q', 0,
                                      'b', 0, 'R', 0, 'g', 0, 's', 0, ' ', 0, '}', 0};
const qb::StringResource kNoStrings[] = {{1, u""}};
// The sizes differ on purpose: the string literal ends in a null that isn't part of the script,
// while the byte array has none to subtract.
const qb::Resource kScripts[] = {{u"REGISTRY", MAKEINTRESOURCEW(101), kUtf8Script, sizeof kUtf8Script - 1},
                                 {u"REGISTRY", MAKEINTRESOURCEW(102), kUtf16Script, sizeof kUtf16Script}};
const qb::ResourceTable kScriptTable = {kNoStrings, 1, kScripts, 2};

TEST_F(Registrar, ScriptsFromResources) {
    qb::RegisterBuiltinModule(u"qbrgs.dll", {}, &kScriptTable);
    ASSERT_EQ(reg.ResourceRegister(u"qbrgs.dll", 101, u"REGISTRY"), S_OK);
    std::u16string s;
    EXPECT_EQ(qb::RegGetString(qb::Current(), HKEY_CLASSES_ROOT, u"QbRgs", u"", &s), ERROR_SUCCESS);
    EXPECT_EQ(s, u"from utf-8 \u00e9");
    // Registers from one resource and unregisters from the other, so both encodings are exercised
    // on the same key.
    ASSERT_EQ(reg.ResourceUnregister(u"qbrgs.dll", 102, u"REGISTRY"), S_OK);
    EXPECT_FALSE(qb::RegKeyExists(qb::Current(), HKEY_CLASSES_ROOT, u"QbRgs"));
    // The module is known but has no resource 103, which gives a specific error. For a module that
    // can't be found, the next check asks only for some failure code.
    EXPECT_EQ(reg.ResourceRegister(u"qbrgs.dll", 103, u"REGISTRY"), HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_FALSE(SUCCEEDED(reg.ResourceRegister(u"C:\\nowhere\\none.dll", 101, u"REGISTRY")));
}

}  // namespace
