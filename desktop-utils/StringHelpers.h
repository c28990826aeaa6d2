// The library's text helpers: the UTF-16 forms of the shared resource-string
// and format helpers, code-page conversion of the 8-bit exports' arguments,
// and escaping of inserts placed in XML.
#pragma once

#include <TextHelpers.h>
#include <win/types.h>

#include <string>

// String `id` of this library's own string table ("" when it has none);
// texts of any length.
std::u16string LoadResourceString(UINT id);
// Formats a FormatMessage template with UTF-16 inserts (%1, %2, ...); a NULL
// template or a failed formatting leaves `out` unchanged.
void FormatMessageToString(std::u16string& out, LPCWSTR templ, ...);
// 8-bit text of the calling thread's ANSI code page to UTF-16, and back.
std::u16string WidenThreadAcp(LPCSTR text);
std::string NarrowThreadAcp(LPCWSTR text);
