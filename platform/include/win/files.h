// Files of the stand-in, over the host file system under the current
// machine's root (qb::Machine::HostPath maps the Windows path; names match
// case-insensitively).
//
// - Sharing: share modes are enforced between the handles this process has
//   open on one file (ERROR_SHARING_VIOLATION); the host's own programs are
//   not seen.
// - Times are UTC FILETIMEs. Creation times live in a per-machine store beside
//   the files and come from the machine clock when the platform creates a
//   file or a folder (CopyFile gives the copy a new creation time and the
//   source's last-write time). Last-write and last-access times are the
//   host's, so writes by the platform and by host programs compare on one
//   clock; a platform write that the host's clock granularity would leave at
//   the earlier time moves it one tick on, so every write is seen as newer.
//   A file the platform did not create reports the host's birth time as
//   creation time.
// - Attributes: READONLY is the owner write bit, DIRECTORY and REPARSE_POINT
//   (a symbolic link) come from the host, HIDDEN, SYSTEM, ARCHIVE, TEMPORARY
//   and NOT_CONTENT_INDEXED are kept in the per-machine store.
// - The A forms convert names with the machine's ANSI code page.
#pragma once

#include <win/kernel.h>
#include <win/types.h>

#ifndef ERROR_CURRENT_DIRECTORY
#define ERROR_CURRENT_DIRECTORY 16L
#endif
#ifndef ERROR_NOT_SAME_DEVICE
#define ERROR_NOT_SAME_DEVICE 17L
#endif
#ifndef ERROR_BUFFER_OVERFLOW
#define ERROR_BUFFER_OVERFLOW 111L
#endif
#ifndef ERROR_LOCK_VIOLATION
#define ERROR_LOCK_VIOLATION 33L
#endif
#ifndef ERROR_FILE_INVALID
#define ERROR_FILE_INVALID 1006L
#endif
#ifndef ERROR_MAPPED_ALIGNMENT
#define ERROR_MAPPED_ALIGNMENT 1132L
#endif
#ifndef ERROR_USER_MAPPED_FILE
#define ERROR_USER_MAPPED_FILE 1224L
#endif

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FFu)
#define FILE_GENERIC_READ (READ_CONTROL | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#define FILE_GENERIC_WRITE \
    (READ_CONTROL | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE)

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800u
#define FILE_ATTRIBUTE_OFFLINE 0x00001000u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000u
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_POSIX_SEMANTICS 0x01000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u
#define SEC_COMMIT 0x08000000u
#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u

struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
using PWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAA = WIN32_FIND_DATAA*;

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};
using LPWIN32_FILE_ATTRIBUTE_DATA = WIN32_FILE_ATTRIBUTE_DATA*;

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0, GetFileExMaxInfoLevel };

struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;

extern "C" {

// ---- Open, read, write -----------------------------------------------------------
// INVALID_HANDLE_VALUE on failure. CREATE_ALWAYS and OPEN_ALWAYS on an
// existing file set ERROR_ALREADY_EXISTS (the call succeeds), otherwise the
// last error is 0. CREATE_NEW on an existing file: ERROR_FILE_EXISTS. A
// folder opens only with FILE_FLAG_BACKUP_SEMANTICS. Overlapped I/O is not
// supported: an OVERLAPPED passed to ReadFile/WriteFile only gives the offset.
QB_API HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                          DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
QB_API HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                          DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
// The device's form of CreateFileW for files that are going to be mapped.
QB_API HANDLE CreateFileForMappingW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                                    DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
QB_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
QB_API BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
// INVALID_SET_FILE_POINTER with a last error on failure (0 when the new
// position merely has that low part); a position before the start fails
// with ERROR_NEGATIVE_SEEK.
QB_API DWORD SetFilePointer(HANDLE file, LONG distance, LPLONG distanceHigh, DWORD method);
QB_API BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method);
QB_API BOOL SetEndOfFile(HANDLE file);
QB_API DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
QB_API BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
QB_API BOOL FlushFileBuffers(HANDLE file);
QB_API DWORD GetFileType(HANDLE file);
QB_API BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);
// A NULL time leaves that time unchanged.
QB_API BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);
QB_API BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
// The path of the file a handle holds open, links resolved, as
// "\\?\C:\..." (FILE_NAME_NORMALIZED, VOLUME_NAME_DOS). Answers the length
// without the NUL, or the size needed (with the NUL) when the buffer is too
// small; 0 on failure (ERROR_PATH_NOT_FOUND for a target outside the machine).
#define FILE_NAME_NORMALIZED 0x0u
#define FILE_NAME_OPENED 0x8u
#define VOLUME_NAME_DOS 0x0u
QB_API DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR path, DWORD size, DWORD flags);

