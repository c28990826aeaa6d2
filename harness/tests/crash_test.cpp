// Synchronizations killed at random points: each sync of a world runs in a
// child process that ends itself right after a randomly chosen commit of
// any store of either machine (the points where what was done is durable
// and the next step is not); a second child then synchronizes again. After
// every rerun both sides must hold what the changes made on them called
// for, nothing lost, every copy once, and no temporary of the killed sync
// left. Changes to mail, contacts, appointments and tasks are made on both
// sides between the syncs, by the users' programs.
//
// Two windows stay open, and nothing either manager is given can close
// them; a duplicate is allowed there and nowhere else:
// - a kill between the mail client's sending of a device Outbox message and
//   the manager's journal entry of that answer leaves no side knowing that
//   the message went (the mail provider keeps nothing of it and answers the
//   same whether it sent or not), so the rerun sends it again: the desktop's
//   Sent Items hold it twice;
// - a kill while the device provider makes a new message, after the message
//   store created it and before its message class is set, leaves a
//   classless, nameless leftover in the device Inbox: the notification
//   service records only "IPM.Note" messages, so no sync ever lists it, and
//   the provider had not yet handed out its identifier. The desktop's
//   message is sent again and arrives whole.
// Each copy found is named. A window's copies also need a mail write whose
// outcome the rerun could not learn (the children report them); any other
// copy (a message twice in an Inbox, a contact or a calendar item twice on
// a side, a nameless contact) fails the test, with the seed, the round, the
// commit the sync was killed after and the object.
//
// The random draws depend on the seed alone: where a sync is killed is
// drawn as a share of the commits a whole sync makes, so the rounds'
// changes do not follow how many commits the threads happened to make, and
// a kill point counts the commits of one side of the sync (the manager's
// or the device agent's: harness_crash_child). The run itself is not fixed
// by the seed: the commit counts the share is taken of vary with the
// scheduling (the agent also runs what its change feed posts, when it
// comes), and so does what the other side had committed at a kill point.
// Two runs of one seed make the same changes but may kill at other commits.
//
// QB_CRASH_VERBOSE prints each round's kill point; QB_KEEP_CRASH_WORLD keeps
// the world and a copy of it from before each round's killed sync.
#include "SyncTemporaries.h"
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

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The commits a sync made, by the side that made them (harness_crash_child).
struct Commits {
    long long manager = 0, agent = 0;
};

struct ChildRun {
    bool killed = false;
    std::string killedAt;   // "<side>:<commit> <store>" of a killed run
    bool finished = false;  // exited 0 and wrote its result
    Commits commits;
    std::map<std::string, size_t> unresolved;  // by type: writes without a known outcome
};

