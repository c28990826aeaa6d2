// A fresh world per test with the device current: the device libraries'
// tests install the modules they need into it and load them through the
// platform's loader, as the device would.
#pragma once

#include <device/services.h>
#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/ui_script.h>
#include <qb/world.h>
#include <win/module.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

class DeviceWorld : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = std::filesystem::temp_directory_path() /
                  ("qb-dev-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
        std::filesystem::remove_all(folder_);
        ASSERT_EQ(qb::OpenWorld(folder_.string()), S_OK);
        scope_ = std::make_unique<qb::MachineScope>(qb::Device());
    }
    void TearDown() override {
        qb::StopDeviceServices();
        qb::ui::ResetScript();
        qb::ClearFaults();
        scope_.reset();
        qb::CloseWorld();
        std::filesystem::remove_all(folder_);
    }

    // Puts a built module (build/<preset>/modules/<module>.so) at a device path.
    static void Install(const std::u16string& windowsPath, const std::string& module) {
        ASSERT_EQ(qb::InstallModule(qb::Device(), windowsPath, std::string(QB_MODULE_DIR) + "/" + module + ".so"),
                  S_OK);
    }

    std::filesystem::path folder_;
    std::unique_ptr<qb::MachineScope> scope_;
};
