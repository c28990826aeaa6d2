// A fresh world in a folder of its own for each test, removed afterwards.
#pragma once

#include <qb/tempworld.h>
#include <qb/world.h>

#include <gtest/gtest.h>

#include <string>

class KernelWorldTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(world_.Open(), S_OK);
        folder_ = world_.Folder();
    }
    void TearDown() override { world_.Close(); }
    qb::TempWorld world_{"qbkernel"};
    std::string folder_;
};
