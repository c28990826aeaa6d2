/*
 * Stores synchronization state in SQLite by partner and object type: known objects, journalled
 * writes, pending comparisons, anchors and store identities. Open comes first, since the reads and
 * writes run on the database it opens. A write passes through BeginWrite and CompleteWrite, can be
 * looked up with Outcome, and is dropped by Settle. A remerge starts in BeginRemerge, which moves
 * the known rows to a side table and builds a new set from pairs, and ends in Complete, which
 * deletes the side table's rows. In between, a non-empty reason in the types table marks it as in
 * progress.
 */
#include "AgentStore.h"

#include <qb/world.h>

#include <filesystem>

namespace qb::harness {

namespace {

// The tables known and aside must keep the same columns in the same order, because SetAsideKnown
// copies rows with SELECT *. CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a
// column added here also needs an upgrade step in Open.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS known(partner INTEGER NOT NULL, objtype TEXT NOT NULL, oid INTEGER NOT NULL,"
    " mapped INTEGER NOT NULL, item_key BLOB, desktop BLOB, PRIMARY KEY(partner, objtype, oid)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS writes(journal INTEGER PRIMARY KEY, partner INTEGER NOT NULL, objtype TEXT NOT NULL,"
    " target INTEGER NOT NULL, done INTEGER NOT NULL DEFAULT 0, hr INTEGER NOT NULL DEFAULT 0,"
    " oid INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS aside(partner INTEGER NOT NULL, objtype TEXT NOT NULL, oid INTEGER NOT NULL,"
    " mapped INTEGER NOT NULL, item_key BLOB, desktop BLOB, PRIMARY KEY(partner, objtype, oid)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS types(partner INTEGER NOT NULL, objtype TEXT NOT NULL, volume BLOB, db INTEGER,"
    " store BLOB, memory BLOB, remerge TEXT, keys_valid INTEGER NOT NULL DEFAULT 1,"
    " PRIMARY KEY(partner, objtype)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS verify(partner INTEGER NOT NULL, objtype TEXT NOT NULL, oid INTEGER NOT NULL,"
    " state INTEGER NOT NULL, PRIMARY KEY(partner, objtype, oid)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS anchors(partner INTEGER NOT NULL, objtype TEXT NOT NULL, anchor BLOB, pending BLOB,"
    " PRIMARY KEY(partner, objtype)) WITHOUT ROWID;";

// Binds bytes, none as NULL.
qb::sql::Statement& BindBytes(qb::sql::Statement& st, int index, const Bytes& bytes) {
    // NULL, not an empty blob, is what lets the COALESCE in the upserts tell "nothing given" from
    // a new value.
    return bytes.empty() ? st.BindNull(index) : st.BindBlob(index, bytes);
}

// Expects the columns oid, mapped, item_key and desktop in that order; KnownObjects and SetAside
// both select them so.
std::vector<KnownObject> Objects(qb::sql::Statement rows) {
    std::vector<KnownObject> objects;
    while (rows.Step())
        objects.push_back({static_cast<DWORD>(rows.Int(0)), rows.Int(1) != 0, rows.Blob(2), rows.Blob(3)});
    return objects;
}

}  // namespace

std::string AgentStore::DefaultPath() { return Device().Root() + "/harness/agent.db"; }

bool AgentStore::Open(const std::string& path) {
    // The error code is not looked at here: if the folder cannot be made, opening the store fails
    // next and reports it.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (!db_.OpenStore(path, kSchema, {"known", "writes"})) {
        error_ = db_.OpenError();
        return false;
    }
    // A store of the first layout keeps no keys nor desktop bytes.
    if (!db_.Prepare("SELECT item_key, desktop FROM known LIMIT 0") &&
        !(db_.Exec("ALTER TABLE known ADD COLUMN item_key BLOB") && db_.Exec("ALTER TABLE known ADD COLUMN desktop BLOB"))) {
        // The message is built before Close because it takes its text from the database's last
        // error.
        error_ = path + ": cannot be brought up to date (" + db_.LastError() + ")";
        db_.Close();
        return false;
    }
    error_.clear();
    return true;
}

// A reduced view of KnownObjects that maps each object id to whether it is mapped. An object
// missing from the map is unknown, which is not the same as one present with false.
std::map<DWORD, bool> AgentStore::Known(UINT partner, const std::string& type) {
    std::map<DWORD, bool> known;
    for (const KnownObject& o : KnownObjects(partner, type)) known[o.oid] = o.mapped;
    return known;
}