// kill: "manager:<n>", "agent:<n>" or "0" (no kill).
ChildRun RunChild(const std::string& world, const std::string& kill, const std::string& result) {
    ChildRun run;
    std::filesystem::remove(result);
    char* argv[] = {const_cast<char*>(QB_CRASH_CHILD), const_cast<char*>(world.c_str()), const_cast<char*>(kill.c_str()),
                    const_cast<char*>(result.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, QB_CRASH_CHILD, nullptr, nullptr, argv, environ) != 0) return run;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return run;
    run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (run.killed) {
        run.killedAt = ReadText(result + ".kill");
        while (!run.killedAt.empty() && run.killedAt.back() == '\n') run.killedAt.pop_back();
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
    std::ifstream in(result);
    std::string key;
    int ok = 0;
    in >> key >> run.commits.manager >> run.commits.agent >> key >> ok;
    std::string type;
    size_t unresolved = 0, recovered = 0, duplicates = 0;
    while (in >> type >> unresolved >> recovered >> duplicates) run.unresolved[type] += unresolved;
    run.finished = ok == 1;
    return run;
}

// What the changes made so far call for on both sides.
struct Model {
    std::map<std::string, bool> inbox;            // desktop messages on both sides -> read
    std::set<std::string> sent;                   // device messages the desktop must have sent
    std::map<std::string, std::string> contacts;  // on both sides -> mobile number
    std::map<std::string, DWORD> calendar;        // appointments (1) and tasks (2) on both sides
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

// A day of February 2024 for round `tag`, at `hour`.
CalendarTime Day(int round, WORD hour) { return {2024, 2, static_cast<WORD>(1 + round % 28), hour, 0}; }

// Calendar changes of one round, on both sides.
void ChangeCalendar(std::mt19937& rng, int round, const std::string& tag, std::set<std::string>* touched, Model* model) {
    auto add = [&](const std::string& subject, DWORD kind, HRESULT hr) {
        ASSERT_EQ(hr, S_OK) << subject;
        model->calendar[subject] = kind;
        touched->insert(subject);
    };
    // A side renames (20%) and deletes (10%) an item the round left alone.
    auto renameAndDelete = [&](const std::string& by, HRESULT (*rename)(const std::string&, const std::string&),
                               HRESULT (*remove)(const std::string&)) {
        if (Chance(rng, 20)) {
            const std::string s = Pick(rng, model->calendar, *touched);
            if (!s.empty()) {
                const std::string renamed = s + " (" + by + " " + tag + ")";
                ASSERT_EQ(rename(s, renamed), S_OK) << s;
                model->calendar[renamed] = model->calendar[s];
                model->calendar.erase(s);
                touched->insert(renamed);
            }
        }
        if (Chance(rng, 10)) {
            const std::string s = Pick(rng, model->calendar, *touched);
            if (!s.empty()) {
                ASSERT_EQ(remove(s), S_OK) << s;
                model->calendar.erase(s);
                touched->insert(s);
            }
        }
    };
    if (Chance(rng, 30)) add("Desk appt " + tag, 1, AddDesktopAppointment("Desk appt " + tag, Day(round, 9)));
    if (Chance(rng, 20)) add("Desk task " + tag, 2, AddDesktopTask("Desk task " + tag, Day(round, 0)));
    renameAndDelete("desk", SetDesktopCalendarSubject, DeleteDesktopCalendarItem);
    if (Chance(rng, 30)) {
        NewAppointment a{"Dev appt " + tag, Day(round, 14), 1, {}, 0, {}};
        if (Chance(rng, 30)) a.attendees = {{"Ann Lee", "ann@example.com"}};
        add(a.subject, 1, AddDeviceAppointment(a));
    }
    if (Chance(rng, 20)) add("Dev task " + tag, 2, AddDeviceTask("Dev task " + tag, Day(round, 0)));
    renameAndDelete("dev", SetDeviceCalendarSubject, DeleteDeviceCalendarItem);
}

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
            touched.insert(n);
        }
    }
    ChangeCalendar(rng, round, tag, &touched, model);
}

// How a round begins: with changes on both sides. The re-merge of a type
// whose store was lost is the other beginning the kills must meet: once a
// lost store makes its type re-merge rather than delete, a round here may
// also start with one of the device's stores lost (its change volume, its
// message store, Pocket Outlook's store), so that the killed sync and its
// rerun are re-merges; the model stays as it is, since a re-merge loses
// and doubles nothing.
void BeginRound(std::mt19937& rng, int round, Model* model) { Change(rng, round, model); }

// Where a copy beyond the first may come from.
enum class Window { None, SentTwice, ClasslessLeftover };

// Copies beyond the first, by what they are a copy of.
struct Copies {
    std::map<std::string, size_t> extra;  // object -> copies beyond the first
    std::map<std::string, Window> window;
};

