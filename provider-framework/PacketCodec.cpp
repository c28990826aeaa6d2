#include "PacketCodec.h"

#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

PacketReallocFn g_realloc = nullptr;

void* ReallocBlock(void* block, size_t size) {
    return g_realloc ? g_realloc(block, size) : std::realloc(block, size);
}

constexpr ULONGLONG Padded(ULONGLONG size) { return (size + 3) & ~static_cast<ULONGLONG>(3); }

// A value copied out of the packet: values sit 4-aligned at best.
template <class T>
T Load(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

DWORD LoadU32(const BYTE* p) { return Load<DWORD>(p); }

void StoreU32(BYTE* p, DWORD v) { std::memcpy(p, &v, sizeof v); }

// Text is a large share of a packet's bytes, and finding its NUL must not
// cost much more than copying it: both scans below look at 16 bytes (eight
// units) per step, with the compiler's portable vector types.
using Units8 = WORD __attribute__((vector_size(16)));

__attribute__((no_sanitize("address", "thread"))) bool HasNulUnit(const void* p16) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(static_cast<const __m128i*>(p16));
    return _mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_setzero_si128())) != 0;
#else
    Units8 v;
    __builtin_memcpy(&v, p16, sizeof v);
    const Units8 zero = {};
    const Units8 hit = v == zero;
    ULONGLONG halves[2];
    __builtin_memcpy(halves, &hit, sizeof halves);
    return (halves[0] | halves[1]) != 0;
#endif
}

// Number of UTF-16 units before the first NUL unit in [p, p + 2 * units), or
// units when there is none.
size_t FindNulUnit(const BYTE* p, size_t units) {
    size_t i = 0;
    for (; i + 8 <= units; i += 8)
        if (HasNulUnit(p + 2 * i)) break;
    for (; i < units; ++i)
        if (PacketReadU16(p + 2 * i) == 0) return i;
    return units;
}

// Length in units of a caller's NUL-terminated text. Once the pointer is
// 16-aligned it reads whole aligned blocks: such a block never crosses a
// page, so looking at the units after the NUL inside the last block is
// harmless, which the address and thread sanitizers cannot know (hence the
// attribute: both would report the bytes after the text's block as freed).
__attribute__((no_sanitize("address", "thread"))) size_t TextLength(const WCHAR* text) {
    const WCHAR* p = text;
    if (reinterpret_cast<uintptr_t>(p) & 1) {  // not even 2-aligned: unit by unit
        while (PacketReadU16(p)) ++p;
        return static_cast<size_t>(p - text);
    }
    for (; reinterpret_cast<uintptr_t>(p) & 15; ++p)
        if (!*p) return static_cast<size_t>(p - text);
    while (!HasNulUnit(p)) p += 8;
    while (*p) ++p;
    return static_cast<size_t>(p - text);
}

// Size of the value that AppendProperty writes for tag; false when a value
// is required and missing. 64-bit so that a blob count near 4 GB cannot wrap.
bool WriteValueSize(DWORD tag, const void* value, ULONGLONG* size) {
    switch (PacketTagType(tag)) {
    case PKT_TYPE_I2:
    case PKT_TYPE_UI2:
        *size = 2;
        return value != nullptr;
    case PKT_TYPE_I4:
    case PKT_TYPE_R4:
    case PKT_TYPE_BOOLEAN:
    case PKT_TYPE_UI4:
        *size = 4;
        return value != nullptr;
    case PKT_TYPE_R8:
    case PKT_TYPE_FILETIME:
        *size = 8;
        return value != nullptr;
    case PKT_TYPE_UNICODE: {
        const WCHAR* text = static_cast<const WCHAR*>(value);
        const size_t len = text ? TextLength(text) : 0;
        *size = 2 * (static_cast<ULONGLONG>(len) + 1);
        return true;
    }
    case PKT_TYPE_BLOB:
    case PKT_TYPE_STREAM:
    case PKT_TYPE_BINARY: {
        const PACKETBLOB* blob = static_cast<const PACKETBLOB*>(value);
        *size = 4 + (blob ? static_cast<ULONGLONG>(blob->cb) : 0);
        return !blob || blob->cb == 0 || blob->pb != nullptr;
    }
    default:
        *size = 0;
        return true;
    }
}

}  // namespace

CPacketBuffer::~CPacketBuffer() { FreePacket(this); }

void SetPacketReallocForTesting(PacketReallocFn fn) { g_realloc = fn; }

