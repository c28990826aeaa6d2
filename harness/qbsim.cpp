// qbsim: synchronizes a simulated desktop and a simulated device kept in a
// world folder.
//
//   qbsim init <folder>        a new world: both machines installed, in
//                              partnership
//   qbsim seed <folder>        sample mail on the desktop, contacts on both,
//                              appointments and a task on the device
//   qbsim sync <folder> [--winner desktop|device]
//                              one synchronization of every object type
//   qbsim show <folder>        what each side holds
//   qbsim reinstall <folder>   the device side removed (when it is there) and
//                              installed again, a lost device registry
//                              started anew
//   qbsim demo [--keep]        all of it in a fresh temporary world, then an
//                              edit on each side and a second, incremental
//                              synchronization
//   qbsim help                 the list of commands (also --help and -h,
//                              after a command too)
#include "DeviceAgent.h"
#include "ReadCopy.h"
#include "SyncRun.h"
#include "WorldData.h"
#include "WorldSetup.h"

#include <qb/tempworld.h>
#include <qb/world.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qb::harness;

using Args = std::vector<std::string>;

struct Command {
    const char* name;
    const char* usage;
    const char* help;
    int (*run)(const Args& args);
};

int Help(const Args& args);

int Usage(const char* command, const std::string& message) {
    std::fprintf(stderr, "qbsim %s: %s\n", command, message.c_str());
    return 2;
}

// An argument that starts with "-" is an option: a folder of such a name is
// given as "./-name", so that a mistyped option never becomes a world.
bool IsOption(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

// The one argument of init, seed and show: the world folder.
bool FolderArgument(const char* command, const Args& args, std::string* folder, int* code) {
    if (args.size() == 1 && !IsOption(args[0]) && !args[0].empty()) {
        *folder = args[0];
        return true;
    }
    if (args.size() == 1 && IsOption(args[0]))
        *code = Usage(command, "unknown option " + args[0]);
    else
        *code = Usage(command, "expects one argument, the world folder");
    return false;
}

// A progress line that is rewritten in place on a terminal, printed once
// (its last state) otherwise.
void Progress(const std::string& line, bool last) {
    static const bool terminal = isatty(STDOUT_FILENO) != 0;
    if (terminal) {
        std::printf("\r%-78s%s", line.c_str(), last ? "\n" : "");
        std::fflush(stdout);
    } else if (last) {
        std::printf("%s\n", line.c_str());
    }
}

// Another command holds the world: said once, before the wait.
void Waiting(const std::string& sentence) {
    std::fprintf(stderr, "qbsim: %s\n", sentence.c_str());
    std::fflush(stderr);
}

// Opens the world for one command; a folder that is not a world gets its
// sentence and no change. A world opened for changes stays locked for the
// whole command.
class OpenedWorld {
public:
    explicit OpenedWorld(const std::string& folder, WorldAccess access = WorldAccess::Change,
                         std::function<HRESULT(const SimWorld&, std::string*)> accept = {}) {
        OpenOptions options;
        options.access = access;
        options.waiting = Waiting;
        options.accept = std::move(accept);
        const HRESULT hr = OpenSimWorld(folder, &world_, &error_, options);
        open_ = SUCCEEDED(hr);
    }
    ~OpenedWorld() {
        if (open_) CloseSimWorld();
    }
    OpenedWorld(const OpenedWorld&) = delete;
    OpenedWorld& operator=(const OpenedWorld&) = delete;
    bool Ok(const char* command) const {
        if (!open_) std::fprintf(stderr, "qbsim %s: %s\n", command, error_.c_str());
        return open_;
    }
    SimWorld& World() { return world_; }

private:
    SimWorld world_;
    std::string error_;
    bool open_ = false;
};

bool Sync(const SimWorld& world, DeviceAgent& agent, ConflictWinner winner, SyncReport* out = nullptr) {
    SyncOptions options;
    options.winner = winner;
    options.progress = Progress;
    SyncReport report = RunSync(world, agent, options);
    std::printf("\n%s", SummaryTable(report).c_str());
    const bool ok = report.Succeeded();
    if (!ok) std::fprintf(stderr, "qbsim: a type's session failed\n");
    if (out) *out = std::move(report);
    return ok;
}

// init and reinstall: the folder found fit and held before anything is
// said or installed. -1 when it was installed (its folder in *folder),
// else the exit code.
int Installation(const char* command, const Args& args, const char* installing,
                 HRESULT (*install)(const std::string&, std::string*, const CreateOptions&), std::string* folder) {
    int code = 0;
    if (!FolderArgument(command, args, folder, &code)) return code;
    std::string error;
    CreateOptions options;
    options.waiting = Waiting;
    options.installing = [&] {
        std::printf("%s in %s ...\n", installing, folder->c_str());
        std::fflush(stdout);
    };
    if (FAILED(install(*folder, &error, options))) {
        std::fprintf(stderr, "qbsim %s: %s\n", command, error.c_str());
        return 1;
    }
    return -1;
}

int Init(const Args& args) {
    std::string folder;
    if (int code = Installation("init", args, "Installing the desktop and the device", CreateSimWorld, &folder);
        code >= 0)
        return code;
    std::printf("A new world in %s: the desktop's mail client and address book with the mail and contacts\n"
                "providers and a stand-in for the calendar provider, the device with Quillbridge installed, in\n"
                "partnership.\n",
                folder.c_str());
    return 0;
}

int Reinstall(const Args& args) {
    std::string folder;
    if (int code = Installation("reinstall", args, "Installing the device side again", ReinstallDevice, &folder);
        code >= 0)
        return code;
    std::printf("The device side is installed again: its account and message store, the notification service and\n"
                "the device provider. The next sync pairs both sides' items again.\n");
    return 0;
}

// The sample data goes into a world once: a second seed would put a second
// copy of every sample item on the sides it was written to.
HRESULT NotSeeded(const SimWorld& world, std::string* error) {
    if (!world.seeded) return S_OK;
    *error = "the world holds the sample data already (seeding again would put every sample item there twice)";
    return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
}

HRESULT SeedOnce(SimWorld& world, std::string* error) {
    HRESULT hr = NotSeeded(world, error);
    if (FAILED(hr)) return hr;
    hr = SeedWorld();
    if (FAILED(hr)) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
        *error = std::string("the sample data could not be written (") + text + ")";
        return hr;
    }
    return MarkSeeded(&world, error);
}

