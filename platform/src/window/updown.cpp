// The up-down control (device/commctrl.h): it keeps its buddy window, the
// control beside it whose value it would step.
#include "window/engine.h"

#include <device/commctrl.h>

namespace qb::wnd {

namespace {
struct UpDownData : ControlData {
    HWND buddy = nullptr;
};
}  // namespace

LRESULT CALLBACK UpDownProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case UDM_SETBUDDY: {
        std::lock_guard<std::recursive_mutex> lock(Lock());
        auto* d = Control<UpDownData>(hwnd);
        if (!d) return 0;
        HWND old = d->buddy;
        d->buddy = reinterpret_cast<HWND>(wParam);
        return reinterpret_cast<LRESULT>(old);
    }
    case UDM_GETBUDDY: {
        std::lock_guard<std::recursive_mutex> lock(Lock());
        auto* d = Control<UpDownData>(hwnd);
        return d ? reinterpret_cast<LRESULT>(d->buddy) : 0;
    }
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

}  // namespace qb::wnd
