// Shell folders and path helpers of the stand-in.
//
// Special folders of the desktop: "C:\Users\user\AppData\Local" (local
// application data), "C:\Users\user\AppData\Roaming" (application data),
// "C:\Users\user\Documents", "C:\Program Files", "C:\Windows",
// "C:\Windows\System32". Of the device: "\Application Data" (both
// application-data folders), "\My Documents", "\Program Files", "\Windows"
// (Windows and system). Every machine comes with these folders; they are
// made the first time the shell is asked for any of them, and later only
// when the caller asks for creation.
//
// Path helpers work on buffers of MAX_PATH characters, as on the platform.
// The A forms read the text in the machine's ANSI code page (a "\" trail byte
// of a double-byte character is not a separator).
//
// Failure injection: "SHGetSpecialFolderPath" (Win32 error),
// "SHGetFolderPath" (HRESULT).
#pragma once

#include <win/types.h>

#define CSIDL_PERSONAL 0x0005
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_MASK 0xFF00

#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

extern "C" {

// FALSE for an unknown folder, or for a missing one when create is FALSE.
QB_API BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int csidl, BOOL create);
QB_API BOOL SHGetSpecialFolderPathA(HWND owner, LPSTR path, int csidl, BOOL create);
// E_INVALIDARG for an unknown folder; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
// for a missing one unless CSIDL_FLAG_CREATE or CSIDL_FLAG_DONT_VERIFY.
QB_API HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags, LPWSTR path);
QB_API HRESULT SHGetFolderPathA(HWND owner, int csidl, HANDLE token, DWORD flags, LPSTR path);

// Joins more to path with one backslash and resolves "." and ".."; FALSE
// (path unchanged) when the result would not fit MAX_PATH.
QB_API BOOL PathAppendW(LPWSTR path, LPCWSTR more);
QB_API BOOL PathAppendA(LPSTR path, LPCSTR more);
// dest = dir joined with file (file alone when it is absolute), resolved;
// NULL when the result would not fit MAX_PATH (dest then empty).
QB_API LPWSTR PathCombineW(LPWSTR dest, LPCWSTR dir, LPCWSTR file);
// Adds the extension (".exe" when NULL) only when the name has none; FALSE
// when it had one or the result would not fit.
QB_API BOOL PathAddExtensionW(LPWSTR path, LPCWSTR extension);
// Cuts the last component and its backslash ("C:\a\b" -> "C:\a",
// "C:\a" -> "C:\"); FALSE when nothing was cut.
QB_API BOOL PathRemoveFileSpecW(LPWSTR path);
QB_API BOOL PathRemoveFileSpecA(LPSTR path);
// The component after the last backslash or colon (the whole path when it has
// none).
QB_API LPWSTR PathFindFileNameW(LPCWSTR path);
QB_API LPSTR PathFindFileNameA(LPCSTR path);
// The last dot of the file name, or the terminating NUL when it has none.
QB_API LPWSTR PathFindExtensionW(LPCWSTR path);
QB_API LPSTR PathFindExtensionA(LPCSTR path);
QB_API BOOL PathFileExistsW(LPCWSTR path);
QB_API BOOL PathFileExistsA(LPCSTR path);
// FALSE for "\..." and "X:..." paths.
QB_API BOOL PathIsRelativeW(LPCWSTR path);
// Resolves "." and ".." of src into dest (MAX_PATH).
QB_API BOOL PathCanonicalizeW(LPWSTR dest, LPCWSTR src);

}  // extern "C"
