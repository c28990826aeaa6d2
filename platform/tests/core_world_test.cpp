/*
 * Checks the simulated machines: how Windows paths map to host files regardless of case, which
 * machine a thread works on, the clock, temporary worlds and noted store refusals. Most path tests
 * look a name up through OnC, change the host folder directly with std::filesystem, and look
 * again. The first look-up matters, because it gives the platform a view of the folder that the
 * change then makes stale. The tests that alter host folders use names of their own under drive
 * C:, so they do not disturb one another.
 */
#include <qb/tempworld.h>
#include <qb/text.h>
#include <qb/storerefusals.h>
#include <qb/world.h>

#include <win/files.h>
#include <win/kernel.h>

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Maps a path of the desktop's drive C: to its host path ("" when refused).
std::string OnC(const std::u16string& path) {
    // HostPath also succeeds for a name that does not exist yet, so an empty result means the path
    // was refused and not that the file is missing.
    std::string host;
    return qb::Desktop().HostPath(u"C:\\" + path, &host) ? host : std::string();
}

// The entries of a host folder as the folder lists them.
std::vector<std::string> Listed(const std::string& dir) {
    // The order of readdir is kept on purpose: the test of names differing only by case needs to
    // know which one the folder lists first. A folder that cannot be opened gives an empty list.
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

TEST(World, PathsMapCaseInsensitivelyInsideTheMachine) {
    auto& desktop = qb::Desktop();
    // The folders must exist first, since their spelling on the host is what the mapping returns.
    // x.dll is never created, so it keeps the spelling asked for.
    std::filesystem::create_directories(desktop.Root() + "/C/Program Files/Quill");
    std::string host;
    ASSERT_TRUE(desktop.HostPath(u"c:\\PROGRAM FILES\\quill\\x.dll", &host));
    EXPECT_EQ(host, desktop.Root() + "/C/Program Files/Quill/x.dll");
    std::u16string back;
    ASSERT_TRUE(desktop.WindowsPath(host, &back));
    EXPECT_EQ(back, u"C:\\Program Files\\Quill\\x.dll");

    struct Case {
        const char16_t* path;
        bool ok;
    };
    // A ".." is accepted while the path stays on the drive: C:\a\..\b does, but C:\..\etc would
    // climb above its root. A server share lies on no drive of the machine.
    for (const Case& c : {Case{u"\\\\server\\share", false}, Case{u"C:\\..\\etc", false}, Case{u"C:\\a\\..\\b", true}})
        EXPECT_EQ(desktop.HostPath(c.path, &host), c.ok) << qb::ToUtf8(c.path);

    auto& device = qb::Device();
    // Device paths have no drive letter and start at the root, which lies in the fs folder of the
    // device's host root.
    ASSERT_TRUE(device.HostPath(u"\\Windows\\TRnotif.dll", &host));
    EXPECT_EQ(host, device.Root() + "/fs/Windows/TRnotif.dll");
}

TEST(World, NamesFollowWhatHostProgramsDoToAFolder) {
    const std::string dir = qb::Desktop().Root() + "/C/Changes";
    fs::create_directories(dir);
    // Nothing of that name yet: the name stays as given.
    EXPECT_EQ(OnC(u"changes\\Report.txt"), dir + "/Report.txt");

    // The unnamed stream closes at the end of the statement, so the file is there for the next
    // look-up. That look-up must find it although the same name was missing a moment ago.
    std::ofstream(dir + "/REPORT.TXT") << "x";
    EXPECT_EQ(OnC(u"CHANGES\\report.txt"), dir + "/REPORT.TXT");
    fs::rename(dir + "/REPORT.TXT", dir + "/Other.txt");
    // After the rename nothing matches any more, so the name comes back as asked, in lower case,
    // and not in the spelling last seen.
    EXPECT_EQ(OnC(u"changes\\report.txt"), dir + "/report.txt");
    EXPECT_EQ(OnC(u"changes\\OTHER.TXT"), dir + "/Other.txt");
    fs::remove(dir + "/Other.txt");
    EXPECT_EQ(OnC(u"changes\\other.txt"), dir + "/other.txt");

    // Another folder in the same place, and one moved in from elsewhere.
    fs::remove_all(dir);
    fs::create_directories(dir + "/Sub");
    EXPECT_EQ(OnC(u"changes\\SUB\\x"), dir + "/Sub/x");
    const std::string elsewhere = qb::Desktop().Root() + "/C/Elsewhere";
    fs::create_directories(elsewhere + "/Moved");
    // This look-up makes the folder known under its old path before it is moved to the new one.
    EXPECT_EQ(OnC(u"elsewhere\\MOVED"), elsewhere + "/Moved");
    fs::remove_all(dir);
    fs::rename(elsewhere, dir);
    EXPECT_EQ(OnC(u"changes\\moved\\y"), dir + "/Moved/y");
    // Sub went away with the folder that was replaced, so the asked spelling is returned and not
    // the one found earlier.
    EXPECT_EQ(OnC(u"changes\\sub"), dir + "/sub");
}

TEST(World, AFolderPutInPlaceOfAnotherUnderTheSameNameIsTheOneLookedIn) {
    const std::string dir = qb::Desktop().Root() + "/C/Swap";
    fs::create_directories(dir + "/Box");
    std::ofstream(dir + "/Box/Old.txt") << "x";
    EXPECT_EQ(OnC(u"swap\\box\\OLD.TXT"), dir + "/Box/Old.txt");
    // The folder moved aside (still there, still known) and another one
    // given its name.
    fs::create_directories(dir + "/Next");
    std::ofstream(dir + "/Next/New.txt") << "x";
    // Box has to be moved out before Next can take its name. Both folders still exist afterwards,
    // so only the name tells that a different one is now meant.
    fs::rename(dir + "/Box", dir + "/Kept");
    fs::rename(dir + "/Next", dir + "/Box");
    EXPECT_EQ(OnC(u"swap\\box\\NEW.TXT"), dir + "/Box/New.txt");
    EXPECT_EQ(OnC(u"swap\\box\\old.txt"), dir + "/Box/old.txt");

    // A link's folder changes with no word about the link itself.
    for (const char* name : {"A", "B"}) {
        fs::create_directories(dir + "/" + name);
        std::ofstream(dir + "/" + name + "/In" + name + ".txt") << "x";
    }
    // The link's target is relative and is resolved anew at each use. Once B has been renamed to
    // A, the unchanged link leads to the folder holding InB.txt.
    fs::create_directory_symlink("A", dir + "/Link");
    EXPECT_EQ(OnC(u"swap\\link\\ina.TXT"), dir + "/Link/InA.txt");
    fs::rename(dir + "/A", dir + "/Gone");
    fs::rename(dir + "/B", dir + "/A");
    EXPECT_EQ(OnC(u"swap\\link\\inb.TXT"), dir + "/Link/InB.txt");
    EXPECT_EQ(OnC(u"swap\\link\\ina.TXT"), dir + "/Link/ina.TXT");
}

TEST(World, NamesMatchWithTheCaseOfEveryCharacterFolded) {
    const std::string dir = qb::Desktop().Root() + "/C/Letters";
    fs::create_directories(dir);
    struct Case {
        const char* onHost;
        const char16_t* asked;
        bool same;
    };
    // The pairs that must not match guard against loose folding: ß is not expanded to SS, @ and `
    // differ by the same bit as A and a but are not letters, and 1234 is only the start of 12345.
    for (const Case& c : {Case{"Straße.txt", u"STRASSE.TXT", false}, Case{"Ärger.txt", u"äRGER.TXT", true},
                          Case{"ΣΟΦΙΑ", u"σοφια", true}, Case{"a_b", u"A_B", true}, Case{"a@b", u"A`B", false},
                          Case{"12345", u"1234", false}}) {
        std::ofstream(dir + "/" + c.onHost) << "x";
        const std::string asked = qb::ToUtf8(c.asked);
        // A match gives the host's spelling, anything else the asked one. The converted text is
        // held in a variable because the expression takes a pointer into it.
        EXPECT_EQ(OnC(u"letters\\" + std::u16string(c.asked)), dir + "/" + (c.same ? c.onHost : asked.c_str()))
            << c.onHost;
    }
}

TEST(World, OfNamesDifferingByCaseOnlyTheExactOneOrElseTheFirstListedIsFound) {
    const std::string dir = qb::Desktop().Root() + "/C/Variants";
    fs::create_directories(dir);
    EXPECT_EQ(OnC(u"variants\\abc"), dir + "/abc");
    for (const char* name : {"abc", "ABC", "Abc", "aBc"}) std::ofstream(dir + "/" + name) << "x";
    std::string first;
    // Listing order is up to the host's file system, so the expected name is read from the folder
    // and not fixed. None of the four files is spelled ABc, so that request has no exact match.
    for (const std::string& n : Listed(dir))
        if (qb::EqualsNoCaseA(n, "ABc") && first.empty()) first = n;
    ASSERT_FALSE(first.empty());
    for (int round = 0; round < 2; ++round) {  // as the folder is first read, then from what was kept of it
        EXPECT_EQ(OnC(u"variants\\ABc"), dir + "/" + first);
        EXPECT_EQ(OnC(u"variants\\Abc"), dir + "/Abc");
    }
    // With the first match gone, three variants remain, and the answer must move on to the next
    // listed one and not to the removed name.
    fs::remove(dir + "/" + first);
    std::string next;
    for (const std::string& n : Listed(dir))
        if (qb::EqualsNoCaseA(n, "ABc") && next.empty()) next = n;
    EXPECT_EQ(OnC(u"variants\\ABc"), dir + "/" + next);
}

TEST(World, ChangesAreSeenInFoldersLeftLongUnused) {
    // More folders than the look-up keeps an index of at once.
    const int kFolders = 300;
    const std::string base = qb::Desktop().Root() + "/C/Many";
    for (int i = 0; i < kFolders; ++i) {
        fs::create_directories(base + "/F" + std::to_string(i));
        EXPECT_EQ(OnC(u"many\\f" + qb::ToUtf16(std::to_string(i)) + u"\\new.txt"),
                  base + "/F" + std::to_string(i) + "/new.txt");
    }
    // Folder 0 has gone unused the longest and the last one was just looked at, so one is likely
    // to have been dropped from the index and the other to be still in it.
    for (int i : {0, kFolders - 1}) {
        std::ofstream(base + "/F" + std::to_string(i) + "/NEW.txt") << "x";
        EXPECT_EQ(OnC(u"many\\f" + qb::ToUtf16(std::to_string(i)) + u"\\new.TXT"),
                  base + "/F" + std::to_string(i) + "/NEW.txt");
    }
}

TEST(World, AChildProcessLeavesTheParentsViewOfFoldersAlone) {
    const std::string dir = qb::Desktop().Root() + "/C/Forked";
    fs::create_directories(dir);
    // Looking before the fork gives the parent a view of the folder without the file. The child
    // starts with a copy of that view.
    EXPECT_EQ(OnC(u"forked\\child.txt"), dir + "/child.txt");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Creates a file through the platform and finds it under another case.
        HANDLE f = CreateFileW(u"C:\\Forked\\Child.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        // The child leaves through _exit so that it does not run the parent's test clean-up or
        // exit handlers. Code 2 means the file could not be created, 3 that it was not found under
        // another case.
        if (f == INVALID_HANDLE_VALUE) _exit(2);
        CloseHandle(f);
        _exit(OnC(u"forked\\CHILD.TXT") == dir + "/Child.txt" ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's view dates from before the child made the file, so the spelling Child.txt shows
    // that the change was noticed across processes.
    EXPECT_EQ(OnC(u"FORKED\\child.txt"), dir + "/Child.txt");
}

TEST(World, ThreadsSeeTheirOwnCurrentMachine) {
    EXPECT_TRUE(qb::Current().IsDesktop());
    {
        qb::MachineScope scope(qb::Device());
        EXPECT_FALSE(qb::Current().IsDesktop());
        // The scope covers only the thread that made it. A new thread starts on the desktop even
        // while its creator works on the device.
        std::thread t([] { EXPECT_TRUE(qb::Current().IsDesktop()); });
        t.join();
    }
    EXPECT_TRUE(qb::Current().IsDesktop());
}

TEST(World, ClockCanBeFixedAndMoved) {
    auto& m = qb::Desktop();
    m.SetClock(133000000000000000ULL);
    EXPECT_EQ(m.NowFileTime(), 133000000000000000ULL);
    // File times count units of 100 nanoseconds, so ten million of them move the fixed clock on by
    // one second.
    m.AdvanceClock(10'000'000);
    EXPECT_EQ(m.NowFileTime(), 133000000010000000ULL);
    m.FollowHostClock();
    EXPECT_GT(m.NowFileTime(), 133000000010000000ULL);
}

TEST(World, TemporaryWorldsKeepTheirStateUntilTheyGo) {
    std::string folder;
    {
        qb::TempWorld world("qbtempworld");
        folder = world.Folder();
        ASSERT_FALSE(folder.empty());
        ASSERT_EQ(world.Open(), S_OK);
        EXPECT_EQ(qb::WorldFolder(), folder);
        std::ofstream(qb::Desktop().Root() + "/C/kept.txt") << "x";
        // Reopening must come back to the same folder with its contents, which the file written
        // just before shows.
        ASSERT_EQ(world.Reopen(), S_OK);
        EXPECT_TRUE(std::filesystem::exists(qb::Desktop().Root() + "/C/kept.txt"));

        // A world opened since is not this object's to close.
        qb::TempWorld other("qbtempworld");
        ASSERT_EQ(other.Open(), S_OK);
        // The second world is now the open one, so closing through the first object must leave it
        // open. Both objects go at the end of the block, after which no world is open and the
        // first one's folder is gone.
        world.Close();
        ASSERT_TRUE(qb::WorldIsOpen());
        EXPECT_EQ(qb::WorldFolder(), other.Folder());
    }
    EXPECT_FALSE(qb::WorldIsOpen());
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(World, AStoreRefusalIsNotedOnceOnItsMachineAndTakenOnce) {
    {
        qb::MachineScope onDevice(qb::Device());
        qb::NoteStoreRefusal("/w/device/pim.db: is empty");
        qb::NoteStoreRefusal("/w/device/pim.db: is empty");
    }
    // The refusal was noted while the device was current, so the desktop has none to take.
    EXPECT_TRUE(qb::TakeStoreRefusals(qb::Desktop()).empty());
    const std::string noted =
        "/w/device/pim.db: is empty" + qb::StoreAdvice("/w/device/pim.db", qb::StoreTrouble::Damaged);
    EXPECT_EQ(qb::NotedStoreRefusals(qb::Device()), std::vector<std::string>{noted}) << "looked at, left in place";
    // Taking empties the list, so the same call right after it finds nothing. The two identical
    // notes above count as one entry.
    EXPECT_EQ(qb::TakeStoreRefusals(qb::Device()), std::vector<std::string>{noted});
    EXPECT_TRUE(qb::TakeStoreRefusals(qb::Device()).empty());
}

}  // namespace
