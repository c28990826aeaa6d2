/*
 * Keeps in one SQL database file what the desktop manager must remember per partnership and object
 * type between runs: item identities, anchors, a re-merge plan and a journal of single writes.
 * Each operation opens the file on demand and reports failure as an HRESULT, with the text in
 * error_. During a session, Begin adds a journal row and Complete fills in its outcome; SavePlan
 * records a re-merge. Save then replaces the identities and, in the same transaction, drops the
 * journal and the plan, so a file holds either the old identities with their unfinished work or
 * the new ones alone.
 */
#include "IdentityStore.h"

#include <qb/world.h>

#include <filesystem>

namespace qb::harness {

namespace {

// In items and remerge_items, seq is only the position in a list, so equal item bytes may occur
// twice. In journal it is AUTOINCREMENT across all partnerships and types, so a number is not
// handed out again after Save deletes its rows; a device side that keeps the numbers relies on
// that. IF NOT EXISTS leaves an older table as it is, so a column added here also needs an upgrade
// step in Open.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS stores(partnership TEXT NOT NULL, objtype TEXT NOT NULL, store_id BLOB, folder BLOB,"
    " desktop_store BLOB, PRIMARY KEY(partnership, objtype));"
    "CREATE TABLE IF NOT EXISTS items(partnership TEXT NOT NULL, objtype TEXT NOT NULL, seq INTEGER NOT NULL,"
    " bytes BLOB NOT NULL, device_oid INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(partnership, objtype, seq));"
    "CREATE TABLE IF NOT EXISTS journal(seq INTEGER PRIMARY KEY AUTOINCREMENT, partnership TEXT NOT NULL,"
    " objtype TEXT NOT NULL, kind INTEGER NOT NULL, target INTEGER NOT NULL, device_oid INTEGER NOT NULL, item BLOB,"
    " done INTEGER NOT NULL DEFAULT 0, hr INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS anchors(partnership TEXT NOT NULL, objtype TEXT NOT NULL, anchor BLOB, pending BLOB,"
    " store BLOB, PRIMARY KEY(partnership, objtype));"
    "CREATE TABLE IF NOT EXISTS remerge(partnership TEXT NOT NULL, objtype TEXT NOT NULL, reason TEXT NOT NULL,"
    " desktop_state INTEGER NOT NULL, desktop_absence INTEGER NOT NULL, journal INTEGER NOT NULL,"
    " PRIMARY KEY(partnership, objtype));"
    "CREATE TABLE IF NOT EXISTS remerge_items(partnership TEXT NOT NULL, objtype TEXT NOT NULL, seq INTEGER NOT NULL,"
    " gone INTEGER NOT NULL, item BLOB NOT NULL, oid INTEGER NOT NULL, verify INTEGER NOT NULL,"
    " device_state INTEGER NOT NULL, PRIMARY KEY(partnership, objtype, seq));";

// Deletes the pair's rows of a table (its name from the code, never from outside).
bool DeleteRows(qb::sql::Database& db, const char* sql, const std::string& partnership, const std::string& type) {
    // The statement must take the partnership as ?1 and the type as ?2.
    return db.Prepare(sql).BindText(1, partnership).BindText(2, type).Run();
}

// Turns a stored number back into a state; a value that is neither Unknown nor Stale reads as
// Tracked.
ChangeState StateOf(std::int64_t value) {
    return value == static_cast<int>(ChangeState::Unknown) ? ChangeState::Unknown
           : value == static_cast<int>(ChangeState::Stale) ? ChangeState::Stale
                                                           : ChangeState::Tracked;
}

}  // namespace

// Only remembers the path. The file is touched first by Open, which the loading and saving methods
// call themselves.
IdentityStore::IdentityStore(std::string path) : path_(std::move(path)) {}

std::string IdentityStore::DefaultPath() { return Desktop().Root() + "/harness/identities.db"; }

// Call this right after the failing step, while LastError still describes it. It returns E_FAIL so
// that callers can write "return Fail(...)"; the text is built before a Transaction in the caller
// goes out of scope.
HRESULT IdentityStore::Fail(const char* what) {
    error_ = path_ + ": " + what + " failed (" + db_.LastError() + ")";
    return E_FAIL;
}

// Cheap to repeat: once the database is open it returns at once, which is why each operation can
// start with it.
HRESULT IdentityStore::Open() {
    if (db_.IsOpen()) return S_OK;
    std::error_code ec;
    // The error code is not looked at, since a directory that could not be made shows up as a
    // failure to open the file just below.
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    if (!db_.OpenStore(path_, kSchema, {"stores", "items", "journal"})) {
        error_ = db_.OpenError();
        return E_FAIL;
    }
    // Files of the first layouts keep no device objects (every item then
    // counts as not on the device) nor desktop store identities.
    if ((!db_.Prepare("SELECT device_oid FROM items LIMIT 0") &&
         !db_.Exec("ALTER TABLE items ADD COLUMN device_oid INTEGER NOT NULL DEFAULT 0")) ||
        (!db_.Prepare("SELECT desktop_store FROM stores LIMIT 0") &&
         !db_.Exec("ALTER TABLE stores ADD COLUMN desktop_store BLOB"))) {
        // Preparing a SELECT fails when its column is missing, and only then is the ALTER TABLE
        // run. Fail comes before Close so that the message still has the database's error; closing
        // makes the next Open start over instead of using a half-upgraded file.
        HRESULT hr = Fail("upgrade");
        db_.Close();
        return hr;
    }
    return S_OK;
}

// A pair that was never saved is not an error: the answer is S_OK with *found false. *found turns
// true only after the last item was read, so on a failure *out may be partly filled and must not
// be used.
HRESULT IdentityStore::Load(const std::string& partnership, const std::string& type, PersistedIdentities* out,
                            bool* found) {
    *out = PersistedIdentities();
    *found = false;
    if (HRESULT hr = Open(); FAILED(hr)) return hr;
    qb::sql::Statement store =
        db_.Prepare("SELECT store_id, folder, desktop_store FROM stores WHERE partnership = ?1 AND objtype = ?2");
    store.BindText(1, partnership).BindText(2, type);
    // Step answers false both for no row and for an error; Failed tells the two apart.
    if (!store.Step()) return store.Failed() ? Fail("load") : S_OK;
    out->storeId = store.Blob(0);
    out->folder = store.Blob(1);
    out->desktopStore = store.Blob(2);

    // Ordering by seq gives the items back in the order Save received them.
    qb::sql::Statement items =
        db_.Prepare("SELECT bytes, device_oid FROM items WHERE partnership = ?1 AND objtype = ?2 ORDER BY seq");
    items.BindText(1, partnership).BindText(2, type);
    while (items.Step()) out->items.push_back({items.Blob(0), static_cast<DWORD>(items.Int(1))});
    if (items.Failed()) return Fail("load");
    *found = true;
    return S_OK;
}

// Replaces everything known of the pair, not just what changed, so the caller has to pass the full
// list. Journal rows go too, finished or not: outcomes still needed must be in the identities by
// now. The anchors are left alone.
HRESULT IdentityStore::Save(const std::string& partnership, const std::string& type,
                            const PersistedIdentities& identities) {
    if (HRESULT hr = Open(); FAILED(hr)) return hr;
    qb::sql::Transaction tx(db_);
    if (!tx.Ok()) return Fail("begin");
    // The && chain stops at the first statement that fails, and the item loop below then does not
    // run.
    bool ok = db_.Prepare("DELETE FROM items WHERE partnership = ?1 AND objtype = ?2")
                  .BindText(1, partnership)
                  .BindText(2, type)
                  .Run() &&
              db_.Prepare("DELETE FROM journal WHERE partnership = ?1 AND objtype = ?2")
                  .BindText(1, partnership)
                  .BindText(2, type)
                  .Run() &&
              DeleteRows(db_, "DELETE FROM remerge WHERE partnership = ?1 AND objtype = ?2", partnership, type) &&
              DeleteRows(db_, "DELETE FROM remerge_items WHERE partnership = ?1 AND objtype = ?2", partnership, type) &&
              db_.Prepare("INSERT OR REPLACE INTO stores(partnership, objtype, store_id, folder, desktop_store)"
                          " VALUES(?1, ?2, ?3, ?4, ?5)")
                  .BindText(1, partnership)
                  .BindText(2, type)
                  .BindBlob(3, identities.storeId)
                  .BindBlob(4, identities.folder)
                  .BindBlob(5, identities.desktopStore)
                  .Run();
    // One prepared statement serves all items, so it needs a Reset before each new set of values.
    qb::sql::Statement item =
        db_.Prepare("INSERT INTO items(partnership, objtype, seq, bytes, device_oid) VALUES(?1, ?2, ?3, ?4, ?5)");
    for (size_t i = 0; ok && i < identities.items.size(); ++i) {
        item.Reset();
        ok = item.BindText(1, partnership)
                 .BindText(2, type)
                 .Bind(3, static_cast<std::int64_t>(i))
                 .BindBlob(4, identities.items[i].bytes)
                 .Bind(5, identities.items[i].deviceOid)
                 .Run();
    }
    // Returning here skips Commit, so the deletions above do not take effect without the new rows.
    if (!ok) return Fail("save");
    return tx.Commit() ? S_OK : Fail("commit");
}

// Without a row the record stays empty and the answer is still S_OK. The store argument may be
// null when the caller does not need it.
HRESULT IdentityStore::ReadAnchors(const std::string& partnership, const std::string& type, AnchorRecord* out,
                                   Bytes* store) {
    *out = AnchorRecord();
    if (store) store->clear();
    if (HRESULT hr = Open(); FAILED(hr)) return hr;
    qb::sql::Statement row =
        db_.Prepare("SELECT anchor, pending, store FROM anchors WHERE partnership = ?1 AND objtype = ?2");
    row.BindText(1, partnership).BindText(2, type);
    if (row.Step()) {
        out->anchor = row.Blob(0);
        out->pending = row.Blob(1);
        if (store) *store = row.Blob(2);
    }
    return row.Failed() ? Fail("anchors") : S_OK;
}

// Anchor and pending are overwritten even when empty, but an empty store keeps the one on file.
// With a row (A, P, S), writing anchor B with pending and store empty leaves (B, NULL, S).
HRESULT IdentityStore::WriteAnchors(const std::string& partnership, const std::string& type,
                                    const AnchorRecord& anchors, const Bytes& store) {
    if (HRESULT hr = Open(); FAILED(hr)) return hr;
    qb::sql::Statement put = db_.Prepare(
        "INSERT INTO anchors(partnership, objtype, anchor, pending, store) VALUES(?1, ?2, ?3, ?4, ?5)"
        " ON CONFLICT(partnership, objtype) DO UPDATE SET anchor = excluded.anchor, pending = excluded.pending,"
        " store = COALESCE(excluded.store, store)");
    put.BindText(1, partnership).BindText(2, type);
    // Empty values are bound as NULL rather than as empty blobs, because COALESCE passes over NULL
    // only; an empty blob would replace the stored store.
    for (const auto& [index, bytes] : {std::pair<int, const Bytes*>{3, &anchors.anchor}, {4, &anchors.pending}, {5, &store}}) {
        if (bytes->empty()) put.BindNull(index);
        else put.BindBlob(index, *bytes);
    }
    return put.Run() ? S_OK : Fail("anchors");
}

// Replaces an earlier plan of the pair as a whole, head and items in one transaction. Journal rows
// are not touched; plan.journal is stored with the head.
HRESULT IdentityStore::SavePlan(const std::string& partnership, const std::string& type, const RemergePlan& plan) {
    if (HRESULT hr = Open(); FAILED(hr)) return hr;
    qb::sql::Transaction tx(db_);
    if (!tx.Ok()) return Fail("begin");
    bool ok = DeleteRows(db_, "DELETE FROM remerge_items WHERE partnership = ?1 AND objtype = ?2", partnership, type) &&
              db_.Prepare("INSERT OR REPLACE INTO remerge(partnership, objtype, reason, desktop_state, desktop_absence,"
                          " journal) VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
                  .BindText(1, partnership)
                  .BindText(2, type)
                  .BindText(3, plan.reason)
                  .Bind(4, static_cast<int>(plan.desktop))
                  .Bind(5, plan.desktopAbsence ? 1 : 0)
                  .Bind(6, plan.journal)
                  .Run();
    qb::sql::Statement item = db_.Prepare(
        "INSERT INTO remerge_items(partnership, objtype, seq, gone, item, oid, verify, device_state)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    // Pairs and gone objects share one numbering, as seq is part of the key: two pairs and one
    // gone object get 0, 1 and 2, with gone set to 0, 0 and 1.
    std::int64_t seq = 0;
    auto add = [&](bool gone, const Bytes& bytes, DWORD oid, bool verify, ChangeState device) {
        item.Reset();
        return item.BindText(1, partnership)
            .BindText(2, type)
            .Bind(3, seq++)
            .Bind(4, gone ? 1 : 0)
            .BindBlob(5, bytes)
            .Bind(6, oid)
            .Bind(7, verify ? 1 : 0)
            .Bind(8, static_cast<int>(device))
            .Run();
    };
    for (const PlannedPair& p : plan.pairs) ok = ok && add(false, p.item, p.oid, p.verify, p.device);
    // A gone object has only its item bytes; the other columns are NOT NULL and get fillers that
    // LoadPlan does not read.
    for (const Bytes& gone : plan.goneOnDevice) ok = ok && add(true, gone, 0, false, ChangeState::Tracked);
    if (!ok) return Fail("plan");
    return tx.Commit() ? S_OK : Fail("commit");
}

// Answers like Load: S_OK with *found false when no plan is recorded, and *found true only once
// every item was read.
HRESULT IdentityStore::LoadPlan(const std::string& partnership, const std::string& type, RemergePlan* out,
                                bool* found) {
    *out = RemergePlan();
    *found = false;
    if (HRESULT hr = Open(); FAILED(hr)) return hr;
    // Head and items come from two queries; the read transaction makes both see the same state of
    // the file.
    qb::sql::ReadTransaction read(db_);
    qb::sql::Statement head = db_.Prepare(
        "SELECT reason, desktop_state, desktop_absence, journal FROM remerge WHERE partnership = ?1 AND objtype = ?2");
    head.BindText(1, partnership).BindText(2, type);
    if (!head.Step()) return head.Failed() ? Fail("plan") : S_OK;
    out->reason = head.Text(0);
    out->desktop = StateOf(head.Int(1));
    out->desktopAbsence = head.Int(2) != 0;
    out->journal = head.Int(3);
    qb::sql::Statement items = db_.Prepare(
        "SELECT gone, item, oid, verify, device_state FROM remerge_items WHERE partnership = ?1 AND objtype = ?2"
        " ORDER BY seq");
    items.BindText(1, partnership).BindText(2, type);
    while (items.Step()) {
        if (items.Int(0)) {
            out->goneOnDevice.push_back(items.Blob(1));
            continue;
        }
        out->pairs.push_back(
            {items.Blob(1), static_cast<DWORD>(items.Int(2)), items.Int(3) != 0, StateOf(items.Int(4))});
    }
    if (items.Failed()) return Fail("plan");
    *found = true;
    return S_OK;
}

// Records a write whose outcome is still open: done and hr take their defaults of 0, and
// device_oid starts as the target (?4 is used twice). On success entry->seq holds the number
// Complete needs; on failure the entry is unchanged.
HRESULT IdentityStore::Begin(const std::string& partnership, const std::string& type, JournalEntry* entry) {
    if (HRESULT hr = Open(); FAILED(hr)) return hr;
    if (!db_.Prepare("INSERT INTO journal(partnership, objtype, kind, target, device_oid, item) VALUES(?1, ?2, ?3, ?4, ?4, ?5)")
             .BindText(1, partnership)
             .BindText(2, type)
             .Bind(3, static_cast<int>(entry->kind))
             .Bind(4, entry->target)
             .BindBlob(5, entry->item)
             .Run())
        return Fail("journal");
    entry->seq = db_.LastInsertId();
    entry->oid = entry->target;
    entry->done = false;
    return S_OK;
}

// The seq alone finds the row, since it is unique over all partnerships and types. The caller sets
// hr, oid and item first, as all three are overwritten.
HRESULT IdentityStore::Complete(const JournalEntry& entry) {
    if (HRESULT hr = Open(); FAILED(hr)) return hr;
    // The HRESULT goes through DWORD so that it is stored without a sign: E_FAIL (0x80004005)
    // becomes 2147500037, not -2147467259. Journal reverses this.
    if (!db_.Prepare("UPDATE journal SET done = 1, hr = ?2, device_oid = ?3, item = ?4 WHERE seq = ?1")
             .Bind(1, entry.seq)
             .Bind(2, static_cast<std::int64_t>(static_cast<DWORD>(entry.hr)))
             .Bind(3, entry.oid)
             .BindBlob(4, entry.item)
             .Run())
        return Fail("journal");
    return S_OK;
}

// Lists the pair's rows oldest first, finished and unfinished alike. Look at done before hr: an
// unfinished row has hr 0, which reads as S_OK.
HRESULT IdentityStore::Journal(const std::string& partnership, const std::string& type, std::vector<JournalEntry>* out) {
    out->clear();
    if (HRESULT hr = Open(); FAILED(hr)) return hr;
    qb::sql::Statement rows = db_.Prepare(
        "SELECT seq, kind, target, device_oid, item, done, hr FROM journal WHERE partnership = ?1 AND objtype = ?2"
        " ORDER BY seq");
    rows.BindText(1, partnership).BindText(2, type);
    while (rows.Step()) {
        JournalEntry e;
        e.seq = rows.Int(0);
        // Any stored kind other than Receive reads as Send.
        e.kind = rows.Int(1) == static_cast<int>(JournalKind::Receive) ? JournalKind::Receive : JournalKind::Send;
        e.target = static_cast<DWORD>(rows.Int(2));
        e.oid = static_cast<DWORD>(rows.Int(3));
        e.item = rows.Blob(4);
        e.done = rows.Int(5) != 0;
        e.hr = static_cast<HRESULT>(static_cast<DWORD>(rows.Int(6)));
        out->push_back(std::move(e));
    }
    // The loop also ends on an error, so *out may then hold only the rows read before it.
    return rows.Failed() ? Fail("journal") : S_OK;
}

}  // namespace qb::harness
