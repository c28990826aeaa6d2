// Strings of the stand-in: code-page conversion (through ICU converters),
// the lstr* family, case mapping, locale-aware comparison (ICU collation),
// FormatMessage, the bounded printf family and environment variables.
//
// The ANSI code page (CP_ACP, CP_THREAD_ACP) is the current machine's
// (qb::Machine::AnsiCodePage, 65001 unless set; 1252 and the other Windows
// code pages are available). The OEM code page is 437 on the desktop and
// equals the ANSI one on the device.
#pragma once

#include <win/types.h>

#include <cstdarg>

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_MACCP 2u
#define CP_THREAD_ACP 3u
#define CP_SYMBOL 42u
#define CP_UTF7 65000u
#define CP_UTF8 65001u

#define MB_PRECOMPOSED 0x00000001u
#define MB_COMPOSITE 0x00000002u
#define MB_USEGLYPHCHARS 0x00000004u
#define MB_ERR_INVALID_CHARS 0x00000008u

#define WC_COMPOSITECHECK 0x00000200u
#define WC_DISCARDNS 0x00000010u
#define WC_SEPCHARS 0x00000020u
#define WC_DEFAULTCHAR 0x00000040u
#define WC_ERR_INVALID_CHARS 0x00000080u
#define WC_NO_BEST_FIT_CHARS 0x00000400u

#ifndef LOCALE_USER_DEFAULT
#define LOCALE_USER_DEFAULT 0x0400u
#endif
#ifndef LOCALE_SYSTEM_DEFAULT
#define LOCALE_SYSTEM_DEFAULT 0x0800u
#endif
#ifndef LOCALE_INVARIANT
#define LOCALE_INVARIANT 0x007Fu
#endif
#ifndef LOCALE_NEUTRAL
#define LOCALE_NEUTRAL 0x0000u
#endif

#define NORM_IGNORECASE 0x00000001u
#define NORM_IGNORENONSPACE 0x00000002u
#define NORM_IGNORESYMBOLS 0x00000004u
#define LINGUISTIC_IGNORECASE 0x00000010u
#define LINGUISTIC_IGNOREDIACRITIC 0x00000020u
#define SORT_STRINGSORT 0x00001000u
#define NORM_IGNOREKANATYPE 0x00010000u
#define NORM_IGNOREWIDTH 0x00020000u
#define NORM_LINGUISTIC_CASING 0x08000000u

#define LCMAP_SORTKEY 0x00000400u

#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu

#define STRSAFE_MAX_CCH 2147483647u
#define STRSAFE_E_INSUFFICIENT_BUFFER QB_HR(0x8007007A)
#define STRSAFE_E_INVALID_PARAMETER QB_HR(0x80070057)
#define STRSAFE_E_END_OF_FILE QB_HR(0x80070026)

extern "C" {
// ---- Code pages ---------------------------------------------------------
// As on the platform: a length of -1 converts through the terminating NUL and
// counts it; an output size of 0 asks for the needed size; a short output
// fails with ERROR_INSUFFICIENT_BUFFER; with MB_ERR_INVALID_CHARS (or
// WC_ERR_INVALID_CHARS) invalid input fails with ERROR_NO_UNICODE_TRANSLATION,
// otherwise it becomes U+FFFD (or the default character). An unknown code
// page fails with ERROR_INVALID_PARAMETER.
QB_API int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int cbMultiByte, LPWSTR wide,
                               int cchWide);
QB_API int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int cchWide, LPSTR multiByte,
                               int cbMultiByte, LPCSTR defaultChar, LPBOOL usedDefaultChar);
QB_API UINT GetACP();
QB_API UINT GetOEMCP();
QB_API BOOL IsValidCodePage(UINT codePage);
QB_API BOOL IsDBCSLeadByte(BYTE testChar);
QB_API BOOL IsDBCSLeadByteEx(UINT codePage, BYTE testChar);