// Compares the world with the model: what is missing, wrong or left over
// goes to *problems; the copies beyond the first of each object go to
// *copies.
void Check(const Model& model, Copies* copies, std::vector<std::string>* problems) {
    const WorldView view = ReadWorld();
    auto note = [&](const std::string& what) { problems->push_back(what); };
    // `extra`: the copies beyond the first (of a leftover without a name,
    // every one).
    auto copy = [&](const std::string& what, size_t extra, Window window = Window::None) {
        if (extra > 0) {
            copies->extra[what] = extra;
            copies->window[what] = window;
        }
    };
    auto beyondFirst = [](size_t count) { return count > 1 ? count - 1 : 0; };
    const std::pair<const char*, const SideView*> sides[] = {{"desktop", &view.desktop}, {"device", &view.device}};

    for (const auto& [where, side] : sides) {
        std::map<std::string, size_t> inbox;
        size_t classless = 0;
        for (const MailView& m : side->mail) {
            if (m.folder != "Inbox" || m.deleted) continue;
            if (side == &view.device && m.subject.empty() && m.messageClass.empty())
                ++classless;
            else
                ++inbox[m.subject];
        }
        for (const auto& [subject, count] : inbox) {
            copy(std::string(where) + " Inbox: message \"" + subject + "\"", beyondFirst(count));
            if (!model.inbox.count(subject)) note(std::string(where) + " Inbox keeps \"" + subject + "\"");
        }
        copy("device Inbox: a nameless message without a class", classless, Window::ClasslessLeftover);
        for (const auto& [subject, read] : model.inbox) {
            if (!inbox.count(subject)) note(std::string(where) + " Inbox lacks \"" + subject + "\"");
            if (side != &view.device) continue;
            bool readAsHere = false;
            for (const MailView& m : side->mail)
                readAsHere = readAsHere || (m.subject == subject && m.folder == "Inbox" && m.read == read);
            if (inbox.count(subject) && !readAsHere) note("device read state of \"" + subject + "\"");
        }
        for (const std::string& subject : model.sent) {
            const size_t sentHere = side->CountMail(subject, "Sent Items");
            if (side == &view.desktop) {
                if (sentHere == 0) note("never sent: \"" + subject + "\"");
                copy("desktop Sent Items: \"" + subject + "\"", beyondFirst(sentHere), Window::SentTwice);
            } else {
                copy("device Sent Items: \"" + subject + "\"", beyondFirst(sentHere));
                if (side->CountMail(subject, "Outbox")) note("still in the device Outbox: \"" + subject + "\"");
            }
        }

        std::map<std::string, std::vector<const ContactView*>> contacts;
        for (const ContactView& c : side->contacts) contacts[c.name].push_back(&c);
        for (const auto& [name, found] : contacts) {
            if (name.empty())
                copy(std::string(where) + " contact without a name", found.size());
            else
                copy(std::string(where) + " contact \"" + name + "\"", beyondFirst(found.size()));
            if (!name.empty() && !model.contacts.count(name)) note(std::string(where) + " keeps deleted contact \"" + name + "\"");
        }
        for (const auto& [name, phone] : model.contacts) {
            const auto it = contacts.find(name);
            if (it == contacts.end()) {
                note(std::string(where) + " lacks contact \"" + name + "\"");
                continue;
            }
            bool current = false;
            for (const ContactView* c : it->second) current = current || c->phone == phone;
            if (!current) note(std::string(where) + " has \"" + name + "\" without its number " + phone);
        }

        std::map<std::string, std::vector<const CalendarView*>> calendar;
        for (const CalendarView& c : side->calendar) calendar[c.subject].push_back(&c);
        for (const auto& [subject, found] : calendar) {
            copy(std::string(where) + " calendar item \"" + subject + "\"", beyondFirst(found.size()));
            if (!model.calendar.count(subject)) note(std::string(where) + " keeps calendar item \"" + subject + "\"");
        }
        for (const auto& [subject, kind] : model.calendar) {
            const auto it = calendar.find(subject);
            if (it == calendar.end())
                note(std::string(where) + " lacks " + (kind == 2 ? "task \"" : "appointment \"") + subject + "\"");
            else if (it->second.front()->kind != kind)
                note(std::string(where) + " holds \"" + subject + "\" as the other kind");
        }
    }
    for (const std::string& left : SyncTemporaries::Present()) note("a temporary stays: " + left);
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
    const bool keep = std::getenv("QB_KEEP_CRASH_WORLD") != nullptr;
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
    ASSERT_EQ(AddDeviceAppointment({"Seed review", {2024, 1, 8, 9, 0}, 1, {{"Ben Ortiz", "ben@example.com"}}, 4, {}}), S_OK);
    model.calendar["Seed review"] = 1;
    ASSERT_EQ(AddDesktopTask("Seed task", {2024, 1, 12, 0, 0}), S_OK);
    model.calendar["Seed task"] = 2;
    CloseSimWorld();
    ChildRun full = RunChild(world, "0", result);
    ASSERT_TRUE(full.finished) << ReadText(result + ".log");
    Commits commits = full.commits;

    size_t killed = 0, windowCopies = 0, unknownOutcomes = 0;
    Copies present;
    std::vector<std::string> problems;
    for (int round = 0; round < kSyncsPerWorld && problems.empty(); ++round) {
        ASSERT_EQ(OpenSimWorld(world, &opened, &error), S_OK) << error;
        BeginRound(rng, static_cast<int>(seed) * 1000 + round, &model);
        CloseSimWorld();
        if (HasFatalFailure()) return;

        // A share of the commits a whole sync makes, the manager's first,
        // then the agent's: the draw is the seed's alone, whatever the
        // counts came to.
        const double share = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        const long long total = std::max(commits.manager + commits.agent, 1LL);
        const long long n = static_cast<long long>(share * static_cast<double>(total));
        const std::string killAfter = n < commits.manager ? "manager:" + std::to_string(n + 1)
                                                          : "agent:" + std::to_string(n - commits.manager + 1);
        if (std::getenv("QB_CRASH_VERBOSE")) std::printf("seed %u, round %d: kill point %s\n", seed, round, killAfter.c_str());
        if (keep) {
            std::error_code copyError;
            const std::string before = root + "/before-" + std::to_string(round);
            std::filesystem::copy(world, before, std::filesystem::copy_options::recursive, copyError);
        }
        const ChildRun cut = RunChild(world, killAfter, result);
        const std::string where = "seed " + std::to_string(seed) + ", round " + std::to_string(round) + " (" +
                                  (cut.killed ? "killed after commit " + cut.killedAt : "not killed: the sync ended") +
                                  ")";
        ASSERT_TRUE(cut.killed || cut.finished) << where << ": the sync neither ended nor was killed";
        killed += cut.killed ? 1 : 0;
        const ChildRun rerun = RunChild(world, "0", result);
        ASSERT_TRUE(rerun.finished) << where << ": the rerun failed\n" << ReadText(result + ".log");
        commits.manager = std::max(cut.finished ? cut.commits.manager : 0, rerun.commits.manager);
        commits.agent = std::max(cut.finished ? cut.commits.agent : 0, rerun.commits.agent);
        const size_t mailUnknown = rerun.unresolved.count("Message") ? rerun.unresolved.at("Message") : 0;
        unknownOutcomes += mailUnknown;

        ASSERT_EQ(OpenSimWorld(world, &opened, &error), S_OK) << error;
        std::vector<std::string> found;
        Copies copies;
        Check(model, &copies, &found);
        // The copies that appeared in this round, each named.
        size_t windowNow = 0;
        for (const auto& [what, extra] : copies.extra) {
            const size_t before = present.extra.count(what) ? present.extra.at(what) : 0;
            if (extra <= before) continue;
            const Window window = copies.window.at(what);
            const std::string copiesText = std::to_string(extra - before) + (extra - before > 1 ? " copies" : " copy");
            if (window == Window::None) {
                found.push_back(copiesText + " too many: " + what);
                continue;
            }
            windowNow += extra - before;
            std::printf("%s: %s in the window of %s: %s\n", where.c_str(), copiesText.c_str(),
                        window == Window::SentTwice ? "a send whose answer was lost" : "a message made but not yet named",
                        what.c_str());
        }
        windowCopies += windowNow;
        if (windowNow > mailUnknown)
            found.push_back(std::to_string(windowNow) + " copies of mail but " + std::to_string(mailUnknown) +
                            " mail writes whose outcome the rerun could not learn");
        present = std::move(copies);
        if (!found.empty()) {
            found.push_back("the rerun:\n" + ReadText(result + ".log") + "\n" + DescribeWorld(ReadWorld()));
            for (const std::string& f : found) problems.push_back(where + ": " + f);
        }
        CloseSimWorld();
    }
    std::printf("crash test, seed %u: %d syncs, %zu killed, %zu copies in the two windows, %zu mail writes found "
                "without an outcome\n",
                seed, kSyncsPerWorld, killed, windowCopies, unknownOutcomes);
    for (size_t i = 0; i < problems.size() && i < 10; ++i) ADD_FAILURE() << problems[i];
    std::error_code ec;
    if (!keep)
        std::filesystem::remove_all(root, ec);
    else
        std::printf("world kept in %s\n", world.c_str());
}

INSTANTIATE_TEST_SUITE_P(FourWorlds, CrashTest, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace qb::harness
