// Internal: the collation engine behind CompareStringW and VarBstrCmp.
#pragma once

#include <win/types.h>

#include <string>
#include <string_view>

namespace qb::core {

// ICU collation of the locale under the CompareString flags; collation ties
// are broken by an ordinal compare of the forms the flags compare. *result is
// -1, 0 or 1. False with *error (ERROR_INVALID_FLAGS, ...) on bad input.
bool Collate(LCID lcid, DWORD flags, std::u16string_view a, std::u16string_view b, int* result, DWORD* error);
// The sort key of a string under the same locale and flags: bytes that
// compare (lexicographically, whole length) as Collate compares the strings,
// but for Collate's ties, which have equal keys. False with *error on bad
// input.
bool SortKey(LCID lcid, DWORD flags, std::u16string_view s, std::string* key, DWORD* error);
// Ordinal compare after simple lower-case mapping per code unit, over at most
// `limit` units; <0, 0, >0.
int CompareNoCase(std::u16string_view a, std::u16string_view b, size_t limit);

}  // namespace qb::core
