// qbsim as a user runs it, one process per command: commands that change a
// world take turns, showing a world writes nothing (a read-only one
// included), and every command that cannot do what it was asked says why
// with advice that works and changes nothing.
#include "DeviceAgent.h"
#include "SyncRun.h"
#include "WorldData.h"
#include "WorldLock.h"
#include "WorldSetup.h"

#include <qb/cabinstall.h>
#include <qb/deviceshell.h>
#include <qb/modules.h>
#include <qb/partnership.h>
#include <qb/tempworld.h>
#include <qb/world.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string.h>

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

// Starts qbsim with these arguments in the folder `scratch`, where its
// output goes to files (its standard output to `out` when one is given).
// `uid`: run as that user (from root), or -1. `env`: variables set or
// replaced.
Started StartProgram(const char* program, const std::string& scratch, const std::vector<std::string>& args,
                     int uid = -1, const std::vector<std::string>& env = {}, int out = -1) {
    static int count = 0;
    Started run;
    run.out = scratch + "/out" + std::to_string(++count);
    run.err = scratch + "/err" + std::to_string(count);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& v : env) replaced = replaced || entry.compare(0, v.find('=') + 1, v, 0, v.find('=') + 1) == 0;
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (out < 0) out = open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(scratch.c_str()) != 0) _exit(126);
        if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    run.pid = pid;
    return run;
}

