// A fresh world in a folder of its own for each test, removed afterwards.
#pragma once

#include <qb/world.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class KernelWorldTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qbkernel-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder_ = tmpl;
        ASSERT_EQ(qb::OpenWorld(folder_), S_OK);
    }
    void TearDown() override {
        qb::CloseWorld();
        std::filesystem::remove_all(folder_);
    }
    std::string folder_;
};
