// The program runner (qb/programs.h).
#include <qb/modules.h>
#include <qb/programs.h>
#include <qb/world.h>
#include <win/base.h>
#include <win/kernel.h>
#include <win/module.h>
#include <win/window.h>

#include <memory>

namespace {

// Loads a module, runs its WinMain on a new thread and hands out the thread's handle as the
// program. StartProgram passes the module reference and a heap-allocated start record to
// ProgramThread, which releases both after WinMain returns; if no thread could be made,
// StartProgram releases them itself. FinishProgram waits on the handle, takes WinMain's result as
// the exit code and closes the handle.
struct ProgramStart {
    HMODULE module;
    PFN_WINMAIN winMain;
    std::u16string commandLine;
};

DWORD WINAPI ProgramThread(LPVOID param) {
    std::unique_ptr<ProgramStart> start(static_cast<ProgramStart*>(param));
    int code = start->winMain(start->module, nullptr, start->commandLine.data(), SW_SHOW);
    FreeLibrary(start->module);
    return static_cast<DWORD>(code);
}

}  // namespace

namespace qb {

HANDLE StartProgram(const std::u16string& windowsPath, const std::u16string& commandLine) {
    SetProcessImagePath(Current(), windowsPath);
    HMODULE module = LoadLibraryW(windowsPath.c_str());
    if (!module) return nullptr;
    auto winMain = reinterpret_cast<PFN_WINMAIN>(GetProcAddress(module, "WinMain"));
    if (!winMain) {
        FreeLibrary(module);
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    auto* start = new ProgramStart{module, winMain, commandLine};
    HANDLE thread = CreateThread(nullptr, 0, ProgramThread, start, 0, nullptr);
    if (!thread) {
        // Saved first, since the cleanup below may overwrite the last error.
        DWORD err = GetLastError();
        delete start;
        FreeLibrary(module);
        SetLastError(err);
    }
    return thread;
}

bool FinishProgram(HANDLE program, DWORD milliseconds, DWORD* exitCode) {
    // After a timeout the handle stays open, so the caller can wait again.
    if (WaitForSingleObject(program, milliseconds) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeThread(program, &code);
    if (exitCode) *exitCode = code;
    CloseHandle(program);
    return true;
}

}  // namespace qb