void FreePacket(CPacketBuffer* writer) {
    std::free(writer->m_pStart);
    writer->m_pStart = nullptr;
    writer->m_pCursor = nullptr;
    writer->m_cbCapacity = 0;
    writer->m_cbReserve = 0;
}

BYTE* ResetPacket(CPacketBuffer* writer, UINT cbRecommend) {
    if (cbRecommend == 0) {
        FreePacket(writer);
        return nullptr;
    }
    UINT size = cbRecommend < 4 ? 4 : cbRecommend;
    if (size > PACKET_MAX_SIZE) size = PACKET_MAX_SIZE;
    // The block held is big enough: it becomes the new block. Handlers reset
    // once per object, and handing a large block back to the heap each time
    // (and clearing it again) costs more than building the packet. Only the
    // count word needs clearing: every byte that becomes part of a packet is
    // written, padding included.
    writer->m_cbReserve = 0;
    if (writer->m_pStart && writer->m_cbCapacity >= size) {
        StoreU32(writer->m_pStart, 0);
        writer->m_pCursor = writer->m_pStart + 4;
        return writer->m_pStart;
    }
    FreePacket(writer);
    BYTE* block = static_cast<BYTE*>(std::calloc(size, 1));
    if (!block) return nullptr;
    writer->m_pStart = block;
    writer->m_pCursor = block + 4;
    writer->m_cbCapacity = size;
    return block;
}

void SetPacketReserve(CPacketBuffer* writer, UINT cbReserve) {
    writer->m_cbReserve = cbReserve < PACKET_MAX_SIZE ? cbReserve : PACKET_MAX_SIZE;
}

ULONGLONG PacketPropertySize(ULONGLONG valueBytes) { return 4 + Padded(valueBytes); }

HRESULT GrowPacket(CPacketBuffer* writer, UINT need) {
    if (!writer->m_pStart) return E_FAIL;
    const size_t used = static_cast<size_t>(writer->m_pCursor - writer->m_pStart);
    const ULONGLONG total = static_cast<ULONGLONG>(used) + need;
    if (total > PACKET_MAX_SIZE - writer->m_cbReserve) return E_POINTER;
    if (total <= writer->m_cbCapacity) return S_OK;
    const UINT newCapacity = static_cast<UINT>(total) + PACKET_GROW_SPARE;
    BYTE* block = static_cast<BYTE*>(ReallocBlock(writer->m_pStart, newCapacity));
    if (!block) {
        // The packet is lost; the old block must not leak with it.
        FreePacket(writer);
        return E_OUTOFMEMORY;
    }
    writer->m_pStart = block;
    writer->m_pCursor = block + used;
    writer->m_cbCapacity = newCapacity;
    return S_OK;
}

HRESULT AppendProperty(CPacketBuffer* writer, DWORD tag, const void* value) {
    if (!writer->m_pStart) return E_FAIL;
    ULONGLONG valueSize = 0;
    if (!WriteValueSize(tag, value, &valueSize)) return E_INVALIDARG;
    const ULONGLONG need = 4 + Padded(valueSize);
    if (need > PACKET_MAX_SIZE) return E_POINTER;
    const ULONGLONG total = static_cast<ULONGLONG>(writer->m_pCursor - writer->m_pStart) + need;
    if (total > writer->m_cbCapacity || total > PACKET_MAX_SIZE - writer->m_cbReserve) {
        HRESULT hr = GrowPacket(writer, static_cast<UINT>(need));
        if (FAILED(hr)) return hr;
    }

    BYTE* p = writer->m_pCursor;
    StoreU32(p, tag);
    p += 4;
    const size_t padded = static_cast<size_t>(Padded(valueSize));
    if (padded != 0) {
        // Clear the last word first: it holds the padding, if any, and the
        // value overwrites the rest of it.
        StoreU32(p + padded - 4, 0);
        const WORD type = PacketTagType(tag);
        if (type == PKT_TYPE_BLOB || type == PKT_TYPE_STREAM || type == PKT_TYPE_BINARY) {
            const PACKETBLOB* blob = static_cast<const PACKETBLOB*>(value);
            const DWORD cb = blob ? blob->cb : 0;
            StoreU32(p, cb);
            if (cb) std::memcpy(p + 4, blob->pb, cb);
        } else if (type == PKT_TYPE_UNICODE) {
            if (value)
                std::memcpy(p, value, static_cast<size_t>(valueSize));
            else
                StoreU32(p, 0);
        } else if (valueSize == 2) {  // the fixed sizes, copied with constant sizes
            std::memcpy(p, value, 2);
        } else if (valueSize == 4) {
            std::memcpy(p, value, 4);
        } else {
            std::memcpy(p, value, 8);
        }
        p += padded;
    }
    writer->m_pCursor = p;
    StoreU32(writer->m_pStart, LoadU32(writer->m_pStart) + 1);
    return S_OK;
}

