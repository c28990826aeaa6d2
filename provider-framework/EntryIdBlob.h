// CEntryIdBlob: owner of one heap block made of a u32 byte count followed by
// that many bytes (a device entry identifier, or a stream property's
// content), or of nothing.
#pragma once

#include <win/types.h>

class CEntryIdBlob {
public:
    CEntryIdBlob() = default;
    CEntryIdBlob(const CEntryIdBlob& other);
    virtual ~CEntryIdBlob();

    CEntryIdBlob& operator=(const CEntryIdBlob& other);
    // Copies a raw block {u32 count, bytes} (the count need not be aligned:
    // a block inside a property packet is read in place). NULL empties the
    // holder. The held block is freed first; the holder stays empty when the
    // copy cannot be allocated.
    CEntryIdBlob& operator=(const BYTE* rawBlock);

    bool IsEmpty() const { return m_pBlock == nullptr; }
    // The held block ({count, bytes}), NULL when empty.
    const BYTE* GetBlock() const { return m_pBlock; }
    DWORD GetSize() const;                // the byte count, 0 when empty
    const BYTE* GetBytes() const;         // the bytes after the count, NULL when empty
    void Free();

private:
    void CopyFrom(const BYTE* rawBlock);

    BYTE* m_pBlock = nullptr;
};
