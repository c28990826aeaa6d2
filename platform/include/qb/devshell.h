// The device shell's control surface for tests: what the user does with the
// device's keys and screen, and what the shell was told.
//
// Every function acts on the calling thread's current machine. Key presses
// and menu commands act on a dialog of the calling thread (run them from a
// script's Inspect action, or use the Action helpers below); screen changes
// resize dialogs of the calling thread directly, so call them there too.
#pragma once

#include <qb/ui_script.h>
#include <win/types.h>

#include <string>
#include <vector>

namespace qb::devshell {

// The input panel's height in pixels.
constexpr LONG kInputPanelHeight = 80;

// Rotates the screen (240 x 320 portrait, 320 x 240 landscape, ...): the
// work area becomes the new screen less the task bar (the input panel goes
// down) and dialogs that SHInitDialog sized are sized again.
QB_API void SetScreenSize(int width, int height);
// Raises or lowers the input panel: the work area's bottom moves up by
// kInputPanelHeight or back, SHIDIF_SIZEDLG dialogs follow, and every
// top-level window is posted WM_SETTINGCHANGE (SETTINGCHANGE_RESET, 0).
QB_API void SetInputPanel(bool raised);

// The hardware Back key, pressed and released while `dialog` is in front.
QB_API void PressBack(HWND dialog);
// Picks command `id` of the menu bar that `owner` owns: WM_COMMAND (id, 0, 0)
// is posted to the owner. False (and a script error) when the owner has no
// menu bar, is disabled, or the bar holds no enabled command `id`.
QB_API bool PressMenuCommand(HWND owner, UINT id);

// The same as script actions on the dialog being run.
inline ui::Action BackKey() {
    return ui::Inspect([](HWND dialog) { PressBack(dialog); });
}
inline ui::Action MenuCommand(UINT id) {
    return ui::Inspect([id](HWND dialog) { PressMenuCommand(dialog, id); });
}

// What a menu bar holds: the menu resource it was made from and its
// commands (soft keys first, then the items of their pop-ups, in order).
struct MenuBarCommand {
    UINT id;
    std::u16string text;
    bool enabled;
};
QB_API UINT MenuBarResource(HWND menuBar);
QB_API std::vector<MenuBarCommand> MenuBarCommands(HWND menuBar);
// The override flags (SHMBOF_*) the bar keeps for a key.
QB_API UINT MenuBarKeyOverride(HWND menuBar, UINT vk);

// The shell's "tray" window (class and title "tray"), made on the calling
// thread; it records the messages posted to it (WM_USER and above), which
// arrive when that thread pumps.
QB_API HWND CreateTray();
struct TrayMessage {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};
QB_API std::vector<TrayMessage> TrayMessages();

}  // namespace qb::devshell
