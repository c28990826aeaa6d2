// The entry points that a CAB installation's setup library exports, with
// the codes the device's installer understands. The installer calls
// Install_Init before it installs anything and Install_Exit after; at
// removal Uninstall_Init before it removes anything and Uninstall_Exit
// after.
#pragma once

#include <win/types.h>

#ifndef ERROR_CANCELLED
#define ERROR_CANCELLED 1223L
#endif

enum codeINSTALL_INIT { codeINSTALL_INIT_CONTINUE = 0, codeINSTALL_INIT_CANCEL = 1 };
enum codeINSTALL_EXIT { codeINSTALL_EXIT_DONE = 0, codeINSTALL_EXIT_UNINSTALL = 1 };
enum codeUNINSTALL_INIT { codeUNINSTALL_INIT_CONTINUE = 0, codeUNINSTALL_INIT_CANCEL = 1 };
enum codeUNINSTALL_EXIT { codeUNINSTALL_EXIT_DONE = 0 };

using pfnINSTALL_INIT = codeINSTALL_INIT (*)(HWND hwndParent, BOOL fFirstCall, BOOL fPreviouslyInstalled,
                                             LPCWSTR pszInstallDir);
using pfnINSTALL_EXIT = codeINSTALL_EXIT (*)(HWND hwndParent, LPCWSTR pszInstallDir, WORD cFailedDirs,
                                             WORD cFailedFiles, WORD cFailedRegKeys, WORD cFailedRegVals,
                                             WORD cFailedShortcuts);
using pfnUNINSTALL_INIT = codeUNINSTALL_INIT (*)(HWND hwndParent, LPCWSTR pszInstallDir);
using pfnUNINSTALL_EXIT = codeUNINSTALL_EXIT (*)(HWND hwndParent);
