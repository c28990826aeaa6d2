// Synchronizations under faults, at random: each round makes random changes
// on both sides, then applies one fault from a table (a sync killed, or
// interrupted as Ctrl-C does, at a random commit of either machine's stores;
// a store lost; a store put back from an older copy; the change volume made
// anew; the device side installed again; a manager's own memory lost or put
// back; and, after any of the store faults, the re-merge that follows killed
// too), then synchronizes until a sync runs to its end. A model of what both
// sides must hold is kept and checked after every round: every object once
// on each side with its latest content, both sides equal, no temporary of a
// killed sync left; and after a re-merge a further sync moves nothing.
//
// Each sync runs in a child process (harness_crash_child) that ends itself
// right after a chosen commit; faults of files are made with the world
// closed, those of the machines' own state (the calendar stand-in's items in
// the desktop registry, the device side installed again) with the world open
// in this process, as the user's programs would.
//
// What a store fault does to what the model calls for:
// - a store lost: its side holds nothing of it, the other side holds what
//   the model says; the round makes no changes that the lost store would
//   have held (they would be lost with it);
// - a store put back from a copy taken after an earlier round's sync: the
//   round again makes no changes the store would hold; objects of the copy
//   whose identity is gone since come back (a re-merge deletes nothing
//   because of the change) with the copy's content; every other object keeps
//   the model's content, since the side put back holds an older version; a
//   message of the device's Inbox that the desktop no longer holds stays on
//   the device alone (the desktop does not take the device's Inbox);
// - the change volume put back: it holds the device's changes, so the round
//   makes none; made anew, or a manager's memory lost or put back: nothing
//   is lost, the model stays;
// - the device side installed again: its message store is a new one, so the
//   round makes no device mail changes and what the device alone held goes.
//
// What the seed fixes and what it does not: the seed alone decides each
// round's fault, its changes, the copy a store is put back from and the
// share of a whole sync at which a sync is killed; no count taken from a
// run feeds the random draws, so these are the same from run to run. The
// commit a kill lands on is that share of the commits the last whole sync
// made: those counts follow how the threads were scheduled (the device
// agent also runs what its change feed posts, when it comes), so two runs
// of one seed may kill at other commits and leave other half-made states. A
// failure names the seed, the round, the fault and the kill point;
// QB_FAULT_VERBOSE=1 prints each round, QB_KEEP_FAULT_WORLD=1 keeps the
// world and, as "before-<round>", the world as each of the last two rounds'
// syncs found it, on which harness_crash_child can be run again with the
// kill point the failure names. QB_FAULT_ROUNDS=<n> runs more rounds by
// hand, QB_FAULT_SEED=<s> one seed of one's own (on top of the four CI
// runs).
//
// One window stays open, and nothing either manager is given can close it: a
// kill while the device provider makes a new message, after the message
// store created it and before its message class is set, leaves a classless,
// nameless leftover in the device Inbox (the notification service records
// only "IPM.Note" messages, so no sync lists it, and the provider had not
// handed out its identifier yet); the desktop's message is sent again and
// arrives whole. Such a leftover is named and allowed; any other copy fails.
#include "SyncTemporaries.h"
#include "WorldData.h"
#include "WorldSetup.h"

#include <DayvexKeeper.h>
#include <qb/cabinstall.h>
#include <qb/registry.h>
#include <qb/tempworld.h>
#include <qb/text.h>
#include <qb/ui_script.h>
#include <qb/world.h>
#include <win/com.h>
#include <win/registry.h>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

extern char** environ;

