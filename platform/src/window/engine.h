// Internal structures of the headless window engine (see win/window.h for
// the rules it follows).
#pragma once

#include <qb/world.h>
#include <win/window.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qb::wnd {

struct WindowClass {
    std::u16string name;
    UINT style = 0;
    WNDPROC proc = nullptr;
    int clsExtra = 0;
    int wndExtra = 0;
    HINSTANCE instance = nullptr;
    HICON icon = nullptr;
    HICON iconSmall = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
    std::u16string menuName;
    ATOM atom = 0;
    bool system = false;
    int liveWindows = 0;
};

// Per-window state of a built-in control class (button, edit, list, dialog).
struct ControlData {
    virtual ~ControlData() = default;
};

enum class WindowState { Creating, Alive, Destroying, Dead };

struct Window {
    HWND handle = nullptr;
    Machine* machine = nullptr;
    std::atomic<DWORD> thread{0};  // 0: no owner thread (the desktop window); read without the lock
    std::shared_ptr<WindowClass> cls;
    std::u16string text;
    DWORD style = 0;
    DWORD exStyle = 0;
    LONG_PTR id = 0;
    HWND parent = nullptr;  // WS_CHILD windows
    HWND owner = nullptr;   // top-level windows
    bool messageOnly = false;
    std::vector<HWND> children;  // in creation order (the tab order of a dialog)
    RECT rect{};                 // parent client coordinates, screen for top-level windows
    WNDPROC proc = nullptr;
    LONG_PTR userData = 0;
    HINSTANCE instance = nullptr;
    std::vector<BYTE> extra;
    std::vector<std::pair<std::u16string, HANDLE>> props;
    HFONT font = nullptr;
    HICON iconBig = nullptr;
    HICON iconSmall = nullptr;
    WindowState state = WindowState::Creating;
    std::unique_ptr<ControlData> control;
    ULONGLONG activated = 0;  // when it last became a thread's active window (0: never)
};

// One message sent from another thread (or a destruction carried to the
// owner thread), waiting for its result.
struct ThreadQueue;
struct SentItem {
    std::function<LRESULT()> run;
    LRESULT result = 0;
    bool done = false;
    std::shared_ptr<ThreadQueue> sender;
};

struct Timer {
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    UINT elapse = 0;
    TIMERPROC fn = nullptr;
    std::chrono::steady_clock::time_point due;
};

struct ThreadQueue {
    DWORD tid = 0;
    std::mutex m;
    std::condition_variable cv;
    bool alive = true;
    std::deque<MSG> posted;
    bool quit = false;
    int quitCode = 0;
    std::deque<std::shared_ptr<SentItem>> incoming;
    std::vector<Timer> timers;
    UINT_PTR nextTimerId = 1;
    // Only the owner thread touches these.
    HWND focus = nullptr;
    HWND capture = nullptr;
    HWND active = nullptr;
    HCURSOR cursor = nullptr;
    int inSend = 0;
};

// ---- Engine-wide ----------------------------------------------------------------
std::recursive_mutex& Lock();
// The window of a handle while it is not dead (NULL otherwise).
std::shared_ptr<Window> Find(HWND hwnd);
// As Find, but sets ERROR_INVALID_WINDOW_HANDLE when there is none.
std::shared_ptr<Window> FindOrFail(HWND hwnd);

// The calling thread's queue, made on first use.
ThreadQueue& MyQueue();
std::shared_ptr<ThreadQueue> MyQueueShared();
std::shared_ptr<ThreadQueue> QueueOf(DWORD tid);
void Wake(ThreadQueue& q);

// Calls the window's procedure on the calling thread, with the window's
// machine current.
LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Runs fn on the thread that owns hwnd (directly when that is the caller)
// and answers its result; 0 when the owner thread is gone.
LRESULT RunOnOwner(const std::shared_ptr<Window>& w, std::function<LRESULT()> fn, bool* delivered = nullptr);
// Runs the messages other threads sent to this one.
void RunIncoming(ThreadQueue& q);

// Sends WM_COMMAND(id, code, hwnd) to the window's parent.
void NotifyParent(HWND hwnd, WORD code);

// ---- Classes (per machine) -----------------------------------------------------
std::shared_ptr<WindowClass> FindClass(Machine& m, LPCWSTR name, HINSTANCE instance);
void RegisterSystemClasses(std::vector<std::shared_ptr<WindowClass>>& classes, ATOM& nextAtom, bool desktop);
// The dialog class's name: "#32770" on the desktop, "Dialog" on the device.
const char16_t* DialogClassName(Machine& m);

// ---- Screen (screen.cpp) ---------------------------------------------------------
// A machine's screen size and work area (SPI_GETWORKAREA); the device shell
// changes them (rotation, input panel).
SIZE ScreenSize(Machine& m);
RECT WorkArea(Machine& m);
// A new screen size resets the work area to the screen less the task bar.
void SetScreenSize(Machine& m, SIZE size);
void SetWorkArea(Machine& m, const RECT& area);

// ---- Built-in window procedures --------------------------------------------------
LRESULT CALLBACK ButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK StaticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK EditProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ComboBoxProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ListBoxProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ListViewProc(HWND, UINT, WPARAM, LPARAM);  // listview.cpp
LRESULT CALLBACK UpDownProc(HWND, UINT, WPARAM, LPARAM);    // updown.cpp

// The control data of a window, made on first use by the control's
// procedure. Answers NULL for a dead window.
template <class T>
T* Control(HWND hwnd) {
    std::lock_guard<std::recursive_mutex> lock(Lock());
    auto w = Find(hwnd);
    if (!w) return nullptr;
    if (!w->control) w->control = std::make_unique<T>();
    return dynamic_cast<T*>(w->control.get());
}

// Small text helpers for the text messages.
LRESULT CopyTextOut(const std::u16string& text, WPARAM size, LPARAM buffer);
std::u16string TextIn(LPARAM text);

// ---- Dialogs -------------------------------------------------------------------
struct DialogData : ControlData {
    bool modal = false;
    bool ended = false;
    INT_PTR result = 0;
    HFONT ownedFont = nullptr;
    WORD defId = IDOK;
    ~DialogData() override;
};
bool IsDialog(HWND hwnd);
// The modal loop of DialogBoxParam; answers the EndDialog result.
INT_PTR RunModalLoop(HWND dialog, HWND owner);

// ---- Script (qb/ui_script.h) ---------------------------------------------------
// Called by the modal loop when idle: performs the next action. False when
// the script had nothing (the loop then cancels the dialog).
bool RunNextAction(HWND dialog);
void RecordDialogRun(HWND dialog, INT_PTR result, bool unscripted);
void RecordScriptError(std::string what);
int AnswerMessageBox(HWND owner, std::u16string text, std::u16string caption, UINT style);
void RecordShellRequest(HWND owner, std::u16string verb, std::u16string file, std::u16string params, std::u16string dir,
                        int show);

}  // namespace qb::wnd
