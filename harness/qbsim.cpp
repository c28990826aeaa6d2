// qbsim: runs synchronizations between a simulated desktop and a simulated
// device kept in a world folder.
//
//   qbsim demo [--keep]   a fresh temporary world: the test provider with a
//                         few memos (two sessions), then the mail provider
//                         with a sample mail store, one manager session
//                         against the scripted device, and a table of what
//                         went to the device and what came back
//   qbsim help
//
// The world commands (init <folder>, sync, list) join the table below as the
// device side arrives.
#include "DesktopSession.h"
#include "MailProviderSetup.h"
#include "ScriptedDevice.h"
#include "TestProviderSetup.h"

#include <desktop/mailstore.h>
#include <qb/text.h>
#include <qb/world.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using qb::harness::DesktopSession;
using qb::harness::Partnership;
using qb::harness::ReceivedMessage;
using qb::harness::ScriptedDevice;
using qb::harness::SessionOptions;
using qb::harness::SessionResult;

using Args = std::vector<std::string>;

struct Command {
    const char* name;
    const char* usage;
    const char* help;
    int (*run)(const Args& args);
};

int Help(const Args& args);

bool Check(HRESULT hr, const char* what) {
    if (SUCCEEDED(hr)) return true;
    std::fprintf(stderr, "qbsim: %s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
    return false;
}

// Attachments under the size limit, HTML bodies.
constexpr DWORD MAILOPT_DEMO_OPTIONS = 0x08 | 0x20 | 0x80;

SessionResult RunSession(int number, const char* title) {
    SessionOptions options;
    options.partnership = "1";
    options.objectType = qb::harness::kTestObjectType;
    std::printf("\nSession %d: %s\n", number, title);
    SessionResult result = DesktopSession(options).Run();
    std::fputs(result.Summary().c_str(), stdout);
    return result;
}

bool Expect(bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "qbsim: unexpected: %s\n", what);
    return ok;
}

// The memo provider: a first synchronization, then nothing changed.
bool MemoDemo() {
    const Partnership partnership("1");
    bool ok = Check(qb::harness::InstallTestProvider(partnership), "installing the test provider") &&
              Check(qb::harness::SetTestStoreId("memos of the demo desktop"), "naming the store") &&
              Check(qb::harness::SetTestMemo(1, "Buy milk"), "seeding") &&
              Check(qb::harness::SetTestMemo(2, "Call the plumber"), "seeding");
    if (!ok) return false;
    std::printf("== The test provider (\"Memo\"): 2 memos seeded\n");
    SessionResult first = RunSession(1, "first synchronization of the partnership");
    ok = Expect(SUCCEEDED(first.hr) && first.desktop.added.size() == 2, "2 new memos in session 1");
    SessionResult second = RunSession(2, "nothing changed since");
    return Expect(SUCCEEDED(second.hr) && second.restoredItems == 2 && second.desktop.added.empty() &&
                      second.desktop.changed.empty(),
                  "session 2 finds nothing changed") &&
           ok;
}

