// Shell folders and path helpers.
#include <qb/faults.h>
#include <qb/text.h>
#include <qb/world.h>
#include <qb/worldtest.h>
#include <win/base.h>
#include <win/files.h>
#include <win/shell.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using KernelShell = qb::WorldTest;

// Every folder id is looked up twice, once per machine, and the answer must follow whichever
// machine is current. The failure cases come after the loop because they remove a folder that the
// loop expects to find.
TEST_F(KernelShell, SpecialFoldersOfBothMachines) {
    struct Case {
        int csidl;
        const char16_t* desktop;
        const char16_t* device;
    };
    for (const Case& c : {Case{CSIDL_LOCAL_APPDATA, u"C:\\Users\\user\\AppData\\Local", u"\\Application Data"},
                          Case{CSIDL_APPDATA, u"C:\\Users\\user\\AppData\\Roaming", u"\\Application Data"},
                          Case{CSIDL_PERSONAL, u"C:\\Users\\user\\Documents", u"\\My Documents"},
                          Case{CSIDL_PROGRAM_FILES, u"C:\\Program Files", u"\\Program Files"},
                          Case{CSIDL_WINDOWS, u"C:\\Windows", u"\\Windows"},
                          Case{CSIDL_SYSTEM, u"C:\\Windows\\System32", u"\\Windows"}}) {
        for (bool device : {false, true}) {
            // The scope is opened inside the loop body, so each pass undoes its own switch and the
            // checks after the loop run on the machine that was current before it.
            qb::MachineScope scope(device ? qb::Device() : qb::Desktop());
            WCHAR path[MAX_PATH];
            ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, path, c.csidl, FALSE)) << c.csidl;
            EXPECT_EQ(std::u16string(path), device ? c.device : c.desktop);
            EXPECT_TRUE(PathFileExistsW(path));  // every machine has them
        }
    }
    WCHAR path[MAX_PATH];
    // An id the shell does not know is refused even when the caller asks for creation. The BOOL
    // form can only say FALSE, while the HRESULT form names the reason.
    EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, 0x7e, TRUE));
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7e, nullptr, SHGFP_TYPE_CURRENT, path), E_INVALIDARG);

    // A removed folder comes back only when the caller asks for it.
    ASSERT_TRUE(RemoveDirectoryW(u"C:\\Users\\user\\Documents"));
    // These checks must run before the call with TRUE further down, which puts the folder back.
    EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_PERSONAL, FALSE));
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, path), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // With this flag the path is handed out without a look at the disk, so the call succeeds
    // although the folder is gone. The next check proves that nothing was created on the way.
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_DONT_VERIFY, nullptr, 0, path), S_OK);
    EXPECT_FALSE(PathFileExistsW(path));
    char pathA[MAX_PATH];
    // TRUE asks for creation, so this call brings the folder back; going through the A form covers
    // the narrow variant too.
    ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, pathA, CSIDL_PERSONAL, TRUE));
    EXPECT_STREQ(pathA, "C:\\Users\\user\\Documents");
    EXPECT_TRUE(PathFileExistsA(pathA));

    // The fault stays armed until the end of the test, so it has to come after every lookup that
    // should succeed.
    qb::ScopedFault fault("SHGetFolderPath", static_cast<DWORD>(E_FAIL));
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, path), E_FAIL);
}

// The path helpers work on text alone, so these tests need no fixture and none of the folders
// named here has to exist.
TEST(KernelPaths, AppendCombineAndCanonicalize) {
    struct Case {
        const char16_t* path;
        const char16_t* more;
        const char16_t* appended;
    };
    for (const Case& c : {Case{u"C:\\Users\\user\\AppData\\Local", u"Corvanta", u"C:\\Users\\user\\AppData\\Local\\Corvanta"},
                          Case{u"C:\\dir\\", u"\\file.txt", u"C:\\dir\\file.txt"},
                          Case{u"C:\\dir", u"Microsoft\\Windows Calendar\\Calendars", u"C:\\dir\\Microsoft\\Windows Calendar\\Calendars"},
                          Case{u"C:\\a\\b", u"..\\c", u"C:\\a\\c"}, Case{u"C:\\a", u".\\.\\x", u"C:\\a\\x"},
                          Case{u"\\Temp", u"1.body", u"\\Temp\\1.body"}, Case{u"", u"x", u"x"}}) {
        WCHAR buf[MAX_PATH];
        // PathAppendW edits its first argument in place, so each literal is copied into a full
        // MAX_PATH buffer, and the + 1 brings the terminator along.
        std::memcpy(buf, c.path, (qb::WLen(c.path) + 1) * sizeof(WCHAR));
        EXPECT_TRUE(PathAppendW(buf, c.more));
        EXPECT_EQ(std::u16string(buf), c.appended) << qb::ToUtf8(c.path) << " + " << qb::ToUtf8(c.more);
    }
    // A result past MAX_PATH leaves the buffer alone.
    WCHAR buf[MAX_PATH] = u"C:\\base";
    // 300 characters are more than MAX_PATH (260) on their own, whatever the base is.
    std::u16string longName(300, u'x');
    EXPECT_FALSE(PathAppendW(buf, longName.c_str()));
    EXPECT_EQ(std::u16string(buf), u"C:\\base");
    char bufA[MAX_PATH] = "C:\\Temp";
    EXPECT_TRUE(PathAppendA(bufA, "ATT1.tmp"));
    EXPECT_STREQ(bufA, "C:\\Temp\\ATT1.tmp");

    WCHAR out[MAX_PATH];
    // Unlike PathAppendW, PathCombineW takes a leading backslash as the root of the first path's
    // drive: C:\a\b with \x\y keeps only C: and gives C:\x\y. On success it returns the output
    // buffer itself.
    EXPECT_EQ(PathCombineW(out, u"C:\\a\\b", u"\\x\\y"), out);
    EXPECT_EQ(std::u16string(out), u"C:\\x\\y");
    // A second path with its own drive replaces the first one completely.
    EXPECT_EQ(PathCombineW(out, u"C:\\a", u"D:\\z"), out);
    EXPECT_EQ(std::u16string(out), u"D:\\z");
    EXPECT_EQ(PathCombineW(out, u"C:\\a", longName.c_str()), nullptr);
    // The single dot drops out, the first two .. cancel b and a, and the third finds only the
    // root, where it has no effect. What remains is C:\c.
    EXPECT_TRUE(PathCanonicalizeW(out, u"C:\\a\\.\\b\\..\\..\\..\\c"));
    EXPECT_EQ(std::u16string(out), u"C:\\c");
}

