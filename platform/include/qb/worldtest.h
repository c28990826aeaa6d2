// The GoogleTest fixtures of a fresh temporary world: each test opens a
// world of its own, and it goes with everything in it afterwards. A fixture
// that adds set-up calls the base's SetUp first (ASSERT_NO_FATAL_FAILURE)
// and its TearDown last.
#pragma once

#include <qb/tempworld.h>
#include <qb/world.h>

#include <gtest/gtest.h>

#include <optional>

namespace qb {

// The calling thread works on the desktop.
class WorldTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(world_.Open(), S_OK); }
    void TearDown() override { world_.Close(); }

    TempWorld world_{"qbtest"};
};

// The calling thread works on the device.
class DeviceWorldTest : public WorldTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WorldTest::SetUp());
        scope_.emplace(Device());
    }
    void TearDown() override {
        scope_.reset();
        WorldTest::TearDown();
    }
    // Closes the world and opens its folder again (a restart), the device
    // current again.
    void ReopenWorld() {
        scope_.reset();
        ASSERT_EQ(world_.Reopen(), S_OK);
        scope_.emplace(Device());
    }

    std::optional<MachineScope> scope_;
};

}  // namespace qb
