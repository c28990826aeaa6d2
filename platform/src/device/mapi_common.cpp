#include "device/mapi_common.h"

#include <algorithm>

namespace qb::devstores {

BufferStream::BufferStream(std::vector<BYTE> bytes, bool writable)
    : bytes_(std::move(bytes)), saved_(bytes_), writable_(writable) {}

STDMETHODIMP BufferStream::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IStream && riid != IID_ISequentialStream) return E_NOINTERFACE;
    *ppv = static_cast<IStream*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP BufferStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = pos_ < bytes_.size() ? std::min<size_t>(cb, bytes_.size() - pos_) : 0;
    if (n) std::memcpy(pv, bytes_.data() + pos_, n);
    pos_ += n;
    if (pcbRead) *pcbRead = static_cast<ULONG>(n);
    return S_OK;
}

STDMETHODIMP BufferStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    if (!writable_) return STG_E_ACCESSDENIED;
    std::lock_guard<std::mutex> lock(mutex_);
    if (pos_ + cb > bytes_.size()) bytes_.resize(pos_ + cb);
    if (cb) std::memcpy(bytes_.data() + pos_, pv, cb);
    pos_ += cb;
    written_ = true;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
}

STDMETHODIMP BufferStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) {
    std::lock_guard<std::mutex> lock(mutex_);
    LONGLONG base;
    if (origin == STREAM_SEEK_SET)
        base = 0;
    else if (origin == STREAM_SEEK_CUR)
        base = static_cast<LONGLONG>(pos_);
    else if (origin == STREAM_SEEK_END)
        base = static_cast<LONGLONG>(bytes_.size());
    else
        return STG_E_INVALIDFUNCTION;
    LONGLONG target = base + move.QuadPart;
    if (target < 0) return STG_E_INVALIDFUNCTION;
    pos_ = static_cast<size_t>(target);
    if (newPosition) newPosition->QuadPart = static_cast<ULONGLONG>(target);
    return S_OK;
}

STDMETHODIMP BufferStream::SetSize(ULARGE_INTEGER size) {
    if (!writable_) return STG_E_ACCESSDENIED;
    if (size.QuadPart > 0x7FFFFFFFu) return STG_E_MEDIUMFULL;
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.resize(static_cast<size_t>(size.QuadPart));
    written_ = true;
    return S_OK;
}

STDMETHODIMP BufferStream::CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) {
    if (!to) return STG_E_INVALIDPOINTER;
    std::vector<BYTE> chunk;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = pos_ < bytes_.size() ? static_cast<size_t>(std::min<ULONGLONG>(cb.QuadPart, bytes_.size() - pos_)) : 0;
        chunk.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                     bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
    }
    ULONG w = 0;
    HRESULT hr = to->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &w);
    if (read) read->QuadPart = chunk.size();
    if (written) written->QuadPart = w;
    return hr;
}

STDMETHODIMP BufferStream::Commit(DWORD) {
    std::vector<BYTE> bytes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!writable_ || !written_) return S_OK;
        bytes = bytes_;
    }
    HRESULT hr = Store(bytes);
    if (SUCCEEDED(hr)) {
        std::lock_guard<std::mutex> lock(mutex_);
        saved_ = std::move(bytes);
        written_ = bytes_ != saved_;
    }
    return hr;
}

STDMETHODIMP BufferStream::Revert() {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ = saved_;
    written_ = false;
    return S_OK;
}

STDMETHODIMP BufferStream::Stat(STATSTG* st, DWORD) {
    if (!st) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    std::memset(st, 0, sizeof *st);
    st->type = STGTY_STREAM;
    st->cbSize.QuadPart = bytes_.size();
    st->grfMode = writable_ ? 2u /* read-write */ : 0u /* read */;
    return S_OK;
}

STDMETHODIMP BufferStream::Clone(IStream** pp) {
    if (pp) *pp = nullptr;
    return STG_E_INVALIDFUNCTION;
}

}  // namespace qb::devstores
