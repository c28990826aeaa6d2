// A device whose notification service cannot start says why at once: opening
// the world fails with the cause (the file a store refused, the error the
// volume's mount answered, the registration that cannot be read) instead of
// waiting for a window that never comes. A machine whose registry hive is
// damaged, lost or read-only refuses the world before any service starts,
// naming the file and what to do.
#include "WorldSetup.h"

#include <qb/faults.h>
#include <qb/tempworld.h>
#include <qb/world.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qb::harness {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDidNotStart = "the device's notification service did not start: ";

// Empties a store's file, or writes 4 KB of garbage over its second page,
// which always holds a table (a page in the middle of a small file may be a
// free one, which harms nothing).
void Garble(const fs::path& file, bool empty) {
    if (empty) {
        fs::resize_file(file, 0);
        return;
    }
    ASSERT_GE(fs::file_size(file), 3u * 4096) << file;
    std::FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 4096, SEEK_SET);
    const std::string garbage(4096, '\x5a');
    std::fwrite(garbage.data(), 1, garbage.size(), f);
    std::fclose(f);
}

// A store's file and its log are gone.
void RemoveStore(const fs::path& file) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
}

// Opens the world in a child process that cannot write to it (root writes
// anywhere, so a child of root gives up root first); its error, or "" when
// it opened.
std::string OpenWithoutWriting(const std::string& world) {
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                 ::setresuid(65534, 65534, 65534) != 0))
            _exit(2);
        SimWorld opened;
        std::string error;
        if (SUCCEEDED(OpenSimWorld(world, &opened, &error))) {
            CloseSimWorld();
            error.clear();
        }
        (void)!::write(out[1], error.data(), error.size());
        _exit(0);
    }
    ::close(out[1]);
    std::string error;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) error.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child did not run";
    return error;
}

TEST(ServiceStart, AServiceThatCannotStartSaysWhyAtOnce) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& world)> harm;
        bool readOnly;
        // A damaged hive stops the world from opening before any service
        // starts: the answer names the file instead.
        bool worldOpens;
        // What the cause names besides the opening words (empty: any cause).
        std::function<std::string(const fs::path& world)> names;
    };
    const fs::path volume = "device/fs/tessaril.vol";
    auto volumePath = [&](const fs::path& world) { return (world / volume).string(); };
    const Case cases[] = {
        {"damaged volume", [&](const fs::path& w) { Garble(w / volume, false); }, false, true, volumePath},
        {"emptied volume", [&](const fs::path& w) { Garble(w / volume, true); }, false, true, volumePath},
        {"full disk",
         [](const fs::path&) { InjectFault("CeMountDBVol", ERROR_DISK_FULL, 0, -1); },
         false, true,
         [](const fs::path&) { return std::string("error 112: There is not enough space on the disk"); }},
        {"damaged registry hive", [](const fs::path& w) { Garble(w / "device/registry.db", false); }, false, false,
         [](const fs::path& w) { return (w / "device/registry.db").string() + ": is damaged"; }},
        // A lost hive is refused as a damaged one is, never made anew empty
        // under a machine in use; the device's can be started anew by
        // installing the device side again, which is said.
        {"lost device registry hive", [](const fs::path& w) { RemoveStore(w / "device/registry.db"); }, false, false,
         [](const fs::path& w) {
             return (w / "device/registry.db").string() + ": is missing, and the machine has been in use";
         }},
        {"lost device registry hive, the way on", [](const fs::path& w) { RemoveStore(w / "device/registry.db"); },
         false, false, [](const fs::path& w) { return "install the device side again: qbsim reinstall " + w.string(); }},
        {"lost desktop registry hive", [](const fs::path& w) { RemoveStore(w / "desktop/registry.db"); }, false, false,
         [](const fs::path& w) {
             return (w / "desktop/registry.db").string() + ": is missing, and the machine has been in use (its "
                    "registry is not made anew, empty); put back a copy you kept";
         }},
        {"read-only world",
         [](const fs::path& w) {
             // Readable by the child that is no longer root, writable by no one.
             for (const auto& e : fs::recursive_directory_iterator(w))
                 ::chmod(e.path().c_str(), e.is_directory() ? 0555 : 0444);
             ::chmod(w.c_str(), 0555);
             ::chmod(w.parent_path().c_str(), 0755);
         },
         // The hives are the first stores a world opens: the answer names one.
         true, false, [](const fs::path& w) {
             return (w / "desktop/registry.db").string() +
                    ": cannot be opened (read-only: the file or its folder cannot be written); make the file and its "
                    "folder writable";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root("qbservicestart");
        const fs::path world = fs::path(root.Path()) / "world";
        std::string error;
        ASSERT_EQ(CreateSimWorld(world.string(), &error), S_OK) << error;
        ASSERT_NO_FATAL_FAILURE(c.harm(world));
        if (c.readOnly) {
            error = OpenWithoutWriting(world.string());
            // The folder is removed by its owner, who may write again.
            for (const auto& e : fs::recursive_directory_iterator(world)) ::chmod(e.path().c_str(), 0755);
            ::chmod(world.c_str(), 0755);
        } else {
            SimWorld opened;
            const HRESULT hr = OpenSimWorld(world.string(), &opened, &error);
            ClearFaults();
            if (SUCCEEDED(hr)) CloseSimWorld();
            EXPECT_TRUE(FAILED(hr));
        }
        if (c.worldOpens) {
            ASSERT_EQ(error.rfind(kDidNotStart, 0), 0u) << error;
            EXPECT_GT(error.size(), std::string(kDidNotStart).size()) << error;
        }
        if (c.names) {
            EXPECT_NE(error.find(c.names(world)), std::string::npos) << error;
        }
    }
}

}  // namespace
}  // namespace qb::harness
