// Windows and classes of the headless engine: the handle table, creation and
// destruction, window data (longs, text, properties, rectangles) and the
// relations between windows.
#include "window/engine.h"

#include <qb/faults.h>
#include <qb/text.h>
#include <win/base.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace qb::wnd {

namespace {

// State shared by all threads and machines. The lock is recursive because functions that hold it
// call Find, which takes it again.
struct Globals {
    std::recursive_mutex lock;
    // Keyed by handle value, so a walk visits windows in order of creation. Shared ownership keeps
    // a Window valid for code that still holds it after it has left the table.
    std::map<uintptr_t, std::shared_ptr<Window>> table;
    // Grows by 4 per window and is not wound back, so a stale handle can't come to mean a newer
    // window. The lowest bit of a handle stays clear, and SetForegroundWindow uses it as a flag.
    uintptr_t next = 0x10010;
};

Globals& WindowTable() {
    static Globals* g = new Globals;  // lives for the whole process: threads may end after static destruction
    return *g;
}

// Classes and the desktop window of one machine; its windows go with it.
struct MachineWindows : MachineState {
    // The system classes are registered when the machine's window state is first built. nextAtom
    // is passed along as well, and RegisterClassExW later draws from the same counter.
    explicit MachineWindows(Machine& m) : machine(&m) { RegisterSystemClasses(classes, nextAtom, m.IsDesktop()); }
    // Takes the machine's windows out of the table without sending messages. `dropped` outlives
    // the lock's scope, so references released there don't run window or control destructors under
    // the lock.
    ~MachineWindows() override {
        std::vector<std::shared_ptr<Window>> dropped;
        {
            std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
            for (auto it = WindowTable().table.begin(); it != WindowTable().table.end();) {
                if (it->second->machine == machine) {
                    // Code on another thread may still hold the window; the state tells it that
                    // the window is gone.
                    it->second->state = WindowState::Dead;
                    dropped.push_back(it->second);
                    it = WindowTable().table.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    Machine* machine;
    std::vector<std::shared_ptr<WindowClass>> classes;
    ATOM nextAtom = 0xC000;
    // Created on the first call of GetDesktopWindow.
    HWND desktop = nullptr;
    std::mutex desktopCreation;  // one desktop window however many threads ask at once
    HWND foreground = nullptr;   // set by SetForegroundWindow (under the engine's lock)
};

MachineWindows& MW(Machine& m) { return m.State<MachineWindows>(); }

// A class or property name below 0x10000 is a number in a pointer and must not be read as a
// string.
bool IsAtom(LPCWSTR name) { return IS_INTRESOURCE(name); }

// Removes a window from the table and from its parent; the caller holds the lock.
void UnlinkLocked(const std::shared_ptr<Window>& w) {
    if (w->parent) {
        auto p = WindowTable().table.find(reinterpret_cast<uintptr_t>(w->parent));
        if (p != WindowTable().table.end()) {
            auto& kids = p->second->children;
            kids.erase(std::remove(kids.begin(), kids.end(), w->handle), kids.end());
        }
    }
    // UnregisterClassW refuses a class while this count is above zero.
    if (w->cls) --w->cls->liveWindows;
    w->state = WindowState::Dead;
    // The caller has to pass its own shared pointer, not a reference to the table's entry, because
    // this erases that entry.
    WindowTable().table.erase(reinterpret_cast<uintptr_t>(w->handle));
}

// Drops the timers of a window that is going away. A thread without a queue has none to drop.
void ForgetInQueue(const std::shared_ptr<Window>& w) {
    auto q = QueueOf(w->thread);
    if (!q) return;
    std::lock_guard<std::mutex> lock(q->m);
    q->timers.erase(
        std::remove_if(q->timers.begin(), q->timers.end(), [&](const Timer& t) { return t.hwnd == w->handle; }),
        q->timers.end());
}

// Takes a window out for good after its last message; its control data
// goes once the lock is released (a dialog's font with it).
void Retire(const std::shared_ptr<Window>& w) {
    // Done before the engine's lock is taken, so the queue's mutex and that lock aren't held
    // together here.
    ForgetInQueue(w);
    // Declared before the lock guard, so it is destroyed after it and the control data is deleted
    // with the lock released.
    std::unique_ptr<ControlData> control;
    std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
    control = std::move(w->control);
    // A window that is already dead was unlinked elsewhere; unlinking it again would lower its
    // class's window count twice.
    if (w->state != WindowState::Dead) UnlinkLocked(w);
}

// Destroys in a fixed order: owned windows, WM_DESTROY to the window, its children, WM_NCDESTROY,
// then removal from the table. The window can still be found by its handle while its handlers run,
// since Retire comes last.
BOOL DestroyOnOwnerThread(HWND hwnd) {
    std::shared_ptr<Window> w;
    std::vector<HWND> owned;
    HWND owner = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
        w = Find(hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // A handler of WM_DESTROY may call DestroyWindow on the same window again; the second call
        // succeeds without doing anything.
        if (w->state == WindowState::Destroying) return TRUE;  // already on its way
        w->state = WindowState::Destroying;
        owner = w->owner;
        // The handles are collected now and destroyed after unlocking, because destroying them
        // changes the table and runs window procedures, possibly on other threads.
        for (auto& [h, other] : WindowTable().table)
            if (other->owner == hwnd && other->state != WindowState::Dead) owned.push_back(other->handle);
    }
    for (HWND o : owned) DestroyWindow(o);

    ThreadQueue& q = MyQueue();
    // The slots are cleared without focus or capture messages, before the window's last messages
    // run, so its handlers no longer find it as focus, capture or active window.
    if (q.focus && (q.focus == hwnd || IsChild(hwnd, q.focus))) q.focus = nullptr;
    if (q.capture && (q.capture == hwnd || IsChild(hwnd, q.capture))) q.capture = nullptr;
    if (q.active == hwnd) q.active = nullptr;

    CallProc(hwnd, WM_DESTROY, 0, 0);
    std::vector<HWND> kids;
    {
        std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
        // Read after WM_DESTROY, whose handler may have added or removed children. A copy is
        // needed because each child that goes takes itself out of w->children.
        kids = w->children;
    }
    for (HWND c : kids) DestroyWindow(c);
    CallProc(hwnd, WM_NCDESTROY, 0, 0);

    Retire(w);
    // Activation passes to the owner unless the thread has another active window by now.
    if (q.active == nullptr && owner && IsWindow(owner)) q.active = owner;
    return TRUE;
}

// Child rectangles are relative to the parent, so the origins up the parent chain are added: a
// left of 10 in a parent at 100 gives 110. Owners are not followed, since owned windows already
// use screen coordinates.
RECT ScreenRect(const std::shared_ptr<Window>& w) {
    RECT r = w->rect;
    HWND p = w->parent;
    while (p) {
        auto pw = Find(p);
        if (!pw) break;
        r.left += pw->rect.left;
        r.right += pw->rect.left;
        r.top += pw->rect.top;
        r.bottom += pw->rect.top;
        p = pw->parent;
    }
    return r;
}

// A per-thread window slot (focus, capture, active window), emptied when
// its window is gone.
HWND LiveSlot(HWND& slot) {
    // The slot itself is cleared, so later readers don't meet the dead handle again.
    if (slot && !IsWindow(slot)) slot = nullptr;
    return slot;
}

// Marks a window as its thread's active one; the order of activations finds
// a window's last active pop-up.
void Activate(ThreadQueue& q, const std::shared_ptr<Window>& w) {
    // One counter for all threads makes activations comparable across them. Numbers start at 1,
    // and the search for the last active pop-up passes over a window whose number is 0.
    static std::atomic<ULONGLONG> serial{0};
    q.active = w->handle;
    std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
    w->activated = ++serial;
}

// The visible, enabled window owned (directly or through other owned
// windows) by `hwnd` that was activated last; `hwnd` itself when it owns
// none. The caller holds the lock.
HWND LastActivePopupLocked(HWND hwnd) {
    HWND best = hwnd;
    ULONGLONG bestSerial = 0;
    // Work list of owners still to be searched. If a main window owns a dialog with serial 3, and
    // that dialog owns a message box with serial 5, the message box is returned.
    std::vector<HWND> owners{hwnd};
    while (!owners.empty()) {
        HWND o = owners.back();
        owners.pop_back();
        for (auto& [h, w] : WindowTable().table) {
            if (w->owner != o || w->state == WindowState::Dead) continue;
            // Hidden and disabled windows are added as well: they can't be the answer, but windows
            // they own can.
            owners.push_back(w->handle);
            if ((w->style & WS_VISIBLE) && !(w->style & WS_DISABLED) && w->activated > bestSerial) {
                best = w->handle;
                bestSerial = w->activated;
            }
        }
    }
    return best;
}

// There are no borders or captions in the geometry, so the client origin is the window's top left
// corner. A window that is gone counts as being at 0,0.
POINT ClientOrigin(HWND hwnd) {
    auto w = Find(hwnd);
    if (!w) return POINT{0, 0};
    RECT r = ScreenRect(w);
    return POINT{r.left, r.top};
}

}  // namespace

// Guards the table and the fields of the windows in it. The functions here let go of it before
// they send a message, since a handler may run on another thread that needs the lock.
std::recursive_mutex& Lock() { return WindowTable().lock; }

// Null, unknown and dead handles give null, while a window under destruction is still found so
// that its last handlers can use it. The returned pointer keeps the object alive, but its fields
// can still change unless the caller holds the lock.
std::shared_ptr<Window> Find(HWND hwnd) {
    if (!hwnd) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
    auto it = WindowTable().table.find(reinterpret_cast<uintptr_t>(hwnd));
    if (it == WindowTable().table.end() || it->second->state == WindowState::Dead) return nullptr;
    return it->second;
}

// For calls that must report a bad handle through GetLastError; Find leaves the error alone.
std::shared_ptr<Window> FindOrFail(HWND hwnd) {
    auto w = Find(hwnd);
    if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return w;
}

// Drops every window of a thread that ended, without messages.
void DropThreadWindows(DWORD tid) {
    std::vector<std::shared_ptr<Window>> dropped;
    {
        std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
        // Collected first because UnlinkLocked erases table entries, which would break the walk.
        // `dropped` then keeps the windows alive until the lock is released.
        for (auto& [h, w] : WindowTable().table)
            if (w->thread == tid) dropped.push_back(w);
        for (auto& w : dropped) UnlinkLocked(w);
    }
}

// Searches in order of precedence: classes of the given module, global classes, system classes. An
// application can thus register a class under a system class's name and get its own.
std::shared_ptr<WindowClass> FindClass(Machine& m, LPCWSTR name, HINSTANCE instance) {
    auto& mw = MW(m);
    std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
    auto matches = [&](const std::shared_ptr<WindowClass>& c) {
        // A name may also be the atom that registration returned; its value sits in the low 16
        // bits of the pointer.
        if (IsAtom(name)) return c->atom == static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
        return EqualsNoCase(c->name, WView(name));
    };
    for (auto& c : mw.classes)
        if (!c->system && !(c->style & CS_GLOBALCLASS) && c->instance == instance && matches(c)) return c;
    for (auto& c : mw.classes)
        if (!c->system && (c->style & CS_GLOBALCLASS) && matches(c)) return c;
    for (auto& c : mw.classes)
        if (c->system && matches(c)) return c;
    return nullptr;
}

// Sends a control's notification as WM_COMMAND and waits for the answer. GetParent falls back to
// the owner, so a top-level window notifies its owner.
void NotifyParent(HWND hwnd, WORD code) {
    HWND parent = GetParent(hwnd);
    if (!parent) return;
    SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(hwnd), code), reinterpret_cast<LPARAM>(hwnd));
}

// `size` counts the terminator, the result doesn't: "Hello" with size 4 writes "Hel" and returns
// 3. Without a buffer or room for the terminator nothing is written.
LRESULT CopyTextOut(const std::u16string& text, WPARAM size, LPARAM buffer) {
    auto* out = reinterpret_cast<WCHAR*>(buffer);
    if (!out || size == 0) return 0;
    size_t n = std::min<size_t>(text.size(), size - 1);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), out);
    out[n] = 0;
    return static_cast<LRESULT>(n);
}

