// The device screen's capabilities over the remote API
// (CeGetDesktopDeviceCaps): its resolution, a setting of the device machine.
#include <desktop/cesvc.h>
#include <desktop/rapi.h>
#include <qb/rapi.h>

#include <qb/faults.h>
#include <qb/world.h>

#include <string>

namespace {

// Answers the screen's DPI from two text settings of the device machine, which SetDeviceScreenDpi
// writes and CeGetDesktopDeviceCaps reads through Dpi on each call.
const char kDpiX[] = "screen.LOGPIXELSX";
const char kDpiY[] = "screen.LOGPIXELSY";
constexpr int kDefaultDpi = 96;

int Dpi(const char* setting) {
    const std::string value = qb::Device().Setting(setting);
    try {
        // A stored "120" gives 120; text without a leading number, or a number beyond int, makes
        // stoi throw and yields 96.
        return value.empty() ? kDefaultDpi : std::stoi(value);
    } catch (...) {
        return kDefaultDpi;
    }
}

}  // namespace

extern "C" QB_API int CeGetDesktopDeviceCaps(int nIndex) {
    DWORD error = 0;
    if (qb::ShouldFail("CeGetDesktopDeviceCaps", &error) || (CeGetDeviceId() == 0 && (error = ERROR_DEVICE_NOT_CONNECTED))) {
        qb::rapi::SetRemoteError(error);
        return 0;
    }
    // Lets a caller tell an unsupported index from a failure, as both answer 0.
    qb::rapi::SetRemoteError(0);
    if (nIndex == LOGPIXELSX) return Dpi(kDpiX);
    if (nIndex == LOGPIXELSY) return Dpi(kDpiY);
    return 0;
}

namespace qb {
QB_API void SetDeviceScreenDpi(int x, int y) {
    Device().SetSetting(kDpiX, std::to_string(x));
    Device().SetSetting(kDpiY, std::to_string(y));
}
}  // namespace qb
