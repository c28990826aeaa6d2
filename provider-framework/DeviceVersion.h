// The device side's version, which both desktop providers check at
// Initialize: the DWORD "Version" of the device's current-user key
// "Software\Corvanta\Tessaril", read over the remote API.
#pragma once

#include <win/windows.h>

// The oldest device side the providers accept.
constexpr DWORD DEVICE_MIN_VERSION = 0x00400000;

// FALSE when the device has no such key (it is then not checked); otherwise
// TRUE with the version, 0 when the value is missing or unreadable.
BOOL ReadDeviceVersion(DWORD* pdwVersion);
