// Rotating store backups on real files, with the desktop's clock fixed.
#include "Library.h"

#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/registry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

// 16 Dec 2026, 05:19:30 UTC (the machine runs on UTC).
constexpr ULONGLONG kStart = 134418719700000000ULL;
// The fake clock counts in 100-nanosecond units, so ten million of them move the stamp in a
// backup's name by one second, from 051930 to 051931.
constexpr LONGLONG kSecond = 10'000'000;

class Backup : public ::testing::Test {
protected:
    void SetUp() override {
        Cvwm();
        qb::Desktop().SetClock(kStart);
        {
            // The scope directs the registry calls in its block at the desktop machine. Deleting
            // the tree drops a MaxBackups value left by an earlier test, which would otherwise
            // replace the default of eight that most tests count on.
            qb::MachineScope desktop(qb::Desktop());
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Corvanta\\Quillbridge");
        }
        folder = qb::Desktop().Root() + "/C/Users/user/AppData/Local/Corvanta/Quillbridge";
        // The backup folder is removed and not made again, so the library has to create it on the
        // first copy.
        fs::remove_all(folder);
        fs::create_directories(qb::Desktop().Root() + "/C/Data");
        WriteSource("book.wab", "first");
    }
    // The fixed clock belongs to the shared desktop object, not to the fixture, so it has to be
    // released here or later tests would inherit it.
    void TearDown() override { qb::Desktop().FollowHostClock(); }

    void WriteSource(const std::string& name, const std::string& text) {
        std::ofstream(qb::Desktop().Root() + "/C/Data/" + name, std::ios::binary) << text;
    }
    // Returns bare file names in sorted order. A folder that does not exist gives an empty set, so
    // a refused first backup and an empty folder look the same to the tests.
    std::set<std::string> Backups() const {
        std::set<std::string> names;
        if (fs::exists(folder))
            for (auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
        return names;
    }
    HRESULT Run(const char16_t* path = u"C:\\Data\\book.wab") { return Cvwm().synchronizedFileBackupW(nullptr, path); }
    void Tick() { qb::Desktop().AdvanceClock(kSecond); }

    std::string folder;
};

TEST_F(Backup, NamesCarryDateTimeAndNumber) {
    ASSERT_EQ(Run(), S_OK);
    // No Tick comes between the two calls, so the stamp is equal and only the trailing number, 000
    // and then 001, keeps the names apart.
    ASSERT_EQ(Run(), S_OK) << "same second";
    EXPECT_EQ(Backups(), (std::set<std::string>{"book_16122026_051930_000.wab", "book_16122026_051930_001.wab"}));
    std::ifstream in(folder + "/book_16122026_051930_000.wab");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "first");
}

TEST_F(Backup, WhenEveryNumberOfTheSecondIsTakenTheLastIsOverwritten) {
    // The limit is raised far above 1000 so that rotation removes none of the prepared files and
    // only the numbering is tested.
    qb::RegSetDword(qb::Desktop(), HKEY_LOCAL_MACHINE, u"Software\\Corvanta\\Quillbridge", u"MaxBackups", 5000);
    fs::create_directories(folder);
    // Fills 000 to 999 for the current second, which leaves no free three-digit number for the
    // call below.
    for (int n = 0; n < 1000; ++n) {
        char name[64];
        std::snprintf(name, sizeof name, "/book_16122026_051930_%03d.wab", n);
        std::ofstream(folder + name) << "old";
    }
    ASSERT_EQ(Run(), S_OK);
    // A count that stays at 1000 shows that no extra name was made up; the new content went into
    // 999 while 000 kept its old text.
    EXPECT_EQ(Backups().size(), 1000u);
    std::string last, first;
    std::ifstream(folder + "/book_16122026_051930_999.wab") >> last;
    std::ifstream(folder + "/book_16122026_051930_000.wab") >> first;
    EXPECT_EQ(last, "first");
    EXPECT_EQ(first, "old");
}

