// Arbitrary bytes as a property packet: read exactly the count's properties,
// touch every byte that each returned value claims, and write what was read
// into a new packet, which must read back the same way.
#include "PacketCodec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes a returned value spans, by its type code, as a caller would use them.
size_t ValueBytes(DWORD tag, const BYTE* v) {
    switch (PacketTagType(tag)) {
    case PKT_TYPE_I2:
    case PKT_TYPE_UI2:
        return 2;
    case PKT_TYPE_I4:
    case PKT_TYPE_R4:
    case PKT_TYPE_BOOLEAN:
    case PKT_TYPE_UI4:
        return 4;
    case PKT_TYPE_R8:
    case PKT_TYPE_FILETIME:
        return 8;
    case PKT_TYPE_UNICODE: {
        size_t n = 0;
        while (PacketReadU16(v + n)) n += 2;
        return n + 2;
    }
    case PKT_TYPE_BLOB:
    case PKT_TYPE_STREAM:
    case PKT_TYPE_BINARY:
        return 4 + static_cast<size_t>(PacketBlobSize(v));
    default:
        return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > PACKET_MAX_SIZE) return 0;
    CPacketReader reader;
    BeginReadPacket(&reader, data, static_cast<UINT>(size));
    const DWORD count = ReadPacketCount(&reader);

    CPacketBuffer copy;
    if (!ResetPacket(&copy, static_cast<UINT>(size) + 4)) abort();
    volatile BYTE sink = 0;
    CPacketWalk walk(&reader, count);
    for (const auto& [tag, value] : walk) {
        const BYTE* v = static_cast<const BYTE*>(value);
        if (reader.m_pCursor < v || reader.m_pCursor > reader.m_pEnd) abort();
        const size_t n = ValueBytes(tag, v);
        if (v + n > reader.m_pEnd) abort();
        for (size_t i = 0; i < n; ++i) sink = sink + v[i];

        // Re-encode the value; a text is copied out first (the packet's may be
        // misaligned for a WCHAR pointer).
        HRESULT hr;
        const WORD type = PacketTagType(tag);
        if (type == PKT_TYPE_UNICODE) {
            WCHAR* text = static_cast<WCHAR*>(malloc(n));
            memcpy(text, v, n);
            hr = AppendProperty(&copy, tag, text);
            free(text);
        } else if (type == PKT_TYPE_BLOB || type == PKT_TYPE_STREAM || type == PKT_TYPE_BINARY) {
            PACKETBLOB blob = {PacketBlobSize(v), PacketBlobBytes(v)};
            hr = AppendProperty(&copy, tag, &blob);
        } else {
            hr = AppendProperty(&copy, tag, v);
        }
        if (hr != S_OK) abort();  // whatever was read fits again
    }
    CPacketWalk again(copy.m_pStart, PacketSize(&copy));
    if (again.Count() != walk.Walked()) abort();
    while (again.Next()) {
    }
    if (!again.Complete() || again.Cursor() != copy.m_pStart + PacketSize(&copy)) abort();
    return 0;
}
