// The exports of the desktop utility library CVWMutils: partnership and
// device checks, device sync settings, store file backups and the about box.
// The 8-bit (A) forms convert their string argument with the calling
// thread's ANSI code page and call the UTF-16 (W) form, except
// CheckProviderEnabledW, which converts to 8 bits and calls the A form.
// Flags returned through a BOOL pointer are left untouched on failure.
#pragma once

#include <win/com.h>
#include <win/types.h>

extern "C" {
QB_API HRESULT GetConnectedDeviceLocalSourceGUID(BSTR* guid);
QB_API HRESULT CheckProviderEnabledA(LPCSTR objectType, BOOL* enabled);
QB_API HRESULT CheckProviderEnabledW(LPCWSTR objectType, BOOL* enabled);
QB_API HRESULT CeCheckProviderEnabledA(LPCSTR objectType, BOOL* registered);
QB_API HRESULT CeCheckProviderEnabledW(LPCWSTR objectType, BOOL* registered);
QB_API HRESULT CheckSyncObjEnabledA(LPCSTR providerId, BOOL* enabled);
QB_API HRESULT CheckSyncObjEnabledW(LPCWSTR providerId, BOOL* enabled);
QB_API HRESULT CeCheckDeviceSettingsA(LPCSTR setting, VARIANT* value);
QB_API HRESULT CeCheckDeviceSettingsW(LPCWSTR setting, VARIANT* value);
QB_API HRESULT SynchronizedFileBackupA(HWND owner, LPCSTR path);
QB_API HRESULT SynchronizedFileBackupW(HWND owner, LPCWSTR path);
QB_API int ShowAboutDialog(HWND owner, HINSTANCE resources);
QB_API int qbAbout(HWND owner);
}
