// The CE services utility store of the desktop: the partnerships with
// devices, and which device is connected.
//
// Partnership records are keys of the desktop registry, so the record
// handles the store gives out are registry keys (HCESVC is an HKEY) and
// ordinary registry calls work on them. One layout serves every view:
//
//   HKEY_CURRENT_USER\Software\Microsoft\Windows CE Services\Partners\<ID>
//       the partnership record: root CESVC_DEVICEX (3) opened with the device
//       id; values "LocalDataSourceGUID" (REG_SZ), "DeviceType" (REG_SZ),
//       "PlatformMajor" (REG_DWORD), "DisplayName", "PartnershipGUID".
//       It is also the partnership key the desktop manager hands to a
//       provider (QueryDevice codes 3 and 4): the providers keep their
//       options below it ("VX.WinCE.OE.4") and the file converters' settings
//       in its "Filters" subkey. qb::PartnershipKeyPath gives its path.
//   <record>\Services\Synchronization
//       the partnership's synchronization record: root CESVC_SYNC_DEVICEX
//       (13) opened with the device id.
//   <record>\Services\Synchronization\Objects\<type>
//       one object type: "Disabled" (REG_DWORD, 0 = enabled), "Store" (the
//       provider's ProgID), "Display Name", ... This is both root 13 +
//       "Objects\<type>" and root 3 + "Services\Synchronization\Objects" +
//       "\<type>", where the providers register themselves.
//
// <ID> is the device id in eight upper-case hexadecimal digits. The device
// ids 0 (no device) and 0xFFFFFFFF (a guest) have no record.
//
// The record functions work on 8-bit strings (the desktop providers' own)
// converted with the current machine's ANSI code page. Every function acts
// on the desktop's registry whatever machine is current.
//
// Failure injection (HRESULTs): "CeSvcOpen", "CeSvcGetString", "CeSvcGetDword",
// "CeSvcEnumProfiles".
#pragma once

#include <win/registry.h>
#include <win/types.h>

using HCESVC = HKEY;
using PHCESVC = HKEY*;

#define CESVC_DEVICEX 3
#define CESVC_SYNC_DEVICEX 13

extern "C" {
// The id of the connected device; 0 when no device is connected.
QB_API DWORD CeGetDeviceId();

// Opens a record of a root. For CESVC_DEVICEX and CESVC_SYNC_DEVICEX the
// path argument carries the device id itself ((LPSTR)(ULONG_PTR)id). With
// create FALSE a missing record fails with HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
// an unknown root or the ids 0 and 0xFFFFFFFF fail with E_INVALIDARG.
QB_API HRESULT CeSvcOpen(UINT root, LPSTR path, BOOL create, PHCESVC record);
// Opens a subrecord ("Objects\Message") of an open record.
QB_API HRESULT CeSvcOpenEx(HCESVC parent, LPCSTR path, BOOL create, PHCESVC record);
// A string value into a buffer of `size` bytes (the terminating NUL
// included); HRESULT_FROM_WIN32(ERROR_MORE_DATA) when it does not fit and
// ERROR_INVALID_DATA when the value is not a string.
QB_API HRESULT CeSvcGetString(HCESVC record, LPCSTR name, LPSTR value, DWORD size);
QB_API HRESULT CeSvcSetString(HCESVC record, LPCSTR name, LPCSTR value);
// A REG_DWORD value; ERROR_INVALID_DATA for any other kind of value.
QB_API HRESULT CeSvcGetDword(HCESVC record, LPCSTR name, LPDWORD value);
QB_API HRESULT CeSvcSetDword(HCESVC record, LPCSTR name, DWORD value);
QB_API HRESULT CeSvcClose(HCESVC record);
// The partnership (profile) at an index, in ascending device-id order. The
// first call opens the enumeration into *handle (which starts NULL); the
// caller closes it with CeSvcClose. Past the last one:
// HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS).
QB_API HRESULT CeSvcEnumProfiles(PHCESVC handle, DWORD index, PDWORD profile);
}
