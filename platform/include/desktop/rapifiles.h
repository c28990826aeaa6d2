// The remote API's device files, desktop side: calls that act on the files of
// the connected device (the World's device machine), exported by the builtin
// "rapi.dll" with the rest of the remote API (desktop/rapi.h).
//
// Handles from CeCreateFile are the device's: only the Ce* file calls accept
// them (a desktop handle given to CeReadFile fails with
// ERROR_INVALID_HANDLE), and they stay valid across threads until
// CeCloseHandle. While no device is connected every call fails with
// ERROR_DEVICE_NOT_CONNECTED (CeGetLastError), handles included: a
// connection lost in the middle of a copy fails the next read or write.
//
// Failure injection (qb/faults.h), each consumed once per call:
//   "CeCreateFile", "CeReadFile", "CeWriteFile", "CeGetFileSize",
//   "CeCloseHandle", "CeDeleteFile", "CeGetTempPath"   fail with the armed Win32 code
//                        (ERROR_WRITE_FAULT when armed with 0);
//   "CeWriteFile.Short"  the write succeeds but moves at most the armed
//                        number of bytes (0: a write that reports 0 bytes);
//   "CeReadFile.Short"   the read gives at most the armed number of bytes;
//   "CeDisconnect"       checked by every call above before it acts: when it
//                        fires, the device is disconnected (qb::DisconnectDevice)
//                        and the call fails as every later one does.
#pragma once

#include <desktop/rapi.h>
#include <win/files.h>
#include <win/types.h>

extern "C" {
// The device's temporary folder ("\Temp\"), with its trailing backslash.
// Answers the length without the NUL, or the size needed (NUL included)
// when the buffer is too small; 0 on failure.
QB_API DWORD CeGetTempPath(DWORD nBufferLength, LPWSTR lpBuffer);
QB_API HANDLE CeCreateFile(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                           LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                           DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
QB_API BOOL CeReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                       LPOVERLAPPED lpOverlapped);
QB_API BOOL CeWriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                        LPOVERLAPPED lpOverlapped);
// INVALID_FILE_SIZE (0xFFFFFFFF) with CeGetLastError on failure.
QB_API DWORD CeGetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
QB_API BOOL CeCloseHandle(HANDLE hObject);
QB_API BOOL CeDeleteFile(LPCWSTR lpFileName);
}
