// Streams on global memory blocks (CreateStreamOnHGlobal, GetHGlobalFromStream):
// the platform's memory stream holds the bytes; the block receives them when
// it is asked for.
#include "shell/memstream.h"

#include <qb/faults.h>
#include <win/memory.h>

#include <cstring>
#include <new>

namespace {

// Answered only by the streams of this file, so that GetHGlobalFromStream
// knows its own.
const IID IID_QbHGlobalStream = {0x3c0b7a51, 0x9d12, 0x4f6e, {0x8a, 0x27, 0x5d, 0x40, 0xe1, 0x93, 0x2b, 0x6c}};

class CHGlobalStream final : public qb::MemoryStream {
public:
    CHGlobalStream(std::vector<BYTE> bytes, HGLOBAL block, bool deleteOnRelease)
        : MemoryStream(std::move(bytes)), block_(block), delete_(deleteOnRelease) {}

    // Copies the stream's bytes into the block (grown or shrunk to fit).
    HRESULT Sync(HGLOBAL* out) {
        const std::vector<BYTE> bytes = Contents();
        HGLOBAL block = GlobalReAlloc(block_, bytes.size(), GMEM_MOVEABLE);
        if (!block) return E_OUTOFMEMORY;
        block_ = block;
        if (!bytes.empty()) {
            std::memcpy(GlobalLock(block_), bytes.data(), bytes.size());
            GlobalUnlock(block_);
        }
        *out = block_;
        return S_OK;
    }

private:
    ~CHGlobalStream() override {
        if (delete_) GlobalFree(block_);
    }
    qb::ComInterfaces InterfaceTable() override {
        return {{IID_IStream, this}, {IID_ISequentialStream, this}, {IID_QbHGlobalStream, this}};
    }

    HGLOBAL block_;
    const bool delete_;
};

}  // namespace

extern "C" QB_API HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, IStream** ppstm) {
    if (!ppstm) return E_INVALIDARG;
    *ppstm = nullptr;
    QB_RETURN_IF_INJECTED("CreateStreamOnHGlobal");
    // A given block's whole size is the stream's first content.
    const SIZE_T size = hGlobal ? GlobalSize(hGlobal) : 0;
    if (size > 0x7FFFFFFF) return E_INVALIDARG;
    std::vector<BYTE> bytes;
    try {
        if (size) {
            const BYTE* p = static_cast<const BYTE*>(GlobalLock(hGlobal));
            bytes.assign(p, p + size);
            GlobalUnlock(hGlobal);
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    HGLOBAL block = hGlobal;
    if (!block && !(block = GlobalAlloc(GMEM_MOVEABLE, 0))) return E_OUTOFMEMORY;
    *ppstm = new (std::nothrow) CHGlobalStream(std::move(bytes), block, fDeleteOnRelease != FALSE);
    if (!*ppstm) {
        if (!hGlobal) GlobalFree(block);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

extern "C" QB_API HRESULT GetHGlobalFromStream(IStream* pstm, HGLOBAL* phglobal) {
    if (!pstm || !phglobal) return E_INVALIDARG;
    QB_RETURN_IF_INJECTED("GetHGlobalFromStream");
    IStream* own = nullptr;
    if (FAILED(pstm->QueryInterface(IID_QbHGlobalStream, reinterpret_cast<void**>(&own)))) return E_INVALIDARG;
    const HRESULT hr = static_cast<CHGlobalStream*>(own)->Sync(phglobal);
    own->Release();
    return hr;
}
