/*
 * Keeps one manual-reset event per machine, SHELL_API_READY_EVENT, created unsignalled when the
 * shell starts or on first need, signalled once the shell is ready and closed when it goes.
 */
#include <qb/deviceshell.h>
#include <qb/world.h>
#include <win/kernel.h>

#include <mutex>

namespace {

struct ShellState : qb::MachineState {
    explicit ShellState(qb::Machine&) {}
    ~ShellState() override {
        if (event) CloseHandle(event);
    }
    std::mutex lock;
    HANDLE event = nullptr;
};

// Called with the lock held. A failed creation leaves the handle null, so the next call tries
// again.
HANDLE EnsureEvent(ShellState& s) {
    if (!s.event) s.event = CreateEventW(nullptr, TRUE, FALSE, SHELL_API_READY_EVENT);
    return s.event;
}

}  // namespace

namespace qb {

void DeviceShellStarting() {
    ShellState& s = Current().State<ShellState>();
    std::lock_guard<std::mutex> lock(s.lock);
    EnsureEvent(s);
}

void DeviceShellReady() {
    ShellState& s = Current().State<ShellState>();
    std::lock_guard<std::mutex> lock(s.lock);
    if (HANDLE e = EnsureEvent(s)) SetEvent(e);
}

void DeviceShellGone() {
    ShellState& s = Current().State<ShellState>();
    std::lock_guard<std::mutex> lock(s.lock);
    if (s.event) CloseHandle(s.event);
    s.event = nullptr;
}

}  // namespace qb
