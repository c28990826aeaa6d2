// Each machine's screen and work area. The desktop is 1024 x 768 and works
// on all of it; the device is 240 x 320 portrait with its task bar (26
// pixels) along the top. The device shell rotates the screen and raises the
// input panel through qb/devshell.h.
#include "window/engine.h"

namespace qb::wnd {

namespace {

constexpr LONG kTaskBarHeight = 26;

struct ScreenState : MachineState {
    explicit ScreenState(Machine& m) : desktop(m.IsDesktop()) {
        size = desktop ? SIZE{1024, 768} : SIZE{240, 320};
        work = DefaultWorkArea();
    }
    RECT DefaultWorkArea() const { return RECT{0, desktop ? 0 : kTaskBarHeight, size.cx, size.cy}; }

    bool desktop;
    std::mutex m;
    SIZE size;
    RECT work;
};

ScreenState& Screen(Machine& m) { return m.State<ScreenState>(); }

}  // namespace

SIZE ScreenSize(Machine& m) {
    ScreenState& s = Screen(m);
    std::lock_guard<std::mutex> lock(s.m);
    return s.size;
}

RECT WorkArea(Machine& m) {
    ScreenState& s = Screen(m);
    std::lock_guard<std::mutex> lock(s.m);
    return s.work;
}

void SetScreenSize(Machine& m, SIZE size) {
    ScreenState& s = Screen(m);
    std::lock_guard<std::mutex> lock(s.m);
    s.size = size;
    s.work = s.DefaultWorkArea();
}

void SetWorkArea(Machine& m, const RECT& area) {
    ScreenState& s = Screen(m);
    std::lock_guard<std::mutex> lock(s.m);
    s.work = area;
}

}  // namespace qb::wnd
