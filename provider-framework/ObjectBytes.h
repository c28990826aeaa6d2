// Object bytes: the persisted identity of an item or folder, which the
// manager keeps between synchronizations and hands back through
// BytesToObject. Little-endian and packed:
//
//     0  u16  version (3)
//     2  u32  object kind
//     6  ...  the kind's data
//
// Fields are written and read byte by byte: the kind starts unaligned.
#pragma once

#include <win/types.h>

constexpr WORD OBJECT_BYTES_VERSION = 3;
constexpr UINT OBJECT_BYTES_HEADER = 6;

// Writes the header at lpb; returns its size.
UINT WriteObjectHeader(LPBYTE lpb, UINT uKind);
// The kind of a record of at least OBJECT_BYTES_HEADER bytes.
UINT ReadObjectKind(const BYTE* lpb);

void PutObjectU32(LPBYTE p, DWORD v);
DWORD GetObjectU32(const BYTE* p);
