// The module loader and resources of the stand-in.
//
// A module is a real shared object (a deliverable built into
// build/<preset>/modules/Name.so) installed into a machine's tree under its
// Windows name with qb::InstallModule, or a builtin module written inside the
// platform library (qb/modules.h). LoadLibrary maps the Windows path to the
// host file, loads it with dlopen(RTLD_NOW | RTLD_LOCAL) and, for a code
// load, calls its exported DllMain (DLL_PROCESS_ATTACH; FALSE fails the load
// with ERROR_DLL_INIT_FAILED). The same file loaded again gives the same
// HMODULE and one more reference; FreeLibrary of the last reference calls
// DllMain (DLL_PROCESS_DETACH) and unloads it. Modules a library was linked
// against (a provider linked with the utility library) are attached before
// it, get a module handle of their own and stay loaded.
//
// A bare name ("oequib_res.dll"; ".dll" is added when there is no extension)
// is looked for among the builtin modules, the modules already loaded, the
// folder of the process image and the machine's system folder
// (C:\Windows\System32 on the desktop, \Windows on the device). A relative
// path with folders is relative to the machine's root.
//
// Resources: a module's resources are the table returned by its exported
// QbModuleResources() (qb/resources.h), for code and data-file loads alike.
//
// Failure injection: "LoadLibrary" (Win32 error code), plus
// qb::SetModuleMissing / qb::SetExportMissing (qb/modules.h).
#pragma once

#include <win/types.h>

#ifndef ERROR_DLL_INIT_FAILED
#define ERROR_DLL_INIT_FAILED 1114L
#endif

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define LOAD_IGNORE_CODE_AUTHZ_LEVEL 0x00000010u
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020u
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040u

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

// A function of unknown type; callers cast it to the real one (void(*)() so
// that the cast is clean under -Wcast-function-type).
using FARPROC = void (*)();
// The entry point a module may export as "DllMain".
using PDLL_MAIN = BOOL (*)(HINSTANCE instance, DWORD reason, LPVOID reserved);

extern "C" {
QB_API HMODULE LoadLibraryA(LPCSTR fileName);
QB_API HMODULE LoadLibraryW(LPCWSTR fileName);
// LOAD_LIBRARY_AS_DATAFILE / AS_IMAGE_RESOURCE: resources only (no DllMain, no
// GetProcAddress, not found by GetModuleHandle); DONT_RESOLVE_DLL_REFERENCES:
// code without DllMain. `file` must be NULL.
QB_API HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags);
QB_API HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);
// By name, or by ordinal with MAKEINTRESOURCEA(n) (builtin modules, and
// shared objects that list their ordinals: qb/ordinals.h).
// ERROR_PROC_NOT_FOUND when missing.
QB_API FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
QB_API BOOL FreeLibrary(HMODULE module);
QB_API BOOL DisableThreadLibraryCalls(HMODULE module);
// The Windows path the module was loaded from; NULL is the process image
// (qb::SetProcessImagePath). Truncates to size-1 characters and a NUL,
// returning size with ERROR_INSUFFICIENT_BUFFER, as the platform does.
QB_API DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
QB_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
// By base name or path (case-insensitive; ".dll" added without extension);
// NULL is the process image. No reference is added.
QB_API HMODULE GetModuleHandleA(LPCSTR moduleName);
QB_API HMODULE GetModuleHandleW(LPCWSTR moduleName);
// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, `moduleName` is an address
// inside the module (a shared object learns its own handle this way).
QB_API BOOL GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* module);
QB_API BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);

// ---- Resources ---------------------------------------------------------------
// A NULL module is the process image. A string name "#123" means id 123.
// Missing: ERROR_RESOURCE_DATA_NOT_FOUND (no table), ERROR_RESOURCE_TYPE_NOT_FOUND,
// ERROR_RESOURCE_NAME_NOT_FOUND.
QB_API HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
QB_API HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
QB_API HRSRC FindResourceExA(HMODULE module, LPCSTR type, LPCSTR name, WORD language);
QB_API HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);
QB_API HGLOBAL LoadResource(HMODULE module, HRSRC resource);
QB_API DWORD SizeofResource(HMODULE module, HRSRC resource);
QB_API LPVOID LockResource(HGLOBAL data);
QB_API BOOL FreeResource(HGLOBAL data);
// Copies at most size-1 characters and a NUL and returns the count copied
// (0 when the string is missing or empty). LoadStringW with size 0 stores a
// read-only pointer to the text in *(LPCWSTR*)buffer and returns its length.
// LoadStringA converts with the machine's ANSI code page; size counts bytes.
QB_API int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int size);
QB_API int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size);
}