Started Start(const std::string& scratch, const std::vector<std::string>& args, int uid = -1,
              const std::vector<std::string>& env = {}, int out = -1) {
    return StartProgram(QB_QBSIM, scratch, args, uid, env, out);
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

// Every entry of a folder: its path, and a file's bytes or a link's target.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        entries[fs::relative(e.path(), folder).string()] =
            e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string()
                           : e.is_regular_file() ? ReadFile(e.path()) : "(folder)";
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

TEST_F(QbsimCommands, DayvexDemoWaitsForACommandThatHoldsTheWorld) {
    ASSERT_TRUE(fs::create_directories(world_));
    WorldLock sync;
    std::string error;
    ASSERT_EQ(sync.Acquire(world_, WorldAccess::Change, {}, &error), S_OK) << error;
    const Started demo = StartProgram(QB_DAYVEXDEMO, folder_.Path(), {world_});
    // It says that it waits (looked for a minute at most), and has not
    // opened the world meanwhile.
    for (int tries = 0; ReadFile(demo.err).find("is using the world") == std::string::npos; ++tries) {
        int status = 0;
        ASSERT_EQ(waitpid(demo.pid, &status, WNOHANG), 0) << "it ran while the world was held: " << ReadFile(demo.err);
        if (tries == 6000) {
            kill(demo.pid, SIGKILL);
            FAIL() << "dayvexdemo never waited: " << ReadFile(demo.err);
        }
        usleep(10 * 1000);
    }
    EXPECT_TRUE(fs::is_empty(world_));
    sync.Release();
    const Ended ended = Wait(demo);
    EXPECT_EQ(ended.code, 0) << ended.err;
    EXPECT_NE(ended.out.find("--- edited"), std::string::npos) << ended.out;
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

// The copies of the world that shows hold in `temp`, by the pid in their name.
std::map<int, std::string> ShowCopies(const std::string& temp) {
    std::map<int, std::string> copies;
    for (const auto& e : fs::directory_iterator(temp)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("qbsim-show-", 0) == 0) copies[std::atoi(name.c_str() + 11)] = name;
    }
    return copies;
}

// A show whose listing goes to a pipe nobody reads: with a listing longer
// than the pipe holds, it stays with its copy made and the world open.
struct StalledShow {
    Started run;
    int pipe[2] = {-1, -1};
    ~StalledShow() {
        for (int fd : pipe)
            if (fd >= 0) close(fd);
    }
};

void StartStalledShow(const std::string& scratch, const std::string& world, const std::string& temp,
                      StalledShow* show) {
    ASSERT_EQ(pipe2(show->pipe, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(show->pipe[1], F_SETPIPE_SZ, 4096), 0);
    show->run = Start(scratch, {"show", world}, -1, {"TMPDIR=" + temp}, show->pipe[1]);
    // Its copy is there until it ends, and it cannot end (looked for a
    // minute at most: a copy of another name is never found).
    for (int tries = 0; !ShowCopies(temp).count(show->run.pid); ++tries) {
        int status = 0;
        ASSERT_EQ(waitpid(show->run.pid, &status, WNOHANG), 0) << "the show ended: " << ReadFile(show->run.err);
        if (tries == 6000) {
            kill(show->run.pid, SIGKILL);
            FAIL() << "no copy of the show's own name in " << temp;
        }
        usleep(10 * 1000);
    }
}

// How a process ended: the signal that ended it, or -1.
int EndedBySignal(const Started& run) {
    int status = 0;
    if (waitpid(run.pid, &status, 0) != run.pid) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST_F(QbsimCommands, AShowsCopyOfTheWorldGoesWhenTheShowIsStoppedOrKilled) {
    ASSERT_EQ(Qbsim(folder_.Path(), {"init", world_}).code, 0);
    {
        SimWorld world;
        std::string error;
        ASSERT_EQ(OpenSimWorld(world_, &world, &error), S_OK) << error;
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(AddDesktopMail({std::string(200, 'x') + " " + std::to_string(i),
                                      "Ann Lee", "ann@example.com", "dana@corvanta.example", "text", "", {}, false}),
                      S_OK);
        CloseSimWorld();
    }
    const std::string temp = folder_.Path() + "/tmp";
    ASSERT_TRUE(fs::create_directories(temp));
    const Ended listing = Wait(Start(folder_.Path(), {"show", world_}, -1, {"TMPDIR=" + temp}));
    ASSERT_EQ(listing.code, 0) << listing.err;
    // More than the pipe and the program's output buffer hold.
    ASSERT_GT(listing.out.size(), 4 * 4096u) << "the listing must not fit in the pipe";
    ASSERT_TRUE(ShowCopies(temp).empty());

    // Stopped: the show removes its copy, then ends as the signal ends it.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        StalledShow show;
        ASSERT_NO_FATAL_FAILURE(StartStalledShow(folder_.Path(), world_, temp, &show));
        ASSERT_EQ(kill(show.run.pid, sig), 0);
        EXPECT_EQ(EndedBySignal(show.run), sig) << ReadFile(show.run.err);
        EXPECT_TRUE(ShowCopies(temp).empty());
    }

    // Killed: its copy stays until the next command, which leaves the copy
    // of a show still running.
    StalledShow killed, running;
    ASSERT_NO_FATAL_FAILURE(StartStalledShow(folder_.Path(), world_, temp, &killed));
    ASSERT_NO_FATAL_FAILURE(StartStalledShow(folder_.Path(), world_, temp, &running));
    ASSERT_EQ(kill(killed.run.pid, SIGKILL), 0);
    EXPECT_EQ(EndedBySignal(killed.run), SIGKILL);
    EXPECT_TRUE(ShowCopies(temp).count(killed.run.pid));
    const Ended next = Wait(Start(folder_.Path(), {"show", world_}, -1, {"TMPDIR=" + temp}));
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(next.out, listing.out);
    const std::map<int, std::string> left = ShowCopies(temp);
    EXPECT_FALSE(left.count(killed.run.pid)) << "a killed show's copy stayed";
    EXPECT_TRUE(left.count(running.run.pid)) << "a running show's copy was taken";
    EXPECT_EQ(left.size(), 1u);
    ASSERT_EQ(kill(running.run.pid, SIGTERM), 0);
    EXPECT_EQ(EndedBySignal(running.run), SIGTERM);
    EXPECT_TRUE(ShowCopies(temp).empty());
}

// What the folder a command is given holds before the command runs.
enum class Given {
    Missing,
    File,
    EmptyFolder,
    OtherFiles,      // a folder holding a file of the user's
    World,           // a world this build made
    SeededWorld,     // ... seeded once already
    OtherBuild,      // a world another build (still there) made
    GoneBuild,       // a world of a build that is gone
    EarlierMarker,   // a world of a qbsim that did not record its build
    GoneLibrary,     // a world one of whose libraries is gone
    DamagedMarker,
};

struct CommandCase {
    Given given;
    std::vector<std::string> args;  // "{}" stands for the folder
    int code;
    const char* out;  // a part of what it prints ("" anything)
    const char* err;  // a part of what it says on stderr ("" nothing at all)
};

// The world marker with its "build" line replaced ("" drops it and the
// version).
void RewriteMarker(const std::string& world, const std::string& build) {
    std::istringstream lines(ReadFile(world + "/qbsim-world"));
    std::string marker;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("build ", 0) == 0) {
            if (!build.empty()) marker += "build " + build + "\n";
        } else if (line.rfind("version ", 0) != 0 || !build.empty()) {
            marker += line + "\n";
        }
    }
    std::ofstream(world + "/qbsim-world", std::ios::trunc) << marker;
}