std::u16string TextIn(LPARAM text) { return std::u16string(WView(reinterpret_cast<const WCHAR*>(text))); }

}  // namespace qb::wnd

using namespace qb::wnd;

extern "C" {

// ---- Classes -------------------------------------------------------------------------

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
    if (qb::Injected("RegisterClass")) return 0;
    // The structure size is checked before other fields are read, and a class needs both a name
    // and a procedure.
    if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpszClassName || !wc->lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& mw = MW(qb::Current());
    std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
    // New classes need a real name; an atom can refer to a class but not define one.
    if (IsAtom(wc->lpszClassName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (auto& c : mw.classes) {
        // System classes don't count as duplicates, which is what lets an application class shadow
        // one.
        if (c->system || !qb::EqualsNoCase(c->name, qb::WView(wc->lpszClassName))) continue;
        // If either class is global, the shared name is a conflict whatever the modules are. Two
        // local classes clash when they come from the same module.
        bool global = (c->style & CS_GLOBALCLASS) || (wc->style & CS_GLOBALCLASS);
        if (global || c->instance == wc->hInstance) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    }
    auto c = std::make_shared<WindowClass>();
    c->name = qb::WView(wc->lpszClassName);
    c->style = wc->style;
    c->proc = wc->lpfnWndProc;
    // Negative sizes count as zero; CreateWindowExW allocates wndExtra bytes for each window of
    // the class.
    c->clsExtra = std::max(0, wc->cbClsExtra);
    c->wndExtra = std::max(0, wc->cbWndExtra);
    c->instance = wc->hInstance;
    c->icon = wc->hIcon;
    c->iconSmall = wc->hIconSm;
    c->cursor = wc->hCursor;
    c->background = wc->hbrBackground;
    // Menu names are kept as text; a numeric menu resource leaves menuName empty.
    if (wc->lpszMenuName && !IsAtom(wc->lpszMenuName)) c->menuName = qb::WView(wc->lpszMenuName);
    c->atom = mw.nextAtom++;
    mw.classes.push_back(c);
    return c->atom;
}

ATOM RegisterClassW(const WNDCLASSW* wc) {
    if (!wc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Filled by position in the field order of WNDCLASSEXW; the last value is the small icon,
    // which the older structure lacks.
    WNDCLASSEXW ex{sizeof(WNDCLASSEXW), wc->style,        wc->lpfnWndProc,   wc->cbClsExtra,
                   wc->cbWndExtra,      wc->hInstance,    wc->hIcon,         wc->hCursor,
                   wc->hbrBackground,   wc->lpszMenuName, wc->lpszClassName, nullptr};
    return RegisterClassExW(&ex);
}

// Removes an application class by name or atom. System classes are skipped, and a global class may
// be removed with another module's instance.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
    auto& mw = MW(qb::Current());
    std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
    for (auto it = mw.classes.begin(); it != mw.classes.end(); ++it) {
        auto& c = *it;
        if (c->system) continue;
        bool nameOk = IsAtom(className) ? c->atom == static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(className))
                                        : qb::EqualsNoCase(c->name, qb::WView(className));
        if (!nameOk || (!(c->style & CS_GLOBALCLASS) && c->instance != instance)) continue;
        // Live windows still rely on the class, so it stays until the last one has been unlinked.
        if (c->liveWindows > 0) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
        // `c` refers to the erased element and is invalid from here on, so the function returns at
        // once.
        mw.classes.erase(it);
        return TRUE;
    }
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
}

BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR className, WNDCLASSEXW* wc) {
    auto c = FindClass(qb::Current(), className, instance);
    // A null output pointer is reported with the same error as an unknown class.
    if (!c || !wc) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    wc->cbSize = sizeof(WNDCLASSEXW);
    wc->style = c->style;
    wc->lpfnWndProc = c->proc;
    wc->cbClsExtra = c->clsExtra;
    wc->cbWndExtra = c->wndExtra;
    wc->hInstance = c->instance;
    wc->hIcon = c->icon;
    wc->hCursor = c->cursor;
    wc->hbrBackground = c->background;
    wc->lpszMenuName = nullptr;
    // The caller's own pointer is handed back, so it is valid for as long as the caller keeps the
    // string, and is an atom if an atom was passed.
    wc->lpszClassName = className;
    wc->hIconSm = c->iconSmall;
    return TRUE;
}