TEST_F(Backup, EightCopiesRotate) {
    // Tick runs after each copy, so the eight are stamped 051930 to 051937 and the ninth call
    // below gets 051938.
    for (int i = 0; i < 8; ++i, Tick()) ASSERT_EQ(Run(), S_OK);
    ASSERT_EQ(Backups().size(), 8u);
    EXPECT_TRUE(Backups().count("book_16122026_051930_000.wab"));
    ASSERT_EQ(Run(), S_OK);
    auto names = Backups();
    EXPECT_EQ(names.size(), 8u);
    EXPECT_FALSE(names.count("book_16122026_051930_000.wab")) << "the oldest went";
    EXPECT_TRUE(names.count("book_16122026_051938_000.wab"));
}

TEST_F(Backup, ALoweredLimitRemovesOnePerCall) {
    for (int i = 0; i < 8; ++i, Tick()) ASSERT_EQ(Run(), S_OK);
    qb::RegSetDword(qb::Desktop(), HKEY_LOCAL_MACHINE, u"Software\\Corvanta\\Quillbridge", u"MaxBackups", 3);
    // Eight copies stamped 30 to 37 exist when the limit drops to 3. The three calls remove 30, 31
    // and 32 and add 38, 39 and 40, so 33 is the oldest left and the count never falls to the new
    // limit.
    for (int i = 0; i < 3; ++i, Tick()) {
        ASSERT_EQ(Run(), S_OK);
        EXPECT_EQ(Backups().size(), 8u) << "one out, one in";
    }
    EXPECT_FALSE(Backups().count("book_16122026_051932_000.wab"));
    EXPECT_TRUE(Backups().count("book_16122026_051933_000.wab"));
}

TEST_F(Backup, MaxBackupsSetting) {
    struct Case {
        const char* what;
        // Raw value bytes, low byte first, so {2, 0, 0, 0} is the number 2. The cases show that
        // the length of four bytes decides whether the value counts, not its registry type.
        std::vector<BYTE> data;
        DWORD type;
        HRESULT hr;
        size_t limitSeen;  // backups kept when 9 calls are made
    };
    const Case cases[] = {
        {"zero turns backups off", {0, 0, 0, 0}, REG_DWORD, E_FAIL, 0},
        {"two", {2, 0, 0, 0}, REG_DWORD, S_OK, 2},
        {"four bytes of another type", {2, 0, 0, 0}, REG_BINARY, S_OK, 2},
        {"not four bytes: default", {2, 0}, REG_BINARY, S_OK, 8},
        {"a longer string: default", {'1', 0, '0', 0, 0, 0}, REG_SZ, S_OK, 8},
    };
    for (const Case& c : cases) {
        // The clock is not set back between cases, but the emptied folder makes each count start
        // from zero.
        fs::remove_all(folder);
        qb::RegSetBinary(qb::Desktop(), HKEY_LOCAL_MACHINE, u"Software\\Corvanta\\Quillbridge", u"MaxBackups", c.data,
                         c.type);
        // Nine calls are one more than the default limit, so a default that applies shows as 8, a
        // limit of two as 2, and backups turned off as 0 with every call failing.
        for (int i = 0; i < 9; ++i, Tick()) EXPECT_EQ(Run(), c.hr) << c.what;
        EXPECT_EQ(Backups().size(), c.limitSeen) << c.what;
    }
}

TEST_F(Backup, DottedNamesAndTheEightBitForm) {
    WriteSource("a.b.c.wab", "dots");
    // Only the last dot starts the extension: the stamp goes between "a.b.c" and ".wab". The ninth
    // copy, stamped 051938, pushes out the one stamped 051930.
    for (int i = 0; i < 9; ++i, Tick()) ASSERT_EQ(Cvwm().synchronizedFileBackupA(nullptr, "C:\\Data\\a.b.c.wab"), S_OK);
    auto names = Backups();
    EXPECT_EQ(names.size(), 8u) << "the rotation finds dotted names";
    EXPECT_TRUE(names.count("a.b.c_16122026_051938_000.wab"));
    EXPECT_FALSE(names.count("a.b.c_16122026_051930_000.wab"));
    WriteSource("noext", "x");
    // Nine ticks have passed, hence 051939. With no extension the name simply ends after the
    // number.
    ASSERT_EQ(Run(u"C:\\Data\\noext"), S_OK);
    EXPECT_TRUE(Backups().count("noext_16122026_051939_000"));
}

