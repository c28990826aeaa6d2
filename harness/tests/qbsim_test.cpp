// qbsim as a user runs it, one process per command: commands that change a
// world take turns, and showing a world writes nothing, a read-only one
// included.
#include "DeviceAgent.h"
#include "SyncRun.h"
#include "WorldData.h"
#include "WorldLock.h"
#include "WorldSetup.h"

#include <qb/tempworld.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace qb::harness {
namespace {

namespace fs = std::filesystem;

struct Started {
    int pid = -1;
    std::string out, err;  // files the output went to
};

struct Ended {
    int code = -1;  // the exit code; -1 when the program did not exit
    std::string out, err;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts qbsim with these arguments; its output goes to files of `scratch`.
// `uid`: run as that user (from root), or -1.
Started Start(const std::string& scratch, const std::vector<std::string>& args, int uid = -1,
          const std::vector<std::string>& env = {}) {
    static int count = 0;
    Started run;
    run.out = scratch + "/out" + std::to_string(++count);
    run.err = scratch + "/err" + std::to_string(count);
    std::vector<std::string> all = {QB_QBSIM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    run.pid = pid;
    return run;
}

Ended Wait(const Started& run) {
    Ended ended;
    int status = 0;
    if (waitpid(run.pid, &status, 0) == run.pid && WIFEXITED(status)) ended.code = WEXITSTATUS(status);
    ended.out = ReadFile(run.out);
    ended.err = ReadFile(run.err);
    return ended;
}

Ended Qbsim(const std::string& scratch, const std::vector<std::string>& args) { return Wait(Start(scratch, args)); }

// Every entry of a folder: its path, and a file's bytes.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        entries[fs::relative(e.path(), folder).string()] = e.is_regular_file() ? ReadFile(e.path()) : "(folder)";
    return entries;
}

// What `qbsim seed` makes, found once on each side with its content.
void ExpectSeedOnceOnBothSides(const WorldView& view) {
    for (const SideView* side : {&view.desktop, &view.device}) {
        SCOPED_TRACE(side == &view.desktop ? "desktop" : "device");
        for (const char* subject : {"Welcome to Quillbridge", "Quarterly figures", "Nightly build passed",
                                    "Photos from the trip"})
            EXPECT_EQ(side->CountMail(subject, "Inbox"), 1u) << subject << "\n" << DescribeWorld(view);
        EXPECT_EQ(side->mail.size(), 4u) << DescribeWorld(view);
        const std::map<std::string, std::string> phones = {
            {"Ann Lee", "+1 555 0101"}, {"Ben Ortiz", "+1 555 0102"}, {"Carla Nunez", ""}, {"Evan Park", "+1 555 0199"}};
        EXPECT_EQ(side->contacts.size(), phones.size()) << DescribeWorld(view);
        for (const auto& [name, phone] : phones) {
            EXPECT_EQ(side->CountContacts(name), 1u) << name;
            if (const ContactView* c = side->FindContact(name)) {
                EXPECT_EQ(c->phone, phone) << name;
            }
        }
        EXPECT_EQ(side->calendar.size(), 3u) << DescribeWorld(view);
        const CalendarView* review = side->FindCalendar("Weekly review");
        ASSERT_NE(review, nullptr);
        EXPECT_EQ(side->CountCalendar("Weekly review"), 1u);
        EXPECT_TRUE(review->recurring);
        EXPECT_EQ(review->attendees, 2u);
        EXPECT_EQ(review->exceptions, 1u);
        EXPECT_EQ(side->CountCalendar("Dentist"), 1u);
        EXPECT_EQ(side->CountCalendar("Send the figures"), 1u);
    }
}

class QbsimCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        world_ = folder_.Path() + "/world";
    }
    TempFolder folder_{"qbsimcmd"};
    std::string world_;
};

