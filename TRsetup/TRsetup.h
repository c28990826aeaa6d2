// The exports of the setup library TRsetup: the CAB installer's four entry
// points and the three that the account tool calls as well.
#pragma once

#include <device/cesetup.h>
#include <win/types.h>

extern "C" {
// Ordinals: Install_Exit 1, Install_Init 2, Uninstall_Exit 3, Uninstall_Init 4,
// isMailActiveSyncConfiguredForSync 5, mail_ActiveSyncRegister 6,
// mail_ActiveSyncUnregister 7.
QB_API codeINSTALL_EXIT Install_Exit(HWND parent, LPCWSTR installDir, WORD failedDirs, WORD failedFiles,
                                     WORD failedRegKeys, WORD failedRegValues, WORD failedShortcuts);
QB_API codeINSTALL_INIT Install_Init(HWND parent, BOOL firstCall, BOOL previouslyInstalled, LPCWSTR installDir);
QB_API codeUNINSTALL_EXIT Uninstall_Exit(HWND parent);
QB_API codeUNINSTALL_INIT Uninstall_Init(HWND parent, LPCWSTR installDir);
// TRUE when the device's ActiveSync synchronizes mail with its own mail
// provider.
QB_API BOOL isMailActiveSyncConfiguredForSync();
// 0 when the "Message" object type was registered (with the "Store" of the
// "Address" type), else a registry error code or 1.
QB_API LONG mail_ActiveSyncRegister();
// The result of deleting the "Message" object type's key; 1 when the object
// types' key cannot be opened.
QB_API LONG mail_ActiveSyncUnregister();
}