std::vector<KnownObject> AgentStore::KnownObjects(UINT partner, const std::string& type) {
    qb::sql::Statement rows =
        db_.Prepare("SELECT oid, mapped, item_key, desktop FROM known WHERE partner = ?1 AND objtype = ?2 ORDER BY oid");
    rows.Bind(1, static_cast<DWORD>(partner)).BindText(2, type);
    return Objects(std::move(rows));
}

bool AgentStore::IsKnown(UINT partner, const std::string& type, DWORD oid) {
    qb::sql::Statement row = db_.Prepare("SELECT 1 FROM known WHERE partner = ?1 AND objtype = ?2 AND oid = ?3");
    row.Bind(1, static_cast<DWORD>(partner)).BindText(2, type).Bind(3, oid);
    return row.Step();
}

// Adds the object or updates it. The mapped flag is always overwritten, but an empty key or a null
// desktop pointer keeps what is stored: setting object 5 with an empty key on a row that holds a
// key changes only the flag and, if given, the desktop bytes.
bool AgentStore::SetKnown(UINT partner, const std::string& type, DWORD oid, bool mapped, const Bytes& key,
                          const Bytes* desktop) {
    qb::sql::Statement st = db_.Prepare(
        "INSERT INTO known(partner, objtype, oid, mapped, item_key, desktop) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"
        " ON CONFLICT(partner, objtype, oid) DO UPDATE SET mapped = excluded.mapped,"
        " item_key = COALESCE(excluded.item_key, item_key), desktop = COALESCE(excluded.desktop, desktop)");
    st.Bind(1, static_cast<DWORD>(partner)).BindText(2, type).Bind(3, oid).Bind(4, mapped ? 1 : 0);
    BindBytes(st, 5, key);
    if (desktop) st.BindBlob(6, *desktop);
    else st.BindNull(6);
    return st.Run();
}

// An object that is forgotten must not stay on the list of comparisons, so its verify row goes as
// well. Release is reached only when both deletes succeeded. A savepoint, unlike a plain SQLite
// transaction, can also be used inside one that is already open.
bool AgentStore::Forget(UINT partner, const std::string& type, DWORD oid) {
    qb::sql::Savepoint step(db_);
    return step.Ok() && Verified(partner, type, oid) &&
           db_.Prepare("DELETE FROM known WHERE partner = ?1 AND objtype = ?2 AND oid = ?3")
               .Bind(1, static_cast<DWORD>(partner))
               .BindText(2, type)
               .Bind(3, oid)
               .Run() &&
           step.Release();
}

std::map<DWORD, ChangeState> AgentStore::ToVerify(UINT partner, const std::string& type) {
    std::map<DWORD, ChangeState> oids;
    qb::sql::Statement rows = db_.Prepare("SELECT oid, state FROM verify WHERE partner = ?1 AND objtype = ?2");
    rows.Bind(1, static_cast<DWORD>(partner)).BindText(2, type);
    // Only the numbers of Stale and Unknown are recognised; any other stored number reads as
    // Tracked.
    while (rows.Step())
        oids[static_cast<DWORD>(rows.Int(0))] =
            rows.Int(1) == static_cast<int>(ChangeState::Stale) ? ChangeState::Stale
            : rows.Int(1) == static_cast<int>(ChangeState::Unknown) ? ChangeState::Unknown
                                                                    : ChangeState::Tracked;
    return oids;
}

// A row in verify means that a comparison is still due, so finishing one simply deletes the row.
bool AgentStore::Verified(UINT partner, const std::string& type, DWORD oid) {
    return db_.Prepare("DELETE FROM verify WHERE partner = ?1 AND objtype = ?2 AND oid = ?3")
        .Bind(1, static_cast<DWORD>(partner))
        .BindText(2, type)
        .Bind(3, oid)
        .Run();
}

// A pair that has no row yet is a success with both anchors empty. The result is false only when
// the query itself failed, so callers can tell a first synchronization from a database error.
bool AgentStore::ReadAnchors(UINT partner, const std::string& type, AnchorRecord* out) {
    *out = AnchorRecord();
    qb::sql::Statement row = db_.Prepare("SELECT anchor, pending FROM anchors WHERE partner = ?1 AND objtype = ?2");
    row.Bind(1, static_cast<DWORD>(partner)).BindText(2, type);
    if (row.Step()) {
        out->anchor = row.Blob(0);
        out->pending = row.Blob(1);
    }
    return !row.Failed();
}

