// The address book's values as its file keeps them, and the conversions
// between them and the SPropValues callers pass and receive.
//
// A kept value is the device store's form (device/mapi_engine.h,
// StoredValue: integers little-endian, texts without terminator) with texts
// always in UTF-16LE (PT_UNICODE); a multi-valued value is a u32 count, then
// per value a u32 byte count and that value's bytes. Every record read back
// from the file is checked against its type before it is used: a record
// whose lengths do not add up is treated as missing.
#pragma once

#include <desktop/wab.h>

#include "device/mapi_engine.h"

#include <vector>

namespace qb::wab {

using devmapi::StoredValue;

// Whether the bytes are a whole, well-formed value of the tag's type (one of
// the types the book keeps).
bool IsWellFormed(ULONG tag, const BYTE* bytes, size_t size);
inline bool IsWellFormed(const StoredValue& v) { return IsWellFormed(v.tag, v.bytes.data(), v.bytes.size()); }

// The values of a well-formed multi-valued record; false when the lengths do
// not add up (nothing is read past the end).
bool SplitValues(const BYTE* bytes, size_t size, std::vector<std::vector<BYTE>>* values);

// A caller's value in the kept form: 8-bit texts are converted with the
// machine's ANSI code page. MAPI_E_INVALID_TYPE for a type the book does not
// keep, MAPI_E_INVALID_PARAMETER for a value without its data.
HRESULT FromPropValue(const SPropValue& v, StoredValue* out);

// The tag a kept value answers under for the tag asked for (PT_UNSPECIFIED:
// its own type, texts 8-bit unless `unicode`); 0 when the types do not match.
ULONG AnswerTag(const StoredValue& v, ULONG wanted, bool unicode);

// Fills *out with the kept value as `tag` (from AnswerTag), allocating its
// texts and bytes "more" onto parent (a MAPI buffer).
HRESULT ToPropValue(const StoredValue& v, ULONG tag, void* parent, SPropValue* out);

}  // namespace qb::wab
