// UTF-16 to 8-bit text (the ANSI code page) and back, for the providers'
// 8-bit inside.
#pragma once

#include <win/windows.h>

#include <string>

// Converts cch characters of text (-1: up to and including its NUL) into a
// new NUL-terminated 8-bit text that the caller frees with delete[]. NULL for
// an empty text or a failed conversion. *pcbSize (when given) receives the
// size of the converted text with its NUL (for -1: the converter's count,
// also when the text is empty).
char* ToAnsiString(LPCWSTR lpszText, UINT* pcbSize, int cch);

// An 8-bit text widened with a code page (CP_ACP, CP_THREAD_ACP); empty for
// NULL, an empty text or a failed conversion.
std::u16string ToWideString(LPCSTR lpszText, UINT codePage);
