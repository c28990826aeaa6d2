// The remote API's device files (desktop/rapifiles.h): each call checks the
// connection and its armed faults, then runs the device's own file call on
// the device machine.
#include <desktop/cesvc.h>
#include <desktop/rapifiles.h>
#include <qb/partnership.h>
#include <qb/rapi.h>

#include <qb/faults.h>
#include <qb/world.h>
#include <win/base.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace qb::rapi {

namespace {

// The handles CeCreateFile handed out and CeCloseHandle has not closed.
struct RemoteHandles {
    std::mutex lock;
    std::set<HANDLE> open;
};

RemoteHandles& Handles() {
    static RemoteHandles* handles = new RemoteHandles;  // outlives static destruction
    return *handles;
}

bool IsRemoteHandle(HANDLE h) {
    std::lock_guard<std::mutex> guard(Handles().lock);
    return Handles().open.count(h) != 0;
}

// Fails the call with `error` as the remote error.
template <class T>
T Fail(DWORD error, T answer) {
    SetRemoteError(error);
    return answer;
}

// The checks every file call makes before it acts: a disconnection armed
// for this call, the connection itself, then the call's own fault. Answers
// 0 when the call may go on, else the error to fail with.
DWORD Precheck(const char* call) {
    DWORD error = 0;
    if (ShouldFail("CeDisconnect", &error)) DisconnectDevice();
    if (CeGetDeviceId() == 0) return ERROR_DEVICE_NOT_CONNECTED;
    if (ShouldFail(call, &error)) return error ? error : ERROR_WRITE_FAULT;
    return 0;
}

// The armed limit of a short transfer, or `wanted` when none is armed.
DWORD Limit(const char* call, DWORD wanted) {
    DWORD limit = 0;
    if (!ShouldFail(call, &limit)) return wanted;
    return std::min(limit, wanted);
}

// Runs a device file call and takes its last error as the remote error.
template <class F>
auto OnDevice(F&& call) {
    MachineScope scope(Device());
    SetLastError(0);  // a call that succeeds without setting one reports 0
    auto answer = call();
    SetRemoteError(GetLastError());
    return answer;
}

}  // namespace

size_t OpenRemoteFileCount() {
    std::lock_guard<std::mutex> guard(Handles().lock);
    return Handles().open.size();
}

}  // namespace qb::rapi

using namespace qb::rapi;

extern "C" {

DWORD CeGetTempPath(DWORD nBufferLength, LPWSTR lpBuffer) {
    if (const DWORD error = Precheck("CeGetTempPath")) return Fail<DWORD>(error, 0);
    return OnDevice([&] { return GetTempPathW(nBufferLength, lpBuffer); });
}

HANDLE CeCreateFile(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                    LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                    DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    if (const DWORD error = Precheck("CeCreateFile")) return Fail(error, INVALID_HANDLE_VALUE);
    const HANDLE h = OnDevice([&] {
        return CreateFileW(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                           dwFlagsAndAttributes, hTemplateFile);
    });
    if (h != INVALID_HANDLE_VALUE) {
        std::lock_guard<std::mutex> guard(Handles().lock);
        Handles().open.insert(h);
    }
    return h;
}

BOOL CeReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    if (const DWORD error = Precheck("CeReadFile")) return Fail(error, FALSE);
    if (!IsRemoteHandle(hFile)) return Fail(ERROR_INVALID_HANDLE, FALSE);
    const DWORD toRead = Limit("CeReadFile.Short", nNumberOfBytesToRead);
    return OnDevice([&] { return ReadFile(hFile, lpBuffer, toRead, lpNumberOfBytesRead, lpOverlapped); });
}

BOOL CeWriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                 LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    if (const DWORD error = Precheck("CeWriteFile")) return Fail(error, FALSE);
    if (!IsRemoteHandle(hFile)) return Fail(ERROR_INVALID_HANDLE, FALSE);
    const DWORD toWrite = Limit("CeWriteFile.Short", nNumberOfBytesToWrite);
    if (toWrite == 0 && nNumberOfBytesToWrite != 0) {
        // The device took nothing and still answered success.
        SetRemoteError(0);
        return TRUE;
    }
    return OnDevice([&] { return WriteFile(hFile, lpBuffer, toWrite, lpNumberOfBytesWritten, lpOverlapped); });
}

DWORD CeGetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    if (const DWORD error = Precheck("CeGetFileSize")) return Fail<DWORD>(error, INVALID_FILE_SIZE);
    if (!IsRemoteHandle(hFile)) return Fail<DWORD>(ERROR_INVALID_HANDLE, INVALID_FILE_SIZE);
    return OnDevice([&] { return GetFileSize(hFile, lpFileSizeHigh); });
}

BOOL CeCloseHandle(HANDLE hObject) {
    // A handle is the device's even when the connection is gone: it is
    // dropped from the remote table and closed on the device in any case,
    // so a lost connection leaks nothing; the answer still reports the loss.
    const DWORD error = Precheck("CeCloseHandle");
    {
        std::lock_guard<std::mutex> guard(Handles().lock);
        if (Handles().open.erase(hObject) == 0) return Fail(error ? error : ERROR_INVALID_HANDLE, FALSE);
    }
    const BOOL closed = OnDevice([&] { return CloseHandle(hObject); });
    if (error) return Fail(error, FALSE);
    return closed;
}

BOOL CeDeleteFile(LPCWSTR lpFileName) {
    if (const DWORD error = Precheck("CeDeleteFile")) return Fail(error, FALSE);
    return OnDevice([&] { return DeleteFileW(lpFileName); });
}

}  // extern "C"

namespace qb::rapi {

std::vector<Export> FileExports() {
    return {
        MakeExport("CeGetTempPath", 0, &CeGetTempPath),   MakeExport("CeCreateFile", 0, &CeCreateFile),
        MakeExport("CeReadFile", 0, &CeReadFile),         MakeExport("CeWriteFile", 0, &CeWriteFile),
        MakeExport("CeGetFileSize", 0, &CeGetFileSize),   MakeExport("CeCloseHandle", 0, &CeCloseHandle),
        MakeExport("CeDeleteFile", 0, &CeDeleteFile),
    };
}

}  // namespace qb::rapi
