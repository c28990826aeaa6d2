// Helpers shared by the device message store and Pocket Outlook stand-ins:
// little-endian bytes, the property stream, a small SQLite wrapper.
#pragma once

#include "automation/memstream.h"

#include <qb/faults.h>
#include <win/stream.h>
#include <win/types.h>

#include <sqlite3.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qb::devstores {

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

// One SQLite connection with cached statements. Not thread-safe: the owner
// serialises every use.
class Db {
public:
    Db() = default;
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Opens (creating) the file in WAL mode and runs the schema script.
    bool Open(const std::string& path, const char* schema);
    void Close();
    bool IsOpen() const { return db_ != nullptr; }
    sqlite3* Handle() const { return db_; }

    // A cached statement, reset and with its bindings cleared.
    sqlite3_stmt* Prepare(const char* sql);
    bool Exec(const char* sql);
    bool Begin() { return Exec("BEGIN IMMEDIATE"); }
    bool Commit() { return Exec("COMMIT"); }
    void Rollback() { Exec("ROLLBACK"); }
    sqlite3_int64 LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

private:
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> cache_;
};

// A transaction that rolls back unless committed.
class Tx {
public:
    explicit Tx(Db& db) : db_(db), open_(db.Begin()) {}
    ~Tx() {
        if (open_) db_.Rollback();
    }
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    bool Ok() const { return open_; }
    bool Commit() {
        if (!open_) return false;
        open_ = false;
        if (db_.Commit()) return true;
        db_.Rollback();
        return false;
    }

private:
    Db& db_;
    bool open_;
};

}  // namespace qb::devstores
