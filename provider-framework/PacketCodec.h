// Property packet codec: the one format in which every object travels
// between a desktop provider and the device provider.
//
// Layout (little-endian): u32 property count, then per property a u32 tag
// (property id << 16 | type code) followed by the value, padded with zero
// bytes to a multiple of 4. No header besides the count, no terminator. A
// packet is at most PACKET_MAX_SIZE bytes.
//
// This file and PacketCodec.cpp depend on nothing but the base types and the
// C runtime heap, so that the device provider compiles the same codec. Text
// values are UTF-16 everywhere.
//
// Values inside a packet are only 4-aligned (and not even that when the
// packet itself sits at an odd address): read them with the PacketRead*
// helpers below, which copy with memcpy, never by dereferencing a cast.
#pragma once

#include <win/types.h>

// The whole packet, count included, never exceeds this many bytes.
constexpr UINT PACKET_MAX_SIZE = 260000;
// Spare bytes added whenever the block has to grow.
constexpr UINT PACKET_GROW_SPARE = 1024;

// Type codes (low 16 bits of a tag): those shared by MAPI property types and
// CE database value types.
constexpr WORD PKT_TYPE_I2 = 2;
constexpr WORD PKT_TYPE_I4 = 3;
constexpr WORD PKT_TYPE_R4 = 4;
constexpr WORD PKT_TYPE_R8 = 5;
constexpr WORD PKT_TYPE_BOOLEAN = 11;
constexpr WORD PKT_TYPE_UI2 = 18;
constexpr WORD PKT_TYPE_UI4 = 19;
constexpr WORD PKT_TYPE_STRING8 = 30;  // not carried: written as the tag alone
constexpr WORD PKT_TYPE_UNICODE = 31;
constexpr WORD PKT_TYPE_FILETIME = 64;
constexpr WORD PKT_TYPE_BLOB = 65;
constexpr WORD PKT_TYPE_STREAM = 100;
constexpr WORD PKT_TYPE_BINARY = 258;

constexpr DWORD PacketTag(WORD id, WORD type) { return (static_cast<DWORD>(id) << 16) | type; }
constexpr WORD PacketTagType(DWORD tag) { return static_cast<WORD>(tag & 0xFFFF); }
constexpr WORD PacketTagId(DWORD tag) { return static_cast<WORD>(tag >> 16); }

// The {count, bytes} shape that AppendProperty takes for types 65, 100 and
// 258: the layout of a MAPI binary and of a CE blob alike.
struct PACKETBLOB {
    DWORD cb;
    const BYTE* pb;
};

// Packet writer: one heap block holding the packet being built. The count
// word at the start is the number of properties appended; the packet handed
// out is [start, cursor). The block stays the writer's own until the next
// ResetPacket or the writer's destruction.
class CPacketBuffer {
public:
    CPacketBuffer() = default;
    ~CPacketBuffer();
    CPacketBuffer(const CPacketBuffer&) = delete;
    CPacketBuffer& operator=(const CPacketBuffer&) = delete;

    BYTE* m_pStart = nullptr;   // the block, NULL when the writer holds none
    BYTE* m_pCursor = nullptr;  // end of the last property written
    UINT m_cbCapacity = 0;      // bytes allocated for the block
    UINT m_cbReserve = 0;       // bytes of the limit kept for the closing properties
};

// Packet reader: a packet owned by somebody else, read in place.
struct CPacketReader {
    const BYTE* m_pStart = nullptr;
    const BYTE* m_pEnd = nullptr;
    const BYTE* m_pCursor = nullptr;
};

// Frees any block held. cbRecommend 0 leaves the writer without a block and
// returns NULL; otherwise a zeroed block of max(cbRecommend, 4) bytes
// (never more than the packet limit: nothing past it is ever written) with
// count 0 and the cursor at byte 4, and no reserve. NULL when memory is
// exhausted.
BYTE* ResetPacket(CPacketBuffer* writer, UINT cbRecommend);

// Keeps the last cbReserve bytes of the limit free: until the reserve is
// set back to 0, a property that would reach into them is refused as one
// past the limit (E_POINTER). A writer that closes its packet with
// properties of its own (what it had to leave out, say) reserves their room
// first, so that a full packet can still be closed.
void SetPacketReserve(CPacketBuffer* writer, UINT cbReserve);

// Frees the block; the writer is left empty.
void FreePacket(CPacketBuffer* writer);

// Makes room for need more bytes at the cursor. E_FAIL without a block,
// E_POINTER when the packet would pass PACKET_MAX_SIZE less the reserve
// (nothing changed),
// E_OUTOFMEMORY when the block cannot grow (the block is freed: the packet
// is lost and the writer holds nothing until the next reset).
HRESULT GrowPacket(CPacketBuffer* writer, UINT need);

// Appends one property and adds 1 to the count. The value by type code:
// 2/18 a pointer to 2 bytes; 3/4/11/19 to 4 bytes; 5/64 to 8 bytes (these
// need a value: NULL is E_INVALIDARG); 31 a NUL-terminated UTF-16 text, NULL
// meaning the empty text; 65/100/258 a PACKETBLOB (or any {u32 count,
// pointer} record of that layout), NULL meaning a count of 0; any other
// code ignores the value and writes the tag alone.
// E_FAIL without a block, E_POINTER past the limit (less the reserve),
// E_OUTOFMEMORY; nothing is written on failure.
HRESULT AppendProperty(CPacketBuffer* writer, DWORD tag, const void* value);

