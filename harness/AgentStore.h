// The device sync agent's memory, in the device machine's folder
// (<device>/harness/agent.db, SQLite through qb::sql): per partner and
// object type, the device objects the partnership knows, and the journal of
// the desktop's writes with their outcomes.
//
// Known objects are what tells a deletion (known, but no longer listed by
// the provider) from an object the partnership never had (listed, not
// known: offered to the desktop as new). An object the desktop refused
// (SYNC_E_KIND_REFUSED) is known but not mapped: it is offered again only
// when it changes.
//
// A desktop write is entered before the provider's SetPacket and completed,
// in the same transaction that makes its object known, once SetPacket has
// answered; the desktop asks for outcomes it never heard (a crash) by its
// journal number, and tells which ones it no longer needs.
#pragma once

#include <qb/sqlite.h>
#include <win/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qb::harness {

class AgentStore {
public:
    AgentStore() = default;
    AgentStore(const AgentStore&) = delete;
    AgentStore& operator=(const AgentStore&) = delete;

    // <device machine folder>/harness/agent.db
    static std::string DefaultPath();
    bool Open(const std::string& path);

    // oid -> mapped (false: known, refused by the desktop).
    std::map<DWORD, bool> Known(UINT partner, const std::string& type);
    bool IsKnown(UINT partner, const std::string& type, DWORD oid);
    bool SetKnown(UINT partner, const std::string& type, DWORD oid, bool mapped);
    bool Forget(UINT partner, const std::string& type, DWORD oid);

    bool BeginWrite(std::int64_t journal, UINT partner, const std::string& type, DWORD oid);
    // Records SetPacket's answer; a success makes `oid` known and mapped,
    // in one transaction.
    bool CompleteWrite(std::int64_t journal, UINT partner, const std::string& type, HRESULT hr, DWORD oid);
    // The outcome of a journalled write: false when it never reached the
    // provider or was cut short before the provider answered.
    bool Outcome(std::int64_t journal, HRESULT* hr, DWORD* oid);
    // The objects the type's journalled writes wrote or were aimed at.
    std::vector<DWORD> WrittenObjects(UINT partner, const std::string& type);
    // The desktop saved what it learnt up to `journal`.
    bool Settle(UINT partner, const std::string& type, std::int64_t journal);

private:
    qb::sql::Database db_;
};

}  // namespace qb::harness
