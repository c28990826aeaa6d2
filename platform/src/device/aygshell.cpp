// The device shell for full-screen dialogs (device/aygshell.h) and its
// control surface (qb/devshell.h): dialog sizing, menu bars with their key
// overrides, the Back key, the input panel, screen rotation and the tray.
#include "window/engine.h"

#include <device/aygshell.h>
#include <qb/devshell.h>
#include <qb/faults.h>
#include <qb/text.h>
#include <win/base.h>
#include <win/module.h>

#include <map>
#include <mutex>

namespace {

constexpr const char16_t* kMenuBarClass = u"menu_worker";
constexpr const char16_t* kTrayClass = u"tray";
// Marks a dialog that SHInitDialog sized, with the flags it was given.
constexpr const char16_t* kSizedProp = u"QbShellSizedDialog";

// What a menu bar holds.
struct MenuBar {
    // Stays 0 for a bar created with SHCMBF_EMPTYBAR.
    UINT resource = 0;
    std::vector<qb::devshell::MenuBarCommand> commands;
    std::map<UINT, UINT> overrides;  // virtual key -> SHMBOF_* flags
};

// The shell's state on a machine. The menu bars live here rather than with
// their windows, so that a bar whose window is dropped without messages (its
// thread ended) goes with the machine.
struct ShellState : qb::MachineState {
    explicit ShellState(qb::Machine&) {}
    // Guards the fields below. It is not recursive, so it must be released before any call that
    // can send messages or come back to Shell() for the lock.
    std::mutex m;
    bool panelRaised = false;
    std::vector<qb::devshell::TrayMessage> tray;
    std::map<HWND, MenuBar> bars;
};

ShellState& Shell() { return qb::Current().State<ShellState>(); }

bool PanelRaised() {
    ShellState& s = Shell();
    std::lock_guard<std::mutex> lock(s.m);
    return s.panelRaised;
}

// A copy of what a menu bar holds; false for a window that is no menu bar.
bool BarOf(HWND bar, MenuBar* out) {
    // An entry can outlive its window when the window goes without WM_NCDESTROY, so the handle is
    // tested before the map. Handing out a copy lets callers send messages without holding the
    // lock.
    if (!IsWindow(bar)) return false;
    ShellState& s = Shell();
    std::lock_guard<std::mutex> lock(s.m);
    auto it = s.bars.find(bar);
    if (it == s.bars.end()) return false;
    *out = it->second;
    return true;
}

LRESULT CALLBACK MenuBarProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case SHCMBM_OVERRIDEKEY: {
        ShellState& s = Shell();
        std::lock_guard<std::mutex> lock(s.m);
        auto it = s.bars.find(hwnd);
        if (it == s.bars.end()) return FALSE;
        // The low word selects which flag bits to change and the high word gives their new values;
        // bits outside the mask stay. With flags 3, mask 1 and value 0 the result is (3 & ~1) | 0
        // = 2.
        UINT mask = LOWORD(lParam), value = HIWORD(lParam);
        // A key seen for the first time starts at 0, the same answer MenuBarKeyOverride gives for
        // a key with no entry.
        UINT& flags = it->second.overrides[static_cast<UINT>(wParam)];
        flags = (flags & ~mask) | (value & mask);
        return TRUE;
    }
    case WM_NCDESTROY: {
        ShellState& s = Shell();
        std::lock_guard<std::mutex> lock(s.m);
        // Dropped with the window's last message, so a later window that gets the same handle
        // value does not inherit these commands.
        s.bars.erase(hwnd);
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

LRESULT CALLBACK TrayProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Messages from WM_USER up are recorded in order of arrival and answered with 0; those below,
    // including window creation, take the default path.
    if (msg >= WM_USER) {
        ShellState& s = Shell();
        std::lock_guard<std::mutex> lock(s.m);
        s.tray.push_back(qb::devshell::TrayMessage{msg, wParam, lParam});
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Registers one of the shell's classes on the current machine (once).
bool EnsureClass(const char16_t* name, WNDPROC proc) {
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof(existing);
    if (GetClassInfoExW(nullptr, name, &existing)) return true;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_GLOBALCLASS;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = name;
    // Another thread may register the class between the lookup and this call; the class then
    // exists, which is all the caller needs.
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Flattens a menu in two passes: the commands of a level come first, then those inside its popups.
// A menu with a popup holding Open, followed by Exit, gives Exit and then Open. Items without text
// or id, such as separators, are left out, and grayed or disabled ones are kept but marked as not
// enabled.
void AddCommands(const qb::MenuItemTemplate* items, UINT count, std::vector<qb::devshell::MenuBarCommand>* out) {
    for (UINT i = 0; i < count; ++i) {
        const qb::MenuItemTemplate& it = items[i];
        if (it.popup) continue;
        if (it.text && it.id)
            out->push_back({it.id, std::u16string(qb::WView(it.text)), (it.flags & (MF_GRAYED | MF_DISABLED)) == 0});
    }
    for (UINT i = 0; i < count; ++i)
        if (items[i].popup) AddCommands(items[i].popup, items[i].popupCount, out);
}

// The area a sized dialog covers: the work area, with the input panel's room
// for a full-screen one.
RECT SizedArea(DWORD flags) {
    RECT area = qb::wnd::WorkArea(qb::Current());
    // Raising the panel took this height off the work area in SetInputPanel. Adding it back gives
    // a full-screen dialog the same area whether the panel is up or down.
    if ((flags & SHIDIF_SIZEDLGFULLSCREEN) && PanelRaised()) area.bottom += qb::devshell::kInputPanelHeight;
    return area;
}

void SizeDialog(HWND dialog, DWORD flags) {
    RECT a = SizedArea(flags);
    MoveWindow(dialog, a.left, a.top, a.right - a.left, a.bottom - a.top, TRUE);
}

std::vector<HWND> TopLevelWindows() {
    // The handles are gathered before anything is done with them, because moving a window runs its
    // code and may change the window list during the walk.
    std::vector<HWND> all;
    for (HWND h = FindWindowExW(nullptr, nullptr, nullptr, nullptr); h; h = FindWindowExW(nullptr, h, nullptr, nullptr))
        all.push_back(h);
    return all;
}

// Sizes again the dialogs SHInitDialog sized with one of `which`.
void ResizeSizedDialogs(DWORD which) {
    for (HWND h : TopLevelWindows()) {
        // A window without the property yields null, hence flags 0, and is passed over.
        auto flags = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(GetPropW(h, kSizedProp)));
        if (flags & which) SizeDialog(h, flags);
    }
}

}  // namespace

extern "C" {

BOOL SHInitDialog(PSHINITDLGINFO info) {
    if (qb::Injected("SHInitDialog")) return FALSE;
    if (!info || !IsWindow(info->hDlg)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // dwFlags counts only when the mask says it is filled in; otherwise the call succeeds without
    // sizing anything.
    DWORD flags = (info->dwMask & SHIDIM_FLAGS) ? info->dwFlags : 0;
    DWORD sizing = flags & (SHIDIF_SIZEDLG | SHIDIF_SIZEDLGFULLSCREEN);
    if (sizing) {
        // The property is what ResizeSizedDialogs looks for later, so a dialog without it would
        // keep its size when the screen or panel changes.
        SetPropW(info->hDlg, kSizedProp, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(sizing)));
        SizeDialog(info->hDlg, sizing);
    }
    return TRUE;
}

BOOL SHCreateMenuBar(PSHMENUBARINFO info) {
    if (qb::Injected("SHCreateMenuBar")) return FALSE;
    if (!info || info->cbSize != sizeof(SHMENUBARINFO) || !IsWindow(info->hwndParent)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // From here on a failure leaves the caller with a null bar; the argument checks above return
    // without touching the field.
    info->hwndMB = nullptr;
    MenuBar bar;
    if (!(info->dwFlags & SHCMBF_EMPTYBAR)) {
        HRSRC res = FindResourceW(info->hInstRes, MAKEINTRESOURCEW(info->nToolBarId), RT_MENU);
        HGLOBAL data = res ? LoadResource(info->hInstRes, res) : nullptr;
        auto* menu = data ? static_cast<const qb::MenuTemplate*>(LockResource(data)) : nullptr;
        if (!menu) return FALSE;  // the last error says why
        bar.resource = info->nToolBarId;
        AddCommands(menu->items, menu->itemCount, &bar.commands);
    }
    if (!EnsureClass(kMenuBarClass, MenuBarProc)) return FALSE;
    // The bar is a strip across the bottom of the whole screen, one caption high: on a screen 320
    // high with a caption of 26 it starts at 294. The work area plays no part, so a raised panel
    // does not shift it.
    SIZE screen = qb::wnd::ScreenSize(qb::Current());
    int height = GetSystemMetrics(SM_CYCAPTION);
    // Created hidden and then marked visible without being activated: a menu
    // bar never takes the activation from its dialog.
    HWND hwnd = CreateWindowExW(0, kMenuBarClass, nullptr, WS_POPUP, 0, screen.cy - height, screen.cx, height,
                                info->hwndParent, nullptr, nullptr, nullptr);
    if (!hwnd) return FALSE;
    {
        ShellState& s = Shell();
        std::lock_guard<std::mutex> lock(s.m);
        // Stored after creation because the handle is the key; messages during creation find no
        // entry yet.
        s.bars[hwnd] = std::move(bar);
    }
    if (!(info->dwFlags & SHCMBF_HIDDEN))
        SetWindowLongPtrW(hwnd, GWL_STYLE, GetWindowLongPtrW(hwnd, GWL_STYLE) | WS_VISIBLE);
    info->hwndMB = hwnd;
    return TRUE;
}

HWND SHFindMenuBar(HWND hwnd) {
    if (!hwnd) return nullptr;
    for (HWND h = FindWindowExW(nullptr, nullptr, kMenuBarClass, nullptr); h;
         h = FindWindowExW(nullptr, h, kMenuBarClass, nullptr))
        if (GetWindow(h, GW_OWNER) == hwnd) return h;
    return nullptr;
}

void SHSendBackToFocusWindow(UINT msg, WPARAM, LPARAM lParam) {
    // Acts on the Back key's hotkey message alone, whose low word holds the modifiers and high
    // word the key. These are the messages PressBack sends.
    if (msg != WM_HOTKEY || HIWORD(lParam) != VK_TBACK) return;
    HWND focus = GetFocus();
    if (!focus) return;
    if (LOWORD(lParam) & MOD_KEYUP) {
        SendMessageW(focus, WM_KEYUP, VK_BACK, static_cast<LPARAM>(0xC0000001u));
        return;
    }
    SendMessageW(focus, WM_KEYDOWN, VK_BACK, 1);
    // The key-down handler may have destroyed the window. The character is sent by hand because a
    // sent key message does not pass through TranslateMessage, which would otherwise produce it.
    if (IsWindow(focus)) SendMessageW(focus, WM_CHAR, VK_BACK, 1);
}

}  // extern "C"

namespace qb::devshell {

void SetScreenSize(int width, int height) {
    {
        ShellState& s = Shell();
        std::lock_guard<std::mutex> lock(s.m);
        s.panelRaised = false;
    }
    wnd::SetScreenSize(Current(), SIZE{width, height});
    ResizeSizedDialogs(SHIDIF_SIZEDLG | SHIDIF_SIZEDLGFULLSCREEN);
}

void SetInputPanel(bool raised) {
    {
        ShellState& s = Shell();
        std::lock_guard<std::mutex> lock(s.m);
        // A repeated call must stop here, or the work area would shrink or grow by the panel
        // height a second time.
        if (s.panelRaised == raised) return;
        s.panelRaised = raised;
    }
    RECT work = wnd::WorkArea(Current());
    work.bottom += raised ? -kInputPanelHeight : kInputPanelHeight;
    wnd::SetWorkArea(Current(), work);
    // Dialogs that are just full-screen are left alone, since SizedArea gives them the same area
    // in both panel states.
    ResizeSizedDialogs(SHIDIF_SIZEDLG);
    // Posted rather than sent, so the windows handle the change later and not inside this call.
    for (HWND h : TopLevelWindows()) PostMessageW(h, WM_SETTINGCHANGE, SETTINGCHANGE_RESET, 0);
}

void PressBack(HWND dialog) {
    HWND bar = SHFindMenuBar(dialog);
    // Without a bar the flags are 0, so the dialog simply gets the cancel command. SHMBOF_NOTIFY
    // and SHMBOF_NODEFAULT are tested separately: with the first alone, the dialog receives both
    // hotkey messages and then IDCANCEL as well.
    UINT flags = bar ? MenuBarKeyOverride(bar, VK_TBACK) : 0;
    if (flags & SHMBOF_NOTIFY) {
        SendMessageW(dialog, WM_HOTKEY, 0, MAKELPARAM(0, VK_TBACK));
        // The press may already have closed the dialog, so the handle is tested again before the
        // release and before the cancel command.
        if (IsWindow(dialog)) SendMessageW(dialog, WM_HOTKEY, 0, MAKELPARAM(MOD_KEYUP, VK_TBACK));
    }
    if (!(flags & SHMBOF_NODEFAULT) && IsWindow(dialog))
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
}

bool PressMenuCommand(HWND owner, UINT id) {
    HWND bar = SHFindMenuBar(owner);
    MenuBar data;
    if (!bar || !BarOf(bar, &data) || !IsWindowEnabled(owner)) {
        wnd::RecordScriptError("no usable menu bar for command " + std::to_string(id));
        return false;
    }
    for (const MenuBarCommand& c : data.commands) {
        // A disabled entry does not end the search; an enabled one with the same id further on
        // still counts.
        if (c.id != id || !c.enabled) continue;
        // The command is queued, so true means it was posted, not that the owner has handled it.
        PostMessageW(owner, WM_COMMAND, MAKEWPARAM(id, 0), 0);
        return true;
    }
    wnd::RecordScriptError("the menu bar has no enabled command " + std::to_string(id));
    return false;
}

// The answer 0 covers both a window that is no menu bar and a bar created empty.
UINT MenuBarResource(HWND menuBar) {
    MenuBar data;
    return BarOf(menuBar, &data) ? data.resource : 0;
}

std::vector<MenuBarCommand> MenuBarCommands(HWND menuBar) {
    MenuBar data;
    return BarOf(menuBar, &data) ? data.commands : std::vector<MenuBarCommand>{};
}

UINT MenuBarKeyOverride(HWND menuBar, UINT vk) {
    MenuBar data;
    if (!BarOf(menuBar, &data)) return 0;
    auto it = data.overrides.find(vk);
    return it == data.overrides.end() ? 0 : it->second;
}

// Each call creates another window, and all tray windows of a machine record into the same list.
HWND CreateTray() {
    if (!EnsureClass(kTrayClass, TrayProc)) return nullptr;
    return CreateWindowExW(0, kTrayClass, kTrayClass, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

std::vector<TrayMessage> TrayMessages() {
    ShellState& s = Shell();
    std::lock_guard<std::mutex> lock(s.m);
    // Returns a copy made under the lock and leaves the list as it was, so a later call includes
    // the earlier messages again.
    return s.tray;
}

}  // namespace qb::devshell
