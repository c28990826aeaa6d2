/*
 * Builds property packets with the writer, compares their bytes and reads them back with the plain
 * reader and with the walk. A packet is a 32-bit little-endian count word followed by properties,
 * each a 32-bit tag and a value that the writer pads with zeros to a multiple of 4. A writer has
 * to be reset before the first append, and a reader has to be begun on a block before it is asked
 * for anything. The omission list works on top of the writer: it collects the tags of refused
 * values and adds them as one more property at the close. Hand-made packets cover what the writer
 * wouldn't produce, such as wrong counts and cut values.
 */
#include "PacketCodec.h"
#include "PacketOmissions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

Bytes Packet(const CPacketBuffer& w) { return Bytes(w.m_pStart, w.m_pStart + PacketSize(&w)); }

// Lowest byte first whatever the host's byte order: 0x0E070003 becomes 03 00 07 0E.
Bytes Le32(DWORD v) { return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; }

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Fills a writer with 32-bit properties and one binary so that exactly
// `size` bytes are written (size - 4 must be a multiple of 4, at least 12).
void FillTo(CPacketBuffer* w, UINT size) {
    ASSERT_NE(ResetPacket(w, 16), nullptr);
    static std::vector<BYTE> filler(PACKET_MAX_SIZE);
    UINT rest = size - 4;
    // Besides the count word the packet holds a 4-byte tag, a 4-byte blob count and the bytes. For
    // a size of 259996 the blob is 259984 bytes, and 4 + 4 + 4 + 259984 gives the size back. The
    // blob's length is a multiple of 4, so no padding is added. A size under 12 would make the
    // unsigned subtraction wrap.
    PACKETBLOB blob = {rest - 8, filler.data()};
    ASSERT_EQ(AppendProperty(w, PacketTag(1, PKT_TYPE_BINARY), &blob), S_OK);
    ASSERT_EQ(PacketSize(w), size);
}

TEST(PacketCodec, EmptyPacketIsItsCountWord) {
    CPacketBuffer w;
    // 64 is room, not size: only the count word, set to 0, belongs to the packet yet.
    ASSERT_NE(ResetPacket(&w, 64), nullptr);
    EXPECT_EQ(Packet(w), Bytes(4, 0));
    EXPECT_EQ(PacketCount(&w), 0u);
}