// Replaces the whole row, so both anchors are written each time. A caller that wants to keep the
// pending one has to pass it back in; an empty one is stored as NULL.
bool AgentStore::WriteAnchors(UINT partner, const std::string& type, const AnchorRecord& anchors) {
    qb::sql::Statement put =
        db_.Prepare("INSERT OR REPLACE INTO anchors(partner, objtype, anchor, pending) VALUES(?1, ?2, ?3, ?4)");
    put.Bind(1, static_cast<DWORD>(partner)).BindText(2, type);
    BindBytes(put, 3, anchors.anchor);
    BindBytes(put, 4, anchors.pending);
    return put.Run();
}

// Meant to run before the write itself, so that an interrupted one leaves a trace. The columns
// done, hr and oid take their default of 0, and reusing a journal number resets its row to
// unfinished. A target of 0 is skipped by WrittenObjects.
bool AgentStore::BeginWrite(std::int64_t journal, UINT partner, const std::string& type, DWORD oid) {
    return db_.Prepare("INSERT OR REPLACE INTO writes(journal, partner, objtype, target) VALUES(?1, ?2, ?3, ?4)")
        .Bind(1, journal)
        .Bind(2, static_cast<DWORD>(partner))
        .BindText(3, type)
        .Bind(4, oid)
        .Run();
}

bool AgentStore::CompleteWrite(std::int64_t journal, UINT partner, const std::string& type, HRESULT hr, DWORD oid,
                               const Bytes& key, const Bytes& desktop) {
    // Outcome and known object are stored in one transaction. Otherwise a stop between the two
    // could leave a write marked as done whose object is not known.
    qb::sql::Transaction tx(db_);
    if (!tx.Ok()) return false;
    // The result goes in as a DWORD and Outcome casts it back the same way, so a failure code such
    // as 0x80004005 keeps all its bits.
    bool ok = db_.Prepare("UPDATE writes SET done = 1, hr = ?2, oid = ?3 WHERE journal = ?1")
                  .Bind(1, journal)
                  .Bind(2, static_cast<DWORD>(hr))
                  .Bind(3, oid)
                  .Run();
    // A failed write, or one without an object id, is recorded as done but teaches nothing about
    // objects. Empty desktop bytes become a null pointer so that SetKnown keeps the stored ones.
    if (ok && SUCCEEDED(hr) && oid) ok = SetKnown(partner, type, oid, true, key, desktop.empty() ? nullptr : &desktop);
    return ok && tx.Commit();
}

bool AgentStore::Outcome(std::int64_t journal, HRESULT* hr, DWORD* oid) {
    // Only finished writes count. For one that is unfinished, settled or never begun, the result
    // is false and both outputs stay untouched.
    qb::sql::Statement row = db_.Prepare("SELECT hr, oid FROM writes WHERE journal = ?1 AND done = 1");
    row.Bind(1, journal);
    if (!row.Step()) return false;
    *hr = static_cast<HRESULT>(static_cast<DWORD>(row.Int(0)));
    *oid = static_cast<DWORD>(row.Int(1));
    return true;
}

std::vector<DWORD> AgentStore::WrittenObjects(UINT partner, const std::string& type) {
    // UNION drops duplicates, so an object that was both target and result is listed once. The
    // second SELECT does not look at done: a finished write aimed at 7 that produced 9 yields both
    // 7 and 9.
    std::vector<DWORD> oids;
    // Objects written, and objects a write that never finished was aimed at.
    qb::sql::Statement rows = db_.Prepare(
        "SELECT oid FROM writes WHERE partner = ?1 AND objtype = ?2 AND done = 1 AND oid <> 0"
        " UNION SELECT target FROM writes WHERE partner = ?1 AND objtype = ?2 AND target <> 0");
    rows.Bind(1, static_cast<DWORD>(partner)).BindText(2, type);
    while (rows.Step()) oids.push_back(static_cast<DWORD>(rows.Int(0)));
    return oids;
}

// Deletes every row of this partner and type up to and including the given number, finished or
// not. Outcome and WrittenObjects no longer see those writes, so their results must have been used
// by then.
bool AgentStore::Settle(UINT partner, const std::string& type, std::int64_t journal) {
    return db_.Prepare("DELETE FROM writes WHERE partner = ?1 AND objtype = ?2 AND journal <= ?3")
        .Bind(1, static_cast<DWORD>(partner))
        .BindText(2, type)
        .Bind(3, journal)
        .Run();
}