TEST_F(QbsimCommands, CommandsThatChangeAWorldTakeTurnsAndTwoSyncsStartedTogetherLeaveEveryItemOnce) {
    // Two inits of one folder: one makes the world, the other finds it made.
    const Started a = Start(folder_.Path(), {"init", world_}), b = Start(folder_.Path(), {"init", world_});
    const Ended first = Wait(a), second = Wait(b);
    EXPECT_EQ((first.code == 0) + (second.code == 0), 1) << first.err << second.err;
    EXPECT_NE((first.code == 0 ? second : first).err.find("holds a world already"), std::string::npos)
        << first.err << second.err;

    const Ended seeded = Qbsim(folder_.Path(), {"seed", world_});
    ASSERT_EQ(seeded.code, 0) << seeded.err;
    const Started one = Start(folder_.Path(), {"sync", world_}), two = Start(folder_.Path(), {"sync", world_});
    const Ended syncOne = Wait(one), syncTwo = Wait(two);
    EXPECT_EQ(syncOne.code, 0) << syncOne.out << syncOne.err;
    EXPECT_EQ(syncTwo.code, 0) << syncTwo.out << syncTwo.err;

    SimWorld world;
    std::string error;
    OpenOptions reading;
    reading.access = WorldAccess::Read;
    ASSERT_EQ(OpenSimWorld(world_, &world, &error, reading), S_OK) << error;
    ExpectSeedOnceOnBothSides(ReadWorld());
    CloseSimWorld();

    // Both sides agree: a further sync has nothing to carry.
    ASSERT_EQ(OpenSimWorld(world_, &world, &error), S_OK) << error;
    DeviceAgent agent(world.partnerBit);
    ASSERT_EQ(agent.Connect(SessionTypes()), S_OK);
    const SyncReport again = RunSync(world, agent);
    EXPECT_TRUE(again.Succeeded()) << SummaryTable(again);
    EXPECT_EQ(again.Moved(), 0u) << SummaryTable(again);
    agent.Disconnect();
    CloseSimWorld();
}

TEST_F(QbsimCommands, AWorldOpenInThisProgramIsRefusedRatherThanWaitedFor) {
    ASSERT_TRUE(fs::create_directories(world_));
    WorldLock held, again;
    std::string error;
    ASSERT_EQ(held.Acquire(world_, WorldAccess::Read, {}, &error), S_OK) << error;
    EXPECT_EQ(again.Acquire(world_, WorldAccess::Read, {}, &error), HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
    EXPECT_NE(error.find("open in this program"), std::string::npos) << error;
    held.Release();
    EXPECT_EQ(again.Acquire(world_, WorldAccess::Change, {}, &error), S_OK) << error;
}

TEST_F(QbsimCommands, ShowWritesNothingAndReadsAReadOnlyWorld) {
    ASSERT_EQ(Qbsim(folder_.Path(), {"init", world_}).code, 0);
    ASSERT_EQ(Qbsim(folder_.Path(), {"seed", world_}).code, 0);
    ASSERT_EQ(Qbsim(folder_.Path(), {"sync", world_}).code, 0);

    const auto before = Snapshot(world_);
    const Ended shown = Qbsim(folder_.Path(), {"show", world_});
    ASSERT_EQ(shown.code, 0) << shown.err;
    EXPECT_NE(shown.out.find("Weekly review"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Evan Park"), std::string::npos) << shown.out;
    EXPECT_TRUE(Snapshot(world_) == before) << "show changed the world";

    // A world nobody may write to: as another user when this is root, or
    // with every write permission taken away.
    const bool root = geteuid() == 0;
    std::vector<std::string> env;
    if (root) {
        // The other user reaches the world and copies it into a folder of its own.
        const std::string temp = folder_.Path() + "/tmp";
        ASSERT_TRUE(fs::create_directories(temp));
        fs::permissions(folder_.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(temp, fs::perms::all);
        env.push_back("TMPDIR=" + temp);
    } else {
        // (Installed libraries are links to the build's: not the world's own.)
        for (const auto& e : fs::recursive_directory_iterator(world_))
            if (!e.is_symlink())
                fs::permissions(e.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                                fs::perm_options::remove);
        fs::permissions(world_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    }
    const Ended readOnly = Wait(Start(folder_.Path(), {"show", world_}, root ? 65534 : -1, env));
    if (!root) {
        fs::permissions(world_, fs::perms::owner_all, fs::perm_options::add);
        for (const auto& e : fs::recursive_directory_iterator(world_))
            if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    }
    EXPECT_EQ(readOnly.code, 0) << readOnly.err;
    EXPECT_EQ(readOnly.out, shown.out);
    EXPECT_TRUE(Snapshot(world_) == before) << "show changed the world";
}

}  // namespace
}  // namespace qb::harness
