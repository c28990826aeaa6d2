/*
 * Manages a heap block whose first four bytes count the bytes after them, so copying needs only a
 * pointer: a count of 3 means 7 bytes in all. Copying goes through CopyFrom, which overwrites the
 * held pointer without freeing it, so both assignments call Free first.
 */
#include "EntryIdBlob.h"

#include <cstdlib>
#include <cstring>

CEntryIdBlob::CEntryIdBlob(const CEntryIdBlob& other) { CopyFrom(other.m_pBlock); }

CEntryIdBlob::~CEntryIdBlob() { Free(); }

CEntryIdBlob& CEntryIdBlob::operator=(const CEntryIdBlob& other) {
    if (this != &other) {
        Free();
        CopyFrom(other.m_pBlock);
    }
    return *this;
}

CEntryIdBlob& CEntryIdBlob::operator=(const BYTE* rawBlock) {
    // Assigning the holder's own block must not free it before it is copied.
    if (rawBlock != m_pBlock) {
        Free();
        CopyFrom(rawBlock);
    }
    return *this;
}

DWORD CEntryIdBlob::GetSize() const {
    if (!m_pBlock) return 0;
    DWORD cb;
    std::memcpy(&cb, m_pBlock, sizeof cb);
    return cb;
}

const BYTE* CEntryIdBlob::GetBytes() const { return m_pBlock ? m_pBlock + 4 : nullptr; }

void CEntryIdBlob::Free() {
    std::free(m_pBlock);
    m_pBlock = nullptr;
}

void CEntryIdBlob::CopyFrom(const BYTE* rawBlock) {
    if (!rawBlock) return;
    DWORD cb;
    std::memcpy(&cb, rawBlock, sizeof cb);
    // 64-bit size: a count near 4 GB must not wrap to a tiny block.
    const size_t total = static_cast<size_t>(cb) + 4;
    BYTE* block = static_cast<BYTE*>(std::malloc(total));
    if (!block) return;
    std::memcpy(block, rawBlock, total);
    m_pBlock = block;
}
