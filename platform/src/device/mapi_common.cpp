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
    std::vector<BYTE> bytes = Contents();
    HRESULT hr = Store(bytes);
    if (SUCCEEDED(hr)) {
        std::lock_guard<std::mutex> lock(mutex_);
        saved_ = std::move(bytes);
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

Db::~Db() { Close(); }

bool Db::Open(const std::string& path, const char* schema) {
    Close();
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        Close();
        return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    if (!Exec("PRAGMA journal_mode=WAL") || !Exec("PRAGMA synchronous=NORMAL") || !Exec("PRAGMA foreign_keys=ON") ||
        !Exec(schema)) {
        Close();
        return false;
    }
    return true;
}

void Db::Close() {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

sqlite3_stmt* Db::Prepare(const char* sql) {
    if (!db_) return nullptr;
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
        sqlite3_reset(it->second);
        sqlite3_clear_bindings(it->second);
        return it->second;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
    cache_.emplace(sql, stmt);
    return stmt;
}

bool Db::Exec(const char* sql) {
    return db_ && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace qb::devstores
