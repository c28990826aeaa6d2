// Helpers shared by the device message store and Pocket Outlook stand-ins:
// little-endian bytes, the property stream. Their SQLite files go through
// qb::sql (qb/sqlite.h).
#pragma once

#include "shell/memstream.h"

#include <qb/faults.h>
#include <qb/sqlite.h>
#include <win/stream.h>
#include <win/types.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qb::devstores {

// The Win32 error a device store answers for a file it refused (the reason,
// naming the file, goes to qb::NoteStoreRefusal).
inline DWORD RefusalError(qb::sql::Database::Failure failure) {
    switch (failure) {
    case qb::sql::Database::Failure::Corrupt:
        return ERROR_BAD_FORMAT;
    case qb::sql::Database::Failure::DiskFull:
        return ERROR_DISK_FULL;
    case qb::sql::Database::Failure::Busy:
        return ERROR_SHARING_VIOLATION;
    default:
        return ERROR_ACCESS_DENIED;
    }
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

// A stream over a property's bytes, held in memory from its opening. What is
// written reaches the property at Commit (Store), and only when something
// was written or resized since the last Commit; a stream released without
// Commit changes nothing. It has no name: Stat gives pwcsName null. A read
// that reaches the end answers S_OK (the count says how much came); a clone
// is refused.
class BufferStream : public MemoryStream {
public:
    BufferStream(std::vector<BYTE> bytes, bool writable);

    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override;
    STDMETHODIMP Commit(DWORD flags) override;
    STDMETHODIMP Revert() override;
    STDMETHODIMP Stat(STATSTG* st, DWORD flags) override;
    STDMETHODIMP Clone(IStream** pp) override;

protected:
    // Writes the bytes to the property (called without the stream's locks).
    virtual HRESULT Store(const std::vector<BYTE>& bytes) = 0;

private:
    std::mutex mutex_;  // guards saved_ and written_
    std::vector<BYTE> saved_;
    const bool writable_;
    bool written_ = false;
};

}  // namespace qb::devstores
