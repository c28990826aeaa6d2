// Locale information of the current machine (GetLocaleInfoW and its 8-bit
// form GetLocaleInfoA, which converts with the ANSI code page).
//
// LOCALE_IFIRSTDAYOFWEEK (0 = Monday ... 6 = Sunday) is a machine setting:
// qb::SetFirstDayOfWeek fixes it; otherwise it is the first day of the week
// of the machine's locale (qb::Machine::Locale) as ICU knows it.
// LOCALE_SLIST (the list separator) of the machine's own locale is the
// machine's setting when qb::SetListSeparator made one; otherwise, and for
// other locales, the locale's: a semicolon where the locale writes decimal
// numbers with a comma, a comma elsewhere.
// Other LCTYPEs fail with ERROR_INVALID_FLAGS.
//
// Failure injection (qb/faults.h, Win32 error code): "GetLocaleInfo".
#pragma once

#include <win/strings.h>
#include <win/types.h>

using LCTYPE = DWORD;

#define LOCALE_NOUSEROVERRIDE 0x80000000u
#define LOCALE_RETURN_NUMBER 0x20000000u
#define LOCALE_SLIST 0x0000000Cu
#define LOCALE_IFIRSTDAYOFWEEK 0x0000100Cu

extern "C" {
// The value as text ("6"), or with LOCALE_RETURN_NUMBER as a DWORD stored in
// lpLCData (the count returned is then 2, in WCHARs). cchData 0 asks for the
// size. 0 on failure (ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_FLAGS,
// ERROR_INVALID_PARAMETER).
QB_API int GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData);
// cchData counts bytes (and LOCALE_RETURN_NUMBER answers 4 of them).
QB_API int GetLocaleInfoA(LCID Locale, LCTYPE LCType, LPSTR lpLCData, int cchData);
}
