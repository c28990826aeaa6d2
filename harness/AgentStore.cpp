#include "AgentStore.h"

#include <qb/world.h>

#include <filesystem>

namespace qb::harness {

namespace {

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS known(partner INTEGER NOT NULL, objtype TEXT NOT NULL, oid INTEGER NOT NULL,"
    " mapped INTEGER NOT NULL, PRIMARY KEY(partner, objtype, oid)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS writes(journal INTEGER PRIMARY KEY, partner INTEGER NOT NULL, objtype TEXT NOT NULL,"
    " target INTEGER NOT NULL, done INTEGER NOT NULL DEFAULT 0, hr INTEGER NOT NULL DEFAULT 0,"
    " oid INTEGER NOT NULL DEFAULT 0);";

}  // namespace

std::string AgentStore::DefaultPath() { return Device().Root() + "/harness/agent.db"; }

bool AgentStore::Open(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    return db_.Open(path, kSchema);
}

std::map<DWORD, bool> AgentStore::Known(UINT partner, const std::string& type) {
    std::map<DWORD, bool> known;
    qb::sql::Statement rows = db_.Prepare("SELECT oid, mapped FROM known WHERE partner = ?1 AND objtype = ?2");
    rows.Bind(1, static_cast<DWORD>(partner)).BindText(2, type);
    while (rows.Step()) known[static_cast<DWORD>(rows.Int(0))] = rows.Int(1) != 0;
    return known;
}

bool AgentStore::IsKnown(UINT partner, const std::string& type, DWORD oid) {
    qb::sql::Statement row = db_.Prepare("SELECT 1 FROM known WHERE partner = ?1 AND objtype = ?2 AND oid = ?3");
    row.Bind(1, static_cast<DWORD>(partner)).BindText(2, type).Bind(3, oid);
    return row.Step();
}

bool AgentStore::SetKnown(UINT partner, const std::string& type, DWORD oid, bool mapped) {
    return db_.Prepare("INSERT OR REPLACE INTO known(partner, objtype, oid, mapped) VALUES(?1, ?2, ?3, ?4)")
        .Bind(1, static_cast<DWORD>(partner))
        .BindText(2, type)
        .Bind(3, oid)
        .Bind(4, mapped ? 1 : 0)
        .Run();
}

bool AgentStore::Forget(UINT partner, const std::string& type, DWORD oid) {
    return db_.Prepare("DELETE FROM known WHERE partner = ?1 AND objtype = ?2 AND oid = ?3")
        .Bind(1, static_cast<DWORD>(partner))
        .BindText(2, type)
        .Bind(3, oid)
        .Run();
}

bool AgentStore::BeginWrite(std::int64_t journal, UINT partner, const std::string& type, DWORD oid) {
    return db_.Prepare("INSERT OR REPLACE INTO writes(journal, partner, objtype, target) VALUES(?1, ?2, ?3, ?4)")
        .Bind(1, journal)
        .Bind(2, static_cast<DWORD>(partner))
        .BindText(3, type)
        .Bind(4, oid)
        .Run();
}

bool AgentStore::CompleteWrite(std::int64_t journal, UINT partner, const std::string& type, HRESULT hr, DWORD oid) {
    qb::sql::Transaction tx(db_);
    if (!tx.Ok()) return false;
    bool ok = db_.Prepare("UPDATE writes SET done = 1, hr = ?2, oid = ?3 WHERE journal = ?1")
                  .Bind(1, journal)
                  .Bind(2, static_cast<DWORD>(hr))
                  .Bind(3, oid)
                  .Run();
    if (ok && SUCCEEDED(hr) && oid) ok = SetKnown(partner, type, oid, true);
    return ok && tx.Commit();
}

bool AgentStore::Outcome(std::int64_t journal, HRESULT* hr, DWORD* oid) {
    qb::sql::Statement row = db_.Prepare("SELECT hr, oid FROM writes WHERE journal = ?1 AND done = 1");
    row.Bind(1, journal);
    if (!row.Step()) return false;
    *hr = static_cast<HRESULT>(static_cast<DWORD>(row.Int(0)));
    *oid = static_cast<DWORD>(row.Int(1));
    return true;
}

std::vector<DWORD> AgentStore::WrittenObjects(UINT partner, const std::string& type) {
    std::vector<DWORD> oids;
    // Objects written, and objects a write that never finished was aimed at.
    qb::sql::Statement rows = db_.Prepare(
        "SELECT oid FROM writes WHERE partner = ?1 AND objtype = ?2 AND done = 1 AND oid <> 0"
        " UNION SELECT target FROM writes WHERE partner = ?1 AND objtype = ?2 AND target <> 0");
    rows.Bind(1, static_cast<DWORD>(partner)).BindText(2, type);
    while (rows.Step()) oids.push_back(static_cast<DWORD>(rows.Int(0)));
    return oids;
}

bool AgentStore::Settle(UINT partner, const std::string& type, std::int64_t journal) {
    return db_.Prepare("DELETE FROM writes WHERE partner = ?1 AND objtype = ?2 AND journal <= ?3")
        .Bind(1, static_cast<DWORD>(partner))
        .BindText(2, type)
        .Bind(3, journal)
        .Run();
}

}  // namespace qb::harness