TEST(PacketCodec, ValueEncodingsByTypeCode) {
    const WORD i2 = 0xBEEF;
    const DWORD one = 1;
    const double pi = 3.5;
    const FILETIME ft = {0x11223344, 0x55667788};
    const BYTE five[5] = {1, 2, 3, 4, 5};
    const PACKETBLOB bin5 = {5, five};
    struct Case {
        const char* name;
        DWORD tag;
        const void* value;
        // A type that writes its tag alone has nothing here but still counts as a property.
        Bytes valueBytes;  // what follows the tag, padding included
    } cases[] = {
        {"32-bit", 0x0E070003, &one, Le32(1)},
        {"16-bit padded", PacketTag(7, PKT_TYPE_I2), &i2, {0xEF, 0xBE, 0, 0}},
        {"unsigned 16-bit", PacketTag(7, PKT_TYPE_UI2), &i2, {0xEF, 0xBE, 0, 0}},
        {"double", PacketTag(8, PKT_TYPE_R8), &pi, Bytes(reinterpret_cast<const BYTE*>(&pi), reinterpret_cast<const BYTE*>(&pi) + 8)},
        {"filetime", PacketTag(9, PKT_TYPE_FILETIME), &ft, Cat({Le32(0x11223344), Le32(0x55667788)})},
        {"abc: 8 bytes, no pad", PacketTag(2, PKT_TYPE_UNICODE), u"abc", {'a', 0, 'b', 0, 'c', 0, 0, 0}},
        {"abcd: 10 bytes + 2 pad", PacketTag(2, PKT_TYPE_UNICODE), u"abcd", {'a', 0, 'b', 0, 'c', 0, 'd', 0, 0, 0, 0, 0}},
        {"NULL text: one NUL + 2 pad", PacketTag(2, PKT_TYPE_UNICODE), nullptr, {0, 0, 0, 0}},
        {"5-byte binary + 3 pad", PacketTag(3, PKT_TYPE_BINARY), &bin5, Cat({Le32(5), {1, 2, 3, 4, 5, 0, 0, 0}})},
        {"NULL blob: count 0", PacketTag(3, PKT_TYPE_BLOB), nullptr, Le32(0)},
        {"stream", PacketTag(3, PKT_TYPE_STREAM), &bin5, Cat({Le32(5), {1, 2, 3, 4, 5, 0, 0, 0}})},
        {"8-bit string: tag alone", PacketTag(4, PKT_TYPE_STRING8), "ignored", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPacketBuffer w;
        // Room for the count word alone, so every case also has to grow the block.
        ASSERT_NE(ResetPacket(&w, 4), nullptr);
        ASSERT_EQ(AppendProperty(&w, c.tag, c.value), S_OK);
        EXPECT_EQ(Packet(w), Cat({Le32(1), Le32(c.tag), c.valueBytes}));

        CPacketReader r;
        // Reads the writer's own block, not a copy, so the returned pointer can be compared with
        // an offset: 4 bytes of count and 4 of tag put the value at 8.
        BeginReadPacket(&r, w.m_pStart, PacketSize(&w));
        ASSERT_EQ(ReadPacketCount(&r), 1u);
        DWORD tag = 0;
        const void* v = ReadProperty(&r, &tag);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(v, w.m_pStart + 8);  // blobs: the pointer is at the count
        // The read has skipped the padding too, otherwise the next tag would be looked for in the
        // middle of it.
        EXPECT_EQ(r.m_pCursor, r.m_pEnd);
        EXPECT_EQ(ReadProperty(&r, &tag), nullptr);
    }
}

TEST(PacketCodec, RefusedAppendsWriteNothing) {
    CPacketBuffer w;
    BYTE b = 0;
    // The sum wraps to 3, which would look like a small value that fits. Only one byte stands
    // behind the pointer, so the count has to be refused before anything is copied.
    PACKETBLOB huge = {0xFFFFFFFF, &b};   // 4 + count wraps in 32 bits
    PACKETBLOB wraps = {0xFFFFFFFC, &b};  // 4 + count == 0 in 32 bits
    PACKETBLOB noBytes = {3, nullptr};
    struct Case {
        const char* name;
        DWORD tag;
        const void* value;
        // E_POINTER stands for a value that is too large, E_INVALIDARG for one that is missing.
        HRESULT expected;
    } cases[] = {
        {"huge blob count", PacketTag(1, PKT_TYPE_BINARY), &huge, E_POINTER},
        {"blob count wrapping to 0", PacketTag(1, PKT_TYPE_BLOB), &wraps, E_POINTER},
        {"blob without bytes", PacketTag(1, PKT_TYPE_BINARY), &noBytes, E_INVALIDARG},
        {"fixed value missing", PacketTag(1, PKT_TYPE_I4), nullptr, E_INVALIDARG},
        {"8-byte value missing", PacketTag(1, PKT_TYPE_FILETIME), nullptr, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(ResetPacket(&w, 16), nullptr);
        EXPECT_EQ(AppendProperty(&w, c.tag, c.value), c.expected);
        // The packet is still the bare count word 0: a refusal leaves neither a stray tag nor a
        // raised count.
        EXPECT_EQ(Packet(w), Bytes(4, 0));
    }
}

TEST(PacketCodec, ResetSizesAndReleases) {
    CPacketBuffer w;
    // A request below 4 is raised to 4, since the count word has to fit.
    ASSERT_NE(ResetPacket(&w, 2), nullptr);
    EXPECT_EQ(w.m_cbCapacity, 4u);
    EXPECT_EQ(PacketSize(&w), 4u);

    // A size of 0 releases the block. The writer then refuses appends with E_FAIL, as one that was
    // never reset does.
    EXPECT_EQ(ResetPacket(&w, 0), nullptr);
    EXPECT_EQ(w.m_pStart, nullptr);
    const DWORD v = 1;
    EXPECT_EQ(AppendProperty(&w, 0x0E070003, &v), E_FAIL);
    CPacketBuffer fresh;  // never reset
    EXPECT_EQ(AppendProperty(&fresh, 0x0E070003, &v), E_FAIL);
}

// The limit is 260000 bytes. Each property tried adds 8, a 16-bit value being padded to 4 bytes
// after its 4-byte tag, so 259992 is the last size that takes one and 259996 is too much. With a
// reserve of 8 the limit drops to 259992: 259984 + 8 just fits and 259988 + 8 doesn't.
TEST(PacketCodec, SizeLimitIsExactAndLeavesPacketReadable) {
    const DWORD v = 7;
    const WORD s = 7;
    struct Case {
        const char* name;
        UINT written;
        DWORD tag;
        const void* value;
        HRESULT expected;
        UINT reserve = 0;
    } cases[] = {
        {"32-bit over the limit", 259996, PacketTag(5, PKT_TYPE_I4), &v, E_POINTER},
        {"32-bit exactly to the limit", 259992, PacketTag(5, PKT_TYPE_I4), &v, S_OK},
        {"16-bit counts 8 bytes too", 259996, PacketTag(5, PKT_TYPE_I2), &s, E_POINTER},
        {"16-bit exactly to the limit", 259992, PacketTag(5, PKT_TYPE_I2), &s, S_OK},
        {"a reserve refuses what would reach into it", 259988, PacketTag(5, PKT_TYPE_I4), &v, E_POINTER, 8},
        {"up to the reserve is allowed", 259984, PacketTag(5, PKT_TYPE_I4), &v, S_OK, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPacketBuffer w;
        FillTo(&w, c.written);
        SetPacketReserve(&w, c.reserve);
        EXPECT_EQ(AppendProperty(&w, c.tag, c.value), c.expected);
        // The refused property is 8 bytes and the packet holds 259988, so without the reserve it
        // ends at 259996, within the limit.
        if (c.reserve && c.expected == E_POINTER) {
            // The reserve given back, the closing property fits.
            SetPacketReserve(&w, 0);
            EXPECT_EQ(AppendProperty(&w, c.tag, c.value), S_OK);
            EXPECT_EQ(PacketSize(&w), c.written + 8);
            continue;
        }
        const UINT size = PacketSize(&w);
        EXPECT_EQ(size, c.expected == S_OK ? c.written + 8 : c.written);

        CPacketWalk walk(w.m_pStart, size);
        // The filler is the first property. A refused append must not have raised the count word,
        // or the walk would look for a second one and end incomplete.
        EXPECT_EQ(walk.Count(), c.expected == S_OK ? 2u : 1u);
        // The body is empty because only the state after the last step matters.
        while (walk.Next()) {
        }
        EXPECT_TRUE(walk.Complete());
        EXPECT_EQ(walk.Cursor(), w.m_pStart + size);
    }
}

// A writer that has to leave values out of a full packet still closes it
// with their tags, and a reader finds them there; a value too large for any
// packet is known by its size alone.
TEST(PacketOmissions, AFullPacketStillNamesWhatItLeftOut) {
    CPacketBuffer w;
    ASSERT_NE(ResetPacket(&w, 64), nullptr);
    COmittedProps omitted;
    // Comes before the first append, so that the room for the closing list is held back while the
    // packet fills.
    omitted.Begin(&w);
    const DWORD kind = 0;
    ASSERT_EQ(omitted.Append(&w, 0x60020003, &kind), S_OK);
    static std::vector<BYTE> filler(PACKET_MAX_SIZE);
    // The 28 are the count word (4), the kind property (8), this blob's tag and count (4 + 4) and
    // the 8 bytes meant to stay free in front of the reserve.
    const PACKETBLOB nearlyAll = {PACKET_MAX_SIZE - PKT_CLOSING_RESERVE - 28, filler.data()};  // 8 bytes left
    ASSERT_EQ(omitted.Append(&w, PacketTag(0x101F, PKT_TYPE_BINARY), &nearlyAll), S_OK);
    const std::u16string body(40, u'b');
    // 40 characters and the NUL are 82 bytes, padded to 84, and 88 with the tag, where 8 are left.
    EXPECT_EQ(omitted.Append(&w, PacketTag(0x101E, PKT_TYPE_UNICODE), body.c_str()), E_POINTER);
    const PACKETBLOB picture = {5000, filler.data()};
    EXPECT_EQ(omitted.Append(&w, PacketTag(0x00FF, PKT_TYPE_STREAM), &picture), E_POINTER);
    EXPECT_EQ(omitted.Append(&w, PacketTag(0x00FF, PKT_TYPE_STREAM), &picture), E_POINTER);  // noted once
    const DWORD small = 1;
    // A refusal doesn't end the packet: a later value that is small enough still goes in. This one
    // takes exactly the last 8 bytes, so whatever follows has to come out of the reserve.
    EXPECT_EQ(omitted.Append(&w, PacketTag(0x0028, PKT_TYPE_BOOLEAN), &small), S_OK);
    ASSERT_EQ(omitted.Close(&w), S_OK);
    const DWORD keep = 1;
    EXPECT_EQ(AppendProperty(&w, 0x6005000B, &keep), S_OK) << "the closing room holds the keep flag too";
    EXPECT_LE(PacketSize(&w), PACKET_MAX_SIZE);

    CPacketWalk walk(w.m_pStart, PacketSize(&w));
    // The kind, the large binary, the boolean, the list of omitted tags and the keep flag. The two
    // refused values aren't among them.
    ASSERT_EQ(walk.Count(), 5u);
    // The same class also decodes the list. Read gets the property's value pointer, which stands
    // at the blob's byte count.
    COmittedProps read;
    for (const auto& [tag, value] : walk)
        if (tag == PKT_OMITTED_PROPS) read.Read(value);
    EXPECT_TRUE(walk.Complete());
    // Tags come back in the order of their refusal, and the picture, refused twice, appears once.
    EXPECT_EQ(read.Tags(), (std::vector<DWORD>{PacketTag(0x101E, PKT_TYPE_UNICODE), PacketTag(0x00FF, PKT_TYPE_STREAM)}));

    // Nothing left out: no list at all.
    ASSERT_NE(ResetPacket(&w, 64), nullptr);
    // Starts over with the same object. The tags of the first packet have to be forgotten here, or
    // the close below would add a list and the count would be 2.
    omitted.Begin(&w);
    ASSERT_EQ(omitted.Append(&w, 0x60020003, &kind), S_OK);
    ASSERT_EQ(omitted.Close(&w), S_OK);
    EXPECT_EQ(PacketCount(&w), 1u);

    // A list value whose last tag is cut names only the whole ones.
    const Bytes cut = Cat({Le32(6), Le32(0x00FF0064), {0x1F, 0x00}});
    COmittedProps partial;
    // The byte count 6 holds one whole tag of 4 bytes, and the 2 bytes after it are dropped.
    partial.Read(cut.data());
    EXPECT_EQ(partial.Tags(), std::vector<DWORD>{0x00FF0064});
}

TEST(PacketCodec, GrowthAddsSpareAndKeepsContent) {
    CPacketBuffer w;
    ASSERT_NE(ResetPacket(&w, 4), nullptr);
    const DWORD v = 0xA1B2C3D4;
    ASSERT_EQ(AppendProperty(&w, PacketTag(1, PKT_TYPE_UI4), &v), S_OK);
    // The append needs 4 + 8 = 12 bytes and the new block gets the spare on top, so that small
    // appends don't each reallocate.
    EXPECT_EQ(w.m_cbCapacity, 12u + PACKET_GROW_SPARE);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(AppendProperty(&w, PacketTag(1, PKT_TYPE_UI4), &v), S_OK);
    EXPECT_EQ(PacketSize(&w), 4u + 201 * 8);
    EXPECT_EQ(PacketCount(&w), 201u);
    // The last value lies behind the count word, 200 properties of 8 bytes and its own tag: 4 +
    // 1600 + 4 = 1608.
    EXPECT_EQ(PacketReadU32(w.m_pStart + 4 + 200 * 8 + 4), v);
}

// Like a failing realloc it leaves the old block alone, so the writer has to free that block
// itself.
void* FailingRealloc(void*, size_t) { return nullptr; }

TEST(PacketCodec, FailedGrowthFreesTheBlockAndDropsThePacket) {
    CPacketBuffer w;
    ASSERT_NE(ResetPacket(&w, 8), nullptr);
    // Installed after the reset, so the writer already owns a block when the growth fails.
    SetPacketReallocForTesting(FailingRealloc);
    PACKETBLOB blob = {64, std::vector<BYTE>(64).data()};
    HRESULT hr = AppendProperty(&w, PacketTag(1, PKT_TYPE_BINARY), &blob);
    // Put back before the first check, since an assertion that ends the test would otherwise leave
    // it in place for the tests that follow.
    SetPacketReallocForTesting(nullptr);
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_EQ(w.m_pStart, nullptr);  // freed (the leak checker sees the rest)
    // With the block gone the size reads as 0, and appends fail with E_FAIL until the next reset.
    // No half-built packet can be sent by mistake.
    EXPECT_EQ(PacketSize(&w), 0u);
    const DWORD v = 1;
    EXPECT_EQ(AppendProperty(&w, 0x0E070003, &v), E_FAIL);
    ASSERT_NE(ResetPacket(&w, 8), nullptr);
    EXPECT_EQ(AppendProperty(&w, 0x0E070003, &v), S_OK);
}

// Packets that somebody else built, read property by property: what each
// read answers, NULL standing for "no more".
TEST(PacketCodec, ReaderStopsAtMalformedOrShortPackets) {
    struct Case {
        const char* name;
        Bytes packet;
        DWORD count;
        // As many reads are made as there are entries, even beyond the count word. The reader
        // itself goes by the bytes present: with count 3 and two properties the third read fails
        // because no tag is left.
        std::vector<bool> reads;  // true: a value came back
    } cases[] = {
        {"count 3, two properties", Cat({Le32(3), Le32(0x00010003), Le32(1), Le32(0x00020003), Le32(2)}), 3, {true, true, false}},
        {"string without NUL", Cat({Le32(2), Le32(0x00010003), Le32(1), Le32(0x0002001F), {'a', 0, 'b', 0}}), 2, {true, false}},
        {"string with odd tail", Cat({Le32(1), Le32(0x0002001F), {'a', 0, 'b'}}), 1, {false}},
        {"blob count past end", Cat({Le32(1), Le32(0x00030102), Le32(0xFFFFFFFF), {1, 2, 3, 4}}), 1, {false}},
        {"blob count cut", Cat({Le32(1), Le32(0x00030102), {5, 0}}), 1, {false}},
        {"double cut", Cat({Le32(1), Le32(0x00030005), Le32(0)}), 1, {false}},
        {"tag cut", Cat({Le32(1), {3, 0}}), 1, {false}},
        {"shorter than its count", {1, 0}, 0, {false}},
        {"empty", {}, 0, {false}},
        {"unpadded last value", Cat({Le32(1), Le32(0x00030102), Le32(1), {9}}), 1, {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPacketReader r;
        BeginReadPacket(&r, c.packet.data(), static_cast<UINT>(c.packet.size()));
        // A packet too short for its count word reports 0 properties. An overstated count is
        // returned as it stands, so a caller can't take it as proof that the properties are there.
        EXPECT_EQ(ReadPacketCount(&r), c.count);
        for (bool expected : c.reads) {
            DWORD tag = 0;
            EXPECT_EQ(ReadProperty(&r, &tag) != nullptr, expected);
            // Holds after failed reads too. A blob count of 0xFFFFFFFF must not carry the cursor
            // past the end, nor may missing padding behind a last value.
            EXPECT_LE(r.m_pCursor, r.m_pEnd);
        }
    }
}

// The walk yields what a ReadProperty loop bounded by the count word reads:
// it ends at the count or at the first property the packet cannot hold.
TEST(PacketCodec, WalkEndsAtTheCountOrAtATruncatedProperty) {
    const DWORD a = 0x00010003, b = 0x00020003, text = 0x0003001F, bin = 0x00040102;
    struct Case {
        const char* name;
        Bytes packet;
        std::vector<DWORD> tags;  // the properties yielded
        DWORD count;
        // True when as many properties were yielded as the count word says. Extra bytes behind
        // them don't matter, and a cut count word counts as 0 and so is complete.
        bool complete;
        // A value that doesn't fit sends the reader to the end of the packet: for the blob of 9
        // bytes with 2 present that is 12 + 4 + 4 + 2 = 22. A cut tag isn't consumed, so the
        // reader stays at 12 although the packet has 14 bytes.
        size_t stop;  // where the reader stands after the walk
    } cases[] = {
        {"empty", {}, {}, 0, true, 0},
        {"shorter than its count word", {2, 0}, {}, 0, true, 2},
        {"no property", Le32(0), {}, 0, true, 4},
        {"count 0, a property present", Cat({Le32(0), Le32(a), Le32(1)}), {}, 0, true, 4},
        {"whole", Cat({Le32(2), Le32(a), Le32(1), Le32(text), {'x', 0, 0, 0}}), {a, text}, 2, true, 20},
        {"count smaller than present", Cat({Le32(1), Le32(a), Le32(1), Le32(b), Le32(2)}), {a}, 1, true, 12},
        {"count larger than present", Cat({Le32(3), Le32(a), Le32(1), Le32(b), Le32(2)}), {a, b}, 3, false, 20},
        {"last text without NUL", Cat({Le32(2), Le32(a), Le32(1), Le32(text), {'a', 0, 'b', 0}}), {a}, 2, false, 20},
        {"last blob past the end", Cat({Le32(2), Le32(a), Le32(1), Le32(bin), Le32(9), {1, 2}}), {a}, 2, false, 22},
        {"tag cut", Cat({Le32(2), Le32(a), Le32(1), {3, 0}}), {a}, 2, false, 12},
        {"unpadded last value", Cat({Le32(1), Le32(bin), Le32(1), {9}}), {bin}, 1, true, 13},
        {"tag alone (type 30)", Cat({Le32(1), Le32(0x0005001E)}), {0x0005001E}, 1, true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPacketWalk walk(c.packet.data(), static_cast<UINT>(c.packet.size()));
        std::vector<DWORD> tags;
        for (const auto& [tag, value] : walk) {
            EXPECT_NE(value, nullptr);
            // Equal is allowed: for a tag without a value the pointer and the reader both stand
            // right behind the tag.
            EXPECT_LE(static_cast<const BYTE*>(value), walk.Cursor());
            tags.push_back(tag);
        }
        EXPECT_EQ(tags, c.tags);
        EXPECT_EQ(walk.Count(), c.count);
        EXPECT_EQ(walk.Walked(), c.tags.size());
        EXPECT_EQ(walk.Complete(), c.complete);
        EXPECT_EQ(walk.Cursor(), c.packet.data() + c.stop);
        EXPECT_FALSE(walk.Next());  // an ended walk stays ended
    }
}

// The values a walk yields, and one that goes on from a reader that has read
// the first property on its own.
TEST(PacketCodec, WalkYieldsValuesAndGoesOnFromAReader) {
    CPacketBuffer w;
    ASSERT_NE(ResetPacket(&w, 16), nullptr);
    const DWORD kind = 7, n = 42;
    const PACKETBLOB blob = {3, reinterpret_cast<const BYTE*>("xyz")};
    ASSERT_EQ(AppendProperty(&w, 0x00010003, &kind), S_OK);
    ASSERT_EQ(AppendProperty(&w, 0x00020003, &n), S_OK);
    ASSERT_EQ(AppendProperty(&w, 0x00030102, &blob), S_OK);

    CPacketWalk whole(w.m_pStart, PacketSize(&w));
    std::vector<Bytes> bytes;
    // The span from the value to the reader's position takes in the padding, so the 3-byte blob
    // comes out as its count, x, y, z and one zero.
    for (const auto& [tag, value] : whole)
        bytes.emplace_back(static_cast<const BYTE*>(value), whole.Cursor());
    EXPECT_EQ(bytes, (std::vector<Bytes>{Le32(7), Le32(42), Cat({Le32(3), {'x', 'y', 'z', 0}})}));

    CPacketReader r;
    BeginReadPacket(&r, w.m_pStart, PacketSize(&w));
    DWORD tag = 0;
    ASSERT_NE(ReadProperty(&r, &tag), nullptr);
    // ReadPacketCount looks at the start of the packet and doesn't move the reader, so it still
    // answers 3 after the first read. One property is already gone, so the walk gets 2.
    CPacketWalk rest(&r, ReadPacketCount(&r) - 1);
    auto it = rest.begin();
    ASSERT_FALSE(it == rest.end());
    EXPECT_EQ(it->tag, 0x00020003u);
    EXPECT_EQ(PacketReadU32(it->value), 42u);
    ++it;
    ASSERT_FALSE(it == rest.end());
    // A blob's value pointer stands at its byte count, which is what PacketBlobSize reads.
    EXPECT_EQ(PacketBlobSize(it->value), 3u);
    ++it;
    EXPECT_TRUE(it == rest.end());
    EXPECT_TRUE(rest.Complete());
    EXPECT_EQ(r.m_pCursor, r.m_pEnd);  // the reader moved with the walk
}

TEST(PacketCodec, ReaderDetails) {
    const Bytes packet = Cat({Le32(2), Le32(0x0004001E), Le32(0x00010003), Le32(9)});
    CPacketReader r;
    BeginReadPacket(&r, packet.data(), static_cast<UINT>(packet.size()));
    EXPECT_EQ(ReadProperty(&r, nullptr), nullptr);  // NULL tag pointer reads nothing
    // BeginReadPacket has already put the reader behind the count word, and the refused read
    // didn't move it, so no property is lost.
    EXPECT_EQ(r.m_pCursor, packet.data() + 4);
    DWORD tag = 0;
    const void* v = ReadProperty(&r, &tag);  // type 30: a pointer, nothing skipped
    EXPECT_EQ(tag, 0x0004001Eu);
    EXPECT_EQ(v, packet.data() + 8);
    // The next read therefore takes the bytes at 8 as a tag. That works only because a property of
    // this type carries no value in the packet.
    EXPECT_EQ(r.m_pCursor, packet.data() + 8);
    v = ReadProperty(&r, &tag);
    EXPECT_EQ(tag, 0x00010003u);
    EXPECT_EQ(PacketReadU32(v), 9u);
    tag = 0xDEAD;
    EXPECT_EQ(ReadProperty(&r, &tag), nullptr);
    EXPECT_EQ(tag, 0xDEADu);  // exhausted: the tag is not written
}

// A packet that sits at an odd address still reads back: every value is
// copied out with memcpy (the sanitizer would catch a misaligned load).
TEST(PacketCodec, RoundTripAtAnyAlignment) {
    CPacketBuffer w;
    ASSERT_NE(ResetPacket(&w, 8), nullptr);
    const WORD i2 = 0x1234;
    const DWORD u4 = 0xCAFEBABE;
    const float r4 = 1.25f;
    const double r8 = -2.5;
    const FILETIME ft = {0x01020304, 0x05060708};
    const BYTE data[7] = {9, 8, 7, 6, 5, 4, 3};
    const PACKETBLOB bin = {7, data};
    ASSERT_EQ(AppendProperty(&w, PacketTag(1, PKT_TYPE_I2), &i2), S_OK);
    ASSERT_EQ(AppendProperty(&w, PacketTag(2, PKT_TYPE_UI4), &u4), S_OK);
    ASSERT_EQ(AppendProperty(&w, PacketTag(3, PKT_TYPE_R4), &r4), S_OK);
    ASSERT_EQ(AppendProperty(&w, PacketTag(4, PKT_TYPE_R8), &r8), S_OK);
    ASSERT_EQ(AppendProperty(&w, PacketTag(5, PKT_TYPE_FILETIME), &ft), S_OK);
    ASSERT_EQ(AppendProperty(&w, PacketTag(6, PKT_TYPE_UNICODE), u"h\u00e9llo w\u00f6rld"), S_OK);
    ASSERT_EQ(AppendProperty(&w, PacketTag(7, PKT_TYPE_BINARY), &bin), S_OK);

    for (size_t offset : {0, 1, 2, 3}) {
        SCOPED_TRACE(offset);
        // Sized to end with the packet, so a memory checker would also notice a read beyond the
        // last property.
        std::vector<BYTE> copy(offset + PacketSize(&w));
        std::memcpy(copy.data() + offset, w.m_pStart, PacketSize(&w));
        CPacketReader r;
        BeginReadPacket(&r, copy.data() + offset, PacketSize(&w));
        ASSERT_EQ(ReadPacketCount(&r), 7u);
        DWORD tag;
        // The reads follow the order of the appends, since a property can be reached only through
        // those before it. The value pointer may be odd here, so each number is fetched through
        // its PacketRead function and not through a cast.
        EXPECT_EQ(PacketReadU16(ReadProperty(&r, &tag)), i2);
        EXPECT_EQ(PacketReadU32(ReadProperty(&r, &tag)), u4);
        EXPECT_EQ(PacketReadFloat(ReadProperty(&r, &tag)), r4);
        EXPECT_EQ(PacketReadDouble(ReadProperty(&r, &tag)), r8);
        FILETIME got = PacketReadFileTime(ReadProperty(&r, &tag));
        EXPECT_EQ(got.dwLowDateTime, ft.dwLowDateTime);
        EXPECT_EQ(got.dwHighDateTime, ft.dwHighDateTime);
        const BYTE* text = static_cast<const BYTE*>(ReadProperty(&r, &tag));
        std::u16string s;
        // Taken unit by unit for the same reason. The loop needs no bound of its own: ReadProperty
        // returns a text only if its NUL lies within the packet.
        for (size_t i = 0; PacketReadU16(text + 2 * i); ++i) s += static_cast<char16_t>(PacketReadU16(text + 2 * i));
        EXPECT_EQ(s, u"h\u00e9llo w\u00f6rld");
        const void* b = ReadProperty(&r, &tag);
        ASSERT_EQ(PacketBlobSize(b), 7u);
        EXPECT_EQ(Bytes(PacketBlobBytes(b), PacketBlobBytes(b) + 7), Bytes(data, data + 7));
        // The 7 bytes of the binary are followed by one byte of padding, which the last read has
        // to skip as well.
        EXPECT_EQ(r.m_pCursor, r.m_pEnd);
    }
}

}  // namespace
