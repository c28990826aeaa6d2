// One malloc'd block made of a 32-bit byte count followed by that many bytes:
// a message-store entry identifier (or a stream property's content).
#pragma once

#include <win/types.h>

struct _SBinary;

class CEntryIdBlob {
public:
    CEntryIdBlob();
    virtual ~CEntryIdBlob();
    CEntryIdBlob(const CEntryIdBlob&) = delete;
    CEntryIdBlob& operator=(const CEntryIdBlob&) = delete;

    // Frees what is held, then copies `cb` bytes (when `bytes` is given). An
    // allocation failure leaves the holder empty.
    void Assign(ULONG cb, const BYTE* bytes);
    // Frees what is held and makes room for `cb` bytes (left to the caller to
    // fill); null when the allocation fails.
    BYTE* Allocate(ULONG cb);
    // Frees the block; safe to call twice.
    void Release();

    bool IsEmpty() const { return m_pBlock == nullptr; }
    ULONG Count() const;
    BYTE* Bytes() const { return m_pBlock ? m_pBlock + 4 : nullptr; }

private:
    BYTE* m_pBlock;
};
