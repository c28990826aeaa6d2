// What the account tool's dialogs share: the resource library's texts in
// message boxes, their menu bars, the shell's tray, and the program's folder.
#pragma once

#include <win/types.h>

#include <string>

constexpr const char16_t* kCaption = u"Quillbridge";

// The program module's path cut at its last backslash ("\" when it has
// none); an empty folder when the path does not fit `size`.
void ProgramDirectory(LPWSTR buffer, DWORD size);
// Text `id` of the resource library (texts of any length).
std::u16string LoadText(HINSTANCE resources, UINT id);
// A message box with text `id`, captioned "Quillbridge".
int ShowText(HWND owner, HINSTANCE resources, UINT id, UINT style);
// The dialog's menu bar, menu `id` of the resource library.
BOOL CreateMenuBar(HWND dialog, HINSTANCE resources, UINT id);
// Tells the shell's tray that a full-screen dialog came up.
void NotifyTray();