TEST_F(QbsimCommands, WhatCannotBeDoneIsSaidWithAdviceThatWorksAndChangesNothing) {
    const std::string made = folder_.Path() + "/made";
    ASSERT_EQ(Qbsim(folder_.Path(), {"init", made}).code, 0);
    // Our own libraries' folder, for a build that is not gone.
    const std::string otherBuild = folder_.Path() + "/other-build";
    ASSERT_TRUE(fs::create_directories(otherBuild + "/modules"));

    const CommandCase cases[] = {
        {Given::Missing, {"--help"}, 0, "usage: qbsim <command>", ""},
        {Given::Missing, {"-h"}, 0, "A command followed by --help", ""},
        {Given::Missing, {"help"}, 0, "sync <folder> [--winner desktop|device]", ""},
        {Given::Missing, {}, 2, "", "usage: qbsim <command>"},
        {Given::Missing, {"frobnicate", "{}"}, 2, "", "unknown command frobnicate"},
        {Given::Missing, {"init", "--help"}, 0, "usage: qbsim init <folder>", ""},
        {Given::Missing, {"sync", "{}", "-h"}, 0, "usage: qbsim sync <folder>", ""},
        {Given::Missing, {"init", "-x"}, 2, "", "unknown option -x"},
        {Given::Missing, {"sync", "{}", "--wait"}, 2, "", "unknown option --wait"},
        {Given::Missing, {"sync", "{}", "--winner", "laptop"}, 2, "", "--winner is desktop or device"},
        {Given::File, {"init", "{}"}, 1, "", "is a file, not a folder"},
        {Given::OtherFiles, {"init", "{}"}, 1, "", "is not empty (qbsim init makes a world only in a new or empty folder)"},
        {Given::World, {"init", "{}"}, 1, "", "holds a world already"},
        {Given::Missing, {"sync", "{}"}, 1, "", "does not exist (make a world there with: qbsim init "},
        {Given::File, {"seed", "{}"}, 1, "", "is a file, not a world folder"},
        {Given::EmptyFolder, {"sync", "{}"}, 1, "", "is not a qbsim world (make one with: qbsim init "},
        {Given::OtherFiles, {"show", "{}"}, 1, "", "qbsim init makes one only in a new or empty folder (qbsim init <new folder>)"},
        {Given::SeededWorld, {"seed", "{}"}, 1, "", "holds the sample data already"},
        {Given::OtherBuild, {"sync", "{}"}, 1, "", "was made by another build"},
        {Given::OtherBuild, {"show", "{}"}, 1, "", "use that build's qbsim"},
        {Given::GoneBuild, {"sync", "{}"}, 1, "", "which is gone; a world runs the libraries of the build that made it"},
        {Given::EarlierMarker, {"sync", "{}"}, 1, "", "was made by an earlier qbsim, which did not record its build"},
        {Given::GoneLibrary, {"sync", "{}"}, 1, "", "Postrel.so, which is gone: build again"},
        {Given::DamagedMarker, {"seed", "{}"}, 1, "", "is damaged"},
        {Given::Missing, {"reinstall", "--help"}, 0, "usage: qbsim reinstall <folder>", ""},
        {Given::EmptyFolder, {"reinstall", "{}"}, 1, "", "is not a qbsim world (make one with: qbsim init "},
        {Given::OtherBuild, {"reinstall", "{}"}, 1, "", "was made by another build"},
    };
    int n = 0;
    for (const CommandCase& c : cases) {
        const std::string scratch = folder_.Path() + "/case" + std::to_string(++n), folder = scratch + "/world";
        std::string shown = "qbsim";
        std::vector<std::string> args;
        for (const std::string& a : c.args) {
            args.push_back(a == "{}" ? folder : a);
            shown += " " + (a == "{}" ? "<folder>" : a);
        }
        SCOPED_TRACE(shown + ", given case " + std::to_string(n));
        ASSERT_TRUE(fs::create_directories(scratch));
        switch (c.given) {
        case Given::Missing:
            break;
        case Given::File:
            std::ofstream(folder) << "a file of the user's\n";
            break;
        case Given::EmptyFolder:
            ASSERT_TRUE(fs::create_directories(folder));
            break;
        case Given::OtherFiles:
            ASSERT_TRUE(fs::create_directories(folder));
            std::ofstream(folder + "/notes.txt") << "the user's notes\n";
            break;
        case Given::World:
        case Given::SeededWorld:
        case Given::OtherBuild:
        case Given::GoneBuild:
        case Given::EarlierMarker:
        case Given::GoneLibrary:
        case Given::DamagedMarker:
            fs::copy(made, folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            break;
        }
        if (c.given == Given::SeededWorld) {
            ASSERT_EQ(Qbsim(scratch, {"seed", folder}).code, 0);
        }
        if (c.given == Given::OtherBuild) RewriteMarker(folder, otherBuild);
        if (c.given == Given::GoneBuild) RewriteMarker(folder, folder_.Path() + "/gone-build");
        if (c.given == Given::EarlierMarker) RewriteMarker(folder, "");
        if (c.given == Given::GoneLibrary) {
            const std::string link = folder + "/desktop/C/Program Files/Quillbridge/Postrel.dll";
            ASSERT_TRUE(fs::is_symlink(link));
            fs::remove(link);
            fs::create_symlink(folder_.Path() + "/gone-build/modules/Postrel.so", link);
        }
        if (c.given == Given::DamagedMarker) std::ofstream(folder + "/qbsim-world", std::ios::trunc) << "not a marker\n";

        const auto before = Snapshot(scratch);
        const Ended ended = Qbsim(scratch, args);
        EXPECT_EQ(ended.code, c.code) << ended.out << ended.err;
        EXPECT_NE(ended.out.find(c.out), std::string::npos) << ended.out;
        if (*c.err) {
            EXPECT_NE(ended.err.find(c.err), std::string::npos) << ended.err;
            // One sentence, said at once: no failure code of a phase that
            // should never have begun.
            EXPECT_EQ(ended.err.find("0x"), std::string::npos) << ended.err;
        } else {
            EXPECT_EQ(ended.err, "");
        }
        EXPECT_EQ(ended.out.find("Installing"), std::string::npos) << "init refuses before it begins";
        // Nothing is made (no world named "--help" either) and nothing changed.
        const auto after = Snapshot(scratch);
        for (const auto& [path, bytes] : after) {
            if (path.rfind("out", 0) == 0 || path.rfind("err", 0) == 0) continue;
            EXPECT_TRUE(before.count(path) && before.at(path) == bytes) << path << " was made or changed";
        }
        for (const auto& [path, bytes] : before) EXPECT_TRUE(after.count(path)) << path << " went";
    }
}

TEST_F(QbsimCommands, AFailedInstallationLeavesTheFolderEmptyForTheNextTry) {
    std::string error;
    qb::SetModuleMissing(u"Contavo.dll", true);
    EXPECT_TRUE(FAILED(CreateSimWorld(world_, &error)));
    qb::ClearModuleFaults();
    EXPECT_NE(error.find("installing the contacts provider"), std::string::npos) << error;
    ASSERT_TRUE(fs::is_directory(world_));
    EXPECT_TRUE(fs::is_empty(world_));

    bool told = false;
    CreateOptions options;
    options.installing = [&] { told = true; };
    ASSERT_EQ(CreateSimWorld(world_, &error, options), S_OK) << error;
    EXPECT_TRUE(told);
    SimWorld world;
    ASSERT_EQ(OpenSimWorld(world_, &world, &error), S_OK) << error;
    EXPECT_FALSE(world.seeded);
    CloseSimWorld();
}

// A synchronized world made once for the tests below, each of which works
// on a copy of its own.
class MadeWorld : public QbsimCommands {
protected:
    static void SetUpTestSuite() {
        made_ = new TempFolder("qbsimmade");
        const std::string world = made_->Path() + "/world";
        for (const char* command : {"init", "seed", "sync"}) {
            const Ended ended = Qbsim(made_->Path(), {command, world});
            ASSERT_EQ(ended.code, 0) << command << ": " << ended.out << ended.err;
        }
    }
    static void TearDownTestSuite() {
        delete made_;
        made_ = nullptr;
    }
    // A copy of the made world, as the folder `name` of the test's folder.
    std::string CopyOfWorld(const std::string& name) {
        const std::string copy = folder_.Path() + "/" + name;
        fs::copy(made_->Path() + "/world", copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return copy;
    }
    static TempFolder* made_;
};

TempFolder* MadeWorld::made_ = nullptr;

void RemoveStoreFile(const std::string& file) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file + suffix);
}