// ---- Attributes ----------------------------------------------------------------
// A symbolic link reports its own attributes (with FILE_ATTRIBUTE_REPARSE_POINT)
// and times; opening it with CreateFile reaches the target.
QB_API DWORD GetFileAttributesW(LPCWSTR name);
QB_API DWORD GetFileAttributesA(LPCSTR name);
QB_API BOOL GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info);
QB_API BOOL GetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info);
QB_API BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes);
QB_API BOOL SetFileAttributesA(LPCSTR name, DWORD attributes);

// ---- Names -----------------------------------------------------------------------
// A file that a handle holds open without FILE_SHARE_DELETE cannot be
// deleted, moved or replaced (ERROR_SHARING_VIOLATION). A read-only file
// cannot be deleted (ERROR_ACCESS_DENIED).
QB_API BOOL DeleteFileW(LPCWSTR name);
QB_API BOOL DeleteFileA(LPCSTR name);
// Copies the data and the attributes; the copy keeps the source's last-write
// time and gets the machine clock's time as creation time.
QB_API BOOL CopyFileW(LPCWSTR existing, LPCWSTR newName, BOOL failIfExists);
QB_API BOOL CopyFileA(LPCSTR existing, LPCSTR newName, BOOL failIfExists);
QB_API BOOL MoveFileW(LPCWSTR existing, LPCWSTR newName);
QB_API BOOL MoveFileA(LPCSTR existing, LPCSTR newName);
// MOVEFILE_REPLACE_EXISTING replaces a file atomically (rename);
// MOVEFILE_COPY_ALLOWED falls back to copy and delete across host file
// systems; MOVEFILE_WRITE_THROUGH syncs before returning.
// MOVEFILE_DELAY_UNTIL_REBOOT is refused with ERROR_INVALID_PARAMETER.
QB_API BOOL MoveFileExW(LPCWSTR existing, LPCWSTR newName, DWORD flags);
QB_API BOOL MoveFileExA(LPCSTR existing, LPCSTR newName, DWORD flags);
QB_API BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES attributes);
QB_API BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES attributes);
QB_API BOOL RemoveDirectoryW(LPCWSTR name);
QB_API BOOL RemoveDirectoryA(LPCSTR name);

// ---- Enumeration -----------------------------------------------------------------
// "folder\pattern" with the platform's wildcards: * and ?, "*.*" matches every
// name (also names without a dot), "name.*" matches "name" too, a ? before a
// dot or at the end may match nothing; matching ignores case. Entries come in
// name order ("." and ".." first, on the desktop, as the platform gives them).
// ERROR_FILE_NOT_FOUND when nothing matches, ERROR_PATH_NOT_FOUND when the
// folder is missing; FindNextFile ends with ERROR_NO_MORE_FILES.
QB_API HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
QB_API HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
QB_API BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
QB_API BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
QB_API BOOL FindClose(HANDLE find);

// ---- Temporary files and full paths -------------------------------------------
// The machine's temporary folder ("C:\Users\user\AppData\Local\Temp\" on
// the desktop, "\Temp\" on the device), created when missing. Answers the
// length without the NUL, or the size needed (with the NUL) when the buffer
// is too small.
QB_API DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);
QB_API DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer);
// folder\<up to 3 chars of prefix><hex number>.tmp. unique 0: picks a free
// number and creates the empty file; otherwise uses the low 16 bits of
// unique and creates nothing. Answers the number, 0 on failure
// (ERROR_DIRECTORY for a missing folder, ERROR_FILE_EXISTS when every number
// is taken).
QB_API UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR tempFileName);
QB_API UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR tempFileName);
// Makes a path absolute (relative paths start at the drive's root, or "\" on
// the device) and resolves "." and "..". Answers as GetTempPath does.
QB_API DWORD GetFullPathNameW(LPCWSTR name, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);
QB_API DWORD GetFullPathNameA(LPCSTR name, DWORD bufferLength, LPSTR buffer, LPSTR* filePart);
QB_API BOOL GetDiskFreeSpaceExW(LPCWSTR directory, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* total,
                                ULARGE_INTEGER* totalFree);

// ---- File mapping ----------------------------------------------------------------
// Over mmap. file INVALID_HANDLE_VALUE gives shared memory of the given size.
// A size of 0 maps the whole file (an empty file fails with
// ERROR_FILE_INVALID); a writable mapping larger than the file grows it.
// Named mappings share the machine's object namespace.
QB_API HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                                 DWORD maximumSizeLow, LPCWSTR name);
QB_API HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                                 DWORD maximumSizeLow, LPCSTR name);
// The offset must be a multiple of 65536 (ERROR_MAPPED_ALIGNMENT); 0 bytes
// maps to the end of the mapping. A view keeps its mapping alive after the
// mapping's handle is closed.
QB_API LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                            SIZE_T bytesToMap);
QB_API BOOL UnmapViewOfFile(LPCVOID baseAddress);
QB_API BOOL FlushViewOfFile(LPCVOID baseAddress, SIZE_T bytesToFlush);

}  // extern "C"
