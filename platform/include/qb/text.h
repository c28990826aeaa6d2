// UTF-8 / UTF-16 helpers used by the stand-ins and the harness. Malformed
// input is replaced with U+FFFD rather than dropped or truncated.
#pragma once

#include <win/types.h>

#include <string>
#include <string_view>

namespace qb {

QB_API std::string ToUtf8(std::u16string_view s);
QB_API std::u16string ToUtf16(std::string_view s);
// Simple (per code unit, ASCII + Latin/Unicode simple folding) upper casing
// used for case-insensitive names: registry keys, file names, module names.
QB_API std::u16string FoldCase(std::u16string_view s);
QB_API bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
QB_API bool EqualsNoCaseA(std::string_view a, std::string_view b);  // UTF-8
// Length of a NUL-terminated UTF-16 string (0 for NULL).
QB_API size_t WLen(const WCHAR* s);
inline std::u16string_view WView(const WCHAR* s) { return s ? std::u16string_view(s, WLen(s)) : std::u16string_view(); }

}  // namespace qb