TEST(KernelPaths, NamePartsAndExtensions) {
    struct Case {
        const char16_t* path;
        const char16_t* fileName;
        const char16_t* extension;
        const char16_t* withoutFileSpec;  // nullptr: nothing removed
    };
    for (const Case& c : {Case{u"C:\\a\\b.c\\store.wab", u"store.wab", u".wab", u"C:\\a\\b.c"},
                          Case{u"C:\\a.b.c.wab", u"a.b.c.wab", u".wab", u"C:\\"},
                          Case{u"C:\\dir.x\\noext", u"noext", u"", u"C:\\dir.x"},
                          Case{u"C:\\", u"C:\\", u"", nullptr}, Case{u"\\Temp", u"Temp", u"", u"\\"},
                          Case{u"\\", u"\\", u"", nullptr}, Case{u"name. x", u"name. x", u"", u""},
                          Case{u"C:\\a\\dir\\", u"dir\\", u"", u"C:\\a\\dir"}}) {
        EXPECT_EQ(std::u16string(PathFindFileNameW(c.path)), c.fileName) << qb::ToUtf8(c.path);
        EXPECT_EQ(std::u16string(PathFindExtensionW(c.path)), c.extension) << qb::ToUtf8(c.path);
        WCHAR buf[MAX_PATH];
        std::memcpy(buf, c.path, (qb::WLen(c.path) + 1) * sizeof(WCHAR));
        // The return value says whether anything was cut off; where nothing was, the buffer must
        // still hold the input unchanged.
        EXPECT_EQ(PathRemoveFileSpecW(buf), c.withoutFileSpec != nullptr) << qb::ToUtf8(c.path);
        EXPECT_EQ(std::u16string(buf), c.withoutFileSpec ? c.withoutFileSpec : c.path);
    }
    EXPECT_STREQ(PathFindFileNameA("C:\\x\\y.dll"), "y.dll");
    EXPECT_STREQ(PathFindExtensionA("C:\\x\\y.dll"), ".dll");
    char a[MAX_PATH] = "C:\\x\\y.dll";
    EXPECT_TRUE(PathRemoveFileSpecA(a));
    EXPECT_STREQ(a, "C:\\x");

    WCHAR cal[MAX_PATH] = u"C:\\Calendars\\Home";
    EXPECT_TRUE(PathAddExtensionW(cal, u".ics"));
    EXPECT_EQ(std::u16string(cal), u"C:\\Calendars\\Home.ics");
    WCHAR old[MAX_PATH] = u"C:\\Calendars\\Home.old";
    // An extension that is already there is kept: the call returns FALSE and does not turn
    // Home.old into Home.old.ics.
    EXPECT_FALSE(PathAddExtensionW(old, u".ics"));
    EXPECT_EQ(std::u16string(old), u"C:\\Calendars\\Home.old");

    for (const char16_t* relative : {u"a\\b", u"", u"..\\x"}) EXPECT_TRUE(PathIsRelativeW(relative));
    // A drive letter or a leading backslash is enough to make a path not relative, so c:x counts
    // as absolute here although no separator follows the colon.
    for (const char16_t* absolute : {u"C:\\a", u"\\Windows", u"c:x", u"\\\\server\\share"})
        EXPECT_FALSE(PathIsRelativeW(absolute)) << qb::ToUtf8(absolute);
}

}  // namespace
