// The device screen's resolution over the remote API.
#include <qb/partnership.h>
#include <qb/rapi.h>
#include <qb/worldtest.h>

#include <desktop/cesvc.h>
#include <desktop/rapi.h>
#include <win/module.h>

namespace {

// Checks that the resolution query answers 0 with a not-connected error until a device is
// connected, and then gives its dots per inch through the function looked up in rapi.dll.
class RapiCaps : public qb::WorldTest {};

TEST_F(RapiCaps, AnswersTheDevicesDotsPerInchThroughTheLibraryAndNothingWithoutADevice) {
    EXPECT_EQ(CeGetDesktopDeviceCaps(LOGPIXELSX), 0);
    EXPECT_EQ(CeGetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));

    qb::ConnectDevice(0x4242);
    auto caps = reinterpret_cast<int (*)(int)>(GetProcAddress(LoadLibraryW(u"rapi.dll"), "CeGetDesktopDeviceCaps"));
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(caps(LOGPIXELSX), 96);
    // The two axes differ, so mixing them up would fail one of the checks.
    qb::SetDeviceScreenDpi(192, 131);
    EXPECT_EQ(caps(LOGPIXELSX), 192);
    EXPECT_EQ(caps(LOGPIXELSY), 131);
    EXPECT_EQ(caps(8), 0) << "no other capability is answered";
    qb::DisconnectDevice();
}

}  // namespace
