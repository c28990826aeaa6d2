// The registry of each machine: HKEY_CLASSES_ROOT, HKEY_CURRENT_USER,
// HKEY_LOCAL_MACHINE and HKEY_USERS are four separate trees of the current
// machine (HKEY_CLASSES_ROOT is its own tree, not a view of
// HKLM\SOFTWARE\Classes). Names are case-insensitive and keep the case they
// were created with; subkeys enumerate in case-insensitive name order,
// values in creation order.
//
// The hive lives in <machine folder>/registry.db (SQLite); the whole hive is
// kept in memory and every change is written through in one transaction, so
// a killed process leaves the hive as it was before or after a change.
// Volatile keys stay in memory only.
//
// A handle belongs to the machine of its key: a key opened under a handle of
// the other machine's key is that machine's key. Predefined handles mean the
// current machine. A handle whose key was deleted answers ERROR_KEY_DELETED.
// Access rights are checked on the desktop (a key opened with KEY_READ cannot
// be written); the device ignores them, as its platform does. RegDeleteKey
// deletes only a key without subkeys on the desktop (ERROR_ACCESS_DENIED
// otherwise) and the whole tree on the device, as each platform does.
//
// Failure injection (qb/faults.h, Win32 error codes): "RegOpenKeyEx",
// "RegCreateKeyEx", "RegQueryValueEx", "RegSetValueEx", "RegEnumKeyEx",
// "RegEnumValue", "RegDeleteKey", "RegDeleteValue", "RegDeleteTree".
#pragma once

#include <win/types.h>

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000000))))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000001))))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000002))))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000003))))

#ifndef DELETE
#define DELETE 0x00010000u
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000u
#endif
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_EXECUTE 0x20019u
#define KEY_ALL_ACCESS 0xF003Fu

#define REG_OPTION_NON_VOLATILE 0x0000u
#define REG_OPTION_VOLATILE 0x0001u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

using LSTATUS = LONG;

extern "C" {
// `security` is an optional SECURITY_ATTRIBUTES* and is ignored.
QB_API LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
QB_API LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
QB_API LSTATUS RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result);
QB_API LSTATUS RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result);
QB_API LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                               REGSAM access, void* security, PHKEY result, LPDWORD disposition);
QB_API LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                               REGSAM access, void* security, PHKEY result, LPDWORD disposition);
QB_API LSTATUS RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result);
QB_API LSTATUS RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result);
// A forms convert string values (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) with the
// machine's ANSI code page and report sizes of the converted text.
QB_API LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                LPDWORD cbData);
QB_API LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                LPDWORD cbData);
QB_API LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData);
QB_API LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData);
QB_API LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD reserved, LPSTR keyClass,
                             LPDWORD cchClass, FILETIME* lastWriteTime);
QB_API LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved,
                             LPWSTR keyClass, LPDWORD cchClass, FILETIME* lastWriteTime);
QB_API LSTATUS RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD cchName);
QB_API LSTATUS RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD cchName);
QB_API LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD reserved, LPDWORD type,
                             LPBYTE data, LPDWORD cbData);
QB_API LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved, LPDWORD type,
                             LPBYTE data, LPDWORD cbData);
QB_API LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD cchClass, LPDWORD reserved, LPDWORD subKeys,
                                LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                                LPDWORD maxValueLen, LPDWORD securityDescriptor, FILETIME* lastWriteTime);
QB_API LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD cchClass, LPDWORD reserved, LPDWORD subKeys,
                                LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                                LPDWORD maxValueLen, LPDWORD securityDescriptor, FILETIME* lastWriteTime);
QB_API LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey);
QB_API LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
// Deletes the subkey and everything below it; a NULL subkey deletes the
// key's subkeys and values but keeps the key.
QB_API LSTATUS RegDeleteTreeA(HKEY key, LPCSTR subKey);
QB_API LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
// The shell's recursive delete (the subkey and everything below it).
QB_API LSTATUS SHDeleteKeyA(HKEY key, LPCSTR subKey);
QB_API LSTATUS SHDeleteKeyW(HKEY key, LPCWSTR subKey);
QB_API LSTATUS RegDeleteValueA(HKEY key, LPCSTR name);
QB_API LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name);
QB_API LSTATUS RegCloseKey(HKEY key);
QB_API LSTATUS RegFlushKey(HKEY key);
}
