// 8-bit texts from the module's resource instance and the formatting helpers
// built on them.
#pragma once

#include <win/windows.h>

#include <cstdarg>
#include <string>

// The string `uID` of the resource instance, whatever its length; empty when
// it is missing.
std::string LoadResourceString(UINT uID);

// Formats the resource string `uID` as a message template (%1, %2, ... are
// the 8-bit text inserts in argument order). A missing or empty template
// leaves strOut unchanged.
void FormatResourceString(std::string& strOut, UINT uID, ...);

// Formats a message template with 8-bit text inserts (%1, %2, ...). A NULL
// template or a failed formatting leaves strOut unchanged.
void FormatMessageToString(std::string& strOut, LPCSTR lpszTemplate, ...);
void FormatMessageToStringV(std::string& strOut, LPCSTR lpszTemplate, va_list args);

// printf formatting with the counted-buffer formatter, growing the buffer
// until the text fits. A failure (an empty format among them) leaves strOut
// unchanged.
void FormatString(std::string& strOut, LPCSTR lpszFormat, ...);
