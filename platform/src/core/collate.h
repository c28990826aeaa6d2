// Internal: the collation engine behind CompareStringW and VarBstrCmp.
#pragma once

#include <win/types.h>

#include <string_view>

namespace qb::core {

// ICU collation of the locale under the CompareString flags; collation ties
// are broken by an ordinal compare of the forms the flags compare. *result is
// -1, 0 or 1. False with *error (ERROR_INVALID_FLAGS, ...) on bad input.
bool Collate(LCID lcid, DWORD flags, std::u16string_view a, std::u16string_view b, int* result, DWORD* error);
// The sort key of a string under the same locale and flags: bytes that
// compare (lexicographically, whole length) as Collate compares the strings,
// but for Collate's ties, which have equal keys. Written to dest when it
// holds capacity bytes or more (dest may be null); answers the key's size,
// or 0 with *error on bad input.
int SortKey(LCID lcid, DWORD flags, std::u16string_view s, BYTE* dest, int capacity, DWORD* error);
// Ordinal compare after simple lower-case mapping per code unit, over at most
// `limit` units; <0, 0, >0.
int CompareNoCase(std::u16string_view a, std::u16string_view b, size_t limit);

}  // namespace qb::core
