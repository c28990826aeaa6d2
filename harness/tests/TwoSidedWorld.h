// A new world for a test that synchronizes both sides: made and opened in a
// folder of its own, with the device agent connected.
#pragma once

#include "DeviceAgent.h"
#include "SyncRun.h"
#include "WorldSetup.h"

#include <qb/tempworld.h>
#include <qb/world.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace qb::harness {

// `beforeAgent` runs once the world is open, before the agent connects (a
// device setting its providers read, say).
inline void OpenTwoSidedWorld(const TempFolder& folder, SimWorld* world, std::unique_ptr<DeviceAgent>* agent,
                              const std::function<void()>& beforeAgent = {}) {
    const std::string path = folder.Path() + "/world";
    std::string error;
    ASSERT_EQ(CreateSimWorld(path, &error), S_OK) << error;
    ASSERT_EQ(OpenSimWorld(path, world, &error), S_OK) << error;
    if (beforeAgent) {
        ASSERT_NO_FATAL_FAILURE(beforeAgent());
    }
    *agent = std::make_unique<DeviceAgent>(world->partnerBit);
    ASSERT_EQ((*agent)->Connect(SessionTypes()), S_OK);
}

inline void CloseTwoSidedWorld(std::unique_ptr<DeviceAgent>* agent) {
    if (*agent) (*agent)->Disconnect();
    CloseSimWorld();
}

}  // namespace qb::harness