int Seed(const Args& args) {
    std::string folder;
    int code = 0;
    if (!FolderArgument("seed", args, &folder, &code)) return code;
    // Refused before the world is opened: a refused seed writes nothing.
    OpenedWorld world(folder, WorldAccess::Change, NotSeeded);
    if (!world.Ok("seed")) return 1;
    std::string error;
    if (FAILED(SeedOnce(world.World(), &error))) {
        std::fprintf(stderr, "qbsim seed: %s\n", error.c_str());
        return 1;
    }
    std::printf("Seeded: four messages in the desktop's Inbox, three contacts on the device, one in the address book,\n"
                "two appointments (one weekly, with attendees and an exception) and a task on the device.\n");
    return 0;
}

int SyncCommand(const Args& args) {
    std::string folder;
    ConflictWinner winner = ConflictWinner::Desktop;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--winner") {
            if (i + 1 == args.size()) return Usage("sync", "--winner needs desktop or device");
            const std::string& w = args[++i];
            if (w == "desktop") {
                winner = ConflictWinner::Desktop;
            } else if (w == "device") {
                winner = ConflictWinner::Device;
            } else {
                return Usage("sync", "--winner is desktop or device");
            }
        } else if (IsOption(args[i])) {
            return Usage("sync", "unknown option " + args[i]);
        } else if (folder.empty() && !args[i].empty()) {
            folder = args[i];
        } else {
            return Usage("sync", "unexpected argument " + args[i]);
        }
    }
    if (folder.empty()) return Usage("sync", "expects the world folder");
    OpenedWorld world(folder);
    if (!world.Ok("sync")) return 1;
    DeviceAgent agent(world.World().partnerBit);
    const HRESULT hr = agent.Connect(SessionTypes());
    if (FAILED(hr)) {
        std::fprintf(stderr, "qbsim sync: the device's synchronization manager found no type to synchronize (0x%08X)\n",
                     static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("Synchronizing %s\n", folder.c_str());
    const bool ok = Sync(world.World(), agent, winner);
    agent.Disconnect();
    return ok ? 0 : 1;
}

// Ends the program on SIGINT, SIGTERM or SIGHUP as their default action
// would, but removes the copy a show reads first. The signals are blocked
// in the thread that makes this object, and so in every thread it starts
// afterwards, and taken by a thread of its own with sigtimedwait: nothing
// runs in a signal handler. A signal the program was started ignoring
// stays ignored.
class CopyRemovedOnSignal {
public:
    CopyRemovedOnSignal() {
        sigemptyset(&signals_);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction now{};
            if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&signals_, sig);
        }
        pthread_sigmask(SIG_BLOCK, &signals_, &before_);
        watcher_ = std::thread([this] { Watch(); });
    }
    ~CopyRemovedOnSignal() {
        done_ = true;
        watcher_.join();
        // A signal that came after the watch ends the program now: the
        // copy is gone by then.
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    CopyRemovedOnSignal(const CopyRemovedOnSignal&) = delete;
    CopyRemovedOnSignal& operator=(const CopyRemovedOnSignal&) = delete;

private:
    void Watch() {
        const timespec tick{0, 100 * 1000 * 1000};
        while (!done_) {
            const int sig = sigtimedwait(&signals_, nullptr, &tick);
            if (sig <= 0) continue;
            RemoveReadCopiesNow();
            // The signal again, to this thread alone and unblocked here: its
            // default action ends the program with the status a shell expects.
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            pthread_kill(pthread_self(), sig);
        }
    }

    sigset_t signals_{}, before_{};
    std::atomic<bool> done_{false};
    std::thread watcher_;
};

