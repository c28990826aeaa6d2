#include <qb/tempworld.h>
#include <qb/text.h>
#include <qb/world.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

TEST(World, PathsMapCaseInsensitivelyInsideTheMachine) {
    auto& desktop = qb::Desktop();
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
    for (const Case& c : {Case{u"\\\\server\\share", false}, Case{u"C:\\..\\etc", false}, Case{u"C:\\a\\..\\b", true}})
        EXPECT_EQ(desktop.HostPath(c.path, &host), c.ok) << qb::ToUtf8(c.path);

    auto& device = qb::Device();
    ASSERT_TRUE(device.HostPath(u"\\Windows\\TRnotif.dll", &host));
    EXPECT_EQ(host, device.Root() + "/fs/Windows/TRnotif.dll");
}

TEST(World, ThreadsSeeTheirOwnCurrentMachine) {
    EXPECT_TRUE(qb::Current().IsDesktop());
    {
        qb::MachineScope scope(qb::Device());
        EXPECT_FALSE(qb::Current().IsDesktop());
        std::thread t([] { EXPECT_TRUE(qb::Current().IsDesktop()); });
        t.join();
    }
    EXPECT_TRUE(qb::Current().IsDesktop());
}

TEST(World, ClockCanBeFixedAndMoved) {
    auto& m = qb::Desktop();
    m.SetClock(133000000000000000ULL);
    EXPECT_EQ(m.NowFileTime(), 133000000000000000ULL);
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
        ASSERT_EQ(world.Reopen(), S_OK);
        EXPECT_TRUE(std::filesystem::exists(qb::Desktop().Root() + "/C/kept.txt"));

        // A world opened since is not this object's to close.
        qb::TempWorld other("qbtempworld");
        ASSERT_EQ(other.Open(), S_OK);
        world.Close();
        ASSERT_TRUE(qb::WorldIsOpen());
        EXPECT_EQ(qb::WorldFolder(), other.Folder());
    }
    EXPECT_FALSE(qb::WorldIsOpen());
    EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
