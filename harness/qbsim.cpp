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

#include <SampleMailStore.h>

#include <desktop/mailstore.h>
#include <qb/mailstore.h>
#include <qb/tempworld.h>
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
    const Partnership partnership(1);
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

std::string Narrow(const std::u16string& text) { return qb::ToUtf8(text); }

// One line per message of the sample store: what reached the device, or why not.
void PrintDeviceTable(const std::vector<qb::sample::SampleMessage>& samples, const ScriptedDevice& device) {
    std::printf("\n  What went to the device:\n");
    std::printf("  %-14s %-24s %7s %7s  %-16s %s\n", "folder", "subject", "packet", "sent", "body file", "attachments");
    for (const qb::sample::SampleMessage& sample : samples) {
        const ReceivedMessage* m = nullptr;
        for (const ReceivedMessage& r : device.Received())
            if (Narrow(r.subject) == sample.subject) m = &r;
        if (!m) {
            std::printf("  %-14s %-24s %s\n", sample.folderName.c_str(), sample.subject.c_str(),
                        sample.replicated ? "(expected, but not sent)" : "-- not synchronized");
            continue;
        }
        const std::string body = m->bodyFile.empty() ? std::string("(none)")
                                                     : Narrow(m->bodyFile) + (m->htmlBody ? " html " : " text ") +
                                                           std::to_string(m->body.size()) + "B";
        std::string attachments;
        for (const ATTACHRECORD& r : m->attachments) {
            if (!attachments.empty()) attachments += ", ";
            attachments += Narrow(r.szName) + (r.dwKind == ATTACH_KIND_CONTENT ? " (copied " : " (name only, ") +
                           std::to_string(r.dwSize) + "B)";
        }
        std::printf("  %-14s %-24s %6uB %6uB  %-16s %s\n", sample.folderName.c_str(), sample.subject.c_str(),
                    static_cast<unsigned>(m->packetSize), static_cast<unsigned>(m->messageSize), body.c_str(),
                    attachments.empty() ? "-" : attachments.c_str());
    }
}

// The mail provider: a sample store, one session, what went where.
bool MailDemo() {
    qb::DesktopMailStore mail;
    std::vector<qb::sample::SampleMessage> samples;
    if (!Check(qb::sample::SeedSampleMailStore(&mail, &samples), "seeding the sample mail store")) return false;
    qb::harness::MailSetup setup;
    setup.setOptions = true;
    setup.options = MAILOPT_DEMO_OPTIONS;
    setup.bodyLimit = 1024;
    setup.days = 3;
    setup.sizeLimit = 20;
    if (!Check(qb::harness::InstallMailProvider(setup, &mail), "installing the mail provider")) return false;
    std::printf("\n== The mail provider (\"Message\", VX.WinCE.OE.4)\n");
    std::printf("A sample Windows-Mail-like store: %zu messages (Inbox, a user folder, an account's Inbox, Sent Items).\n",
                samples.size());
    std::printf("Options: attachments under 20 KB, HTML bodies (device OS 5.2), bodies cut at 1024, last 3 days.\n");

    ScriptedDevice device;
    qb::harness::ScriptedOutboxMessage outgoing;
    outgoing.subject = u"Re: Quarterly figures";
    outgoing.sender = u"dana@device.example";
    outgoing.to = u"\"Ben Ortiz\" <ben@example.com>";
    outgoing.html = true;
    outgoing.body = "<html><body>Thanks, the <b>Q2</b> numbers look right.</body></html>";
    outgoing.attachments = {{u"notes.txt", "Q2 up 12%.\n", true}};
    device.AddOutboxMessage(outgoing);
    std::printf("The device holds one message in its Outbox, with an attachment.\n");

    SessionOptions options;
    options.deviceId = setup.deviceId;
    options.objectType = qb::harness::kMailObjectType;
    options.device = &device;
    std::printf("\nSession 3: the mail partnership\n");
    SessionResult r = DesktopSession(options).Run();
    std::fputs(r.Summary().c_str(), stdout);
    PrintDeviceTable(samples, device);

    std::printf("\n  What came back: sync-data requests");
    for (UINT code : device.RequestCodes()) std::printf(" %u", code);
    std::printf("\n");
    size_t expected = 0;
    for (const qb::sample::SampleMessage& sample : samples) expected += sample.replicated ? 1 : 0;
    bool sentFromDevice = false;
    for (const qb::MailMessageInfo& m : mail.Messages(mail.SpecialFolder(FOLDER_SENT))) {
        if (m.subject != "Re: Quarterly figures") continue;
        sentFromDevice = true;
        std::printf("  Sent Items: \"%s\" from %s to %s, %u attachment(s), %u bytes\n", m.subject.c_str(),
                    m.from.c_str(), m.to.c_str(), static_cast<unsigned>(m.attachments), static_cast<unsigned>(m.size));
    }
    return Expect(SUCCEEDED(r.hr) && device.Received().size() == expected && sentFromDevice && device.OutboxCount() == 0,
                  "the announced messages to the device, the Outbox message sent");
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
    std::string folder = qb::MakeTempFolder("qbsim");
    if (folder.empty()) {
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
