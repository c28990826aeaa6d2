/*
 * Keeps count and bytes behind one pointer, with the count stored low byte first, so that a null
 * pointer alone means empty.
 */
#include "EntryIdBlob.h"

#include <cstdlib>
#include <cstring>

CEntryIdBlob::CEntryIdBlob() : m_pBlock(nullptr) {}

CEntryIdBlob::~CEntryIdBlob() { Release(); }

void CEntryIdBlob::Release() {
    std::free(m_pBlock);
    m_pBlock = nullptr;
}

BYTE* CEntryIdBlob::Allocate(ULONG cb) {
    Release();
    // The four count bytes are allocated even for `cb` 0, so a zero-length value is held and is
    // not empty.
    m_pBlock = static_cast<BYTE*>(std::malloc(static_cast<size_t>(cb) + 4));
    if (!m_pBlock) return nullptr;
    for (int i = 0; i < 4; ++i) m_pBlock[i] = static_cast<BYTE>(cb >> (8 * i));
    return m_pBlock + 4;
}

void CEntryIdBlob::Assign(ULONG cb, const BYTE* bytes) {
    // Frees first, so `bytes` must not point into this holder's own block.
    Release();
    if (!bytes) return;
    BYTE* p = Allocate(cb);
    if (p && cb) std::memcpy(p, bytes, cb);
}

ULONG CEntryIdBlob::Count() const {
    if (!m_pBlock) return 0;
    ULONG cb = 0;
    for (int i = 0; i < 4; ++i) cb |= static_cast<ULONG>(m_pBlock[i]) << (8 * i);
    return cb;
}
