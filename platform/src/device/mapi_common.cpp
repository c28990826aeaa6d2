/*
 * Gives a property an in-memory stream that can be committed and reverted. The working bytes live
 * in MemoryStream, while saved_ holds the bytes as of the opening or the last successful Commit,
 * and Revert copies those back.
 */
#include "device/mapi_common.h"

#include <algorithm>

namespace qb::devstores {

BufferStream::BufferStream(std::vector<BYTE> bytes, bool writable)
    : MemoryStream(bytes), saved_(std::move(bytes)), writable_(writable) {}

STDMETHODIMP BufferStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    HRESULT hr = MemoryStream::Read(pv, cb, pcbRead);
    return hr == S_FALSE ? S_OK : hr;
}

STDMETHODIMP BufferStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    // Zeroed first, so a refused write also reports that nothing was written.
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    if (!writable_) return STG_E_ACCESSDENIED;
    HRESULT hr = MemoryStream::Write(pv, cb, pcbWritten);
    if (SUCCEEDED(hr)) {
        std::lock_guard<std::mutex> lock(mutex_);
        written_ = true;
    }
    return hr;
}

STDMETHODIMP BufferStream::SetSize(ULARGE_INTEGER size) {
    if (!writable_) return STG_E_ACCESSDENIED;
    HRESULT hr = MemoryStream::SetSize(size);
    if (SUCCEEDED(hr)) {
        std::lock_guard<std::mutex> lock(mutex_);
        written_ = true;
    }
    return hr;
}

STDMETHODIMP BufferStream::Commit(DWORD) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!writable_ || !written_) return S_OK;
    }
    // mutex_ is not held from here through Store, so another thread may write meanwhile.
    std::vector<BYTE> bytes = Contents();
    HRESULT hr = Store(bytes);
    if (SUCCEEDED(hr)) {
        std::lock_guard<std::mutex> lock(mutex_);
        saved_ = std::move(bytes);
        // A write made while Store ran leaves contents that differ from saved_, and the stream
        // then stays marked as written for the next Commit.
        written_ = Contents() != saved_;
    }
    return hr;
}

STDMETHODIMP BufferStream::Revert() {
    std::lock_guard<std::mutex> lock(mutex_);
    ReplaceContents(saved_);
    written_ = false;
    return S_OK;
}

STDMETHODIMP BufferStream::Stat(STATSTG* st, DWORD flags) {
    HRESULT hr = MemoryStream::Stat(st, flags);
    if (SUCCEEDED(hr)) st->grfMode = writable_ ? 2u /* read-write */ : 0u /* read */;
    return hr;
}

STDMETHODIMP BufferStream::Clone(IStream** pp) {
    if (pp) *pp = nullptr;
    return STG_E_INVALIDFUNCTION;
}

}  // namespace qb::devstores