// Removes the device side through the CAB installer, as a user may.
void RemoveDeviceSide(const std::string& world) {
    ASSERT_EQ(OpenWorld(world), S_OK);
    ConnectDevice(0x00C0FFEE);
    {
        MachineScope onDevice(Device());
        DeviceShellStarting();
        DeviceShellReady();
        EXPECT_EQ(cab::Uninstall(QuillbridgePackage()), S_OK);
        DeviceShellGone();
    }
    DisconnectDevice();
    CloseWorld();
}

// A device whose side was removed, or whose registry was lost, stops every
// command with what happened and the command that installs the device side
// again; installed again, the world synchronizes, nothing is doubled, and
// changes on both sides travel. The device's stores are kept.
TEST_F(MadeWorld, TheDeviceSideIsInstalledAgainAfterItsRemovalOrALostRegistry) {
    struct Case {
        const char* name;
        std::function<void(const std::string& world)> harm;
        const char* says;  // "" when the world synchronizes as it is
    };
    const Case cases[] = {
        {"DeviceRegistryLost", [](const std::string& w) { RemoveStoreFile(w + "/device/registry.db"); },
         "/device/registry.db: is missing, and the machine has been in use"},
        {"DeviceSideRemoved", [](const std::string& w) { RemoveDeviceSide(w); },
         "Quillbridge is not installed on the device (the device side was removed)"},
        {"DeviceSideInPlace", [](const std::string&) {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string world = CopyOfWorld(c.name);
        ASSERT_NO_FATAL_FAILURE(c.harm(world));
        if (*c.says) {
            const Ended refused = Qbsim(folder_.Path(), {"sync", world});
            EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
            EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
            EXPECT_NE(refused.err.find("qbsim reinstall " + world), std::string::npos) << refused.err;
        }
        const Ended reinstalled = Qbsim(folder_.Path(), {"reinstall", world});
        ASSERT_EQ(reinstalled.code, 0) << reinstalled.out << reinstalled.err;
        EXPECT_NE(reinstalled.out.find("Installing the device side again"), std::string::npos) << reinstalled.out;
        const Ended first = Qbsim(folder_.Path(), {"sync", world});
        EXPECT_EQ(first.code, 0) << first.out << first.err;

        // A change on each side travels, and each item is there once.
        SimWorld opened;
        std::string error;
        ASSERT_EQ(OpenSimWorld(world, &opened, &error), S_OK) << error;
        EXPECT_EQ(SetDeviceContactPhone("Ben Ortiz", "+1 555 0300"), S_OK);
        EXPECT_EQ(SetDesktopRead("Welcome to Quillbridge", true), S_OK);
        CloseSimWorld();
        const Ended second = Qbsim(folder_.Path(), {"sync", world});
        EXPECT_EQ(second.code, 0) << second.out << second.err;
        OpenOptions reading;
        reading.access = WorldAccess::Read;
        ASSERT_EQ(OpenSimWorld(world, &opened, &error, reading), S_OK) << error;
        const WorldView view = ReadWorld();
        CloseSimWorld();
        for (const SideView* side : {&view.desktop, &view.device}) {
            SCOPED_TRACE(side == &view.desktop ? "desktop" : "device");
            EXPECT_EQ(side->mail.size(), 4u) << DescribeWorld(view);
            EXPECT_EQ(side->contacts.size(), 4u) << DescribeWorld(view);
            EXPECT_EQ(side->calendar.size(), 3u) << DescribeWorld(view);
            const ContactView* ben = side->FindContact("Ben Ortiz");
            ASSERT_NE(ben, nullptr);
            EXPECT_EQ(ben->phone, "+1 555 0300");
            const MailView* welcome = side->FindMail("Welcome to Quillbridge", "Inbox");
            ASSERT_NE(welcome, nullptr);
            EXPECT_TRUE(welcome->read);
        }
    }
}

// `show` says that a store cannot be read, naming the world's file and why,
// where it would list that store's items: a list that cannot be read is
// never shown as empty. The other stores are listed as they are.
TEST_F(MadeWorld, ShowSaysWhichStoreCannotBeReadInsteadOfListingItEmpty) {
    auto empty = [](const std::string& file) { std::ofstream(file, std::ios::trunc).close(); };
    struct Case {
        const char* name;
        std::function<std::string(const std::string& world)> harm;  // the file it harmed
        std::vector<std::string> says;                              // the lines, up to the file
        std::vector<std::string> listed;                            // lines still there
    };
    const Case cases[] = {
        {"ItemStoreEmptied",
         [&](const std::string& w) {
             RemoveStoreFile(w + "/device/pim.db");
             empty(w + "/device/pim.db");
             return w + "/device/pim.db";
         },
         {"  Contacts: Pocket Outlook's store cannot be read: ", "  Calendar: Pocket Outlook's store cannot be read: "},
         {"  Contacts (4)\n", "  Calendar (3)\n"}},
        {"AddressBookEmptied",
         [&](const std::string& w) {
             const std::string book = w + "/desktop/C/Users/user/AppData/Roaming/Microsoft/Address Book/user.wab";
             RemoveStoreFile(book);
             empty(book);
             return book;
         },
         {"  Contacts: the address book cannot be read: "},
         {"  Contacts (4)\n", "  Calendar (3)\n"}},
        {"MessageStoreEmptied",
         [&](const std::string& w) {
             RemoveStoreFile(w + "/device/mapi.db");
             empty(w + "/device/mapi.db");
             return w + "/device/mapi.db";
         },
         {"  Mail: the synchronized message store cannot be read: "},
         {"  Inbox (4)\n"}},
        {"MailIndexLost",
         [](const std::string& w) {
             for (const auto& e : fs::recursive_directory_iterator(w + "/desktop"))
                 if (e.path().filename() == "store.db") {
                     RemoveStoreFile(e.path().string());
                     return e.path().string();
                 }
             return std::string("(no index)");
         },
         {"  Mail: the mail store cannot be read: "},
         {"  Inbox (4)\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string world = CopyOfWorld(c.name);
        const std::string file = c.harm(world);
        const Ended shown = Qbsim(folder_.Path(), {"show", world});
        EXPECT_EQ(shown.code, 0) << shown.err;
        for (const std::string& line : c.says) {
            EXPECT_NE(shown.out.find(line + file + ": "), std::string::npos) << line << "\n" << shown.out;
        }
        for (const std::string& line : c.listed) {
            EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
        }
        EXPECT_EQ(shown.out.find("qbsim-show-"), std::string::npos) << "the world's file, not its copy's";
        EXPECT_NE(shown.out.find("; put back a copy you kept"), std::string::npos) << shown.out;
    }
}

// Runs `script` with /bin/sh in a child of a mount namespace of its own, in
// which `target` is first a small file system of its own (`source` empty) or
// `source` mounted read-only: a full disk and a read-only disk that the test
// makes without touching the machine's. -1 in `code` when such a namespace
// cannot be had.
Ended RunOnOwnDisk(const std::string& scratch, const std::string& source, const std::string& target,
                   const std::string& script) {
    Ended ended;
    const std::string out = scratch + "/disk-out", err = scratch + "/disk-err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        const bool mounted =
            source.empty()
                ? mount("tmpfs", target.c_str(), "tmpfs", 0, "size=4m") == 0
                : mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                      mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
        if (!mounted) _exit(77);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ended.code = WEXITSTATUS(status);
    if (ended.code == 77) ended.code = -1;
    ended.out = ReadFile(out);
    ended.err = ReadFile(err);
    return ended;
}

// A full disk and a read-only world are said in those words, naming the
// file, with what to do; never as SQLite's "disk I/O error" or "unable to
// open database file", nor as "Access is denied" or a bare failure code.
TEST_F(MadeWorld, AFullOrReadOnlyDiskIsSaidInThoseWordsWithTheFile) {
    const std::string disk = folder_.Path() + "/disk";
    ASSERT_TRUE(fs::create_directories(disk));
    const std::string world = CopyOfWorld("world");
    struct Case {
        const char* name;
        std::string source;  // "" a small file system the world is copied onto, then filled
        std::string script;
        std::vector<std::string> says;
    };
    const std::string qbsim = QB_QBSIM;
    const Case cases[] = {
        {"FullDisk", "",
         "cp -a '" + world + "' '" + disk + "/w' && { dd if=/dev/zero of='" + disk +
             "/fill' bs=4k 2>/dev/null; true; } && exec '" + qbsim + "' sync '" + disk + "/w'",
         {disk + "/w/desktop/registry.db: cannot be opened (disk full: no space is left on its disk); make room on "
                 "its disk"}},
        {"ReadOnlyDisk", world, "exec '" + qbsim + "' sync '" + disk + "'",
         {disk + "/desktop/registry.db: cannot be opened (read-only: the file or its folder cannot be written); "
                 "make the file and its folder writable"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ended ended = RunOnOwnDisk(folder_.Path(), c.source, disk, c.script);
        if (ended.code == -1) {
            ADD_FAILURE() << "no mount namespace could be had for the disk: " << ended.err;
            continue;
        }
        EXPECT_EQ(ended.code, 1) << ended.out << ended.err;
        for (const std::string& text : c.says) EXPECT_NE(ended.err.find(text), std::string::npos) << ended.err;
        for (const char* never : {"disk I/O error", "unable to open database file", "Access is denied"}) {
            EXPECT_EQ((ended.out + ended.err).find(never), std::string::npos) << never;
        }
    }

    // One file read-only in a world that may be written (the managers'
    // memory): the sessions stop before anything moves, naming it. (A user
    // other than root, for whom the file's mode counts.)
    const std::string readOnly = CopyOfWorld("readonly");
    const int uid = geteuid() == 0 ? 65534 : -1;
    if (uid >= 0) {
        for (const auto& e : fs::recursive_directory_iterator(readOnly)) {
            if (!e.is_symlink()) {
                ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
            }
        }
        ASSERT_EQ(chown(readOnly.c_str(), 65534, 65534), 0);
        fs::permissions(folder_.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    }
    const std::string identities = readOnly + "/desktop/harness/identities.db";
    fs::permissions(identities, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const Ended synced = Wait(Start(folder_.Path(), {"sync", readOnly}, uid));
    EXPECT_EQ(synced.code, 1) << synced.out << synced.err;
    for (const std::string type : {"Message", "Address", "Dayvex"})
        EXPECT_NE(synced.out.find("  " + type + ": stopped in the restore phase (0x80070570): " + identities +
                                  ": cannot be opened (read-only: the file or its folder cannot be written); make "
                                  "the file and its folder writable"),
                  std::string::npos)
            << synced.out;
    fs::permissions(identities, fs::perms::owner_read | fs::perms::owner_write);
}

// A disk that fills in the middle of a sync, at points spread over the
// sync's writes: whatever stops is said with its file and in the words
// "disk full" (a store that could not be made, opened or committed; the
// sessions' persist phase too, never a bare code), and once space is back
// the next sync completes.
TEST_F(QbsimCommands, ADiskThatFillsDuringASyncIsSaidAsFullWithTheFile) {
    for (const char* command : {"init", "seed"}) {
        const Ended ended = Qbsim(folder_.Path(), {command, world_});
        ASSERT_EQ(ended.code, 0) << command << ": " << ended.out << ended.err;
    }
    const std::string disk = folder_.Path() + "/disk", qbsim = QB_QBSIM;
    ASSERT_TRUE(fs::create_directories(disk));
    for (const int free : {1200, 900, 600, 400, 300, 200, 120, 0}) {
        SCOPED_TRACE("KB left: " + std::to_string(free));
        // The sync on the full disk, a mark, then the sync with room again.
        const std::string script =
            "cp -a '" + world_ + "' '" + disk + "/w' && avail=$(df -Pk '" + disk +
            "' | awk 'NR==2 {print $4}') && { dd if=/dev/zero of='" + disk + "/fill' bs=1k count=$((avail - " +
            std::to_string(free) + ")) 2>/dev/null; true; } && { '" + qbsim + "' sync '" + disk + "/w'; echo \"@@ $?\"; " +
            "echo \"@@\" >&2; rm -f '" + disk + "/fill'; exec '" + qbsim + "' sync '" + disk + "/w'; }";
        const Ended ended = RunOnOwnDisk(folder_.Path(), "", disk, script);
        ASSERT_NE(ended.code, -1) << "no mount namespace could be had for the disk: " << ended.err;
        const size_t outMark = ended.out.find("@@ "), errMark = ended.err.find("@@");
        ASSERT_NE(outMark, std::string::npos) << ended.out << ended.err;
        ASSERT_NE(errMark, std::string::npos) << ended.err;
        const std::string full = ended.out.substr(0, outMark) + ended.err.substr(0, errMark);
        for (const char* never : {"disk I/O error", "unable to open database file", "Access is denied", "not an error",
                                  "cannot rollback"}) {
            EXPECT_EQ(full.find(never), std::string::npos) << never << "\n" << full;
        }
        // Every line that says something stopped names a file and says why.
        std::istringstream lines(full);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("stopped in the") == std::string::npos && line.rfind("qbsim sync:", 0) != 0) continue;
            EXPECT_NE(line.find(disk + "/w/"), std::string::npos) << line;
            EXPECT_NE(line.find("disk full"), std::string::npos) << line;
        }
        EXPECT_EQ(ended.code, 0) << "the sync with room again\n" << ended.out << ended.err;
    }
}

TEST(SyncTable, ColumnsStayAlignedWhateverTheCountsHold) {
    SyncReport report;
    for (const char* type : {"Message", "Address"}) {
        TypeSync t;
        t.type = type;
        t.ran = true;
        report.types.push_back(std::move(t));
    }
    // Address: twelve new device contacts not kept, eleven of them as
    // duplicates; 100,000 messages to the device.
    for (int i = 0; i < 12; ++i) {
        PacketTransfer p;
        p.isNew = true;
        p.hr = SYNC_E_ITEM_NOT_KEPT;
        p.duplicate = i < 11;
        report.types[1].result.fromDevice.push_back(p);
    }
    PacketTransfer sent;
    sent.isNew = true;
    report.types[0].result.toDevice.assign(100000, sent);

    std::istringstream table(SummaryTable(report));
    std::vector<std::string> lines;
    for (std::string line; std::getline(table, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u) << table.str();
    EXPECT_EQ(lines[0].rfind("  type", 0), 0u) << "indented as the lines after the table\n" << table.str();
    EXPECT_NE(lines[1].find("100000"), std::string::npos) << table.str();
    EXPECT_NE(lines[4].find("12 (11 dup)"), std::string::npos) << table.str();
    // Every count column ends where its heading ends, every row is as
    // long, and cells are kept apart by two spaces at least.
    for (const char* heading : {"new", "changed", "deleted", "not kept", "failed"}) {
        const size_t end = lines[0].find(heading) + std::string(heading).size();
        for (size_t i = 1; i < lines.size(); ++i) {
            ASSERT_GE(lines[i].size(), end) << table.str();
            EXPECT_NE(lines[i][end - 1], ' ') << heading << " in row " << i << "\n" << table.str();
            if (end < lines[i].size()) {
                EXPECT_EQ(lines[i][end], ' ') << heading << " in row " << i << "\n" << table.str();
            }
        }
    }
    for (const std::string& line : lines) {
        EXPECT_EQ(line.size(), lines[0].size()) << table.str();
        EXPECT_EQ(line.find("0 1"), std::string::npos) << "cells run together\n" << table.str();
    }
}

}  // namespace
}  // namespace qb::harness