// The bytes a property of this tag takes in a packet (its tag, its value
// and the padding) when its value has valueBytes bytes: 4 + the value
// rounded up to a multiple of 4.
ULONGLONG PacketPropertySize(ULONGLONG valueBytes);

// Size of the packet built so far (0 without a block) and its count word.
UINT PacketSize(const CPacketBuffer* writer);
DWORD PacketCount(const CPacketBuffer* writer);

// Starts reading a packet of size bytes. The properties start at byte 4.
void BeginReadPacket(CPacketReader* reader, const BYTE* packet, UINT size);

// The packet's count word; 0 for a packet shorter than 4 bytes.
DWORD ReadPacketCount(const CPacketReader* reader);

// Reads the next property's tag into *tag and returns a pointer to its value
// inside the packet (the u32 count for types 65/100/258, the bytes following
// it), then moves past the value and its padding. NULL when tag is NULL, when
// the packet is exhausted (fewer than 4 bytes left; *tag untouched) or when
// the value (a text's NUL included) runs past the end (the cursor is then
// left at the end, so every later read answers NULL too).
const void* ReadProperty(CPacketReader* reader, DWORD* tag);

// One property met on a walk: its tag and its value inside the packet, as
// ReadProperty answers them.
struct PACKETPROPERTY {
    DWORD tag;
    const void* value;
};

// The one way to walk a packet's properties in order. It yields at most as
// many properties as the count word says, and ends early at the first
// property the packet cannot hold whole (a truncated value, or fewer than 4
// bytes left for a tag): what ReadProperty answers NULL to. A count word
// smaller than the properties present leaves the rest unread; the count is
// an upper bound, never trusted for the bytes.
//
//     CPacketWalk walk(pb, cb);
//     for (const auto& [tag, value] : walk) ...
//     if (!walk.Complete()) ...  // ended before the count word's number
//
// The walk reads the packet in place: the packet must outlive it. begin()
// reads the first property, so a walk is gone through once.
class CPacketWalk {
public:
    // The whole packet: its count word, then the properties.
    CPacketWalk(const BYTE* packet, UINT size);
    // Goes on from where a reader stands (after a first property read on
    // its own, say) for at most count more properties; the reader moves
    // with the walk.
    CPacketWalk(CPacketReader* reader, DWORD count);
    CPacketWalk(const CPacketWalk&) = delete;
    CPacketWalk& operator=(const CPacketWalk&) = delete;

    // Moves to the next property; false at the walk's end (the count
    // reached, or a property the packet cannot hold).
    bool Next();
    const PACKETPROPERTY& Current() const { return m_current; }

    // How many properties the walk may yield: the count word (0 for a packet
    // shorter than 4 bytes), or the count given.
    DWORD Count() const { return m_count; }
    // How many it has yielded so far.
    DWORD Walked() const { return m_walked; }
    // Every property the count promised was there. Meaningful once the
    // walk has ended, not after a loop left early.
    bool Complete() const { return m_walked == m_count; }
    // Just past the current property's value and padding (the property's
    // bytes are [value, Cursor())); the start of the next one.
    const BYTE* Cursor() const { return m_pReader->m_pCursor; }

    struct End {};
    class Iterator {
    public:
        explicit Iterator(CPacketWalk* walk) : m_walk(walk) {}
        const PACKETPROPERTY& operator*() const { return m_walk->m_current; }
        const PACKETPROPERTY* operator->() const { return &m_walk->m_current; }
        Iterator& operator++() {
            m_walk->Next();
            return *this;
        }
        bool operator==(End) const { return m_walk->m_ended; }

    private:
        CPacketWalk* m_walk;
    };
    Iterator begin() {
        Next();
        return Iterator(this);
    }
    End end() const { return {}; }

private:
    CPacketReader m_reader;       // the packet's own reader (the first form)
    CPacketReader* m_pReader;     // the reader walked: m_reader or the caller's
    DWORD m_count = 0;
    DWORD m_walked = 0;
    bool m_ended = false;
    PACKETPROPERTY m_current = {0, nullptr};
};

// Copies a value out of a packet; these never require alignment.
WORD PacketReadU16(const void* value);
DWORD PacketReadU32(const void* value);
ULONGLONG PacketReadU64(const void* value);
float PacketReadFloat(const void* value);
double PacketReadDouble(const void* value);
FILETIME PacketReadFileTime(const void* value);
// For types 65/100/258: the byte count and the bytes that follow it.
inline DWORD PacketBlobSize(const void* value) { return PacketReadU32(value); }
inline const BYTE* PacketBlobBytes(const void* value) { return static_cast<const BYTE*>(value) + 4; }

// Test seam: the reallocation the writer grows with (the C runtime's realloc
// unless replaced). Passing NULL restores realloc.
using PacketReallocFn = void* (*)(void* block, size_t size);
void SetPacketReallocForTesting(PacketReallocFn fn);