FILETIME HoursAgo(int hours) {
    const ULONGLONG now = qb::Desktop().NowFileTime();
    const ULONGLONG t = now - static_cast<ULONGLONG>(hours) * 36000000000ULL;
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// A Windows-Mail-like store: an Inbox with a few messages (HTML, plain text,
// attachments small and large), one already read, and a second account's
// Inbox below it.
bool SeedMailStore(qb::DesktopMailStore& mail) {
    const FOLDERID inbox = mail.SpecialFolder(FOLDER_INBOX);
    FOLDERID projects = 0;
    if (!Check(mail.CreateFolder(inbox, "Work account", &projects, FOLDER_INBOX), "creating a folder")) return false;
    struct Seed {
        FOLDERID folder;
        int hoursAgo;
        bool unread;
        qb::MailFields fields;
    };
    std::vector<Seed> seeds;
    qb::MailFields f;
    f.from = {"Ann Archer", "ann@example.com"};
    f.to = {{"Desktop User", "user@example.com"}};
    f.subject = "Team lunch on Friday";
    f.text = "Shall we try the new place on Friday at noon?";
    f.html = "<html><body><p>Shall we try the <b>new place</b> on Friday at noon?</p></body></html>";
    seeds.push_back({inbox, 30, false, f});
    f = {};
    f.from = {"Bob Baker", "bob@example.com"};
    f.to = {{"", "user@example.com"}};
    f.cc = {{"Carol", "carol@example.com"}};
    f.subject = "Quarterly figures";
    f.text = "The figures for the quarter are attached.";
    f.attachments = {{"figures.csv", "text/csv", "quarter,revenue\nQ1,120\nQ2,135\n"},
                     {"scan.pdf", "application/pdf", std::string(48000, 'p')}};
    seeds.push_back({inbox, 5, true, f});
    f = {};
    f.from = {"", "newsletter@example.org"};
    f.to = {{"", "user@example.com"}};
    f.subject = "This week in gardening";
    f.text = std::string(1500, 'g');
    seeds.push_back({inbox, 2, true, f});
    f = {};
    f.from = {"Dan", "dan@example.com"};
    f.to = {{"", "user@example.com"}};
    f.subject = "Build plan v2";
    f.html = "<html><body>Plan v2 is ready &amp; reviewed.</body></html>";
    f.attachments = {{"plan.txt", "text/plain", "1. design\n2. build\n"}};
    seeds.push_back({projects, 1, true, f});
    for (const Seed& seed : seeds) {
        qb::AddOptions options;
        options.unread = seed.unread;
        options.received = HoursAgo(seed.hoursAgo);
        MESSAGEID id = 0;
        if (!Check(mail.AddMessage(seed.folder, seed.fields, options, &id), "seeding a message")) return false;
    }
    return true;
}

std::string Narrow(const std::u16string& text) { return qb::ToUtf8(text); }

void PrintDeviceTable(const ScriptedDevice& device) {
    std::printf("\n  What went to the device:\n");
    std::printf("  %-24s %8s %8s  %-22s %s\n", "subject", "packet", "sent", "body file", "attachments");
    for (const ReceivedMessage& m : device.Received()) {
        std::string body = m.bodyFile.empty() ? std::string("(none)")
                                              : Narrow(m.bodyFile) + (m.htmlBody ? " html " : " text ") +
                                                    std::to_string(m.body.size()) + "B";
        std::string attachments;
        for (const ATTACHRECORD& r : m.attachments) {
            if (!attachments.empty()) attachments += ", ";
            attachments += Narrow(r.szName) + (r.dwKind == ATTACH_KIND_CONTENT ? " (copied, " : " (name only, ") +
                           std::to_string(r.dwSize) + "B)";
        }
        std::printf("  %-24s %7uB %7uB  %-22s %s\n", Narrow(m.subject).c_str(), static_cast<unsigned>(m.packetSize),
                    static_cast<unsigned>(m.messageSize), body.c_str(), attachments.empty() ? "-" : attachments.c_str());
    }
}

// The mail provider: a sample store, one session, what went where.
bool MailDemo() {
    qb::harness::MailSetup setup;
    setup.setOptions = true;
    setup.options = MAILOPT_DEMO_OPTIONS;
    setup.bodyLimit = 1024;
    setup.days = 3;
    setup.sizeLimit = 20;
    qb::DesktopMailStore mail;
    if (!Check(qb::harness::InstallMailProvider(setup, &mail), "installing the mail provider")) return false;
    if (!SeedMailStore(mail)) return false;
    std::printf("\n== The mail provider (\"Message\", VX.WinCE.OE.4)\n");
    std::printf("Seeded a sample mail store: 4 messages in the Inbox and a second account's Inbox.\n");
    std::printf("Options: attachments under 20 KB, HTML bodies (device OS 5.2), bodies cut at 1024, last 3 days.\n");

    ScriptedDevice device;
    qb::harness::ScriptedOutboxMessage outgoing;
    outgoing.subject = u"Re: Team lunch on Friday";
    outgoing.sender = u"me@device.example";
    outgoing.to = u"\"Ann Archer\" <ann@example.com>";
    outgoing.html = true;
    outgoing.body = "<html><body>Friday works. See you at <b>noon</b>.</body></html>";
    outgoing.attachments = {{u"directions.txt", "Turn left at the bakery.\n", true}};
    device.AddOutboxMessage(outgoing);
    std::printf("The device holds one message in its Outbox, with an attachment.\n");

    SessionOptions options;
    options.partnership = qb::harness::MailPartnership(setup.deviceId);
    options.objectType = qb::harness::kMailObjectType;
    options.device = &device;
    std::printf("\nSession 3: the mail partnership\n");
    SessionResult r = DesktopSession(options).Run();
    std::fputs(r.Summary().c_str(), stdout);
    PrintDeviceTable(device);

    std::printf("\n  What came back: sync-data requests");
    for (UINT code : device.RequestCodes()) std::printf(" %u", code);
    std::printf("\n");
    const std::vector<qb::MailMessageInfo> sent = mail.Messages(mail.SpecialFolder(FOLDER_SENT));
    for (const qb::MailMessageInfo& m : sent)
        std::printf("  Sent Items: \"%s\" from %s to %s, %u attachment(s), %u bytes\n", m.subject.c_str(),
                    m.from.c_str(), m.to.c_str(), static_cast<unsigned>(m.attachments), static_cast<unsigned>(m.size));
    return Expect(SUCCEEDED(r.hr) && device.Received().size() == 4 && sent.size() == 1 && device.OutboxCount() == 0,
                  "4 messages to the device, 1 sent from its Outbox");
}

int Demo(const Args& args) {
    bool keep = false;
    for (const std::string& a : args) {
        if (a == "--keep") {
            keep = true;
        } else {
            std::fprintf(stderr, "qbsim demo: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    std::string folder = (std::filesystem::temp_directory_path() / "qbsim-XXXXXX").string();
    if (!mkdtemp(folder.data())) {
        std::perror("qbsim: temporary folder");
        return 1;
    }
    if (!Check(qb::OpenWorld(folder), "opening the world")) return 1;
    std::printf("World: %s\n\n", folder.c_str());
    bool ok = MemoDemo();
    ok = MailDemo() && ok;
    qb::CloseWorld();
    if (keep) {
        std::printf("\nThe world stays in %s\n", folder.c_str());
    } else {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::printf("\n%s\n", ok ? "Demo finished." : "Demo FAILED.");
    return ok ? 0 : 1;
}

const Command kCommands[] = {
    {"demo", "demo [--keep]", "a fresh world: memo and mail sessions against the scripted device", Demo},
    {"help", "help", "this list", Help},
};

int Help(const Args&) {
    std::printf("usage: qbsim <command> [arguments]\n\n");
    for (const Command& c : kCommands) std::printf("  %-16s %s\n", c.usage, c.help);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        Help({});
        return 2;
    }
    const std::string name = argv[1];
    const Args args(argv + 2, argv + argc);
    for (const Command& c : kCommands)
        if (name == c.name) return c.run(args);
    std::fprintf(stderr, "qbsim: unknown command %s\n", name.c_str());
    Help({});
    return 2;
}
