// The device's services manager: services are libraries named under
// HKEY_LOCAL_MACHINE "Services\<key>" ("Dll", "Prefix", "Index", "Order",
// "Keep") whose entry points carry the prefix (<Prefix>_Init, _Deinit,
// _IOControl, ...). A running service is known by its device name, the
// prefix followed by the index and a colon ("TRN0:").
//
// - ActivateService loads the library through the platform loader and calls
//   <Prefix>_Init with the client value on the caller's thread; a context of
//   0 refuses the start (the library is unloaded). An instance whose key or
//   device name already runs (or is starting) is never initialised again:
//   the call fails with ERROR_SERVICE_ALREADY_RUNNING.
// - "Keep" 0 unloads the library right after a successful Init (a service
//   that only needs to run once); the default is 1.
// - DeregisterService first waits for the service's IOControl calls in
//   flight (a service must not stop itself from inside one), then calls
//   <Prefix>_Deinit on the caller's thread, waits for it to return, and only
//   then unloads the library.
// - ServiceIoControl hands the control code to <Prefix>_IOControl.
// Failure injection: "ActivateService", "GetServiceHandle",
// "DeregisterService", "ServiceIoControl" fail with the armed error.
#pragma once

#include <win/types.h>

// Control codes of services (CTL_CODE(FILE_DEVICE_SERVICE, n, METHOD_BUFFERED, FILE_ANY_ACCESS)).
#define IOCTL_SERVICE_START 0x01040004u
#define IOCTL_SERVICE_STOP 0x01040008u
#define IOCTL_SERVICE_REFRESH 0x0104000Cu
#define IOCTL_SERVICE_STATUS 0x01040020u

// Service entry points. Contexts are pointer-sized here.
using PFN_SERVICE_INIT = DWORD_PTR (*)(DWORD_PTR dwData);
using PFN_SERVICE_DEINIT = BOOL (*)(DWORD_PTR dwContext);
using PFN_SERVICE_IOCONTROL = BOOL (*)(DWORD_PTR dwContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                                       DWORD dwLenOut, PDWORD pdwActualOut);

extern "C" {
// Starts the service of HKLM "Services\<lpszDevKey>"; its handle, or 0 with
// the last error set.
QB_API HANDLE ActivateService(LPCWSTR lpszDevKey, DWORD dwClientInfo);
// The handle of the running service with that device name ("TRN0:"), or
// INVALID_HANDLE_VALUE. With szDllName, also its library name (*pdwDllBuf:
// the buffer's size in bytes).
QB_API HANDLE GetServiceHandle(LPWSTR szPrefix, LPWSTR szDllName, DWORD* pdwDllBuf);
// Stops a running service and unloads it.
QB_API BOOL DeregisterService(HANDLE hDevice);
QB_API BOOL ServiceIoControl(HANDLE hService, DWORD dwIoControlCode, LPVOID lpInBuf, DWORD nInBufSize,
                             LPVOID lpOutBuf, DWORD nOutBufSize, LPDWORD lpBytesReturned, LPVOID lpOverlapped);
}
