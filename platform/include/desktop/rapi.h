// The remote API, desktop side: calls that act on the connected device (the
// World's device machine). While no device is connected (qb::ConnectDevice,
// desktop/cesvc.h) every call fails: registry calls answer
// ERROR_DEVICE_NOT_CONNECTED, BOOL calls FALSE with CeGetLastError() giving
// that code, HRESULT calls HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED).
//
// The functions are callable directly, and the builtin module "rapi.dll"
// (desktop) exports them by name; the device configuration call is
// exported by ordinal 25 only (qb::SetExportMissing(u"rapi.dll", 25, true)
// takes it away). A library that imports the remote API loads "rapi.dll"
// when it loads, as its import would.
//
// Registry keys opened on the device are the device registry's handles: a
// predefined key means the device's tree, and the handles returned work
// with CeRegQueryValueEx / CeRegCloseKey from any thread.
//
// Buffers the remote API hands out (the configuration answer) are freed
// with CeRapiFreeBuffer.
//
// Failure injection: "CeRapiInit", "CeRegOpenKeyEx", "CeRegQueryValueEx",
// "CeGetVersionEx", "CeGetDesktopDeviceCaps" (Win32 codes),
// "CeProcessDeviceConfig" (HRESULT).
#pragma once

#include <win/base.h>
#include <win/registry.h>
#include <win/types.h>

// The device's OS version: the layout of OSVERSIONINFOW (276 bytes).
using CEOSVERSIONINFO = OSVERSIONINFOW;
using LPCEOSVERSIONINFO = CEOSVERSIONINFO*;

// Indexes of CeGetDesktopDeviceCaps: the device screen's dots per inch.
#define LOGPIXELSX 88
#define LOGPIXELSY 90

// Flags of the device configuration call.
#define CFGFLAG_PROCESS 0x0001
#define CFGFLAG_METADATA 0x0002

extern "C" {
QB_API HRESULT CeRapiInit();
QB_API HRESULT CeRapiUninit();
// The error of the calling thread's last failed remote call.
QB_API DWORD CeGetLastError();
QB_API HRESULT CeRapiGetError();
QB_API HRESULT CeRapiFreeBuffer(LPVOID buffer);

QB_API LONG CeRegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
QB_API LONG CeRegQueryValueEx(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData);
QB_API LONG CeRegCloseKey(HKEY key);
// dwOSVersionInfoSize must be sizeof(CEOSVERSIONINFO).
QB_API BOOL CeGetVersionEx(LPCEOSVERSIONINFO info);
// A capability of the device's screen: LOGPIXELSX and LOGPIXELSY (96 each
// unless qb::SetDeviceScreenDpi, qb/rapi.h, says otherwise); 0 for other indexes and
// on failure (CeGetLastError).
QB_API int CeGetDesktopDeviceCaps(int nIndex);

// The device configuration call (ordinal 25 of "rapi.dll"): hands a
// provisioning document (UTF-16) to the device's configuration manager and
// answers its result document in *result (freed with CeRapiFreeBuffer).
// Only CFGFLAG_PROCESS is supported.
QB_API HRESULT CeProcessDeviceConfig(LPCWSTR document, DWORD flags, LPWSTR* result);
}
