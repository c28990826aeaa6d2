// CEntryIdBlob: the owner of one malloc'd block made of a 32-bit byte count
// (little-endian) followed by that many bytes — an entry identifier, or the
// content of a stream property — or of nothing. One holder for the desktop
// providers (which copy blocks read in place from packets and object bytes)
// and the device code (which fills it from a MAPI byte array or a stream).
#pragma once

#include <win/types.h>

#include <cstdlib>
#include <cstring>

class CEntryIdBlob {
public:
    CEntryIdBlob() = default;
    CEntryIdBlob(const CEntryIdBlob& other) { CopyFrom(other.m_pBlock); }
    virtual ~CEntryIdBlob() { Release(); }

    CEntryIdBlob& operator=(const CEntryIdBlob& other) {
        if (this != &other) {
            Release();
            CopyFrom(other.m_pBlock);
        }
        return *this;
    }
    // Copies a raw block {u32 count, bytes} (the count need not be aligned: a
    // block inside a property packet is read in place). NULL empties the
    // holder. The held block is freed first; the holder stays empty when the
    // copy cannot be allocated.
    CEntryIdBlob& operator=(const BYTE* rawBlock) {
        if (rawBlock != m_pBlock) {
            Release();
            CopyFrom(rawBlock);
        }
        return *this;
    }

    // Frees what is held, then copies `cb` bytes (when `bytes` is given). An
    // allocation failure leaves the holder empty.
    void Assign(ULONG cb, const BYTE* bytes) {
        Release();
        if (!bytes) return;
        BYTE* p = Allocate(cb);
        if (p && cb) std::memcpy(p, bytes, cb);
    }
    // Frees what is held and makes room for `cb` bytes (left to the caller
    // to fill); null when the allocation fails.
    BYTE* Allocate(ULONG cb) {
        Release();
        // 64-bit size: a count near 4 GB must not wrap to a tiny block.
        m_pBlock = static_cast<BYTE*>(std::malloc(static_cast<size_t>(cb) + 4));
        if (!m_pBlock) return nullptr;
        for (int i = 0; i < 4; ++i) m_pBlock[i] = static_cast<BYTE>(cb >> (8 * i));
        return m_pBlock + 4;
    }
    // Frees the block; safe to call twice.
    void Release() {
        std::free(m_pBlock);
        m_pBlock = nullptr;
    }

    bool IsEmpty() const { return m_pBlock == nullptr; }
    // The held block ({count, bytes}), NULL when empty.
    const BYTE* GetBlock() const { return m_pBlock; }
    // The byte count, 0 when empty.
    ULONG Count() const { return m_pBlock ? ReadCount(m_pBlock) : 0; }
    // The bytes after the count, NULL when empty.
    BYTE* Bytes() const { return m_pBlock ? m_pBlock + 4 : nullptr; }

private:
    static ULONG ReadCount(const BYTE* block) {
        ULONG cb = 0;
        for (int i = 0; i < 4; ++i) cb |= static_cast<ULONG>(block[i]) << (8 * i);
        return cb;
    }
    void CopyFrom(const BYTE* rawBlock) {
        if (!rawBlock) return;
        const size_t total = static_cast<size_t>(ReadCount(rawBlock)) + 4;
        BYTE* block = static_cast<BYTE*>(std::malloc(total));
        if (!block) return;
        std::memcpy(block, rawBlock, total);
        m_pBlock = block;
    }

    BYTE* m_pBlock = nullptr;
};
