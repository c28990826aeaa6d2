/*
 * Packs object headers byte by byte with shifts, so host byte order and pointer alignment do not
 * matter.
 */
#include "ObjectBytes.h"

UINT WriteObjectHeader(LPBYTE lpb, UINT uKind) {
    lpb[0] = static_cast<BYTE>(OBJECT_BYTES_VERSION);
    lpb[1] = static_cast<BYTE>(OBJECT_BYTES_VERSION >> 8);
    PutObjectU32(lpb + 2, uKind);
    return OBJECT_BYTES_HEADER;
}

UINT ReadObjectKind(const BYTE* lpb) { return GetObjectU32(lpb + 2); }

void PutObjectU32(LPBYTE p, DWORD v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

DWORD GetObjectU32(const BYTE* p) {
    // Each byte is widened before its shift: as int, 0x80 << 24 would overflow.
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}