namespace qb::harness {
namespace {

namespace fs = std::filesystem;

// CI: four worlds of this many rounds each; QB_FAULT_ROUNDS for more.
constexpr int kRounds = 20;

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- One sync in a child ------------------------------------------------------------

struct Commits {
    long long manager = 0, agent = 0;
};

struct ChildRun {
    bool killed = false;    // ended by the signal it raised
    std::string killedAt;   // "<side>:<commit> <store>" of a killed run
    bool finished = false;  // exited 0 and every type's session ended normally
    Commits commits;
    size_t moved = 0;
    bool remerged = false;
    size_t failed = 0;  // objects whose failure the next sync offers again
};

// kill: "manager:<n>", "agent:<n>" (":int" appended: Ctrl-C) or "0".
ChildRun RunChild(const std::string& world, const std::string& kill, const std::string& result) {
    ChildRun run;
    fs::remove(result);
    char* argv[] = {const_cast<char*>(QB_CRASH_CHILD), const_cast<char*>(world.c_str()), const_cast<char*>(kill.c_str()),
                    const_cast<char*>(result.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, QB_CRASH_CHILD, nullptr, nullptr, argv, environ) != 0) return run;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return run;
    run.killed = WIFSIGNALED(status) && (WTERMSIG(status) == SIGKILL || WTERMSIG(status) == SIGINT);
    if (run.killed) {
        run.killedAt = ReadText(result + ".kill");
        while (!run.killedAt.empty() && run.killedAt.back() == '\n') run.killedAt.pop_back();
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
    std::ifstream in(result);
    std::string key;
    int ok = 0, remerged = 0;
    in >> key >> run.commits.manager >> run.commits.agent >> key >> ok >> key >> run.moved >> key >> remerged >> key >>
        run.failed;
    run.finished = ok == 1;
    run.remerged = remerged == 1;
    return run;
}

// ---- The model ----------------------------------------------------------------------

struct CalendarItem {
    std::string subject;  // as it is now (renames change it)
    DWORD kind = 1;       // 1 appointment, 2 task
    bool operator==(const CalendarItem&) const = default;
};

// What both sides must hold. Contacts are known by their names (never
// changed), calendar items by the subject they were made with.
struct Model {
    std::map<std::string, bool> inbox;            // desktop messages on both sides -> read
    std::set<std::string> deviceOnly;             // messages a re-merge left on the device alone
    std::set<std::string> sent;                   // device messages the desktop has sent, once
    std::map<std::string, std::string> contacts;  // on both sides: name -> mobile number
    std::map<std::string, CalendarItem> calendar;  // on both sides: identity -> item
};

// The faults of the table.
enum class Fault {
    Kill, CtrlC, PimLost, AddressBookLost, KeeperLost, PimBack, MessageStoreBack, AddressBookBack, KeeperBack,
    VolumeAnew, VolumeBack, Reinstall, AgentLost, IdentitiesLost, AgentBack, IdentitiesBack
};

const char* FaultName(Fault f) {
    switch (f) {
    case Fault::Kill: return "a sync killed";
    case Fault::CtrlC: return "a sync interrupted (Ctrl-C)";
    case Fault::PimLost: return "device/pim.db lost";
    case Fault::AddressBookLost: return "the address book lost";
    case Fault::KeeperLost: return "the calendar stand-in's items lost";
    case Fault::PimBack: return "device/pim.db put back from an older copy";
    case Fault::MessageStoreBack: return "device/mapi.db put back from an older copy";
    case Fault::AddressBookBack: return "the address book put back from an older copy";
    case Fault::KeeperBack: return "the calendar stand-in's items put back from an older copy";
    case Fault::VolumeAnew: return "the change volume made anew";
    case Fault::VolumeBack: return "the change volume put back from an older copy";
    case Fault::Reinstall: return "the device side installed again";
    case Fault::AgentLost: return "device/harness/agent.db lost";
    case Fault::IdentitiesLost: return "desktop/harness/identities.db lost";
    case Fault::AgentBack: return "device/harness/agent.db put back from an older copy";
    case Fault::IdentitiesBack: return "desktop/harness/identities.db put back from an older copy";
    }
    return "?";
}

const Fault kFaults[] = {Fault::Kill, Fault::Kill, Fault::CtrlC, Fault::PimLost, Fault::AddressBookLost,
                         Fault::KeeperLost, Fault::PimBack, Fault::MessageStoreBack, Fault::AddressBookBack,
                         Fault::KeeperBack, Fault::VolumeAnew, Fault::VolumeBack, Fault::Reinstall, Fault::AgentLost,
                         Fault::IdentitiesLost, Fault::AgentBack, Fault::IdentitiesBack};

bool PutsBack(Fault f) {
    return f == Fault::PimBack || f == Fault::MessageStoreBack || f == Fault::AddressBookBack || f == Fault::KeeperBack ||
           f == Fault::VolumeBack || f == Fault::AgentBack || f == Fault::IdentitiesBack;
}

// What changes a round makes, given its fault: none that a store lost or put
// back would have held.
struct Allowed {
    bool desktopContacts = true, desktopCalendar = true, deviceMail = true, devicePim = true;
};

Allowed AllowedBy(Fault f) {
    Allowed a;
    // The change volume holds what the device's users changed: put back, it
    // forgets what was changed since its copy was taken.
    a.devicePim = f != Fault::PimLost && f != Fault::PimBack && f != Fault::VolumeBack;
    a.deviceMail = f != Fault::MessageStoreBack && f != Fault::Reinstall && f != Fault::VolumeBack;
    a.desktopContacts = f != Fault::AddressBookLost && f != Fault::AddressBookBack;
    a.desktopCalendar = f != Fault::KeeperLost && f != Fault::KeeperBack;
    return a;
}

// The store files, under the world folder, that a snapshot keeps and a
// fault puts back.
const char* const kPim = "device/pim.db";
const char* const kMessageStore = "device/mapi.db";
const char* const kAddressBook = "desktop/C/Users/user/AppData/Roaming/Microsoft/Address Book/user.wab";
const char* const kVolume = "device/fs/tessaril.vol";
const char* const kAgent = "device/harness/agent.db";
const char* const kIdentities = "desktop/harness/identities.db";

const char* FileOf(Fault f) {
    switch (f) {
    case Fault::PimLost:
    case Fault::PimBack: return kPim;
    case Fault::MessageStoreBack: return kMessageStore;
    case Fault::AddressBookLost:
    case Fault::AddressBookBack: return kAddressBook;
    case Fault::VolumeAnew:
    case Fault::VolumeBack: return kVolume;
    case Fault::AgentLost:
    case Fault::AgentBack: return kAgent;
    case Fault::IdentitiesLost:
    case Fault::IdentitiesBack: return kIdentities;
    default: return nullptr;
    }
}

void RemoveStoreFile(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix);
}

// The calendar stand-in's items as its registry key holds them (its identity
// and anchors too): what a copy of them is.
using KeeperValues = std::vector<std::tuple<std::u16string, DWORD, std::vector<BYTE>>>;

KeeperValues ReadKeeperValues() {
    KeeperValues values;
    MachineScope onDesktop(Desktop());
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, ToUtf16(KEEPER_ITEMS_KEY).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return values;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cch = 256, type = 0, size = 0;
        if (RegEnumValueW(key, i, name, &cch, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
        std::vector<BYTE> data(size);
        cch = 256;
        if (RegEnumValueW(key, i, name, &cch, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
        values.emplace_back(std::u16string(name, cch), type, std::move(data));
    }
    RegCloseKey(key);
    return values;
}

void WriteKeeperValues(const KeeperValues& values) {
    MachineScope onDesktop(Desktop());
    RegDeleteTreeOf(Desktop(), HKEY_CURRENT_USER, ToUtf16(KEEPER_ITEMS_KEY));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, ToUtf16(KEEPER_ITEMS_KEY).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (const auto& [name, type, data] : values)
        EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
    RegCloseKey(key);
}

// A world as it stood after a round's last sync: its stores' files, the
// calendar stand-in's items, and what the model called for then.
struct Snapshot {
    int round = 0;
    std::string folder;
    KeeperValues keeper;
    Model model;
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

// Calendar changes of one round, on the sides allowed.
void ChangeCalendar(std::mt19937& rng, int round, const std::string& tag, const Allowed& allowed,
                    std::set<std::string>* touched, Model* model) {
    auto add = [&](const std::string& subject, DWORD kind, HRESULT hr) {
        ASSERT_EQ(hr, S_OK) << subject;
        model->calendar[subject] = {subject, kind};
        touched->insert(subject);
    };
    // A side renames (20%) and deletes (10%) an item the round left alone.
    auto renameAndDelete = [&](const std::string& by, HRESULT (*rename)(const std::string&, const std::string&),
                               HRESULT (*remove)(const std::string&)) {
        if (Chance(rng, 20)) {
            const std::string id = Pick(rng, model->calendar, *touched);
            if (!id.empty()) {
                CalendarItem& item = model->calendar[id];
                const std::string renamed = item.subject + " (" + by + " " + tag + ")";
                ASSERT_EQ(rename(item.subject, renamed), S_OK) << item.subject;
                item.subject = renamed;
                touched->insert(id);
            }
        }
        if (Chance(rng, 10)) {
            const std::string id = Pick(rng, model->calendar, *touched);
            if (!id.empty()) {
                ASSERT_EQ(remove(model->calendar[id].subject), S_OK) << id;
                model->calendar.erase(id);
                touched->insert(id);
            }
        }
    };
    const bool desk = allowed.desktopCalendar, dev = allowed.devicePim;
    if (Chance(rng, 30) && desk) add("Desk appt " + tag, 1, AddDesktopAppointment("Desk appt " + tag, Day(round, 9)));
    if (Chance(rng, 20) && desk) add("Desk task " + tag, 2, AddDesktopTask("Desk task " + tag, Day(round, 0)));
    if (desk) renameAndDelete("desk", SetDesktopCalendarSubject, DeleteDesktopCalendarItem);
    const bool appt = Chance(rng, 30), attendee = Chance(rng, 30);
    if (appt && dev) {
        NewAppointment a{"Dev appt " + tag, Day(round, 14), 1, {}, 0, {}};
        if (attendee) a.attendees = {{"Ann Lee", "ann@example.com"}};
        add(a.subject, 1, AddDeviceAppointment(a));
    }
    if (Chance(rng, 20) && dev) add("Dev task " + tag, 2, AddDeviceTask("Dev task " + tag, Day(round, 0)));
    if (dev) renameAndDelete("dev", SetDeviceCalendarSubject, DeleteDeviceCalendarItem);
}

// One side's contact changes of a round: a new contact (40%), a changed
// number (40%) and a deletion (15%) of contacts the round left alone; `side`
// names the new ones, `digit` starts their numbers.
void ChangeContacts(std::mt19937& rng, const std::string& tag, bool allowed, const char* side, char digit,
                    HRESULT (*add)(const NewContact&), HRESULT (*setPhone)(const std::string&, const std::string&),
                    HRESULT (*remove)(const std::string&), std::set<std::string>* touched, Model* model) {
    if (Chance(rng, 40) && allowed) {
        const NewContact c{side, tag, std::string(side) + tag + "@example.com", "+1 555 " + std::string(1, digit) + tag, {}};
        ASSERT_EQ(add(c), S_OK);
        model->contacts[c.DisplayName()] = c.phone;
        touched->insert(c.DisplayName());
    }
    if (Chance(rng, 40) && allowed) {
        const std::string n = Pick(rng, model->contacts, *touched);
        if (!n.empty()) {
            const std::string phone = "+1 555 " + std::string(1, static_cast<char>(digit + 1)) + tag;
            ASSERT_EQ(setPhone(n, phone), S_OK);
            model->contacts[n] = phone;
            touched->insert(n);
        }
    }
    if (Chance(rng, 15) && allowed) {
        const std::string n = Pick(rng, model->contacts, *touched);
        if (!n.empty()) {
            ASSERT_EQ(remove(n), S_OK);
            model->contacts.erase(n);
            touched->insert(n);
        }
    }
}

// One round of changes on both sides; the device's and the desktop's never
// touch the same object (that would be a conflict, which the manager
// settles for the desktop: not what this test is about).
void Change(std::mt19937& rng, int round, const Allowed& allowed, Model* model) {
    const std::string tag = std::to_string(round);
    std::set<std::string> touched;
    NewMail mail{"Desktop " + tag, "Ann Lee", "ann@example.com", "dana@corvanta.example", "Text " + tag, "", {}, false};
    if (Chance(rng, 40)) mail.files.push_back({"figures" + tag + ".csv", std::string(static_cast<size_t>(100 + round), 'x')});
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
    ChangeContacts(rng, tag, allowed.desktopContacts, "Desk", '1', AddDesktopContact, SetDesktopContactPhone,
                   DeleteDesktopContact, &touched, model);

    const bool mailOk = allowed.deviceMail;
    const bool reply = Chance(rng, 50), note = Chance(rng, 50);
    if (reply && mailOk) {
        NewMail composed{"Device " + tag, "", "", "ben@example.com", "Reply " + tag, "", {}, false};
        if (note) composed.files.push_back({"note" + tag + ".txt", "note " + tag});
        ASSERT_EQ(ComposeDeviceMail(composed), S_OK);
        model->sent.insert(composed.subject);
    }
    if (Chance(rng, 25) && mailOk) {
        const std::string s = Pick(rng, model->inbox, touched);
        if (!s.empty()) {
            ASSERT_EQ(MoveDeviceMailToDeleted(s), S_OK);
            model->inbox.erase(s);
            touched.insert(s);
        }
    }
    if (Chance(rng, 25) && mailOk) {
        const std::string s = Pick(rng, model->inbox, touched);
        if (!s.empty()) {
            ASSERT_EQ(RequestDownload(s), S_OK);
            touched.insert(s);
        }
    }
    ChangeContacts(rng, tag, allowed.devicePim, "Dev", '3', AddDeviceContact, SetDeviceContactPhone, DeleteDeviceContact,
                   &touched, model);
    ChangeCalendar(rng, round, tag, allowed, &touched, model);
}

// What a store put back from a snapshot brings back: the objects of the copy
// whose deletion the last sync had carried (`before`: the model then), with
// the copy's content. One deleted in this round on the other side is
// deleted: that side's store can tell its user deleted it.
void BringBack(Fault f, const Model& then, const Model& before, Model* model) {
    if (f == Fault::PimBack || f == Fault::AddressBookBack)
        for (const auto& [name, phone] : then.contacts)
            if (!before.contacts.count(name)) model->contacts.emplace(name, phone);
    if (f == Fault::PimBack || f == Fault::KeeperBack)
        for (const auto& [id, item] : then.calendar)
            if (!before.calendar.count(id)) model->calendar.emplace(id, item);
    if (f == Fault::MessageStoreBack) {
        // The device's Inbox as the copy held it; what the desktop no longer
        // held then stays there alone.
        std::set<std::string> only;
        for (const auto& [subject, read] : then.inbox)
            if (!before.inbox.count(subject)) only.insert(subject);
        for (const std::string& subject : then.deviceOnly)
            if (!before.inbox.count(subject)) only.insert(subject);
        model->deviceOnly = std::move(only);
    }
}

// Compares the world with the model; what is missing, wrong, doubled or left
// over goes to *problems, a leftover of the open window to *windows.
void Check(const Model& model, std::vector<std::string>* problems, std::vector<std::string>* windows) {
    const WorldView view = ReadWorld();
    auto note = [&](const std::string& what) { problems->push_back(what); };
    const std::pair<const char*, const SideView*> sides[] = {{"desktop", &view.desktop}, {"device", &view.device}};
    for (const auto& [where, side] : sides) {
        const bool device = side == &view.device;
        std::map<std::string, size_t> inbox;
        for (const MailView& m : side->mail) {
            if (m.folder != "Inbox" || m.deleted) continue;
            if (device && m.subject.empty() && m.messageClass.empty())
                windows->push_back("device Inbox: a nameless message without a class");
            else
                ++inbox[m.subject];
        }
        for (const auto& [subject, count] : inbox) {
            if (count > 1) note(std::string(where) + " Inbox holds \"" + subject + "\" " + std::to_string(count) + " times");
            if (!model.inbox.count(subject) && !(device && model.deviceOnly.count(subject)))
                note(std::string(where) + " Inbox keeps \"" + subject + "\"");
        }
        for (const auto& [subject, read] : model.inbox) {
            if (!inbox.count(subject)) {
                note(std::string(where) + " Inbox lacks \"" + subject + "\"");
                continue;
            }
            if (!device) continue;
            bool readAsHere = false;
            for (const MailView& m : side->mail)
                readAsHere = readAsHere || (m.subject == subject && m.folder == "Inbox" && m.read == read);
            if (!readAsHere) note("device read state of \"" + subject + "\"");
        }
        if (device)
            for (const std::string& subject : model.deviceOnly)
                if (!inbox.count(subject)) note("device Inbox lacks \"" + subject + "\", which the desktop no longer holds");
        for (const std::string& subject : model.sent) {
            const size_t sentHere = side->CountMail(subject, "Sent Items");
            if (!device && sentHere != 1) note("sent " + std::to_string(sentHere) + " times: \"" + subject + "\"");
            if (device && sentHere > 1) note("device Sent Items hold \"" + subject + "\" " + std::to_string(sentHere) + " times");
            if (device && side->CountMail(subject, "Outbox")) note("still in the device Outbox: \"" + subject + "\"");
        }

        std::map<std::string, std::vector<const ContactView*>> contacts;
        for (const ContactView& c : side->contacts) contacts[c.name].push_back(&c);
        for (const auto& [name, found] : contacts) {
            if (found.size() > 1 || name.empty())
                note(std::string(where) + " holds contact \"" + name + "\" " + std::to_string(found.size()) + " times");
            if (!name.empty() && !model.contacts.count(name)) note(std::string(where) + " keeps contact \"" + name + "\"");
        }
        for (const auto& [name, phone] : model.contacts) {
            const auto it = contacts.find(name);
            if (it == contacts.end())
                note(std::string(where) + " lacks contact \"" + name + "\"");
            else if (it->second.front()->phone != phone)
                note(std::string(where) + " has \"" + name + "\" with " + it->second.front()->phone + " for " + phone);
        }

        std::map<std::string, std::vector<const CalendarView*>> calendar;
        for (const CalendarView& c : side->calendar) calendar[c.subject].push_back(&c);
        std::set<std::string> subjects;
        for (const auto& [id, item] : model.calendar) subjects.insert(item.subject);
        for (const auto& [subject, found] : calendar) {
            if (found.size() > 1)
                note(std::string(where) + " holds calendar item \"" + subject + "\" " + std::to_string(found.size()) + " times");
            if (!subjects.count(subject)) note(std::string(where) + " keeps calendar item \"" + subject + "\"");
        }
        for (const auto& [id, item] : model.calendar) {
            const auto it = calendar.find(item.subject);
            if (it == calendar.end())
                note(std::string(where) + " lacks " + (item.kind == 2 ? "task \"" : "appointment \"") + item.subject + "\"");
            else if (it->second.front()->kind != item.kind)
                note(std::string(where) + " holds \"" + item.subject + "\" as the other kind");
        }
    }
    for (const std::string& left : SyncTemporaries::Present()) note("a temporary stays: " + left);
}

// A folder on a memory file system when there is one: a kill needs no
// flush to the disk to be survived, and the test then waits for none.
std::string ScratchFolder() {
    char shm[] = "/dev/shm/qbfault-XXXXXX";
    if (access("/dev/shm", W_OK) == 0 && mkdtemp(shm)) return shm;
    return MakeTempFolder("qbfault");
}

// Removes the device side through the CAB installer and installs it again,
// on the open world.
void ReinstallDevice() {
    MachineScope onDevice(Device());
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    const cab::Package package = QuillbridgePackage();
    EXPECT_EQ(cab::Uninstall(package), S_OK);
    EXPECT_EQ(cab::Install(package), S_OK);
    EXPECT_TRUE(qb::ui::ScriptErrors().empty());
    CoUninitialize();
}

int Rounds() {
    const char* text = std::getenv("QB_FAULT_ROUNDS");
    return text && std::atoi(text) > 0 ? std::atoi(text) : kRounds;
}

class FaultTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(FaultTest, EveryRoundEndsWithBothSidesHoldingTheModelOnce) {
    const unsigned seed = GetParam();
    std::mt19937 rng(seed);
    const std::string root = ScratchFolder();
    ASSERT_FALSE(root.empty());
    const std::string world = root + "/world", result = root + "/result";
    const bool keep = std::getenv("QB_KEEP_FAULT_WORLD") != nullptr;
    const bool verbose = std::getenv("QB_FAULT_VERBOSE") != nullptr;
    const int rounds = Rounds();
    std::printf("fault test, seed %u, %d rounds\n", seed, rounds);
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
    model.calendar["Seed review"] = {"Seed review", 1};
    ASSERT_EQ(AddDesktopTask("Seed task", {2024, 1, 12, 0, 0}), S_OK);
    model.calendar["Seed task"] = {"Seed task", 2};
    CloseSimWorld();
    ChildRun full = RunChild(world, "0", result);
    ASSERT_TRUE(full.finished) << ReadText(result + ".log");
    Commits commits = full.commits;

    std::deque<Snapshot> snapshots;
    std::map<Fault, int> replaced;  // the round a store was last replaced, by the fault that puts it back
    std::map<std::string, size_t> faults;
    size_t killed = 0, leftovers = 0, remerges = 0;
    std::vector<std::string> problems;
    auto takeSnapshot = [&](int round) {
        ASSERT_EQ(OpenSimWorld(world, &opened, &error), S_OK) << error;
        Snapshot s;
        s.round = round;
        s.keeper = ReadKeeperValues();
        s.model = model;
        CloseSimWorld();
        s.folder = root + "/copy-" + std::to_string(round);
        for (const char* file : {kPim, kMessageStore, kAddressBook, kVolume, kAgent, kIdentities}) {
            fs::create_directories(fs::path(s.folder + "/" + file).parent_path());
            for (const char* suffix : {"", "-wal"})
                if (fs::exists(world + "/" + file + suffix))
                    fs::copy_file(world + "/" + file + suffix, s.folder + "/" + file + suffix);
        }
        snapshots.push_back(std::move(s));
        if (snapshots.size() > 3) {
            fs::remove_all(snapshots.front().folder);
            snapshots.pop_front();
        }
    };
    ASSERT_NO_FATAL_FAILURE(takeSnapshot(-1));

    for (int round = 0; round < rounds && problems.empty(); ++round) {
        const int tag = static_cast<int>(seed) * 1000 + round;
        Fault fault = kFaults[std::uniform_int_distribution<size_t>(0, std::size(kFaults) - 1)(rng)];
        // A copy from one to three syncs ago (the oldest there is), of the
        // store the world holds now: a copy taken before the store was lost
        // or put back (which hands its item identifiers out again), or for
        // the change volume before the item or message store was, is a copy
        // of another store's line, whose identifiers name other items.
        const size_t back = std::uniform_int_distribution<size_t>(1, 3)(rng);
        size_t pick = snapshots.size() - std::min(back, snapshots.size());
        while (pick + 1 < snapshots.size() && snapshots[pick].round < replaced[fault]) ++pick;
        const Snapshot& copy = snapshots[pick];
        // After a store fault, the re-merge that follows is killed half the time.
        const bool killRemerge = Chance(rng, 50);
        const bool interrupt = Chance(rng, 30);
        const double share = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        const bool killSync = fault == Fault::Kill || fault == Fault::CtrlC || killRemerge;
        faults[FaultName(fault)]++;
        // What makes older copies of a store copies of another one.
        auto replacedNow = [&](std::initializer_list<Fault> of) {
            for (Fault f : of) replaced[f] = round;
        };
        if (fault == Fault::PimLost || fault == Fault::PimBack) replacedNow({Fault::PimBack, Fault::VolumeBack});
        if (fault == Fault::AddressBookLost || fault == Fault::AddressBookBack) replacedNow({Fault::AddressBookBack});
        if (fault == Fault::KeeperLost || fault == Fault::KeeperBack) replacedNow({Fault::KeeperBack});
        if (fault == Fault::Reinstall || fault == Fault::MessageStoreBack)
            replacedNow({Fault::MessageStoreBack, Fault::VolumeBack});

        ASSERT_EQ(OpenSimWorld(world, &opened, &error), S_OK) << error;
        const Model before = model;
        Change(rng, tag, AllowedBy(fault), &model);
        if (fault == Fault::Reinstall) {
            ASSERT_NO_FATAL_FAILURE(ReinstallDevice());
            model.deviceOnly.clear();
        }
        if (fault == Fault::KeeperLost) {
            MachineScope onDesktop(Desktop());
            ASSERT_EQ(RegDeleteTreeOf(Desktop(), HKEY_CURRENT_USER, ToUtf16(KEEPER_ITEMS_KEY)), ERROR_SUCCESS);
        }
        if (fault == Fault::KeeperBack) {
            ASSERT_NO_FATAL_FAILURE(WriteKeeperValues(copy.keeper));
        }
        CloseSimWorld();
        if (HasFatalFailure()) return;
        if (const char* file = FileOf(fault)) {
            RemoveStoreFile(world + "/" + file);
            if (PutsBack(fault))
                for (const char* suffix : {"", "-wal"})
                    if (fs::exists(copy.folder + "/" + file + suffix))
                        fs::copy_file(copy.folder + "/" + file + suffix, world + "/" + file + suffix);
        }
        if (PutsBack(fault)) BringBack(fault, copy.model, before, &model);

        const long long total = std::max(commits.manager + commits.agent, 1LL);
        const long long n = static_cast<long long>(share * static_cast<double>(total));
        std::string killAfter = n < commits.manager ? "manager:" + std::to_string(n + 1)
                                                    : "agent:" + std::to_string(n - commits.manager + 1);
        if (fault == Fault::CtrlC || (fault != Fault::Kill && interrupt)) killAfter += ":int";
        if (!killSync) killAfter = "0";
        const std::string where = "seed " + std::to_string(seed) + ", round " + std::to_string(round) + " (" +
                                  FaultName(fault) +
                                  (PutsBack(fault) ? " (the copy of round " + std::to_string(copy.round) + ")" : "") +
                                  (killSync && fault != Fault::Kill && fault != Fault::CtrlC ? ", then its re-merge cut" : "") +
                                  ", kill point " + killAfter;
        if (verbose) std::printf("%s)\n", where.c_str());
        if (keep) {
            // The world as the round's sync found it, for the last two rounds
            // (the machines' libraries stay links into the build).
            std::error_code ec;
            fs::remove_all(root + "/before-" + std::to_string(round - 2), ec);
            fs::copy(world, root + "/before-" + std::to_string(round),
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        }
        const ChildRun cut = RunChild(world, killAfter, result);
        ASSERT_TRUE(cut.killed || cut.finished)
            << where << "): the sync neither ended nor was killed\n" << ReadText(result + ".log");
        killed += cut.killed ? 1 : 0;
        const std::string cutText = cut.killed ? "killed after commit " + cut.killedAt : "the sync ended";
        const ChildRun rerun = cut.finished ? cut : RunChild(world, "0", result);
        ASSERT_TRUE(rerun.finished) << where << ", " << cutText << "): the rerun failed\n" << ReadText(result + ".log");
        const bool remerged = cut.remerged || rerun.remerged || (fault != Fault::Kill && fault != Fault::CtrlC);
        remerges += remerged ? 1 : 0;
        if (cut.finished || !cut.killed) {
            commits = cut.commits;
        } else {
            commits.manager = std::max(commits.manager, rerun.commits.manager);
            commits.agent = std::max(commits.agent, rerun.commits.agent);
        }
        const std::string rerunLog = ReadText(result + ".log");
        std::vector<std::string> found;
        // A write the cut sync made is done once, never failed (a deletion
        // of an object gone already counts as done).
        if (rerun.failed) found.push_back(std::to_string(rerun.failed) + " objects failed");
        if (remerged) {
            // Equal after a re-merge: a further sync moves nothing.
            const ChildRun again = RunChild(world, "0", result);
            if (!again.finished) found.push_back("the sync after the re-merge failed\n" + ReadText(result + ".log"));
            else if (again.moved) found.push_back(std::to_string(again.moved) + " objects moved in the sync after the re-merge\n" +
                                                  ReadText(result + ".log"));
        }

        ASSERT_EQ(OpenSimWorld(world, &opened, &error), S_OK) << error;
        std::vector<std::string> windows;
        Check(model, &found, &windows);
        for (const std::string& w : windows) std::printf("%s, %s): in the open window: %s\n", where.c_str(), cutText.c_str(), w.c_str());
        leftovers += windows.size();
        if (!found.empty()) {
            found.push_back("the last sync:\n" + rerunLog + "\n" + DescribeWorld(ReadWorld()));
            for (const std::string& f : found) problems.push_back(where + ", " + cutText + "): " + f);
        }
        CloseSimWorld();
        if (problems.empty()) {
            ASSERT_NO_FATAL_FAILURE(takeSnapshot(round));
        }
    }
    std::printf("fault test, seed %u: %d rounds, %zu syncs killed, %zu re-merges, %zu leftovers in the open window\n", seed,
                rounds, killed, remerges, leftovers);
    for (const auto& [what, count] : faults) std::printf("  %zu x %s\n", count, what.c_str());
    for (size_t i = 0; i < problems.size() && i < 10; ++i) ADD_FAILURE() << problems[i];
    std::error_code ec;
    if (!keep)
        fs::remove_all(root, ec);
    else
        std::printf("world kept in %s\n", world.c_str());
}

std::vector<unsigned> Seeds() {
    std::vector<unsigned> seeds = {1u, 2u, 3u, 4u};
    if (const char* own = std::getenv("QB_FAULT_SEED")) seeds.push_back(static_cast<unsigned>(std::strtoul(own, nullptr, 10)));
    return seeds;
}

INSTANTIATE_TEST_SUITE_P(Worlds, FaultTest, ::testing::ValuesIn(Seeds()));

}  // namespace
}  // namespace qb::harness
