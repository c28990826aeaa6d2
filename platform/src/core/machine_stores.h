// The stores a machine keeps for itself (its registry hive and its
// file-attributes store), opened when its world opens, and the platform
// code that answers a store file that was refused.
#pragma once

#include <qb/sqlite.h>
#include <win/types.h>

#include <string>

namespace qb {
class Machine;
}

namespace qb::core {

// The Win32 error for a store whose file could not be opened or made: a
// full disk is not a damaged file; `damaged` is the store's own word for a
// file that is empty, damaged or of another kind.
DWORD StoreOpenError(const qb::sql::Database& db, DWORD damaged);

// Opens the machine's registry hive (registry.cpp) and its file-attributes
// store (kernel/file_store.cpp). S_OK, or the failure with the reason,
// naming the file, in *why (the reason is noted as a store refusal too).
HRESULT OpenRegistryHive(Machine& machine, std::string* why);
HRESULT OpenFileAttributes(Machine& machine, std::string* why);

}  // namespace qb::core
