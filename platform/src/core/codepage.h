// Internal code-page helpers shared by the core stand-ins.
#pragma once

#include <win/types.h>

#include <string>
#include <string_view>

namespace qb::core {

// CP_ACP/CP_THREAD_ACP/CP_OEMCP/CP_MACCP to the current machine's number.
UINT ResolveCodePage(UINT cp);
UINT OemCodePage();
bool CodePageKnown(UINT cp);
// Whole-string conversions; return a Win32 error (0 on success). strict:
// invalid input fails with ERROR_NO_UNICODE_TRANSLATION.
DWORD ToWide(UINT cp, std::string_view in, bool strict, std::u16string* out);
DWORD ToMultiByte(UINT cp, std::u16string_view in, bool strict, const char* defaultChar, bool* usedDefault,
                  std::string* out);
bool IsLeadByte(UINT cp, BYTE b);

}  // namespace qb::core
