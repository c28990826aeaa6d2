// qbsim: runs synchronizations between a simulated desktop and a simulated
// device kept in a world folder.
//
//   qbsim demo [--keep]   a fresh temporary world: the test provider is
//                         installed and registered, a few memos are seeded,
//                         and desktop manager sessions run one after another
//   qbsim help
//
// The world commands (init <folder>, sync, list) join the table below as the
// device side arrives.
#include "DesktopSession.h"
#include "TestProviderSetup.h"

#include <qb/world.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using qb::harness::DesktopSession;
using qb::harness::Partnership;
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
    std::printf("World: %s\n", folder.c_str());

    const Partnership partnership("1");
    bool ok = Check(qb::harness::InstallTestProvider(partnership), "installing the test provider") &&
              Check(qb::harness::SetTestStoreId("memos of the demo desktop"), "naming the store") &&
              Check(qb::harness::SetTestMemo(1, "Buy milk"), "seeding") &&
              Check(qb::harness::SetTestMemo(2, "Call the plumber"), "seeding") &&
              Check(qb::harness::SetTestMemo(3, "Water the plants"), "seeding");
    if (ok) {
        std::printf("Installed the test provider (\"Memo\", Quillbridge.TestMemos) and seeded 3 memos.\n");

        SessionResult first = RunSession(1, "first synchronization of the partnership");
        ok = Expect(SUCCEEDED(first.hr) && first.desktop.added.size() == 3, "3 new memos in session 1");

        SessionResult second = RunSession(2, "nothing changed since");
        ok = Expect(SUCCEEDED(second.hr) && second.restoredItems == 3 && second.desktop.added.empty() &&
                        second.desktop.changed.empty() && second.desktop.deleted.empty(),
                    "session 2 restores 3 identities and finds nothing changed") &&
             ok;

        ok = Check(qb::harness::SetTestMemo(2, "Call the plumber before noon"), "editing") &&
             Check(qb::harness::DeleteTestMemo(3), "deleting") && Check(qb::harness::SetTestMemo(4, "Pay rent"), "adding") &&
             ok;
        std::printf("\nEdited memo 2, deleted memo 3, added memo 4.\n");
        SessionResult third = RunSession(3, "after changes on the desktop");
        ok = Expect(SUCCEEDED(third.hr) && third.desktop.added.size() == 1 && third.desktop.changed.size() == 1 &&
                        third.desktop.deleted.size() == 1,
                    "session 3 finds 1 new, 1 changed, 1 deleted") &&
             ok;
    }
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
    {"demo", "demo [--keep]", "installs the test provider in a fresh world and runs desktop sessions", Demo},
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
