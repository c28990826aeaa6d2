#include "IdentityStore.h"

#include <qb/world.h>

#include <filesystem>

namespace qb::harness {

namespace {

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS stores(partnership TEXT NOT NULL, objtype TEXT NOT NULL, store_id BLOB, folder BLOB,"
    " PRIMARY KEY(partnership, objtype));"
    "CREATE TABLE IF NOT EXISTS items(partnership TEXT NOT NULL, objtype TEXT NOT NULL, seq INTEGER NOT NULL,"
    " bytes BLOB NOT NULL, PRIMARY KEY(partnership, objtype, seq));";

}  // namespace

IdentityStore::IdentityStore(std::string path) : path_(std::move(path)) {}

std::string IdentityStore::DefaultPath() { return Desktop().Root() + "/harness/identities.db"; }

HRESULT IdentityStore::Fail(const char* what) {
    error_ = std::string(what) + ": " + db_.LastError();
    return E_FAIL;
}

HRESULT IdentityStore::Open() {
    if (db_.IsOpen()) return S_OK;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    if (!db_.Open(path_, kSchema)) return Fail("open");
    return S_OK;
}

HRESULT IdentityStore::Load(const std::string& partnership, const std::string& type, PersistedIdentities* out,
                            bool* found) {
    *out = PersistedIdentities();
    *found = false;
    if (HRESULT hr = Open(); FAILED(hr)) return hr;
    auto store = db_.Prepare("SELECT store_id, folder FROM stores WHERE partnership = ?1 AND objtype = ?2");
    store.BindText(1, partnership).BindText(2, type);
    if (!store.Step()) return store.Failed() ? Fail("load") : S_OK;
    out->storeId = store.Blob(0);
    out->folder = store.Blob(1);

    auto items = db_.Prepare("SELECT bytes FROM items WHERE partnership = ?1 AND objtype = ?2 ORDER BY seq");
    items.BindText(1, partnership).BindText(2, type);
    while (items.Step()) out->items.push_back(items.Blob(0));
    if (items.Failed()) return Fail("load");
    *found = true;
    return S_OK;
}

HRESULT IdentityStore::Save(const std::string& partnership, const std::string& type,
                            const PersistedIdentities& identities) {
    if (HRESULT hr = Open(); FAILED(hr)) return hr;
    qb::sql::Transaction tx(db_);
    if (!tx.Ok()) return Fail("begin");
    bool ok = db_.Prepare("DELETE FROM items WHERE partnership = ?1 AND objtype = ?2")
                  .BindText(1, partnership)
                  .BindText(2, type)
                  .Run();
    ok = ok && db_.Prepare("INSERT OR REPLACE INTO stores(partnership, objtype, store_id, folder)"
                           " VALUES(?1, ?2, ?3, ?4)")
                   .BindText(1, partnership)
                   .BindText(2, type)
                   .BindBlob(3, identities.storeId)
                   .BindBlob(4, identities.folder)
                   .Run();
    auto item = db_.Prepare("INSERT INTO items(partnership, objtype, seq, bytes) VALUES(?1, ?2, ?3, ?4)");
    for (size_t i = 0; ok && i < identities.items.size(); ++i) {
        item.Reset();
        ok = item.BindText(1, partnership)
                 .BindText(2, type)
                 .Bind(3, static_cast<std::int64_t>(i))
                 .BindBlob(4, identities.items[i])
                 .Run();
    }
    if (!ok) return Fail("save");  // the transaction rolls back as it goes
    if (!tx.Commit()) return Fail("commit");
    return S_OK;
}

}  // namespace qb::harness
