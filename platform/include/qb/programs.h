// The device's program runner: starts a program (a module that exports
// WinMain, installed under its ".exe" name) the way the shell starts one, so
// that tests can run it, and a second instance of it beside the first.
//
// The program's WinMain (instance, NULL, command line, SW_SHOW) runs on a
// platform thread of its own on the current machine, its "process": the
// machine's process image becomes the program's path (GetModuleFileName
// (NULL) and the loader's search of the program's folder see it), and the
// windows it makes belong to that thread. Two instances of one program are
// two threads of one loaded module.
#pragma once

#include <win/types.h>

#include <string>

// A program's entry point.
using PFN_WINMAIN = int (*)(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show);

namespace qb {

// Loads the program and starts its WinMain; answers the running program's
// thread handle (waitable; its exit code is WinMain's answer; CloseHandle it
// when done), or NULL with the last error when the program cannot be loaded
// or has no WinMain.
QB_API HANDLE StartProgram(const std::u16string& windowsPath, const std::u16string& commandLine = {});
// Waits up to `milliseconds` for the program to end: true with its exit code
// (the handle is closed then), false when it still runs.
QB_API bool FinishProgram(HANDLE program, DWORD milliseconds, DWORD* exitCode);

}  // namespace qb