int Show(const Args& args) {
    std::string folder;
    int code = 0;
    if (!FolderArgument("show", args, &folder, &code)) return code;
    // Made before the world is opened, so that every thread of the world
    // leaves the signals to it; it ends after the world is closed.
    CopyRemovedOnSignal removal;
    // A copy of the world is read: showing writes nothing, and a sync need
    // not wait for the listing.
    OpenedWorld world(folder, WorldAccess::Read);
    if (!world.Ok("show")) return 1;
    std::string listing = DescribeWorld(ReadWorld());
    // A store that cannot be read is named by the world's file, not its copy's.
    const std::string copy = qb::WorldFolder();
    for (size_t at = 0; (at = listing.find(copy + "/", at)) != std::string::npos; at += world.World().folder.size())
        listing.replace(at, copy.size(), world.World().folder);
    std::fputs(listing.c_str(), stdout);
    return 0;
}

bool Expect(bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "qbsim demo: unexpected: %s\n", what);
    return ok;
}

// The demo's edits on the device. (A function of its own: inline, GCC's
// sanitizer build takes one of the temporaries for uninitialized.)
bool DeviceEdits() {
    NewMail reply{"Re: Quarterly figures", "", "", "ben@example.com", "Thanks, the numbers look right.", "",
                  {{"notes.txt", "Q2 up 12%.\n"}}, false};
    NewContact farah{"Farah", "Diaz", "farah@example.com", "+1 555 0107", {}};
    return Expect(SUCCEEDED(ComposeDeviceMail(reply)) && SUCCEEDED(SetDeviceRead("Quarterly figures")) &&
                      SUCCEEDED(RequestDownload("Quarterly figures")) && SUCCEEDED(AddDeviceContact(farah)) &&
                      SUCCEEDED(SetDeviceCalendarSubject("Weekly review", "Weekly review (room 2)")),
                  "the device edits");
}

bool Demo(const std::string& folder) {
    std::string error;
    std::printf("== A new world: both machines installed (the device through its CAB installer)\n");
    if (FAILED(CreateSimWorld(folder, &error))) {
        std::fprintf(stderr, "qbsim demo: %s\n", error.c_str());
        return false;
    }
    SimWorld world;
    if (FAILED(OpenSimWorld(folder, &world, &error))) {
        std::fprintf(stderr, "qbsim demo: %s\n", error.c_str());
        return false;
    }
    bool ok = Expect(SUCCEEDED(SeedOnce(world, &error)), "seeding the sample data");
    std::printf("\n== Seeded\n%s", DescribeWorld(ReadWorld()).c_str());

    DeviceAgent agent(world.partnerBit);
    ok = Expect(SUCCEEDED(agent.Connect(SessionTypes())), "the device's manager starting") && ok;
    std::printf("\n== First synchronization\n");
    ok = Sync(world, agent, ConflictWinner::Desktop) && ok;
    const WorldView first = ReadWorld();
    std::printf("\n%s", DescribeWorld(first).c_str());
    ok = Expect(first.device.FindMail("Quarterly figures", "Inbox") && first.desktop.FindContact("Ann Lee") &&
                    first.device.FindContact("Evan Park"),
                "mail on the device and contacts on both sides") &&
         ok;
    const CalendarView* review = first.desktop.FindCalendar("Weekly review");
    ok = Expect(review && review->recurring && review->attendees == 2 && review->exceptions == 1 &&
                    first.desktop.FindCalendar("Send the figures"),
                "the device's appointments and task at the desktop's calendar stand-in") &&
         ok;

    std::printf("\n== An edit on each side\n");
    std::printf("  desktop: a new message, \"Welcome to Quillbridge\" read, Evan Park's new number,\n"
                "           a new task, the dentist's appointment deleted\n");
    ok = Expect(SUCCEEDED(AddDesktopMail({"Agenda for Monday", "Ann Lee", "ann@example.com", "dana@corvanta.example",
                                          "1. Figures 2. Trip photos", "", {}, false})) &&
                    SUCCEEDED(SetDesktopRead("Welcome to Quillbridge", true)) &&
                    SUCCEEDED(SetDesktopContactPhone("Evan Park", "+1 555 0200")) &&
                    SUCCEEDED(AddDesktopTask("Book the venue", {2024, 1, 19, 0, 0})) &&
                    SUCCEEDED(DeleteDesktopCalendarItem("Dentist")),
                "the desktop edits") &&
         ok;
    std::printf("  device: a reply with an attachment in the Outbox, the whole of \"Quarterly figures\" asked for,\n"
                "          a new contact, the weekly review renamed\n");
    ok = DeviceEdits() && ok;
    // The device's notification service records the changes; the agent
    // hears of each committed record and asks the provider about it.
    agent.WaitForChanges("Message", 2, 30);
    agent.WaitForChanges("Address", 1, 30);
    agent.WaitForChanges("Dayvex", 1, 30);
    std::printf("  the device's manager notes %zu message, %zu contact and %zu calendar changes waiting (ObjectNotify)\n",
                agent.WaitingChanges("Message"), agent.WaitingChanges("Address"), agent.WaitingChanges("Dayvex"));

    std::printf("\n== Second synchronization: only what changed\n");
    SyncReport second;
    ok = Sync(world, agent, ConflictWinner::Desktop, &second) && ok;
    const WorldView after = ReadWorld();
    std::printf("\n%s", DescribeWorld(after).c_str());
    const MailView* figures = after.device.FindMail("Quarterly figures", "Inbox");
    ok = Expect(after.device.FindMail("Agenda for Monday", "Inbox") && after.desktop.FindMail("Re: Quarterly figures", "Sent Items") &&
                    !after.device.FindMail("Re: Quarterly figures", "Outbox") && figures &&
                    figures->body.find("full report") != std::string::npos && after.desktop.FindContact("Farah Diaz") &&
                    after.device.FindCalendar("Book the venue") && !after.device.FindCalendar("Dentist") &&
                    after.desktop.FindCalendar("Weekly review (room 2)") && !after.desktop.FindCalendar("Weekly review"),
                "both sides' edits carried over") &&
         ok;

    std::printf("\n== Third synchronization: nothing changed\n");
    SyncReport third;
    ok = Sync(world, agent, ConflictWinner::Desktop, &third) && ok;
    ok = Expect(third.Moved() == 0, "nothing moves when nothing changed") && ok;
    agent.Disconnect();
    CloseSimWorld();
    return ok;
}

