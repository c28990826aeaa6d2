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

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// unless qb::SetDeviceScreenDpi says otherwise); 0 for other indexes and
// on failure (CeGetLastError).
QB_API int CeGetDesktopDeviceCaps(int nIndex);

// The device configuration call (ordinal 25 of "rapi.dll"): hands a
// provisioning document (UTF-16) to the device's configuration manager and
// answers its result document in *result (freed with CeRapiFreeBuffer).
// Only CFGFLAG_PROCESS is supported.
QB_API HRESULT CeProcessDeviceConfig(LPCWSTR document, DWORD flags, LPWSTR* result);
}

namespace qb {

// The connected device's screen resolution in dots per inch (a setting of
// the device machine).
QB_API void SetDeviceScreenDpi(int x, int y);

// ---- The device configuration manager -----------------------------------------------
// The device keeps a provisioning tree: characteristics (nested, each with
// a type) holding parms (name = value). It is stored in the device
// registry, so it lasts with the World.
//
// A document is processed in document order:
//   <characteristic type="T"> ... </characteristic>  descends into T (echoed)
//   <parm-query name="N"/>          answered as <parm name="N" value="V"/>, left
//                                   out of the answer when the parm does not exist
//   <characteristic-query type="T"/> answered with T's whole subtree (left out when missing)
//   <parm name="N" value="V"/>      sets the parm (creating the characteristics)
//   <noparm name="N"/>, <nocharacteristic type="T"/>  remove
// The answer is the document with the queries replaced, as UTF-16 text
// without an XML declaration. A text that is not a well-formed
// "wap-provisioningdoc", an unknown element or a characteristic type with a
// backslash fails the whole call with E_INVALIDARG; nothing is changed then.

// Processes a document on the device (device code may call this too).
QB_API HRESULT ProcessDeviceConfig(std::u16string_view document, DWORD flags, std::u16string* answer);

// Seeding and reading the tree, for tests and the harness. `path` lists
// the characteristic types from the top ({u"Sync", u"Sources", guid, ...}).
QB_API HRESULT SetDeviceConfigParm(const std::vector<std::u16string>& path, std::u16string_view name,
                                   std::u16string_view value);
QB_API HRESULT GetDeviceConfigParm(const std::vector<std::u16string>& path, std::u16string_view name,
                                   std::u16string* value);
QB_API void ClearDeviceConfig();

// Stands in for the configuration manager in the remote call (tests that
// need an answer the manager would never give). The responder answers true
// when it handled the document: *hr is the call's result and *answer the
// result document, or nullopt for a call that gives no document.
using DeviceConfigResponder =
    std::function<bool(std::u16string_view document, DWORD flags, HRESULT* hr, std::optional<std::u16string>* answer)>;
QB_API void SetDeviceConfigResponder(DeviceConfigResponder responder);

}  // namespace qb