int GetClassNameW(HWND hwnd, LPWSTR buffer, int size) {
    auto w = FindOrFail(hwnd);
    if (!w || !buffer || size <= 0) return 0;
    return static_cast<int>(CopyTextOut(w->cls->name, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

// Copies the name as UTF-8, so both `size` and the result count bytes.
int GetClassNameA(HWND hwnd, LPSTR buffer, int size) {
    auto w = FindOrFail(hwnd);
    if (!w || !buffer || size <= 0) return 0;
    std::string name = qb::ToUtf8(w->cls->name);
    size_t n = std::min<size_t>(name.size(), static_cast<size_t>(size) - 1);
    std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    buffer[n] = 0;
    return static_cast<int>(n);
}

// ---- Creation and destruction ------------------------------------------------------

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    if (qb::Injected("CreateWindowEx")) return nullptr;
    qb::Machine& machine = qb::Current();
    // The class is resolved before a Window is built, by the same order of precedence that
    // GetClassInfoExW uses.
    auto cls = FindClass(machine, className, instance);
    if (!cls) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    auto w = std::make_shared<Window>();
    // Message-only windows have neither parent nor owner, and WS_CHILD is removed to match.
    if (parent == HWND_MESSAGE) {
        w->messageOnly = true;
        style &= ~static_cast<DWORD>(WS_CHILD);
    } else if (parent) {
        if (!FindOrFail(parent)) return nullptr;
        // The same argument means parent for a child window and owner for a top-level one. It is
        // stored in one field or the other, and other functions tell the two kinds apart by that.
        if (style & WS_CHILD)
            w->parent = parent;
        else
            w->owner = parent;
    } else if (style & WS_CHILD) {
        SetLastError(ERROR_TLW_WITH_WSCHILD);
        return nullptr;
    }
    // A default x makes y zero too, whatever the caller passed for it; in the same way a default
    // width also sets the height.
    if (x == CW_USEDEFAULT) x = y = 0;
    if (width == CW_USEDEFAULT) {
        width = 400;
        height = 300;
    }
    w->machine = &machine;
    w->thread = GetCurrentThreadId();
    w->cls = cls;
    w->style = style;
    w->exStyle = exStyle;
    // For a child the menu argument is its control id; other windows start with id 0.
    w->id = (style & WS_CHILD) ? static_cast<LONG_PTR>(reinterpret_cast<UINT_PTR>(menu)) : 0;
    w->rect = RECT{x, y, x + width, y + height};
    w->proc = cls->proc;
    w->instance = instance;
    // Starts zeroed. The window long functions address these bytes by non-negative offsets, and
    // dialogs keep their procedure and message result there.
    w->extra.assign(static_cast<size_t>(cls->wndExtra), 0);
    // Called for its effect: the thread has its queue before the table lets other threads find the
    // window and send to it.
    MyQueue();
    HWND hwnd;
    {
        std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
        hwnd = reinterpret_cast<HWND>(WindowTable().next);
        WindowTable().next += 4;
        w->handle = hwnd;
        // From here on other threads can find the window, so the fields set above must be
        // complete.
        WindowTable().table[reinterpret_cast<uintptr_t>(hwnd)] = w;
        ++cls->liveWindows;
        if (w->parent) {
            auto p = Find(w->parent);
            // Appending keeps the children in order of creation, which is also the dialog tab
            // order.
            if (p) p->children.push_back(hwnd);
        }
    }
    // Filled by position in the order of CREATESTRUCTW, where height comes before width and y
    // before x.
    CREATESTRUCTW cs{param,      instance,  menu,   parent, height, width, y, x, static_cast<LONG>(style),
                     windowName, className, exStyle};
    // A refusal at this stage ends with WM_NCDESTROY alone; WM_DESTROY isn't sent, because
    // WM_CREATE never was.
    if (!SendMessageW(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        CallProc(hwnd, WM_NCDESTROY, 0, 0);
        Retire(w);
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
        // A handler may already have destroyed the window, and a later state must not be turned
        // back to Alive.
        if (w->state == WindowState::Creating) w->state = WindowState::Alive;
    }
    // Here the window goes through the full destruction. The error is set afterwards because
    // handlers run by DestroyWindow may change it.
    if (SendMessageW(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // The WM_CREATE handler may have destroyed the window and still returned success.
    if (!IsWindow(hwnd)) return nullptr;
    // The first size and position are reported whatever they are, so layout code has run before
    // the window is shown.
    SendMessageW(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(width, height));
    SendMessageW(hwnd, WM_MOVE, 0, MAKELPARAM(x, y));
    if (style & WS_VISIBLE) {
        SendMessageW(hwnd, WM_SHOWWINDOW, TRUE, 0);
        // Child and message-only windows don't become the active window.
        if (!(style & WS_CHILD) && !w->messageOnly) Activate(MyQueue(), w);
    }
    return hwnd;
}

// Destruction touches the owner thread's focus slots and runs the window procedure, so it is moved
// to that thread. A window with thread 0, the desktop, is destroyed on the calling thread.
BOOL DestroyWindow(HWND hwnd) {
    auto w = FindOrFail(hwnd);
    if (!w) return FALSE;
    if (w->thread == GetCurrentThreadId() || w->thread == 0) return DestroyOnOwnerThread(hwnd);
    bool delivered = false;
    LRESULT r = RunOnOwner(
        w, [hwnd] { return static_cast<LRESULT>(DestroyOnOwnerThread(hwnd)); }, &delivered);
    if (!delivered) {
        Retire(w);  // the owner thread is gone: the window is dropped
        return TRUE;
    }
    return static_cast<BOOL>(r);
}

// Stays true during WM_DESTROY and WM_NCDESTROY, until Retire takes the window out of the table.
BOOL IsWindow(HWND hwnd) { return Find(hwnd) ? TRUE : FALSE; }

BOOL IsWindowEnabled(HWND hwnd) {
    std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
    auto w = Find(hwnd);
    return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

// A window counts as visible when it and its whole chain of parents have WS_VISIBLE; the owner's
// visibility plays no part.
BOOL IsWindowVisible(HWND hwnd) {
    std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
    auto w = Find(hwnd);
    if (!w) return FALSE;
    while (w) {
        if (!(w->style & WS_VISIBLE)) return FALSE;
        if (!w->parent) break;
        w = Find(w->parent);
    }
    return TRUE;
}

// Returns whether the window was disabled before, not whether the call succeeded.
BOOL EnableWindow(HWND hwnd, BOOL enable) {
    auto w = FindOrFail(hwnd);
    if (!w) return FALSE;
    bool wasDisabled;
    {
        std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
        wasDisabled = (w->style & WS_DISABLED) != 0;
        if (enable)
            w->style &= ~static_cast<DWORD>(WS_DISABLED);
        else
            w->style |= WS_DISABLED;
    }
    // Nothing changed, so no message is sent. Enabling an enabled window, for example, compares
    // false with false.
    if (wasDisabled == !enable) return wasDisabled ? TRUE : FALSE;
    // A disabled window must not keep the keyboard. Focus slots belong to threads, so this is done
    // when the caller is the window's own thread.
    if (!enable && w->thread == GetCurrentThreadId()) {
        ThreadQueue& q = MyQueue();
        if (q.focus == hwnd) SetFocus(nullptr);
    }
    SendMessageW(hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
    return wasDisabled ? TRUE : FALSE;
}

// Commands other than SW_HIDE all just show the window. The result is the earlier visibility, so 0
// is no sign of failure.
BOOL ShowWindow(HWND hwnd, int cmdShow) {
    auto w = FindOrFail(hwnd);
    if (!w) return FALSE;
    bool show = cmdShow != SW_HIDE;
    bool wasVisible;
    {
        std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
        wasVisible = (w->style & WS_VISIBLE) != 0;
        if (show)
            w->style |= WS_VISIBLE;
        else
            w->style &= ~static_cast<DWORD>(WS_VISIBLE);
    }
    // Sent on a change alone; the activation below also happens when the window was already
    // visible.
    if (wasVisible != show) SendMessageW(hwnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    if (show && !w->parent && !w->messageOnly && w->thread == GetCurrentThreadId()) Activate(MyQueue(), w);
    return wasVisible ? TRUE : FALSE;
}

// Nothing is painted here, so updating and invalidating amount to checking the handle.
// InvalidateRect also accepts null, which in Win32 stands for all windows.
BOOL UpdateWindow(HWND hwnd) { return IsWindow(hwnd); }
BOOL InvalidateRect(HWND hwnd, const RECT*, BOOL) { return hwnd == nullptr || IsWindow(hwnd) ? TRUE : FALSE; }

// Returns the owner for a top-level window, so a result doesn't prove that the window is a child.
HWND GetParent(HWND hwnd) {
    std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
    auto w = FindOrFail(hwnd);
    if (!w) return nullptr;
    return w->parent ? w->parent : w->owner;
}

// Climbs from `hwnd` through its parents. A window isn't its own child, and owned windows aren't
// children of their owner.
BOOL IsChild(HWND parent, HWND hwnd) {
    std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
    auto w = Find(hwnd);
    while (w && w->parent) {
        if (w->parent == parent) return TRUE;
        w = Find(w->parent);
    }
    return FALSE;
}

HWND GetWindow(HWND hwnd, UINT cmd) {
    std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
    auto w = FindOrFail(hwnd);
    if (!w) return nullptr;
    if (cmd == GW_CHILD) return w->children.empty() ? nullptr : w->children.front();
    if (cmd == GW_OWNER) return w->owner;
    std::vector<HWND> siblings;
    if (w->parent) {
        auto p = Find(w->parent);
        if (p) siblings = p->children;
    } else {
        // Top-level windows have no list of their own, so siblings are gathered from the table in
        // handle order. Message-only windows and other machines' windows form separate groups.
        for (auto& [h, other] : WindowTable().table)
            if (!other->parent && other->messageOnly == w->messageOnly && other->machine == w->machine &&
                other->state != WindowState::Dead)
                siblings.push_back(other->handle);
    }
    auto it = std::find(siblings.begin(), siblings.end(), hwnd);
    switch (cmd) {
    case GW_HWNDFIRST:
        return siblings.empty() ? nullptr : siblings.front();
    case GW_HWNDLAST:
        return siblings.empty() ? nullptr : siblings.back();
    case GW_HWNDNEXT:
        // The ends of the list give null rather than wrapping, which is how loops over GW_HWNDNEXT
        // finish.
        return it == siblings.end() || it + 1 == siblings.end() ? nullptr : *(it + 1);
    case GW_HWNDPREV:
        return it == siblings.begin() || it == siblings.end() ? nullptr : *(it - 1);
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
}

HWND GetDesktopWindow() {
    qb::Machine& m = qb::Current();
    auto& mw = MW(m);
    // Held through the whole creation, so a second thread waits and then finds the finished
    // desktop. The engine's lock can't do this job, because it must be free while CreateWindowExW
    // sends messages.
    std::lock_guard<std::mutex> creation(mw.desktopCreation);
    {
        std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
        if (mw.desktop && Find(mw.desktop)) return mw.desktop;
    }
    HWND h = CreateWindowExW(0, u"#32769", nullptr, WS_VISIBLE, 0, 0, GetSystemMetrics(SM_CXSCREEN),
                             GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr, nullptr, nullptr);
    std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
    if (auto w = Find(h)) w->thread = 0;  // belongs to no thread: anyone may call it
    mw.desktop = h;
    return h;
}

// Collects all descendants first and calls back afterwards without the lock, so the callback may
// create or destroy windows. A parent comes before its children, and each branch is finished
// before the next sibling.
BOOL EnumChildWindows(HWND parent, WNDENUMPROC fn, LPARAM lParam) {
    std::vector<HWND> all;
    std::function<void(HWND)> collect = [&](HWND h) {
        std::vector<HWND> kids;
        {
            std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
            auto w = Find(h);
            if (!w) return;
            kids = w->children;
        }
        for (HWND k : kids) {
            all.push_back(k);
            collect(k);
        }
    };
    collect(parent);
    // A window destroyed by an earlier callback is skipped. A callback that returns FALSE stops
    // the walk, but the function still returns TRUE.
    for (HWND h : all)
        if (IsWindow(h) && !fn(h, lParam)) break;
    return TRUE;
}

HWND FindWindowExW(HWND parent, HWND childAfter, LPCWSTR className, LPCWSTR windowName) {
    qb::Machine* m = &qb::Current();
    std::vector<HWND> candidates;
    {
        std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
        // With a parent its direct children are searched; with null, the machine's top-level
        // windows apart from the desktop; with HWND_MESSAGE, its message-only windows.
        if (parent && parent != HWND_MESSAGE) {
            auto p = Find(parent);
            if (p) candidates = p->children;
        } else {
            bool messageOnly = parent == HWND_MESSAGE;
            for (auto& [h, w] : WindowTable().table)
                if (!w->parent && w->messageOnly == messageOnly && w->machine == m && w->state != WindowState::Dead &&
                    w->cls->name != u"#32769")
                    candidates.push_back(w->handle);
        }
    }
    // Candidates up to and including childAfter are skipped. If childAfter isn't among them,
    // nothing is found.
    bool passed = childAfter == nullptr;
    for (HWND h : candidates) {
        if (!passed) {
            passed = h == childAfter;
            continue;
        }
        std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);  // the text may change on another thread
        auto w = Find(h);
        if (!w) continue;
        if (className) {
            bool ok = IsAtom(className) ? w->cls->atom == static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(className))
                                        : qb::EqualsNoCase(w->cls->name, qb::WView(className));
            if (!ok) continue;
        }
        // The text must match exactly, including case, whereas class names ignore case. A null
        // class or window name matches anything.
        if (windowName && w->text != qb::WView(windowName)) continue;
        return h;
    }
    return nullptr;
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    return FindWindowExW(nullptr, nullptr, className, windowName);
}

// All windows belong to the current process, so its id is reported for each. The desktop's thread
// is 0, the same value that signals failure.
DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
    auto w = FindOrFail(hwnd);
    if (!w) return 0;
    if (processId) *processId = GetCurrentProcessId();
    return w->thread;
}

// ---- Window data ----------------------------------------------------------------------

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
    // Named values have negative indexes; an index of zero or more is a byte offset into the extra
    // bytes. A stored 0 and a failure look alike except for GetLastError.
    std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
    auto w = FindOrFail(hwnd);
    if (!w) return 0;
    switch (index) {
    case GWLP_WNDPROC:
        return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE:
        return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT:
        return reinterpret_cast<LONG_PTR>(w->parent ? w->parent : w->owner);
    case GWLP_ID:
        return w->id;
    case GWL_STYLE:
        // Going through LONG extends the sign, so a style with the top bit set comes back as a
        // negative number; callers cast to DWORD to get the bits.
        return static_cast<LONG_PTR>(static_cast<LONG>(w->style));
    case GWL_EXSTYLE:
        return static_cast<LONG_PTR>(static_cast<LONG>(w->exStyle));
    case GWLP_USERDATA:
        return w->userData;
    default:
        break;
    }
    // The whole value has to fit: with 16 extra bytes and an 8-byte LONG_PTR, offsets 0 to 8 are
    // accepted. The sign test comes first because a negative index would turn into a huge size_t.
    if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > w->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    LONG_PTR v = 0;
    // Copied bytewise because the offset need not be aligned for LONG_PTR.
    std::memcpy(&v, w->extra.data() + index, sizeof(v));
    return v;
}

// Stores the value and returns the old one without telling the window, so a style changed here
// sends neither WM_SHOWWINDOW nor WM_ENABLE.
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
    std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
    auto w = FindOrFail(hwnd);
    if (!w) return 0;
    LONG_PTR old = 0;
    switch (index) {
    case GWLP_WNDPROC:
        old = reinterpret_cast<LONG_PTR>(w->proc);
        // A window must keep a procedure to call, so null is refused and the old one stays.
        if (!value) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        w->proc = reinterpret_cast<WNDPROC>(value);
        return old;
    case GWLP_HINSTANCE:
        old = reinterpret_cast<LONG_PTR>(w->instance);
        w->instance = reinterpret_cast<HINSTANCE>(value);
        return old;
    case GWLP_HWNDPARENT:
        old = reinterpret_cast<LONG_PTR>(w->owner);
        // This index replaces the owner of a top-level window. A child keeps its parent, and the
        // value is ignored.
        if (!w->parent) w->owner = reinterpret_cast<HWND>(value);
        return old;
    case GWLP_ID:
        old = w->id;
        w->id = value;
        return old;
    case GWL_STYLE:
        old = static_cast<LONG_PTR>(static_cast<LONG>(w->style));
        w->style = static_cast<DWORD>(value);
        return old;
    case GWL_EXSTYLE:
        old = static_cast<LONG_PTR>(static_cast<LONG>(w->exStyle));
        w->exStyle = static_cast<DWORD>(value);
        return old;
    case GWLP_USERDATA:
        old = w->userData;
        w->userData = value;
        return old;
    default:
        break;
    }
    if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > w->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    std::memcpy(&old, w->extra.data() + index, sizeof(old));
    std::memcpy(w->extra.data() + index, &value, sizeof(value));
    return old;
}

// Keeps the low 32 bits, which is enough for styles and ids but not for pointers in a 64-bit
// process.
LONG GetWindowLongW(HWND hwnd, int index) { return static_cast<LONG>(GetWindowLongPtrW(hwnd, index)); }
LONG SetWindowLongW(HWND hwnd, int index, LONG value) {
    return static_cast<LONG>(SetWindowLongPtrW(hwnd, index, value));
}

BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
    if (!FindOrFail(hwnd)) return FALSE;
    // Sent as a message so that the window's own procedure, or one that replaced it, decides what
    // the text does. Null counts as empty text.
    return SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : u"")) ? TRUE : FALSE;
}

BOOL SetWindowTextA(HWND hwnd, LPCSTR text) {
    if (!FindOrFail(hwnd)) return FALSE;
    return SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")) ? TRUE : FALSE;
}

int GetWindowTextW(HWND hwnd, LPWSTR buffer, int size) {
    if (!buffer || size <= 0) return 0;
    // Emptied before the handle check, so the caller can read the buffer even after a failure or
    // when the window doesn't answer.
    buffer[0] = 0;
    if (!FindOrFail(hwnd)) return 0;
    return static_cast<int>(
        SendMessageW(hwnd, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextA(HWND hwnd, LPSTR buffer, int size) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = 0;
    if (!FindOrFail(hwnd)) return 0;
    return static_cast<int>(
        SendMessageA(hwnd, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthW(HWND hwnd) {
    if (!FindOrFail(hwnd)) return 0;
    return static_cast<int>(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

// Adds a property or replaces the value of one with the same name, ignoring case. The handle is
// merely stored; RemovePropW gives it back so that the caller can release it. Atom names are
// refused.
BOOL SetPropW(HWND hwnd, LPCWSTR name, HANDLE data) {
    std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
    auto w = FindOrFail(hwnd);
    if (!w || !name || IsAtom(name)) return FALSE;
    for (auto& p : w->props)
        if (qb::EqualsNoCase(p.first, qb::WView(name))) {
            p.second = data;
            return TRUE;
        }
    w->props.emplace_back(qb::WView(name), data);
    return TRUE;
}

// Null means that the property is missing or that null was stored.
HANDLE GetPropW(HWND hwnd, LPCWSTR name) {
    std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
    auto w = Find(hwnd);
    if (!w || !name || IsAtom(name)) return nullptr;
    for (auto& p : w->props)
        if (qb::EqualsNoCase(p.first, qb::WView(name))) return p.second;
    return nullptr;
}

HANDLE RemovePropW(HWND hwnd, LPCWSTR name) {
    std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
    auto w = Find(hwnd);
    if (!w || !name || IsAtom(name)) return nullptr;
    for (auto it = w->props.begin(); it != w->props.end(); ++it)
        if (qb::EqualsNoCase(it->first, qb::WView(name))) {
            HANDLE h = it->second;
            w->props.erase(it);
            return h;
        }
    return nullptr;
}

// ---- Rectangles ------------------------------------------------------------------------

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
    std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
    auto w = FindOrFail(hwnd);
    if (!w || !rect) return FALSE;
    *rect = ScreenRect(w);
    return TRUE;
}

// The client area is the whole window moved to 0,0, since borders and captions take no space.
BOOL GetClientRect(HWND hwnd, LPRECT rect) {
    std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
    auto w = FindOrFail(hwnd);
    if (!w || !rect) return FALSE;
    *rect = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return TRUE;
}

// Applies position and size in one step under the lock and sends the messages afterwards. Moving a
// window at 0,0 sized 100 by 50 to 10,5 with size 100 by 80 stores {10, 5, 110, 85} and sends both
// WM_MOVE and WM_SIZE.
BOOL SetWindowPos(HWND hwnd, HWND, int x, int y, int cx, int cy, UINT flags) {
    auto w = FindOrFail(hwnd);
    if (!w) return FALSE;
    bool moved = false, sized = false;
    int width, height;
    {
        std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
        RECT r = w->rect;
        if (!(flags & SWP_NOMOVE)) {
            moved = r.left != x || r.top != y;
            LONG wdt = r.right - r.left, hgt = r.bottom - r.top;
            // The old size is carried along, so a move with SWP_NOSIZE doesn't stretch the window.
            r = RECT{x, y, x + wdt, y + hgt};
        }
        if (!(flags & SWP_NOSIZE)) {
            // Negative sizes become zero, which keeps right and bottom from falling before left
            // and top.
            cx = std::max(cx, 0);
            cy = std::max(cy, 0);
            sized = (r.right - r.left) != cx || (r.bottom - r.top) != cy;
            r.right = r.left + cx;
            r.bottom = r.top + cy;
        }
        w->rect = r;
        width = r.right - r.left;
        height = r.bottom - r.top;
        // Taken back from the stored rectangle, because with SWP_NOMOVE the caller's x and y were
        // not applied.
        x = r.left;
        y = r.top;
    }
    // These run before the move and size messages, so a window that is shown and moved in one call
    // hears about the showing first.
    if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, SW_SHOWNA);
    if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
    if (moved) SendMessageW(hwnd, WM_MOVE, 0, MAKELPARAM(x, y));
    if (sized) SendMessageW(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(width, height));
    return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL) {
    return SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL ScreenToClient(HWND hwnd, POINT* pt) {
    if (!FindOrFail(hwnd) || !pt) return FALSE;
    POINT o = ClientOrigin(hwnd);
    pt->x -= o.x;
    pt->y -= o.y;
    return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* pt) {
    if (!FindOrFail(hwnd) || !pt) return FALSE;
    POINT o = ClientOrigin(hwnd);
    pt->x += o.x;
    pt->y += o.y;
    return TRUE;
}

int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
    // A null window stands for the screen, whose origin is 0,0.
    POINT a = from ? ClientOrigin(from) : POINT{0, 0};
    POINT b = to ? ClientOrigin(to) : POINT{0, 0};
    // The shift from one client area to the other: from 100,50 to 30,20 gives dx = 70 and dy = 30,
    // so the point 1,1 becomes 71,31.
    LONG dx = a.x - b.x, dy = a.y - b.y;
    for (UINT i = 0; points && i < count; ++i) {
        points[i].x += dx;
        points[i].y += dy;
    }
    // The shift is returned as two signed 16-bit halves, dx in the low word and dy in the high
    // word. It is computed even when there are no points.
    return MAKELONG(static_cast<WORD>(static_cast<SHORT>(dx)), static_cast<WORD>(static_cast<SHORT>(dy)));
}

// Sizes depend on whether the current machine is a desktop. An index not listed here gives 0.
int GetSystemMetrics(int index) {
    bool desktop = qb::Current().IsDesktop();
    switch (index) {
    case SM_CXSCREEN:
        return ScreenSize(qb::Current()).cx;
    case SM_CYSCREEN:
        return ScreenSize(qb::Current()).cy;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
        return desktop ? 17 : 13;
    case SM_CYCAPTION:
        return desktop ? 22 : 26;
    case SM_CXICON:
    case SM_CYICON:
        return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
        return 16;
    default:
        return 0;
    }
}

// Supports the work area query alone, which Create uses to centre dialogs; other actions fail.
BOOL SystemParametersInfoW(UINT action, UINT, PVOID data, UINT) {
    if (action != SPI_GETWORKAREA || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *static_cast<RECT*>(data) = WorkArea(qb::Current());
    return TRUE;
}

// ---- Focus, activation, capture --------------------------------------------------------

HWND SetFocus(HWND hwnd) {
    ThreadQueue& q = MyQueue();
    if (hwnd) {
        auto w = FindOrFail(hwnd);
        if (!w) return nullptr;
        // Each thread has its own focus, so a window of another thread can't be given the focus
        // from here.
        if (w->thread != q.tid) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
    }
    HWND old = q.focus;
    if (old == hwnd) return old;
    // Set before the messages, so a handler of WM_KILLFOCUS that calls GetFocus already sees the
    // new window.
    q.focus = hwnd;
    if (old && IsWindow(old)) SendMessageW(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    // The handler of WM_KILLFOCUS may have moved the focus elsewhere; WM_SETFOCUS is then skipped,
    // because this window no longer has it.
    if (hwnd && q.focus == hwnd) SendMessageW(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    return old;
}

HWND GetFocus() { return LiveSlot(MyQueue().focus); }

HWND GetActiveWindow() { return LiveSlot(MyQueue().active); }

// Records the activation without sending messages. Null clears the slot, and a bad handle leaves
// it as it was.
HWND SetActiveWindow(HWND hwnd) {
    ThreadQueue& q = MyQueue();
    HWND old = GetActiveWindow();
    if (!hwnd) {
        q.active = nullptr;
        return old;
    }
    auto w = FindOrFail(hwnd);
    if (!w) return nullptr;
    Activate(q, w);
    return old;
}

// The foreground window is the machine's: any thread may bring another
// thread's window forward. A handle with its lowest bit set asks for the
// window's last active pop-up (a modal dialog it owns) instead.
BOOL SetForegroundWindow(HWND hwnd) {
    auto bits = reinterpret_cast<uintptr_t>(hwnd);
    // Handles are multiples of 4, so the lowest bit is free for the request: 0x10011 means the
    // window 0x10010 together with the wish for its last active pop-up.
    HWND target = reinterpret_cast<HWND>(bits & ~static_cast<uintptr_t>(1));
    auto w = FindOrFail(target);
    if (!w) return FALSE;
    MachineWindows& mw = MW(*w->machine);
    {
        std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
        if (bits & 1) target = LastActivePopupLocked(target);
        mw.foreground = target;
    }
    // The active window is a per-thread slot, so it is updated only if the caller's thread owns
    // the window that was named.
    if (w->thread == GetCurrentThreadId()) SetActiveWindow(target);
    return TRUE;
}

// If no foreground window was set, or it has been destroyed, the calling thread's active window is
// the answer.
HWND GetForegroundWindow() {
    MachineWindows& mw = MW(qb::Current());
    {
        std::lock_guard<std::recursive_mutex> lock(WindowTable().lock);
        if (mw.foreground && Find(mw.foreground)) return mw.foreground;
    }
    return GetActiveWindow();
}

HWND SetCapture(HWND hwnd) {
    ThreadQueue& q = MyQueue();
    HWND old = q.capture;
    // Checked before the slot changes, so a bad handle leaves the present capture in place.
    if (hwnd && !FindOrFail(hwnd)) return nullptr;
    q.capture = hwnd;
    if (old && old != hwnd && IsWindow(old)) SendMessageW(old, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hwnd));
    return old;
}

HWND GetCapture() { return LiveSlot(MyQueue().capture); }

BOOL ReleaseCapture() {
    ThreadQueue& q = MyQueue();
    HWND old = q.capture;
    // Cleared before the message, so a handler that calls ReleaseCapture again finds nothing to
    // release and the two don't loop.
    q.capture = nullptr;
    if (old && IsWindow(old)) SendMessageW(old, WM_CAPTURECHANGED, 0, 0);
    return TRUE;
}

}  // extern "C"
