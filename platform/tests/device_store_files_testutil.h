// The ways a device store's file goes bad, for the tables of the stores'
// strict opening: each store must refuse such a file by name, leave it as it
// was, and make a file new only when none is there.
#pragma once

#include <qb/sqlite.h>
#include <qb/storerefusals.h>
#include <qb/world.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace storefiles {

enum class Harm { Emptied, DamagedPage, Foreign, Text };

struct HarmCase {
    const char* name;
    Harm harm;
};

inline const HarmCase kHarms[] = {
    {"emptied", Harm::Emptied},
    {"4 KB of garbage in its middle", Harm::DamagedPage},
    {"an SQLite file of another kind", Harm::Foreign},
    {"not an SQLite file", Harm::Text},
};

inline std::vector<char> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Harms a store's file that no connection holds (its log checkpointed into
// it). A damaged page needs a file of a few dozen pages.
inline void Apply(const std::string& path, Harm harm) {
    std::error_code ec;
    switch (harm) {
    case Harm::Emptied:
        std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
        break;
    case Harm::DamagedPage: {
        const auto pages = std::filesystem::file_size(path) / 4096;
        ASSERT_GE(pages, 8u) << path << " is too small to damage a page in its middle";
        std::FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, static_cast<long>(pages / 2 * 4096), SEEK_SET);
        const std::string garbage(4096, '\x5a');
        std::fwrite(garbage.data(), 1, garbage.size(), f);
        std::fclose(f);
        break;
    }
    case Harm::Foreign: {
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ec);
        qb::sql::Database other;
        ASSERT_TRUE(other.Open(path, "CREATE TABLE notes(x); INSERT INTO notes VALUES('a note');"));
        break;
    }
    case Harm::Text:
        std::ofstream(path, std::ios::binary | std::ios::trunc) << "a letter to nobody, long enough to be a file\n";
        break;
    }
}

// The reasons the machine noted since they were last taken include one that
// names the file.
inline bool RefusalNamed(qb::Machine& machine, const std::string& path) {
    bool named = false;
    for (const std::string& reason : qb::TakeStoreRefusals(machine)) named = named || reason.find(path) != std::string::npos;
    return named;
}

inline std::vector<BYTE> Identity(const std::string& path) {
    std::vector<BYTE> id;
    qb::sql::ReadStoreIdentity(path, &id);
    return id;
}

// The table every device store runs. For each harm: a sound file made by
// `fill` is harmed while `restart` has nothing holding it; `open` must then
// answer `refused`, note a refusal naming the file and leave the file as it
// was. Then a missing file: `open` makes it, with an identity that a restart
// keeps and that a file made again after a deletion does not share.
// `restart` runs its argument while the store is closed and opens the
// device again; `fill` starts from a missing file.
inline void CheckStrictOpen(const std::string& path, const std::function<void(const std::function<void()>&)>& restart,
                            const std::function<void()>& fill, const std::function<HRESULT()>& open,
                            HRESULT refused) {
    for (const HarmCase& c : kHarms) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(fill());
        std::vector<char> before;
        ASSERT_NO_FATAL_FAILURE(restart([&] {
            Apply(path, c.harm);
            before = ReadAll(path);
        }));
        qb::TakeStoreRefusals(qb::Device());
        EXPECT_EQ(open(), refused);
        EXPECT_TRUE(RefusalNamed(qb::Device(), path));
        EXPECT_EQ(ReadAll(path), before);
    }
    std::error_code ec;
    ASSERT_NO_FATAL_FAILURE(restart([&] { std::filesystem::remove(path, ec); }));
    EXPECT_EQ(open(), S_OK);
    const std::vector<BYTE> made = Identity(path);
    ASSERT_EQ(made.size(), 16u);
    ASSERT_NO_FATAL_FAILURE(restart([] {}));
    EXPECT_EQ(open(), S_OK);
    EXPECT_EQ(Identity(path), made);
    ASSERT_NO_FATAL_FAILURE(restart([&] { std::filesystem::remove(path, ec); }));
    EXPECT_EQ(open(), S_OK);
    EXPECT_NE(Identity(path), made);
    EXPECT_TRUE(qb::TakeStoreRefusals(qb::Device()).empty());
}

}  // namespace storefiles
