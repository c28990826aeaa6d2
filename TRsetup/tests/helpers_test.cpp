// The setup library's helpers: joining a folder and a name, formatting a
// string of its table, and deleting a change database.
#include "DeviceWorld.h"
#include "SetupHelpers.h"
#include "TRsetupRes.h"

#include "shared/ChangeDb.h"
#include "shared/ChangeDbDefs.h"
#include "shared/ChangeDbVolume.h"

namespace {

// Each row checks both the returned bool and the output string. The separator may come from the
// folder, the name or the call itself, and the result holds it once.
TEST(SetupHelpers, AppendPathComponentPutsOneBackslash) {
    struct Case {
        const char16_t* folder;
        const char16_t* name;
        const char16_t* expected;  // nullptr: refused
    };
    // An empty folder is accepted and adds no backslash, so the name comes back alone, while a
    // null folder or name is refused.
    const Case cases[] = {
        {u"\\Program Files\\Quillbridge", u"TRres.dll", u"\\Program Files\\Quillbridge\\TRres.dll"},
        {u"\\Program Files\\Quillbridge\\", u"TRres.dll", u"\\Program Files\\Quillbridge\\TRres.dll"},
        {u"\\Windows", u"\\TRres.dll", u"\\Windows\\TRres.dll"},
        {u"", u"TRres.dll", u"TRres.dll"},
        {u"\\", u"TRres.dll", u"\\TRres.dll"},
        {nullptr, u"TRres.dll", nullptr},
        {u"\\Windows", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // The preset text is a marker: for a refused row it must still be there afterwards, which
        // shows that a refusal leaves the caller's string alone.
        std::u16string out = u"unchanged";
        EXPECT_EQ(AppendPathComponent(c.folder, c.name, &out), c.expected != nullptr);
        EXPECT_EQ(out, c.expected ? c.expected : u"unchanged");
    }
}

// TEST_F uses the fixture's class name as the suite name, so this empty subclass lets the tests
// below run on DeviceWorld under a name of their own.
class SetupLibrary : public DeviceWorld {};

TEST_F(SetupLibrary, FormatsItsDocumentsWhateverTheInsertsLength) {
    Install(u"\\Windows\\TRsetup.dll", "TRsetup");
    // Loaded as a data file, the module gives access to its resources without its DllMain being
    // run.
    HMODULE m = LoadLibraryExW(u"\\Windows\\TRsetup.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(m, nullptr);
    // 3000 characters exceed the 1024 that wsprintf can produce, so formatting through a buffer of
    // that size would fail the searches below.
    std::u16string longName(3000, u'n');
    std::u16string doc = FormatResourceString(m, IDS_ACCOUNT_DOCUMENT, u"{ID}", longName.c_str(), u"Tessaril");
    // The pattern runs on to the closing quote and slash, so a name cut short anywhere would not
    // match.
    EXPECT_NE(doc.find(u"<characteristic type=\"{ID}\"><parm name=\"SERVICENAME\" value=\"" + longName + u"\"/>"),
              std::u16string::npos);
    // The insert after the long one must arrive too, not just the text before it.
    EXPECT_NE(doc.find(u"<parm name=\"SERVICETYPE\" value=\"Tessaril\"/>"), std::u16string::npos);
    // The configuration manager takes the account as written: one line, the
    // six parms in this order, each element closed in itself.
    EXPECT_EQ(FormatResourceString(m, IDS_ACCOUNT_DOCUMENT, u"{ID}", u"Name", u"Tessaril"),
              u"<wap-provisioningdoc><characteristic type=\"EMAIL2\"><characteristic type=\"{ID}\">"
              u"<parm name=\"SERVICENAME\" value=\"Name\"/><parm name=\"SERVICETYPE\" value=\"Tessaril\"/>"
              u"<parm name=\"INSERVER\" value=\"localhost\"/><parm name=\"OUTSERVER\" value=\"localhost\"/>"
              u"<parm name=\"AUTHNAME\" value=\"\"/><parm name=\"REPLYADDR\" value=\"\"/>"
              u"</characteristic></characteristic></wap-provisioningdoc>");
    EXPECT_EQ(FormatResourceString(m, IDS_REMOVAL_DOCUMENT, u"{ID}"),
              u"<wap-provisioningdoc><characteristic type=\"EMAIL2\"><nocharacteristic type=\"{ID}\"/>"
              u"</characteristic></wap-provisioningdoc>");
    // An unknown id gives an empty string, and the insert passed with it does not show up.
    EXPECT_EQ(FormatResourceString(m, 999, u"x"), u"") << "no such string";
    // Released only after the last lookup, since each one reads from this module.
    FreeLibrary(m);
}

TEST_F(SetupLibrary, DeletesAChangeDatabaseByName) {
    CChangeDbVolume volume;
    // OPEN_ALWAYS creates the volume file when there is none. The mount comes first because the
    // calls below take their volume id from it.
    ASSERT_EQ(volume.Mount(CHGDB_VOLUME_PATH, OPEN_ALWAYS), S_OK);
    for (const char16_t* name : {CHGDB_CONTACTS, CHGDB_MESSAGES}) CChangeDb::Create(name, 0, nullptr, 0, nullptr,
                                                                                   volume.VolumeId());
    DeleteNotifDatabase(volume.VolumeId(), CHGDB_MESSAGES);
    DeleteNotifDatabase(volume.VolumeId(), CHGDB_CALENDAR);  // never made: nothing to do
    CChangeDb db;
    EXPECT_NE(db.Open(CHGDB_MESSAGES, 0, 0, volume.VolumeId()), S_OK);
    // The neighbour in the same volume must still open, so the deletion went by name and spared
    // the rest.
    EXPECT_EQ(db.Open(CHGDB_CONTACTS, 0, 0, volume.VolumeId()), S_OK);
}

}  // namespace