bool AgentStore::ReadType(UINT partner, const std::string& type, TypeRecord* record) {
    *record = TypeRecord();
    qb::sql::Statement row = db_.Prepare(
        "SELECT volume, db, store, memory, remerge, keys_valid FROM types WHERE partner = ?1 AND objtype = ?2");
    row.Bind(1, static_cast<DWORD>(partner)).BindText(2, type);
    // No row is a success with found left false; only a failed query returns false.
    if (!row.Step()) return !row.Failed();
    record->found = true;
    record->volume = row.Blob(0);
    record->database = static_cast<DWORD>(row.Int(1));
    record->store = row.Blob(2);
    record->memory = row.Blob(3);
    // An empty reason means that no remerge is in progress. BeginRemerge relies on this to choose
    // between starting and continuing, so a reason passed to it should not be empty.
    record->remerge = row.IsNull(4) ? std::string() : row.Text(4);
    record->keysValid = row.Int(5) != 0;
    return true;
}

// Starts or continues a remerge, then adds the given pairs to the known objects and marks those
// that need a comparison. All of it is one transaction, so known rows are never set aside without
// the new set and the reason being stored too.
bool AgentStore::BeginRemerge(UINT partner, const std::string& type, const std::string& reason, bool keysValid,
                              const std::vector<KnownPair>& pairs, bool restart) {
    qb::sql::Transaction tx(db_);
    if (!tx.Ok()) return false;
    TypeRecord record;
    if (!ReadType(partner, type, &record)) return false;
    // One in progress goes on: what it set aside stays aside (a restart
    // plans it anew: its reason and comparisons go).
    bool ok = true;
    // Setting aside must happen only once per remerge. Done again, it would clear the side table
    // and replace the original rows with the partly rebuilt ones. When one is in progress and
    // restart is false, the new reason is ignored and only the pairs are added.
    if (record.remerge.empty()) {
        ok = SetAsideKnown(partner, type, reason, keysValid);
    } else if (restart) {
        // A restart keeps the known rows, the side table and keys_valid; the keysValid argument
        // has no effect here.
        ok = RunForType("DELETE FROM verify WHERE partner = ?1 AND objtype = ?2", partner, type) &&
             db_.Prepare("UPDATE types SET remerge = ?3 WHERE partner = ?1 AND objtype = ?2")
                 .Bind(1, static_cast<DWORD>(partner))
                 .BindText(2, type)
                 .BindText(3, reason)
                 .Run();
    }
    // The two COALESCE calls run in opposite directions: a new key replaces the stored one, but
    // desktop bytes already stored win over those in the pair. SetKnown differs in letting new
    // desktop bytes win.
    qb::sql::Statement know = db_.Prepare(
        "INSERT INTO known(partner, objtype, oid, mapped, item_key, desktop) VALUES(?1, ?2, ?3, 1, ?4, ?5)"
        " ON CONFLICT(partner, objtype, oid) DO UPDATE SET mapped = 1,"
        " item_key = COALESCE(excluded.item_key, item_key), desktop = COALESCE(desktop, excluded.desktop)");
    qb::sql::Statement mark =
        db_.Prepare("INSERT OR REPLACE INTO verify(partner, objtype, oid, state) VALUES(?1, ?2, ?3, ?4)");
    for (const KnownPair& p : pairs) {
        if (!ok) break;
        // Both statements are prepared once and reused, so each has to be reset before it is bound
        // to the next pair.
        know.Reset();
        know.Bind(1, static_cast<DWORD>(partner)).BindText(2, type).Bind(3, p.oid);
        BindBytes(know, 4, p.key);
        BindBytes(know, 5, p.desktop);
        ok = know.Run();
        // A pair that needs no comparison adds no mark, but it does not remove one left from an
        // earlier call either.
        if (ok && p.verify) {
            mark.Reset();
            ok = mark.Bind(1, static_cast<DWORD>(partner))
                     .BindText(2, type)
                     .Bind(3, p.oid)
                     .Bind(4, static_cast<int>(p.state))
                     .Run();
        }
    }
    return ok && tx.Commit();
}

