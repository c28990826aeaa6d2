// A stream over bytes held in memory: the shell's memory stream
// (SHCreateMemStream) is one, and the device stores' property streams derive
// from it, adding how their bytes go back to the property.
#pragma once

#include <qb/comobject.h>
#include <win/stream.h>

#include <memory>
#include <vector>

namespace qb {

// Reads, writes, seeks and grows over its bytes, up to 2 GB (a memory
// stream is addressed with 32 bits): a write or a size beyond that answers
// STG_E_MEDIUMFULL, a seek beyond it (or before the start) fails with
// STG_E_INVALIDFUNCTION. A short read answers S_FALSE. Clones share the bytes,
// each with a position of its own. Commit and Revert have nothing to do.
class MemoryStream : public ComObject<IStream> {
public:
    explicit MemoryStream(std::vector<BYTE> bytes);

    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override;
    STDMETHODIMP CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override;
    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP Revert() override { return S_OK; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP Stat(STATSTG* st, DWORD flags) override;
    STDMETHODIMP Clone(IStream** out) override;

protected:
    ~MemoryStream() override;
    // The whole content, copied under the stream's lock.
    std::vector<BYTE> Contents();
    // Replaces the whole content; the position stays where it is.
    void ReplaceContents(std::vector<BYTE> bytes);

private:
    struct Shared;
    MemoryStream(std::shared_ptr<Shared> shared, ULONGLONG pos);
    ComInterfaces InterfaceTable() override { return {{IID_IStream, this}, {IID_ISequentialStream, this}}; }

    std::shared_ptr<Shared> shared_;
    ULONGLONG pos_;  // guarded by the shared lock
};

}  // namespace qb
