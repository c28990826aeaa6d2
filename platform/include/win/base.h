// Base services of the stand-in: the calling thread's last error, thread and
// process ids, debugger output, the Windows version and icon handles.
#pragma once

#include <win/types.h>

#ifndef ERROR_INVALID_CURSOR_HANDLE
#define ERROR_INVALID_CURSOR_HANDLE 1402L
#endif
#ifndef ERROR_INVALID_ICON_HANDLE
#define ERROR_INVALID_ICON_HANDLE 1414L
#endif

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2
#define VER_PLATFORM_WIN32_CE 3
#define VER_NT_WORKSTATION 1

// Sizes as on the original platform: OSVERSIONINFOA 148, OSVERSIONINFOEXA
// 156, OSVERSIONINFOW 276, OSVERSIONINFOEXW 284 (no pointers inside, so the
// 64-bit build keeps them).
struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};
struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
using LPOSVERSIONINFOA = OSVERSIONINFOA*;
using LPOSVERSIONINFOW = OSVERSIONINFOW*;
using LPOSVERSIONINFOEXA = OSVERSIONINFOEXA*;
using LPOSVERSIONINFOEXW = OSVERSIONINFOEXW*;

extern "C" {
// Per thread, as on the platform; every stand-in sets it where the platform does.
QB_API DWORD GetLastError();
QB_API void SetLastError(DWORD error);
QB_API DWORD GetCurrentThreadId();
QB_API DWORD GetCurrentProcessId();
// Appends to the in-memory debugger output (qb/debug.h).
QB_API void OutputDebugStringA(LPCSTR text);
QB_API void OutputDebugStringW(LPCWSTR text);
// Accepts the plain and the EX structure (by dwOSVersionInfoSize; anything
// else fails with ERROR_INSUFFICIENT_BUFFER). Major and minor come from the
// current machine's settings (qb::Machine::SetVersion); the platform id is
// VER_PLATFORM_WIN32_NT on the desktop and VER_PLATFORM_WIN32_CE on the device.
QB_API BOOL GetVersionExA(OSVERSIONINFOA* info);
QB_API BOOL GetVersionExW(OSVERSIONINFOW* info);
// Destroys an icon made by the stand-in (qb::CreateIconHandle); an unknown or
// already destroyed handle fails with ERROR_INVALID_CURSOR_HANDLE.
QB_API BOOL DestroyIcon(HICON icon);
// nNumber x nNumerator / nDenominator with a 64-bit product, rounded to the
// nearest integer (halves away from zero); -1 when the denominator is 0 or
// the result does not fit in 32 bits.
QB_API int MulDiv(int nNumber, int nNumerator, int nDenominator);
}