UINT PacketSize(const CPacketBuffer* writer) {
    return writer->m_pStart ? static_cast<UINT>(writer->m_pCursor - writer->m_pStart) : 0;
}

DWORD PacketCount(const CPacketBuffer* writer) { return writer->m_pStart ? LoadU32(writer->m_pStart) : 0; }

void BeginReadPacket(CPacketReader* reader, const BYTE* packet, UINT size) {
    if (!packet) size = 0;
    reader->m_pStart = packet;
    reader->m_pEnd = packet ? packet + size : nullptr;
    // A packet shorter than its count word has no properties: the cursor
    // never starts beyond the end.
    reader->m_pCursor = packet ? packet + (size < 4 ? size : 4) : nullptr;
}

DWORD ReadPacketCount(const CPacketReader* reader) {
    if (!reader->m_pStart || reader->m_pEnd - reader->m_pStart < 4) return 0;
    return LoadU32(reader->m_pStart);
}

const void* ReadProperty(CPacketReader* reader, DWORD* tag) {
    if (!tag) return nullptr;
    const BYTE* cursor = reader->m_pCursor;
    const BYTE* end = reader->m_pEnd;
    if (!cursor || end - cursor < 4) return nullptr;
    *tag = LoadU32(cursor);
    cursor += 4;
    const size_t left = static_cast<size_t>(end - cursor);

    ULONGLONG size = 0;
    switch (PacketTagType(*tag)) {
    case PKT_TYPE_I2:
    case PKT_TYPE_UI2:
        size = 2;
        break;
    case PKT_TYPE_I4:
    case PKT_TYPE_R4:
    case PKT_TYPE_BOOLEAN:
    case PKT_TYPE_UI4:
        size = 4;
        break;
    case PKT_TYPE_R8:
    case PKT_TYPE_FILETIME:
        size = 8;
        break;
    case PKT_TYPE_UNICODE: {
        const size_t units = left / 2;
        const size_t len = FindNulUnit(cursor, units);
        size = len < units ? 2 * (static_cast<ULONGLONG>(len) + 1) : static_cast<ULONGLONG>(left) + 1;
        break;
    }
    case PKT_TYPE_BLOB:
    case PKT_TYPE_STREAM:
    case PKT_TYPE_BINARY:
        size = left < 4 ? 5 : 4 + static_cast<ULONGLONG>(LoadU32(cursor));
        break;
    default:
        size = 0;
        break;
    }
    if (size > left) {
        reader->m_pCursor = end;
        return nullptr;
    }
    const ULONGLONG padded = Padded(size);
    reader->m_pCursor = padded > left ? end : cursor + padded;
    return cursor;
}

CPacketWalk::CPacketWalk(const BYTE* packet, UINT size) : m_pReader(&m_reader) {
    BeginReadPacket(&m_reader, packet, size);
    m_count = ReadPacketCount(&m_reader);
}

CPacketWalk::CPacketWalk(CPacketReader* reader, DWORD count) : m_pReader(reader), m_count(count) {}

bool CPacketWalk::Next() {
    if (m_ended) return false;
    // The count reached: nothing more is read, whatever bytes follow.
    const void* value = m_walked < m_count ? ReadProperty(m_pReader, &m_current.tag) : nullptr;
    if (!value) {
        m_ended = true;
        m_current = {0, nullptr};
        return false;
    }
    m_current.value = value;
    ++m_walked;
    return true;
}

WORD PacketReadU16(const void* value) { return Load<WORD>(value); }

DWORD PacketReadU32(const void* value) { return Load<DWORD>(value); }

ULONGLONG PacketReadU64(const void* value) { return Load<ULONGLONG>(value); }

float PacketReadFloat(const void* value) { return Load<float>(value); }

double PacketReadDouble(const void* value) { return Load<double>(value); }

FILETIME PacketReadFileTime(const void* value) {
    FILETIME v;
    std::memcpy(&v.dwLowDateTime, value, 4);
    std::memcpy(&v.dwHighDateTime, static_cast<const BYTE*>(value) + 4, 4);
    return v;
}