// Whatever the source's path looks like, the backup is made from its file
// name, inside the backup folder, and nothing is written anywhere else.
TEST_F(Backup, SourcePathsStayOutsideTheBackupName) {
    fs::create_directories(qb::Desktop().Root() + "/C/Data/sub");
    // This call also takes number 000 of the fixed second, so the successful cases below start at
    // 001.
    ASSERT_EQ(Run(), S_OK);  // the machine's own folders and stores are made by now
    struct Case {
        const char16_t* path;
        HRESULT hr;
        const char* backup;  // NULL: none made
    };
    const Case cases[] = {
        {u"C:\\Data\\sub\\..\\book.wab", S_OK, "book_16122026_051930_001.wab"},
        {u"C:/Data/book.wab", S_OK, "book_16122026_051930_002.wab"},
        {u"C:\\Data\\..", E_FAIL, nullptr},
        {u"C:\\Data\\", E_FAIL, nullptr},
        {u"C:\\Data\\sub\\..\\..\\Data\\book.wab", S_OK, "book_16122026_051930_003.wab"},
    };
    // Lists every file and folder under the desktop's root, so that a stray write anywhere on the
    // machine shows up in the comparison.
    auto everything = [] {
        std::set<std::string> files;
        for (auto& e : fs::recursive_directory_iterator(qb::Desktop().Root())) files.insert(e.path().string());
        return files;
    };
    for (const Case& c : cases) {
        auto before = Backups();
        auto outside = everything();
        EXPECT_EQ(Run(c.path), c.hr) << qb::ToUtf8(c.path);
        auto after = Backups();
        std::set<std::string> added;
        // Both inputs must be sorted for this, which std::set guarantees.
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                            std::inserter(added, added.end()));
        EXPECT_EQ(added, c.backup ? std::set<std::string>{c.backup} : std::set<std::string>{}) << qb::ToUtf8(c.path);
        auto now = everything();
        // The slash is part of the prefix so that a sibling whose name merely begins like the
        // folder still counts as outside.
        auto inFolder = [&](const std::string& f) { return f == folder || f.rfind(folder + "/", 0) == 0; };
        std::erase_if(now, inFolder);
        std::erase_if(outside, inFolder);
        EXPECT_EQ(now, outside) << "written outside the backup folder: " << qb::ToUtf8(c.path);
    }
}

// A name with wildcards is no file: it would make the search for earlier
// backups take another file's, so it is refused before anything is touched.
TEST_F(Backup, WildcardsInTheNameAreRefused) {
    // The folder is filled to the default limit, where one more accepted call would remove the
    // oldest copy. An unchanged set therefore shows that the refusal comes before rotation.
    for (int i = 0; i < 8; ++i, Tick()) ASSERT_EQ(Run(), S_OK);
    auto kept = Backups();
    for (const char16_t* path : {u"C:\\Data\\b*.wab", u"C:\\Data\\boo?.wab", u"C:\\Data\\*"}) {
        EXPECT_EQ(Run(path), E_FAIL) << qb::ToUtf8(path);
        EXPECT_EQ(Backups(), kept) << qb::ToUtf8(path);
    }
}

TEST_F(Backup, FailuresCopyNothing) {
    EXPECT_EQ(Run(u"C:\\Data\\missing.wab"), E_FAIL);
    // A name that would pass 259 characters is refused whole, never cut
    // into a name that could collide with another.
    std::string longName(200, 'n');
    // The source path has 212 characters and is fine by itself. The backup's would have 273: 49
    // for the folder with its backslash, 200 for the name, 20 for the stamp and number, and 4 for
    // the extension.
    WriteSource(longName + ".wab", "long");
    EXPECT_EQ(Run(qb::ToUtf16("C:\\Data\\" + longName + ".wab").c_str()), E_FAIL);
    EXPECT_TRUE(Backups().empty());
}

}  // namespace
