// The memory stream, and the shell's export that makes one (SHCreateMemStream).
#include "shell/memstream.h"

#include <win/windows.h>

#include <qb/faults.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

extern "C" {
// The identifiers that MemoryStream's InterfaceTable pairs with the object; IStream derives from
// ISequentialStream, so one object answers to both.
const IID IID_ISequentialStream = {0x0c733a30, 0x2a1c, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
const IID IID_IStream = {0x0000000c, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
}

namespace qb {

namespace {
// Largest size and position, 2^31 - 1 bytes. Staying this low also keeps position sums far from
// the end of 64 bits.
constexpr ULONGLONG kMaxSize = 0x7FFFFFFF;
}

// The bytes of a stream; clones share them.
struct MemoryStream::Shared {
    // Guards the bytes and also the pos_ of each stream that shares them. It is not recursive, so
    // a method holding it must not call another that takes it.
    std::mutex lock;
    std::vector<BYTE> bytes;
};

MemoryStream::MemoryStream(std::vector<BYTE> bytes) : shared_(std::make_shared<Shared>()), pos_(0) {
    shared_->bytes = std::move(bytes);
}

// Used by Clone: joins the bytes of an existing stream instead of making new ones.
MemoryStream::MemoryStream(std::shared_ptr<Shared> shared, ULONGLONG pos) : shared_(std::move(shared)), pos_(pos) {}

MemoryStream::~MemoryStream() = default;

std::vector<BYTE> MemoryStream::Contents() {
    std::lock_guard<std::mutex> l(shared_->lock);
    // The returned copy is made before the guard releases the lock, so later writes cannot show up
    // in it.
    return shared_->bytes;
}

void MemoryStream::ReplaceContents(std::vector<BYTE> bytes) {
    std::lock_guard<std::mutex> l(shared_->lock);
    // Clones see the new bytes too. A position now past the end is allowed: Read then gives 0
    // bytes.
    shared_->bytes = std::move(bytes);
}

STDMETHODIMP MemoryStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> l(shared_->lock);
    ULONGLONG size = shared_->bytes.size();
    // With 10 bytes and the position at 8, asking for 4 gives 2; at 12 it gives 0. The first test
    // also keeps the unsigned size - pos_ from wrapping.
    ULONG n = pos_ >= size ? 0 : static_cast<ULONG>(std::min<ULONGLONG>(cb, size - pos_));
    if (n) std::memcpy(pv, shared_->bytes.data() + pos_, n);
    pos_ += n;
    if (pcbRead) *pcbRead = n;
    // Like the platform's memory stream: a short read is S_FALSE.
    return n == cb ? S_OK : S_FALSE;
}

STDMETHODIMP MemoryStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    // Set early so that the failures below report 0 bytes written.
    if (pcbWritten) *pcbWritten = 0;
    std::lock_guard<std::mutex> l(shared_->lock);
    // Leaves before the resize, so an empty write past the end does not grow the stream.
    if (cb == 0) return S_OK;
    if (pos_ + cb > kMaxSize) return STG_E_MEDIUMFULL;
    try {
        // Only grows; a write in the middle keeps the tail. A gap left by Seek is filled with
        // zeros: size 4, position 8, writing 2 bytes gives size 10 with bytes 4 to 7 zero. If
        // memory runs out, bytes and position stay as they were.
        if (shared_->bytes.size() < pos_ + cb) shared_->bytes.resize(static_cast<size_t>(pos_ + cb));
    } catch (const std::bad_alloc&) {
        return STG_E_MEDIUMFULL;
    }
    std::memcpy(shared_->bytes.data() + pos_, pv, cb);
    pos_ += cb;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
}

STDMETHODIMP MemoryStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) {
    std::lock_guard<std::mutex> l(shared_->lock);
    long long base;
    switch (origin) {
        case STREAM_SEEK_SET: base = 0; break;
        case STREAM_SEEK_CUR: base = static_cast<long long>(pos_); break;
        case STREAM_SEEK_END: base = static_cast<long long>(shared_->bytes.size()); break;
        default: return STG_E_INVALIDFUNCTION;
    }
    long long target;
    // The checked add catches a signed overflow before the range is tested. With 10 bytes,
    // STREAM_SEEK_END and -3 gives 7, while -11 fails and leaves the position alone. A target past
    // the end is accepted; the bytes grow only on a later write.
    if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0 ||
        static_cast<ULONGLONG>(target) > kMaxSize)
        return STG_E_INVALIDFUNCTION;
    pos_ = static_cast<ULONGLONG>(target);
    if (newPosition) newPosition->QuadPart = pos_;
    return S_OK;
}

STDMETHODIMP MemoryStream::SetSize(ULARGE_INTEGER size) {
    std::lock_guard<std::mutex> l(shared_->lock);
    if (size.QuadPart > kMaxSize) return STG_E_MEDIUMFULL;
    try {
        // Growth is zero-filled. The position does not move, even when the stream shrinks below
        // it.
        shared_->bytes.resize(static_cast<size_t>(size.QuadPart));
    } catch (const std::bad_alloc&) {
        return STG_E_MEDIUMFULL;
    }
    return S_OK;
}

STDMETHODIMP MemoryStream::CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                  ULARGE_INTEGER* pcbWritten) {
    if (!to) return STG_E_INVALIDPOINTER;
    // The bytes are copied out under the lock and written after it is released: the target may be
    // a clone sharing this lock, and its Write would otherwise deadlock.
    std::vector<BYTE> chunk;
    {
        std::lock_guard<std::mutex> l(shared_->lock);
        ULONGLONG size = shared_->bytes.size();
        ULONGLONG n = pos_ >= size ? 0 : std::min<ULONGLONG>(cb.QuadPart, size - pos_);
        try {
            chunk.assign(shared_->bytes.begin() + static_cast<long>(pos_),
                         shared_->bytes.begin() + static_cast<long>(pos_ + n));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        // Advances by what was read, whether or not the target then takes all of it.
        pos_ += n;
    }
    ULONG written = 0;
    HRESULT hr = chunk.empty() ? S_OK : to->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &written);
    if (pcbRead) pcbRead->QuadPart = chunk.size();
    if (pcbWritten) pcbWritten->QuadPart = written;
    return hr;
}

STDMETHODIMP MemoryStream::Stat(STATSTG* st, DWORD) {
    if (!st) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> l(shared_->lock);
    *st = STATSTG{};
    st->type = STGTY_STREAM;
    st->cbSize.QuadPart = shared_->bytes.size();
    return S_OK;
}

STDMETHODIMP MemoryStream::Clone(IStream** out) {
    if (!out) return STG_E_INVALIDPOINTER;
    ULONGLONG pos;
    {
        // The position is read under the lock; from then on the two streams move independently.
        std::lock_guard<std::mutex> l(shared_->lock);
        pos = pos_;
    }
    *out = new (std::nothrow) MemoryStream(shared_, pos);
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace qb

extern "C" QB_API IStream* SHCreateMemStream(const BYTE* pInit, UINT cbInit) {
    DWORD fault;
    if (qb::ShouldFail("SHCreateMemStream", &fault)) return nullptr;
    try {
        std::vector<BYTE> bytes;
        // Without initial data the stream starts empty and cbInit is ignored.
        if (pInit) bytes.assign(pInit, pInit + cbInit);
        return new qb::MemoryStream(std::move(bytes));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