// ---- lstr* --------------------------------------------------------------
QB_API int lstrlenA(LPCSTR s);
QB_API int lstrlenW(LPCWSTR s);
QB_API LPSTR lstrcpyA(LPSTR dest, LPCSTR src);
QB_API LPWSTR lstrcpyW(LPWSTR dest, LPCWSTR src);
// Copies at most n-1 characters and a NUL.
QB_API LPSTR lstrcpynA(LPSTR dest, LPCSTR src, int n);
QB_API LPWSTR lstrcpynW(LPWSTR dest, LPCWSTR src, int n);
QB_API LPSTR lstrcatA(LPSTR dest, LPCSTR src);
QB_API LPWSTR lstrcatW(LPWSTR dest, LPCWSTR src);
// Locale-aware (CompareString of the user's locale); <0, 0, >0.
QB_API int lstrcmpA(LPCSTR a, LPCSTR b);
QB_API int lstrcmpW(LPCWSTR a, LPCWSTR b);
QB_API int lstrcmpiA(LPCSTR a, LPCSTR b);
QB_API int lstrcmpiW(LPCWSTR a, LPCWSTR b);

// Ordinal, case-insensitive per character (simple lower-case mapping, as the
// C runtime compares).
QB_API int _wcsicmp(const WCHAR* a, const WCHAR* b);
QB_API int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n);
// Multibyte compare in the thread's ANSI code page, case-insensitive per
// character (simple lower-case mapping, ordinal order). This is the
// comparison the provider framework uses for object type names.
QB_API int _mbsicmp(const unsigned char* a, const unsigned char* b);

// ---- Case ----------------------------------------------------------------
// A pointer whose high word is zero is one character (returned the same way).
QB_API LPWSTR CharUpperW(LPWSTR s);
QB_API LPWSTR CharLowerW(LPWSTR s);
QB_API DWORD CharUpperBuffW(LPWSTR s, DWORD length);
QB_API DWORD CharLowerBuffW(LPWSTR s, DWORD length);
QB_API LPSTR CharNextA(LPCSTR s);  // next character in the ANSI code page
QB_API LPWSTR CharNextW(LPCWSTR s);

// ---- Comparison -----------------------------------------------------------
// ICU collation of the locale (LOCALE_USER_DEFAULT/SYSTEM_DEFAULT = the
// machine's locale, LOCALE_INVARIANT = root). NORM_IGNORECASE,
// NORM_IGNORENONSPACE, NORM_IGNORESYMBOLS, NORM_IGNOREWIDTH and
// NORM_IGNOREKANATYPE are honoured; strings that collate equal are ordered by
// an ordinal compare of the forms the flags compare, so only strings equal
// under the flags compare equal. Lengths of -1 mean NUL-terminated. Returns
// CSTR_LESS_THAN/EQUAL/GREATER_THAN, or 0 with ERROR_INVALID_PARAMETER /
// ERROR_INVALID_FLAGS.
QB_API int CompareStringW(LCID locale, DWORD flags, LPCWSTR a, int cchA, LPCWSTR b, int cchB);
QB_API int CompareStringA(LCID locale, DWORD flags, LPCSTR a, int cchA, LPCSTR b, int cchB);
QB_API int CompareStringOrdinal(LPCWSTR a, int cchA, LPCWSTR b, int cchB, BOOL ignoreCase);
// LCMAP_SORTKEY, with CompareStringW's flags: the string's sort key as bytes
// into dest (really a BYTE buffer of cchDest bytes; with cchDest 0 only the
// size is returned). Two keys compared byte by byte over their whole length
// (a key that is the start of the other sorts first) give CompareStringW's
// answer for the two strings under the same locale and flags when they
// differ. Equal keys are strings that collate alike; CompareStringW orders
// those by an ordinal compare of what the flags compare (with no flags, the
// strings themselves). Only LCMAP_SORTKEY is supported. Returns the key's
// size in bytes, or 0 with ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_FLAGS or
// ERROR_INVALID_PARAMETER.
QB_API int LCMapStringW(LCID locale, DWORD flags, LPCWSTR src, int cchSrc, LPWSTR dest, int cchDest);

// ---- FormatMessage ----------------------------------------------------------
// FROM_STRING and FROM_SYSTEM (a table of common Win32 and COM messages;
// unknown ids fail with ERROR_MR_MID_NOT_FOUND); FROM_HMODULE alone fails with
// ERROR_RESOURCE_TYPE_NOT_FOUND (modules here carry no message tables).
// Inserts %1..%99 with optional !printf! conversions (s, S, c, d, i, u, x, X, o, and
// I64/l/h size prefixes, width and precision, * taken from the next insert);
// escapes %0 %n %r %t %. %! %% and %space; inserts are never re-expanded.
// With ARGUMENT_ARRAY, `arguments` is really a DWORD_PTR array. With
// ALLOCATE_BUFFER, `buffer` is really an LPSTR*/LPWSTR* that receives a
// LocalAlloc block of at least `size` characters (free it with LocalFree).
// Returns the characters stored without the NUL, 0 on failure.
QB_API DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                            DWORD size, va_list* arguments);
QB_API DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                            DWORD size, va_list* arguments);

