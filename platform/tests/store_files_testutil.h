// The ways a store's file is found spoiled, for the tests of the stores
// that refuse a file they cannot read: each case spoils a closed store's
// file in place, and the table goes over all of them.
#pragma once

#include <qb/sqlite.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace storefiles {

// Emptied: what a truncating copy or a full disk leaves.
inline void Empty(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fclose(f);
}

// One page in the middle overwritten with garbage. The store must be closed,
// so that its log was checkpointed into the file and no newer page hides
// the damage.
inline void DamagePage(const std::string& path) {
    ASSERT_FALSE(std::filesystem::exists(path + "-wal")) << "the store is still open";
    const auto size = std::filesystem::file_size(path);
    ASSERT_GE(size, 8192u) << path;
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr) << path;
    // Page 2 onwards: the first table's pages, never the header.
    std::fseek(f, 4096, SEEK_SET);
    std::string garbage(std::min<size_t>(4096, size - 4096), '\x5a');
    std::fwrite(garbage.data(), 1, garbage.size(), f);
    std::fclose(f);
}

// A sound SQLite file of another kind.
inline void Foreign(const std::string& path) {
    std::filesystem::remove(path);
    qb::sql::Database other;
    ASSERT_TRUE(other.Open(path, "CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT);"));
}

struct Spoil {
    const char* name;
    void (*apply)(const std::string& path);
    const char* says;  // what the refusal says about the file
};
inline const Spoil kSpoils[] = {
    {"Emptied", Empty, "is empty"},
    {"DamagedPage", DamagePage, "is damaged"},
    {"Foreign", Foreign, "is not a store of this kind"},
};

}  // namespace storefiles
