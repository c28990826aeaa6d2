// Reading one string value of the desktop registry into a fixed buffer.
#pragma once

#include <win/windows.h>

// Reads the value `lpszValue` of root\subkey (root itself without a subkey)
// into lpszDest, which holds cchDest characters with the NUL. REG_SZ is
// copied; REG_EXPAND_SZ has its environment references expanded and every
// double quote removed. Another type gives HRESULT_FROM_WIN32
// (ERROR_INVALID_DATA); a text that does not fit gives
// HRESULT_FROM_WIN32(ERROR_MORE_DATA); registry failures give
// HRESULT_FROM_WIN32 of their error. The destination changes only on S_OK.
HRESULT ReadRegistryString(HKEY hRoot, LPCSTR lpszSubKey, LPCSTR lpszValue, char* lpszDest, UINT cchDest);