// ---- Bounded printf -----------------------------------------------------------
// The counted-buffer formatter: the output is always NUL-terminated (when the
// size is not 0); truncation gives STRSAFE_E_INSUFFICIENT_BUFFER, a size of 0
// or above STRSAFE_MAX_CCH gives STRSAFE_E_INVALID_PARAMETER. In the W forms
// %s and %c take UTF-16 (WCHAR*, WCHAR) and %S and %C take 8-bit text; in the
// A forms %s/%c take 8-bit text and %S/%C UTF-16. %ls/%ws always mean UTF-16,
// %hs always 8-bit. %n is refused.
QB_API HRESULT StringCchPrintfA(LPSTR dest, size_t cchDest, LPCSTR format, ...);
QB_API HRESULT StringCchPrintfW(LPWSTR dest, size_t cchDest, LPCWSTR format, ...);
QB_API HRESULT StringCbPrintfA(LPSTR dest, size_t cbDest, LPCSTR format, ...);
QB_API HRESULT StringCbPrintfW(LPWSTR dest, size_t cbDest, LPCWSTR format, ...);
QB_API HRESULT StringCchVPrintfA(LPSTR dest, size_t cchDest, LPCSTR format, va_list args);
QB_API HRESULT StringCchVPrintfW(LPWSTR dest, size_t cchDest, LPCWSTR format, va_list args);
QB_API HRESULT StringCbVPrintfA(LPSTR dest, size_t cbDest, LPCSTR format, va_list args);
QB_API HRESULT StringCbVPrintfW(LPWSTR dest, size_t cbDest, LPCWSTR format, va_list args);
QB_API HRESULT StringCchCopyA(LPSTR dest, size_t cchDest, LPCSTR src);
QB_API HRESULT StringCchCopyW(LPWSTR dest, size_t cchDest, LPCWSTR src);
QB_API HRESULT StringCchCopyNA(LPSTR dest, size_t cchDest, LPCSTR src, size_t cchToCopy);
QB_API HRESULT StringCchCopyNW(LPWSTR dest, size_t cchDest, LPCWSTR src, size_t cchToCopy);
QB_API HRESULT StringCbCopyA(LPSTR dest, size_t cbDest, LPCSTR src);
QB_API HRESULT StringCbCopyW(LPWSTR dest, size_t cbDest, LPCWSTR src);
QB_API HRESULT StringCchCatA(LPSTR dest, size_t cchDest, LPCSTR src);
QB_API HRESULT StringCchCatW(LPWSTR dest, size_t cchDest, LPCWSTR src);
QB_API HRESULT StringCbCatA(LPSTR dest, size_t cbDest, LPCSTR src);
QB_API HRESULT StringCbCatW(LPWSTR dest, size_t cbDest, LPCWSTR src);
// STRSAFE_E_INVALID_PARAMETER when no NUL is found within cchMax.
QB_API HRESULT StringCchLengthA(LPCSTR s, size_t cchMax, size_t* length);
QB_API HRESULT StringCchLengthW(LPCWSTR s, size_t cchMax, size_t* length);
QB_API HRESULT StringCbLengthA(LPCSTR s, size_t cbMax, size_t* length);
QB_API HRESULT StringCbLengthW(LPCWSTR s, size_t cbMax, size_t* length);

// ---- Environment (per machine) ------------------------------------------------
// The desktop starts with SystemRoot, windir, SystemDrive, ProgramFiles,
// CommonProgramFiles, ProgramData, ALLUSERSPROFILE, USERPROFILE, USERNAME,
// HOMEDRIVE, HOMEPATH, APPDATA, LOCALAPPDATA, TEMP, TMP and COMPUTERNAME
// (C:\Windows, C:\Program Files, C:\Users\user, ...); the device starts empty.
// Names are case-insensitive; an unknown %VAR% is left as it stands.
// Returns the size needed including the NUL (characters; bytes for A).
QB_API DWORD ExpandEnvironmentStringsA(LPCSTR src, LPSTR dest, DWORD size);
QB_API DWORD ExpandEnvironmentStringsW(LPCWSTR src, LPWSTR dest, DWORD size);
QB_API DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
QB_API DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// A NULL value removes the variable.
QB_API BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value);
QB_API BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
}
