// The desktop manager's memory between sessions: per partnership and object
// type, the store identifier and the object bytes of the folder and of every
// synchronized item, as the provider wrote them. One SQLite file under the
// desktop machine's folder; each save is one transaction.
#pragma once

#include <qb/sqlite.h>
#include <win/types.h>

#include <string>
#include <vector>

namespace qb::harness {

using Bytes = std::vector<BYTE>;

struct PersistedIdentities {
    Bytes storeId;
    Bytes folder;
    std::vector<Bytes> items;
};

class IdentityStore {
public:
    // path: the SQLite file; DefaultPath() for the current world.
    explicit IdentityStore(std::string path);
    IdentityStore(const IdentityStore&) = delete;
    IdentityStore& operator=(const IdentityStore&) = delete;

    // <desktop machine folder>/harness/identities.db
    static std::string DefaultPath();

    // Opens (creating) the file; E_FAIL with the reason in Error().
    HRESULT Open();
    // *found is false when nothing was saved for the pair yet.
    HRESULT Load(const std::string& partnership, const std::string& type, PersistedIdentities* out, bool* found);
    // Replaces what was saved for the pair, all or nothing.
    HRESULT Save(const std::string& partnership, const std::string& type, const PersistedIdentities& identities);
    const std::string& Error() const { return error_; }

private:
    HRESULT Fail(const char* what);

    std::string path_;
    qb::sql::Database db_;
    std::string error_;
};

}  // namespace qb::harness
