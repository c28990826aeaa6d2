// Synchronizations killed at random points: each sync of a world runs in a
// child process that ends itself right after a randomly chosen commit of
// any store of either machine (the points where what was done is durable
// and the next step is not); a second child then synchronizes again. After
// every rerun both sides must hold what the changes made on them called
// for, nothing lost, and every copy once. Changes are made on both sides
// between the syncs, by the users' programs.
//
// Duplicates are counted rather than refused. Two windows stay open, and
// nothing either manager is given can close them:
// - a kill between the mail client's sending of a device Outbox message and
//   the manager's journal entry of that answer leaves no side knowing that
//   the message went (the mail provider keeps nothing of it and answers the
//   same whether it sent or not), so the rerun sends it again;
// - a kill while the device provider makes a new message, after the message
//   store created it and before its message class is set, leaves a
//   classless, nameless leftover in the device Inbox: the notification
//   service records only "IPM.Note" messages, so no sync ever lists it, and
//   the provider had not yet handed out its identifier. The desktop's
//   message is sent again and arrives whole.
// The children report how many writes they found without a known outcome;
// no more duplicates than those may appear.
#include "WorldData.h"
#include "WorldSetup.h"

#include <qb/tempworld.h>
#include <qb/world.h>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

extern char** environ;

namespace qb::harness {
namespace {

constexpr int kSyncsPerWorld = 25;  // four worlds: 100 syncs

struct ChildRun {
    bool killed = false;
    bool finished = false;  // exited 0 and wrote its result
    long long commits = 0;
    size_t unresolved = 0;  // writes without a known outcome, all types
};

ChildRun RunChild(const std::string& world, long long killAfter, const std::string& result) {
    ChildRun run;
    std::filesystem::remove(result);
    const std::string kill = std::to_string(killAfter);
    char* argv[] = {const_cast<char*>(QB_CRASH_CHILD), const_cast<char*>(world.c_str()), const_cast<char*>(kill.c_str()),
                    const_cast<char*>(result.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, QB_CRASH_CHILD, nullptr, nullptr, argv, environ) != 0) return run;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return run;
    run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
    std::ifstream in(result);
    std::string key;
    int ok = 0;
    in >> key >> run.commits >> key >> ok;
    std::string type;
    size_t unresolved = 0, recovered = 0, duplicates = 0;
    while (in >> type >> unresolved >> recovered >> duplicates) run.unresolved += unresolved;
    run.finished = ok == 1;
    return run;
}

// What the changes made so far call for on both sides.
struct Model {
    std::map<std::string, bool> inbox;            // desktop messages on both sides -> read
    std::set<std::string> sent;                   // device messages the desktop must have sent
    std::map<std::string, std::string> contacts;  // on both sides -> mobile number
};

template <class Container>
std::string Pick(std::mt19937& rng, const Container& items, const std::set<std::string>& avoid) {
    std::vector<std::string> choices;
    for (const auto& item : items) {
        const std::string& name = [&]() -> const std::string& {
            if constexpr (std::is_same_v<typename Container::value_type, std::string>)
                return item;
            else
                return item.first;
        }();
        if (!avoid.count(name)) choices.push_back(name);
    }
    if (choices.empty()) return {};
    return choices[std::uniform_int_distribution<size_t>(0, choices.size() - 1)(rng)];
}

bool Chance(std::mt19937& rng, int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; }

// One round of changes on both sides; the device's and the desktop's never
// touch the same object (that would be a conflict, which the manager
// settles for the desktop: not what this test is about).
void Change(std::mt19937& rng, int round, Model* model) {
    const std::string tag = std::to_string(round);
    std::set<std::string> touched;
    NewMail mail{"Desktop " + tag, "Ann Lee", "ann@example.com", "dana@corvanta.example", "Text " + tag, "", {}, false};
    if (Chance(rng, 50)) mail.files.push_back({"part" + tag + ".txt", "content " + tag});
    ASSERT_EQ(AddDesktopMail(mail), S_OK);
    model->inbox[mail.subject] = false;
    touched.insert(mail.subject);
    if (Chance(rng, 30)) {
        const std::string s = Pick(rng, model->inbox, touched);
        if (!s.empty()) {
            ASSERT_EQ(SetDesktopRead(s, !model->inbox[s]), S_OK);
            model->inbox[s] = !model->inbox[s];
            touched.insert(s);
        }
    }
    if (Chance(rng, 25)) {
        const std::string s = Pick(rng, model->inbox, touched);
        if (!s.empty()) {
            ASSERT_EQ(DeleteDesktopMail(s), S_OK);
            model->inbox.erase(s);
            touched.insert(s);
        }
    }
    if (Chance(rng, 40)) {
        const NewContact c{"Desk", tag, "desk" + tag + "@example.com", "+1 555 1" + tag, {}};
        ASSERT_EQ(AddDesktopContact(c), S_OK);
        model->contacts[c.DisplayName()] = c.phone;
        touched.insert(c.DisplayName());
    }
    if (Chance(rng, 40)) {
        const std::string n = Pick(rng, model->contacts, touched);
        if (!n.empty()) {
            ASSERT_EQ(SetDesktopContactPhone(n, "+1 555 2" + tag), S_OK);
            model->contacts[n] = "+1 555 2" + tag;
            touched.insert(n);
        }
    }
    if (Chance(rng, 15)) {
        const std::string n = Pick(rng, model->contacts, touched);
        if (!n.empty()) {
            ASSERT_EQ(DeleteDesktopContact(n), S_OK);
            model->contacts.erase(n);
            touched.insert(n);
        }
    }

    if (Chance(rng, 50)) {
        NewMail reply{"Device " + tag, "", "", "ben@example.com", "Reply " + tag, "", {}, false};
        if (Chance(rng, 50)) reply.files.push_back({"note" + tag + ".txt", "note " + tag});
        ASSERT_EQ(ComposeDeviceMail(reply), S_OK);
        model->sent.insert(reply.subject);
    }
    if (Chance(rng, 25)) {
        const std::string s = Pick(rng, model->inbox, touched);
        if (!s.empty()) {
            ASSERT_EQ(MoveDeviceMailToDeleted(s), S_OK);
            model->inbox.erase(s);
            touched.insert(s);
        }
    }
    if (Chance(rng, 25)) {
        const std::string s = Pick(rng, model->inbox, touched);
        if (!s.empty()) {
            ASSERT_EQ(RequestDownload(s), S_OK);
            touched.insert(s);
        }
    }
    if (Chance(rng, 40)) {
        const NewContact c{"Dev", tag, "dev" + tag + "@example.com", "+1 555 3" + tag, {}};
        ASSERT_EQ(AddDeviceContact(c), S_OK);
        model->contacts[c.DisplayName()] = c.phone;
        touched.insert(c.DisplayName());
    }
    if (Chance(rng, 40)) {
        const std::string n = Pick(rng, model->contacts, touched);
        if (!n.empty()) {
            ASSERT_EQ(SetDeviceContactPhone(n, "+1 555 4" + tag), S_OK);
            model->contacts[n] = "+1 555 4" + tag;
            touched.insert(n);
        }
    }
    if (Chance(rng, 15)) {
        const std::string n = Pick(rng, model->contacts, touched);
        if (!n.empty()) {
            ASSERT_EQ(DeleteDeviceContact(n), S_OK);
            model->contacts.erase(n);
        }
    }
}

// Compares the world with the model: what is missing or wrong goes to
// *problems. Answers the copies beyond the first of any object (the larger
// count of the two sides), and what a write cut short left: a contact or a
// device message without its name, which no side can tell from a new one.
size_t Check(const Model& model, std::vector<std::string>* problems) {
    const WorldView view = ReadWorld();
    size_t extra = 0;
    auto note = [&](const std::string& what) { problems->push_back(what); };
    auto live = [](const SideView& side, const std::string& subject) {
        size_t n = 0;
        for (const MailView& m : side.mail) n += m.subject == subject && m.folder == "Inbox" && !m.deleted;
        return n;
    };
    auto more = [](size_t a, size_t b) { return std::max(a, b) > 1 ? std::max(a, b) - 1 : 0; };
    for (const auto& [subject, read] : model.inbox) {
        const size_t here = live(view.desktop, subject), there = live(view.device, subject);
        if (here == 0) note("desktop lost " + subject);
        if (there == 0) note("device lacks " + subject);
        extra += more(here, there);
        bool readAsHere = false;
        for (const MailView& m : view.device.mail)
            readAsHere = readAsHere || (m.subject == subject && m.folder == "Inbox" && m.read == read);
        if (there && !readAsHere) note("device read state of " + subject);
    }
    for (const SideView* side : {&view.desktop, &view.device})
        for (const MailView& m : side->mail) {
            if (m.folder != "Inbox" || m.deleted || model.inbox.count(m.subject)) continue;
            if (m.subject.empty() && side == &view.device)
                ++extra;
            else
                note((side == &view.desktop ? "desktop" : "device") + std::string(" keeps ") + m.subject);
        }
    for (const std::string& subject : model.sent) {
        const size_t copies = view.desktop.CountMail(subject, "Sent Items");
        if (copies == 0) note("never sent: " + subject);
        extra += more(copies, 0);
        if (view.device.CountMail(subject, "Outbox")) note("still in the device Outbox: " + subject);
    }
    for (const auto& [name, phone] : model.contacts) {
        const size_t here = view.desktop.CountContacts(name), there = view.device.CountContacts(name);
        extra += more(here, there);
        for (const SideView* side : {&view.desktop, &view.device}) {
            const char* where = side == &view.desktop ? "desktop" : "device";
            bool current = false;
            for (const ContactView& c : side->contacts) current = current || (c.name == name && c.phone == phone);
            if (!side->CountContacts(name))
                note(std::string(where) + " lacks contact " + name);
            else if (!current)
                note(std::string(where) + " has " + name + " without its number " + phone);
        }
    }
    size_t nameless[2] = {0, 0};
    for (const SideView* side : {&view.desktop, &view.device})
        for (const ContactView& c : side->contacts) {
            if (c.name.empty())
                ++nameless[side == &view.device];
            else if (!model.contacts.count(c.name))
                note(std::string("a deleted contact stays: ") + c.name);
        }
    return extra + std::max(nameless[0], nameless[1]);
}

// A folder on a memory file system when there is one: a kill needs no
// flush to the disk to be survived, and the test then waits for none.
std::string ScratchFolder() {
    char shm[] = "/dev/shm/qbcrash-XXXXXX";
    if (access("/dev/shm", W_OK) == 0 && mkdtemp(shm)) return shm;
    return MakeTempFolder("qbcrash");
}

class CrashTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(CrashTest, KilledSyncsLoseNothingAndEveryRerunConverges) {
    const unsigned seed = GetParam();
    std::mt19937 rng(seed);
    const std::string root = ScratchFolder();
    ASSERT_FALSE(root.empty());
    const std::string world = root + "/world", result = root + "/result";
    std::string error;
    ASSERT_EQ(CreateSimWorld(world, &error), S_OK) << error;

