// What a sync leaves in the two machines' temporary folders goes when it
// ends, and a killed sync's at the next sync; what was there before it, and
// the body files the device keeps, stay. (The crash test checks the same after each of its killed
// syncs, with the leftovers real kills make.)
#include "SyncTemporaries.h"

#include <qb/tempworld.h>
#include <qb/world.h>
#include <win/files.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>

namespace qb::harness {
namespace {

namespace fs = std::filesystem;

std::string TempFolder(Machine& machine) {
    MachineScope scope(machine);
    WCHAR path[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, path);
    std::string host;
    EXPECT_TRUE(n > 0 && machine.HostPath(std::u16string_view(path, n), &host));
    fs::create_directories(host);
    return host;
}

void Make(const std::string& folder, const std::string& name) {
    fs::create_directories(fs::path(folder / fs::path(name)).parent_path());
    std::ofstream(fs::path(folder) / name) << name;
}

// A sync that is killed: its end never comes.
void KilledSync() {
    alignas(SyncTemporaries) static unsigned char storage[sizeof(SyncTemporaries)];
    const SyncTemporaries* begun = new (storage) SyncTemporaries;
    ASSERT_EQ(begun->Status(), S_OK);
    ASSERT_TRUE(begun->Removed().empty());
}

TEST(SyncTemporaries, AKilledSyncsLeftoversGoAtTheNextSyncAndNothingElseDoes) {
    TempWorld world;
    ASSERT_EQ(world.Open(), S_OK);
    const std::string desktop = TempFolder(Desktop()), device = TempFolder(Device());
    // There before any sync: not a sync's to remove.
    Make(desktop, "setup.log");
    Make(device, "notes.txt");
    {
        const SyncTemporaries finished;
        EXPECT_EQ(finished.Status(), S_OK);
        // What the sync pushes and the device never takes (the body of a
        // message that only changed its read state), and a body file of the
        // device's own.
        Make(device, "7");
        Make(device, "0000002b.body");
    }
    EXPECT_FALSE(fs::exists(SyncTemporaries::NotePath())) << "a sync that ended leaves no note";
    EXPECT_FALSE(fs::exists(fs::path(device) / "7")) << "a sync takes away what it left";
    Make(desktop, "ATT1.tmp");  // between syncs: no sync's
    {
        const SyncTemporaries nothingCut;
        EXPECT_TRUE(nothingCut.Removed().empty());
    }

    KilledSync();
    for (const char* name : {"ATT2.tmp", "ATT2.html", "MAP3.tmp/harbour.jpg", "figures.csv"}) Make(desktop, name);
    for (const char* name : {"8", "report.pdf", "0000002a.body"}) Make(device, name);

    const SyncTemporaries next;
    EXPECT_EQ(next.Status(), S_OK);
    std::vector<std::string> removed = next.Removed();
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{"desktop ATT2.html", "desktop ATT2.tmp", "desktop MAP3.tmp",
                                                 "desktop figures.csv", "device 8", "device report.pdf"}));
    for (const char* name : {"setup.log", "ATT1.tmp"}) EXPECT_TRUE(fs::exists(fs::path(desktop) / name)) << name;
    for (const char* name : {"notes.txt", "0000002a.body", "0000002b.body"})
        EXPECT_TRUE(fs::exists(fs::path(device) / name)) << name;
    std::vector<std::string> present = SyncTemporaries::Present();
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, (std::vector<std::string>{"desktop ATT1.tmp", "desktop setup.log", "device notes.txt"}))
        << "what the device keeps is not reported";
}

TEST(SyncTemporaries, OnlyEightHexDigitsAndBodyAreTheDevicesOwnBodyFiles) {
    struct Case {
        const char* name;
        bool kept;
    };
    for (const Case c : {Case{"0000002a.body", true}, Case{"DEADBEEF.body", true}, Case{"0000002a.body.tmp", false},
                         Case{"2a.body", false}, Case{"0000002g.body", false}, Case{"-2147483648", false}})
        EXPECT_EQ(SyncTemporaries::DeviceKeeps(c.name), c.kept) << c.name;
}

}  // namespace
}  // namespace qb::harness