// Leaves remerge and keys_valid alone when the row exists, so recording identities cannot end a
// remerge by accident. A new row gets no reason and keys_valid 1 from the schema's defaults.
bool AgentStore::RecordIdentities(UINT partner, const std::string& type, const TypeRecord& identities) {
    return db_.Prepare("INSERT INTO types(partner, objtype, volume, db, store, memory) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"
                       " ON CONFLICT(partner, objtype) DO UPDATE SET volume = excluded.volume, db = excluded.db,"
                       " store = excluded.store, memory = excluded.memory")
        .Bind(1, static_cast<DWORD>(partner))
        .BindText(2, type)
        .BindBlob(3, identities.volume)
        .Bind(4, identities.database)
        .BindBlob(5, identities.store)
        .BindBlob(6, identities.memory)
        .Run();
}

// The statement must take the partner as ?1 and the type as ?2 and have no further parameters,
// since nothing else is bound.
bool AgentStore::RunForType(const char* sql, UINT partner, const std::string& type) {
    return db_.Prepare(sql).Bind(1, static_cast<DWORD>(partner)).BindText(2, type).Run();
}

// The order matters: the side table is emptied first so that leftover rows cannot clash with the
// copied keys, and the known rows are deleted only after the copy. It opens no transaction itself
// and depends on BeginRemerge's to make the steps one.
bool AgentStore::SetAsideKnown(UINT partner, const std::string& type, const std::string& reason, bool keysValid) {
    return RunForType("DELETE FROM verify WHERE partner = ?1 AND objtype = ?2", partner, type) &&
           RunForType("DELETE FROM aside WHERE partner = ?1 AND objtype = ?2", partner, type) &&
           RunForType("INSERT INTO aside SELECT * FROM known WHERE partner = ?1 AND objtype = ?2", partner, type) &&
           RunForType("DELETE FROM known WHERE partner = ?1 AND objtype = ?2", partner, type) &&
           db_.Prepare("INSERT INTO types(partner, objtype, remerge, keys_valid) VALUES(?1, ?2, ?3, ?4)"
                       " ON CONFLICT(partner, objtype) DO UPDATE SET remerge = excluded.remerge,"
                       " keys_valid = excluded.keys_valid")
               .Bind(1, static_cast<DWORD>(partner))
               .BindText(2, type)
               .BindText(3, reason)
               .Bind(4, keysValid ? 1 : 0)
               .Run();
}

// Only reads the rows that BeginRemerge put aside. They stay available until Complete deletes them
// or a new remerge replaces them.
std::vector<KnownObject> AgentStore::SetAside(UINT partner, const std::string& type) {
    qb::sql::Statement rows =
        db_.Prepare("SELECT oid, mapped, item_key, desktop FROM aside WHERE partner = ?1 AND objtype = ?2 ORDER BY oid");
    rows.Bind(1, static_cast<DWORD>(partner)).BindText(2, type);
    return Objects(std::move(rows));
}

// Stores the new anchor, clears the pending one and records the identities in one transaction, so
// an anchor is never paired with the identities of another run. A remerge reason is left as it is.
bool AgentStore::MarkCompleted(UINT partner, const std::string& type, const Bytes& anchor,
                               const TypeRecord& identities) {
    qb::sql::Transaction tx(db_);
    if (!tx.Ok()) return false;
    const bool ok = WriteAnchors(partner, type, {anchor, {}}) && RecordIdentities(partner, type, identities);
    return ok && tx.Commit();
}

bool AgentStore::Complete(UINT partner, const std::string& type, const TypeRecord& identities) {
    qb::sql::Transaction tx(db_);
    if (!tx.Ok()) return false;
    // Replaces the whole row instead of updating it: remerge becomes NULL, which ends the remerge,
    // and keys_valid returns to 1.
    qb::sql::Statement put = db_.Prepare(
        "INSERT OR REPLACE INTO types(partner, objtype, volume, db, store, memory, remerge, keys_valid)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, NULL, 1)");
    put.Bind(1, static_cast<DWORD>(partner))
        .BindText(2, type)
        .BindBlob(3, identities.volume)
        .Bind(4, identities.database)
        .BindBlob(5, identities.store)
        .BindBlob(6, identities.memory);
    // The side table is emptied in the same transaction that clears the reason, so the old rows
    // are not lost while a remerge still counts as in progress. Marks in verify and the anchors
    // are not touched.
    const bool ok = RunForType("DELETE FROM aside WHERE partner = ?1 AND objtype = ?2", partner, type) &&
                    put.Run();
    return ok && tx.Commit();
}

}  // namespace qb::harness
