// The device libraries' tests: a fresh world per test with the device
// current; they install the modules they need into it and load them through
// the platform's loader, as the device would.
#pragma once

#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/registry.h>
#include <qb/services.h>
#include <qb/ui_script.h>
#include <qb/worldtest.h>
#include <win/module.h>

#include <string>

class DeviceWorld : public qb::DeviceWorldTest {
protected:
    void TearDown() override {
        qb::StopDeviceServices();
        qb::ui::ResetScript();
        qb::ClearFaults();
        qb::DeviceWorldTest::TearDown();
    }

    // Puts a built module (build/<preset>/modules/<module>.so) at a device path.
    static void Install(const std::u16string& windowsPath, const std::string& module) {
        ASSERT_EQ(qb::InstallModule(qb::Device(), windowsPath, std::string(QB_MODULE_DIR) + "/" + module + ".so"),
                  S_OK);
    }
};
