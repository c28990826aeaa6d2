// Streams on global memory blocks (CreateStreamOnHGlobal, GetHGlobalFromStream):
// the shell's memory stream holds the bytes; the block receives them when
// it is asked for.
#include "automation/forward_stream.h"

#include <qb/faults.h>
#include <win/memory.h>

#include <atomic>
#include <cstring>
#include <new>

namespace {

// Answered only by the streams of this file, so that GetHGlobalFromStream
// knows its own.
const IID IID_QbHGlobalStream = {0x3c0b7a51, 0x9d12, 0x4f6e, {0x8a, 0x27, 0x5d, 0x40, 0xe1, 0x93, 0x2b, 0x6c}};

// Serves reads and writes from the inner memory stream, so the block lags behind until Sync copies
// the bytes over. The object starts with one reference for its creator, owns one reference of
// inner, and frees the block at the end only when delete_ is set.
class CHGlobalStream final : public qb::ForwardingStream<IStream> {
public:
    CHGlobalStream(IStream* inner, HGLOBAL block, bool deleteOnRelease) : block_(block), delete_(deleteOnRelease) {
        SetInner(inner);
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_ISequentialStream && riid != IID_IStream && riid != IID_QbHGlobalStream)
            return E_NOINTERFACE;
        *ppv = static_cast<IStream*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    // Copies the stream's bytes into the block (grown or shrunk to fit).
    HRESULT Sync(HGLOBAL* out) {
        STATSTG st{};
        if (HRESULT hr = Inner()->Stat(&st, STATFLAG_NONAME); FAILED(hr)) return hr;
        if (st.cbSize.QuadPart > 0x7FFFFFFF) return E_OUTOFMEMORY;
        const SIZE_T size = static_cast<SIZE_T>(st.cbSize.QuadPart);
        HGLOBAL block = GlobalReAlloc(block_, size, GMEM_MOVEABLE);
        if (!block) return E_OUTOFMEMORY;
        // The handle may differ after the resize, so it is stored before anything else can fail;
        // the destructor then works on the current one.
        block_ = block;
        IStream* reader = nullptr;
        // A clone has its own seek pointer, so reading from the start leaves the position of the
        // stream's users alone.
        if (HRESULT hr = Inner()->Clone(&reader); FAILED(hr)) return hr;
        ULONG read = 0;
        HRESULT hr = reader->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
        if (SUCCEEDED(hr) && size) hr = reader->Read(GlobalLock(block_), static_cast<ULONG>(size), &read);
        if (size) GlobalUnlock(block_);
        reader->Release();
        if (FAILED(hr)) return hr;
        *out = block_;
        return read == size ? S_OK : E_FAIL;
    }

private:
    ~CHGlobalStream() override {
        if (delete_) GlobalFree(block_);
    }

    std::atomic<ULONG> refs_{1};
    HGLOBAL block_;
    const bool delete_;
};

}  // namespace

extern "C" QB_API HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, IStream** ppstm) {
    if (!ppstm) return E_INVALIDARG;
    *ppstm = nullptr;
    HRESULT hr;
    if (qb::ShouldFailHr("CreateStreamOnHGlobal", &hr)) return hr;
    HGLOBAL block = hGlobal;
    if (!block && !(block = GlobalAlloc(GMEM_MOVEABLE, 0))) return E_OUTOFMEMORY;
    // A given block's whole size is the stream's first content.
    const SIZE_T size = hGlobal ? GlobalSize(hGlobal) : 0;
    if (size > 0x7FFFFFFF) return E_INVALIDARG;
    // SHCreateMemStream copies the bytes, so the block is unlocked right after, and later writes
    // to the stream do not reach it until Sync.
    IStream* inner = SHCreateMemStream(size ? static_cast<const BYTE*>(GlobalLock(hGlobal)) : nullptr,
                                       static_cast<UINT>(size));
    if (size) GlobalUnlock(hGlobal);
    if (!inner) {
        // Only a block allocated here is freed on failure; a given one stays with the caller, even
        // with fDeleteOnRelease set.
        if (!hGlobal) GlobalFree(block);
        return E_OUTOFMEMORY;
    }
    *ppstm = new (std::nothrow) CHGlobalStream(inner, block, fDeleteOnRelease != FALSE);
    if (!*ppstm) {
        // The constructor never ran, so the reference it would have taken over is still held here.
        inner->Release();
        if (!hGlobal) GlobalFree(block);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Each successful call copies the current content, so a caller must ask again after further
// writes. The handle still belongs to the stream when it was created with fDeleteOnRelease, and
// dies with it.
extern "C" QB_API HRESULT GetHGlobalFromStream(IStream* pstm, HGLOBAL* phglobal) {
    if (!pstm || !phglobal) return E_INVALIDARG;
    HRESULT hr;
    if (qb::ShouldFailHr("GetHGlobalFromStream", &hr)) return hr;
    IStream* own = nullptr;
    if (FAILED(pstm->QueryInterface(IID_QbHGlobalStream, reinterpret_cast<void**>(&own)))) return E_INVALIDARG;
    // The downcast relies on only CHGlobalStream answering the private IID.
    hr = static_cast<CHGlobalStream*>(own)->Sync(phglobal);
    own->Release();
    return hr;
}