    Model model;
    SimWorld opened;
    ASSERT_EQ(OpenSimWorld(world, &opened, &error), S_OK) << error;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(AddDesktopMail({"Seed " + std::to_string(i), "Ann Lee", "ann@example.com", "dana@corvanta.example",
                                  "Seed text", "", {}, false}),
                  S_OK);
        model.inbox["Seed " + std::to_string(i)] = false;
        const NewContact c{"Seed", std::to_string(i), "", "+1 555 000" + std::to_string(i), {}};
        ASSERT_EQ((i % 2 ? AddDeviceContact(c) : AddDesktopContact(c)), S_OK);
        model.contacts[c.DisplayName()] = c.phone;
    }
    CloseSimWorld();
    ChildRun full = RunChild(world, 0, result);
    ASSERT_TRUE(full.finished);
    long long commits = full.commits;

    size_t killed = 0, duplicates = 0, window = 0, present = 0;
    std::vector<std::string> problems;
    for (int round = 0; round < kSyncsPerWorld && problems.empty(); ++round) {
        ASSERT_EQ(OpenSimWorld(world, &opened, &error), S_OK) << error;
        Change(rng, static_cast<int>(seed) * 1000 + round, &model);
        CloseSimWorld();
        if (HasFatalFailure()) return;

        const long long killAfter = std::uniform_int_distribution<long long>(1, std::max(commits, 1LL))(rng);
        if (std::getenv("QB_KEEP_CRASH_WORLD")) {
            std::error_code copyError;
            const std::string before = root + "/before-" + std::to_string(round);
            std::filesystem::copy(world, before, std::filesystem::copy_options::recursive, copyError);
        }
        const ChildRun cut = RunChild(world, killAfter, result);
        ASSERT_TRUE(cut.killed || cut.finished) << "round " << round << ": the sync neither ended nor was killed";
        killed += cut.killed ? 1 : 0;
        const ChildRun rerun = RunChild(world, 0, result);
        ASSERT_TRUE(rerun.finished) << "round " << round << ": the rerun failed";
        window += rerun.unresolved;
        commits = std::max(cut.finished ? cut.commits : 0, rerun.commits);

        ASSERT_EQ(OpenSimWorld(world, &opened, &error), S_OK) << error;
        // Copies beyond the first, counted when they appear.
        const size_t found = Check(model, &problems);
        if (found > present && std::getenv("QB_KEEP_CRASH_WORLD"))
            std::printf("round %d (killed after commit %lld): %zu duplicates\n", round, killAfter, found - present);
        duplicates += found > present ? found - present : 0;
        present = found;
        if (!problems.empty()) {
            std::ifstream log(result + ".log");
            std::stringstream text;
            text << log.rdbuf();
            problems.push_back("the rerun:\n" + text.str() + "\n" + DescribeWorld(ReadWorld()));
        }
        CloseSimWorld();
        for (std::string& p : problems) p = "round " + std::to_string(round) + " (killed after commit " +
                                             std::to_string(killAfter) + "): " + p;
    }
    std::printf("crash test, seed %u: %d syncs, %zu killed, %zu duplicates, %zu writes found without an outcome\n", seed,
                kSyncsPerWorld, killed, duplicates, window);
    for (size_t i = 0; i < problems.size() && i < 10; ++i) ADD_FAILURE() << problems[i];
    EXPECT_LE(duplicates, window) << "a copy without a write whose outcome was lost";
    std::error_code ec;
    if (!std::getenv("QB_KEEP_CRASH_WORLD")) std::filesystem::remove_all(root, ec);
    else std::printf("world kept in %s\n", world.c_str());
}

INSTANTIATE_TEST_SUITE_P(FourWorlds, CrashTest, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace qb::harness
