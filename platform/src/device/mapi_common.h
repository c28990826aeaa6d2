// Helpers shared by the device message store and Pocket Outlook stand-ins:
// failure injection, little-endian bytes, reference counting, a stream over
// a property's bytes. Their SQLite files go through qb::sql (qb/sqlite.h).
#pragma once

#include <qb/faults.h>
#include <win/stream.h>
#include <win/types.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qb::devstores {

// True when the named call has been told to fail (qb::InjectFault with an
// HRESULT); *hr is what it answers. A call told to fail always fails: a
// success code armed by mistake answers E_FAIL, never a success that left
// the outputs unset.
inline bool Fails(const char* call, HRESULT* hr) {
    if (!ShouldFailHr(call, hr)) return false;
    if (SUCCEEDED(*hr)) *hr = E_FAIL;
    return true;
}

inline void PutLE32(std::vector<BYTE>& out, DWORD v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}
inline void PutLE64(std::vector<BYTE>& out, ULONGLONG v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}
inline DWORD GetLE32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}
inline ULONGLONG GetLE64(const BYTE* p) {
    return static_cast<ULONGLONG>(GetLE32(p)) | (static_cast<ULONGLONG>(GetLE32(p + 4)) << 32);
}

// Reference counting of an object with one interface (Base); it starts at 1.
template <class Base>
class RefCounted : public Base {
public:
    virtual ~RefCounted() = default;
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

private:
    std::atomic<ULONG> refs_{1};
};

// A stream over a property's bytes, held in memory from its opening. What is
// written reaches the property at Commit (Store), and only when something
// was written or resized since the last Commit; a stream released without
// Commit changes nothing. It has no name: Stat gives pwcsName null.
class BufferStream : public RefCounted<IStream> {
public:
    BufferStream(std::vector<BYTE> bytes, bool writable);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override;
    STDMETHODIMP CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override;
    STDMETHODIMP Commit(DWORD flags) override;
    STDMETHODIMP Revert() override;
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP Stat(STATSTG* st, DWORD flags) override;
    STDMETHODIMP Clone(IStream** pp) override;

protected:
    // Writes the bytes to the property (called without the stream's lock).
    virtual HRESULT Store(const std::vector<BYTE>& bytes) = 0;

private:
    std::mutex mutex_;
    std::vector<BYTE> bytes_;
    std::vector<BYTE> saved_;
    size_t pos_ = 0;
    const bool writable_;
    bool written_ = false;
};

}  // namespace qb::devstores
