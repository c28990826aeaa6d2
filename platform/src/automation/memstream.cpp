// The shell's memory stream (SHCreateMemStream).
#include <win/windows.h>

#include <qb/faults.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

extern "C" {
// Keeps a growable block of bytes in memory behind the IStream interface. SHCreateMemStream copies
// the caller's bytes into a Buffer and returns a CMemStream at position 0; Read, Write, Seek and
// CopyTo then move that object's own position over the bytes. Clone makes a second object on the
// same Buffer, so a write through one shows up in the other. The one mutex in Buffer guards the
// bytes and the positions of the streams that share them.
const IID IID_ISequentialStream = {0x0c733a30, 0x2a1c, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
const IID IID_IStream = {0x0000000c, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
}

namespace {

// The bytes of a stream; clones share them, each with a position of its own.
struct Buffer {
    std::mutex lock;
    std::vector<BYTE> bytes;
};

class CMemStream final : public IStream {
public:
    CMemStream(std::shared_ptr<Buffer> buf, ULONGLONG pos) : buf_(std::move(buf)), pos_(pos) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
            *ppv = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        // The count is kept in n because refs_ no longer exists once delete has run.
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> l(buf_->lock);
        ULONGLONG size = buf_->bytes.size();
        // The position may lie past the end, so that case is settled before the subtraction could
        // wrap. With 10 bytes and position 8, a request for 4 copies 2 and returns S_FALSE.
        ULONG n = pos_ >= size ? 0 : static_cast<ULONG>(std::min<ULONGLONG>(cb, size - pos_));
        if (n) std::memcpy(pv, buf_->bytes.data() + pos_, n);
        pos_ += n;
        if (pcbRead) *pcbRead = n;
        // Like the platform's memory stream: a short read is S_FALSE.
        return n == cb ? S_OK : S_FALSE;
    }

    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        if (pcbWritten) *pcbWritten = 0;
        std::lock_guard<std::mutex> l(buf_->lock);
        if (cb == 0) return S_OK;
        if (pos_ + cb > kMaxSize) return STG_E_MEDIUMFULL;
        try {
            // A write past the end grows the vector, and resize fills the gap with zeros: 4 bytes
            // written at position 12 of a 10-byte buffer make it 16 long, with bytes 10 and 11
            // zero.
            if (buf_->bytes.size() < pos_ + cb) buf_->bytes.resize(static_cast<size_t>(pos_ + cb));
        } catch (const std::bad_alloc&) {
            return STG_E_MEDIUMFULL;
        }
        std::memcpy(buf_->bytes.data() + pos_, pv, cb);
        pos_ += cb;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }

    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
        std::lock_guard<std::mutex> l(buf_->lock);
        long long base;
        switch (origin) {
            case STREAM_SEEK_SET: base = 0; break;
            case STREAM_SEEK_CUR: base = static_cast<long long>(pos_); break;
            case STREAM_SEEK_END: base = static_cast<long long>(buf_->bytes.size()); break;
            default: return STG_E_INVALIDFUNCTION;
        }
        long long target;
        // Seeking past the end is allowed and does not grow the buffer. From the end of 10 bytes,
        // a move of -4 gives 6, while a move of -11 is refused and leaves pos_ unchanged.
        if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0 ||
            static_cast<ULONGLONG>(target) > kMaxSize)
            return STG_E_INVALIDFUNCTION;
        pos_ = static_cast<ULONGLONG>(target);
        if (newPos) newPos->QuadPart = pos_;
        return S_OK;
    }

    // Changes the shared length but no position, so a shrink can leave this stream or a clone past
    // the end, where Read returns no bytes.
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override {
        std::lock_guard<std::mutex> l(buf_->lock);
        if (size.QuadPart > kMaxSize) return STG_E_MEDIUMFULL;
        try {
            buf_->bytes.resize(static_cast<size_t>(size.QuadPart));
        } catch (const std::bad_alloc&) {
            return STG_E_MEDIUMFULL;
        }
        return S_OK;
    }

    STDMETHODIMP CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                        ULARGE_INTEGER* pcbWritten) override {
        if (!target) return STG_E_INVALIDPOINTER;
        std::vector<BYTE> chunk;
        {
            // The bytes are copied out under the lock and written after its release, because
            // target may be a clone on the same Buffer, whose Write needs the same non-recursive
            // mutex.
            std::lock_guard<std::mutex> l(buf_->lock);
            ULONGLONG size = buf_->bytes.size();
            ULONGLONG n = pos_ >= size ? 0 : std::min<ULONGLONG>(cb.QuadPart, size - pos_);
            try {
                chunk.assign(buf_->bytes.begin() + static_cast<long>(pos_),
                             buf_->bytes.begin() + static_cast<long>(pos_ + n));
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
            // The position moves on before the write, so it stays advanced even when target fails.
            pos_ += n;
        }
        ULONG written = 0;
        HRESULT hr = chunk.empty() ? S_OK : target->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &written);
        if (pcbRead) pcbRead->QuadPart = chunk.size();
        if (pcbWritten) pcbWritten->QuadPart = written;
        return hr;
    }

    STDMETHODIMP Commit(DWORD) override { return S_OK; }  // nothing is buffered
    STDMETHODIMP Revert() override { return S_OK; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

    STDMETHODIMP Stat(STATSTG* st, DWORD) override {
        if (!st) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> l(buf_->lock);
        *st = STATSTG{};
        st->type = STGTY_STREAM;
        st->cbSize.QuadPart = buf_->bytes.size();
        return S_OK;
    }

    STDMETHODIMP Clone(IStream** out) override {
        if (!out) return STG_E_INVALIDPOINTER;
        ULONGLONG pos;
        {
            std::lock_guard<std::mutex> l(buf_->lock);
            pos = pos_;
        }
        *out = new (std::nothrow) CMemStream(buf_, pos);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
    // Private, so outside code cannot delete a stream or put one on the stack and has to go
    // through Release.
    ~CMemStream() = default;
    static constexpr ULONGLONG kMaxSize = 0x7FFFFFFF;  // a memory stream is addressed with 32 bits
    // Starts at 1: the creator already holds a reference and owes one Release.
    std::atomic<ULONG> refs_{1};
    std::shared_ptr<Buffer> buf_;
    ULONGLONG pos_;
};

}  // namespace

extern "C" QB_API IStream* SHCreateMemStream(const BYTE* pInit, UINT cbInit) {
    DWORD fault;
    if (qb::ShouldFail("SHCreateMemStream", &fault)) return nullptr;
    try {
        auto buf = std::make_shared<Buffer>();
        // A null pInit gives an empty stream whatever cbInit says.
        if (pInit) buf->bytes.assign(pInit, pInit + cbInit);
        return new CMemStream(std::move(buf), 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
