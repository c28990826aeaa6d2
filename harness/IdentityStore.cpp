#include "IdentityStore.h"

#include <qb/world.h>

#include <sqlite3.h>

#include <filesystem>

namespace qb::harness {

namespace {

// Finalizes a statement when it goes out of scope.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool Ok() const { return rc_ == SQLITE_OK; }
    sqlite3_stmt* get() const { return stmt_; }
    void Text(int i, const std::string& s) { sqlite3_bind_text(stmt_, i, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT); }
    void Blob(int i, const Bytes& b) { sqlite3_bind_blob(stmt_, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT); }
    void Int(int i, long long v) { sqlite3_bind_int64(stmt_, i, v); }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_;
};

Bytes ColumnBytes(sqlite3_stmt* stmt, int i) {
    const BYTE* p = static_cast<const BYTE*>(sqlite3_column_blob(stmt, i));
    const int n = sqlite3_column_bytes(stmt, i);
    return p && n > 0 ? Bytes(p, p + n) : Bytes();
}

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS stores(partnership TEXT NOT NULL, objtype TEXT NOT NULL, store_id BLOB, folder BLOB,"
    " PRIMARY KEY(partnership, objtype));"
    "CREATE TABLE IF NOT EXISTS items(partnership TEXT NOT NULL, objtype TEXT NOT NULL, seq INTEGER NOT NULL,"
    " bytes BLOB NOT NULL, PRIMARY KEY(partnership, objtype, seq));";

}  // namespace

IdentityStore::IdentityStore(std::string path) : path_(std::move(path)) {}

IdentityStore::~IdentityStore() {
    if (db_) sqlite3_close(db_);
}

std::string IdentityStore::DefaultPath() { return Desktop().Root() + "/harness/identities.db"; }

HRESULT IdentityStore::Fail(const char* what) {
    error_ = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "no database");
    return E_FAIL;
}

HRESULT IdentityStore::Open() {
    if (db_) return S_OK;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        return Fail("open");
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail("schema");
    return S_OK;
}

HRESULT IdentityStore::Load(const std::string& partnership, const std::string& type, PersistedIdentities* out,
                            bool* found) {
    *out = PersistedIdentities();
    *found = false;
    if (HRESULT hr = Open(); FAILED(hr)) return hr;
    Statement store(db_, "SELECT store_id, folder FROM stores WHERE partnership = ?1 AND objtype = ?2");
    if (!store.Ok()) return Fail("load");
    store.Text(1, partnership);
    store.Text(2, type);
    const int rc = sqlite3_step(store.get());
    if (rc == SQLITE_DONE) return S_OK;
    if (rc != SQLITE_ROW) return Fail("load");
    out->storeId = ColumnBytes(store.get(), 0);
    out->folder = ColumnBytes(store.get(), 1);

    Statement items(db_, "SELECT bytes FROM items WHERE partnership = ?1 AND objtype = ?2 ORDER BY seq");
    if (!items.Ok()) return Fail("load");
    items.Text(1, partnership);
    items.Text(2, type);
    int step;
    while ((step = sqlite3_step(items.get())) == SQLITE_ROW) out->items.push_back(ColumnBytes(items.get(), 0));
    if (step != SQLITE_DONE) return Fail("load");
    *found = true;
    return S_OK;
}

HRESULT IdentityStore::Save(const std::string& partnership, const std::string& type,
                            const PersistedIdentities& identities) {
    if (HRESULT hr = Open(); FAILED(hr)) return hr;
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return Fail("begin");
    bool ok = true;
    {
        Statement drop(db_, "DELETE FROM items WHERE partnership = ?1 AND objtype = ?2");
        ok = drop.Ok();
        if (ok) {
            drop.Text(1, partnership);
            drop.Text(2, type);
            ok = sqlite3_step(drop.get()) == SQLITE_DONE;
        }
    }
    if (ok) {
        Statement store(db_, "INSERT OR REPLACE INTO stores(partnership, objtype, store_id, folder) VALUES(?1, ?2, ?3, ?4)");
        ok = store.Ok();
        if (ok) {
            store.Text(1, partnership);
            store.Text(2, type);
            store.Blob(3, identities.storeId);
            store.Blob(4, identities.folder);
            ok = sqlite3_step(store.get()) == SQLITE_DONE;
        }
    }
    if (ok) {
        Statement item(db_, "INSERT INTO items(partnership, objtype, seq, bytes) VALUES(?1, ?2, ?3, ?4)");
        ok = item.Ok();
        for (size_t i = 0; ok && i < identities.items.size(); ++i) {
            sqlite3_reset(item.get());
            item.Text(1, partnership);
            item.Text(2, type);
            item.Int(3, static_cast<long long>(i));
            item.Blob(4, identities.items[i]);
            ok = sqlite3_step(item.get()) == SQLITE_DONE;
        }
    }
    if (!ok) {
        HRESULT hr = Fail("save");
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return hr;
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        HRESULT hr = Fail("commit");
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return hr;
    }
    return S_OK;
}

}  // namespace qb::harness