int DemoCommand(const Args& args) {
    bool keep = false;
    for (const std::string& a : args) {
        if (a == "--keep") {
            keep = true;
        } else {
            return Usage("demo", a.empty() || IsOption(a) ? "unknown option " + a : "expects no folder (the demo makes its own)");
        }
    }
    const std::string parent = qb::MakeTempFolder("qbsim");
    if (parent.empty()) {
        std::perror("qbsim: temporary folder");
        return 1;
    }
    const std::string folder = parent + "/world";
    const bool ok = Demo(folder);
    if (keep) {
        std::printf("\nThe world stays in %s (qbsim show %s)\n", folder.c_str(), folder.c_str());
    } else {
        std::error_code ec;
        std::filesystem::remove_all(parent, ec);
    }
    std::printf("\n%s\n", ok ? "Demo finished." : "Demo FAILED.");
    return ok ? 0 : 1;
}

const Command kCommands[] = {
    {"init", "init <folder>", "a new world, in a new or empty folder", Init},
    {"seed", "seed <folder>", "the sample data, once a world", Seed},
    {"sync", "sync <folder> [--winner desktop|device]", "one sync; who wins conflicts (desktop)", SyncCommand},
    {"show", "show <folder>", "what each side holds", Show},
    {"reinstall", "reinstall <folder>", "the device side installed again", Reinstall},
    {"demo", "demo [--keep]", "all of it in a fresh world", DemoCommand},
    {"help", "help", "this list (also --help and -h)", Help},
};

void PrintUsage(FILE* out) {
    std::fprintf(out, "usage: qbsim <command> [arguments]\n\n");
    for (const Command& c : kCommands) std::fprintf(out, "  %-40s  %s\n", c.usage, c.help);
    std::fprintf(out, "\nA command followed by --help or -h shows its own line.\n");
}

int Help(const Args& args) {
    if (!args.empty()) return Usage("help", "expects no argument");
    PrintUsage(stdout);
    return 0;
}

bool AsksForHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    const std::string name = argv[1];
    const Args args(argv + 2, argv + argc);
    if (AsksForHelp(name)) return Help(args);
    try {
        for (const Command& c : kCommands) {
            if (name != c.name) continue;
            // "qbsim init --help" shows the usage and makes nothing.
            for (const std::string& a : args) {
                if (AsksForHelp(a)) {
                    std::printf("usage: qbsim %s\n  %s\n", c.usage, c.help);
                    return 0;
                }
            }
            // What shows that were killed left behind goes first.
            RemoveAbandonedReadCopies();
            return c.run(args);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qbsim %s: %s\n", name.c_str(), e.what());
        return 1;
    }
    std::fprintf(stderr, "qbsim: unknown command %s\n", name.c_str());
    PrintUsage(stderr);
    return 2;
}
