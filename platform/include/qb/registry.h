// Reading, seeding and grouping a machine's registry from tests, the harness
// and the stand-ins themselves.
#pragma once

#include <win/registry.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

class Machine;

// Helpers for tests and the harness. `root` is one of the predefined keys,
// `path` a subkey path ("SOFTWARE\Corvanta\Quillbridge", "" for the root),
// `name` a value name ("" for the default value). Setters create missing
// keys. Each returns the Win32 error of the underlying call.
QB_API LONG RegSetString(Machine& machine, HKEY root, std::u16string_view path, std::u16string_view name,
                         std::u16string_view value, DWORD type = REG_SZ);
QB_API LONG RegSetDword(Machine& machine, HKEY root, std::u16string_view path, std::u16string_view name,
                        DWORD value);
QB_API LONG RegSetBinary(Machine& machine, HKEY root, std::u16string_view path, std::u16string_view name,
                         const std::vector<BYTE>& value, DWORD type = REG_BINARY);
QB_API LONG RegGetString(Machine& machine, HKEY root, std::u16string_view path, std::u16string_view name,
                         std::u16string* value);
QB_API LONG RegGetDword(Machine& machine, HKEY root, std::u16string_view path, std::u16string_view name,
                        DWORD* value);
QB_API bool RegKeyExists(Machine& machine, HKEY root, std::u16string_view path);
QB_API LONG RegDeleteTreeOf(Machine& machine, HKEY root, std::u16string_view path);
// A readable listing of a tree: one line per key ("[path]") followed by one
// line per value ("name"=type:value), subkeys in enumeration order.
QB_API std::string RegDump(Machine& machine, HKEY root, std::u16string_view path);

// Groups the changes made on this machine's hive while the object lives into
// one transaction (seeding many values at once; all or nothing on disk).
// Changes that other threads make to the same machine meanwhile wait until
// it ends, so none of theirs rides in (or is rolled back with) this one.
class QB_API RegistryTransaction {
public:
    explicit RegistryTransaction(Machine& machine);
    ~RegistryTransaction();
    RegistryTransaction(const RegistryTransaction&) = delete;
    RegistryTransaction& operator=(const RegistryTransaction&) = delete;

private:
    Machine* machine_;
};

// Runs once for each hive created empty (a new machine folder), inside one
// transaction, with the machine current: stand-ins seed the keys the
// platform always has (the "Time Zones" key, ...). Register before the first
// registry call of a world.
QB_API void OnHiveCreated(std::function<void(Machine& machine)> seed);

// A machine's hive (<machine folder>/registry.db) is made only for a machine
// that is new: once the machine has been opened (its file-attributes store,
// made right after the hive at its first open, is there), a missing hive
// refuses the world as a damaged one does, naming the file, rather than
// giving a machine in use an empty registry. A user who chooses to start a
// machine's registry anew (the device side installed again after its
// registry was lost) makes its empty hive with this, while no world is
// open; the world seeds it when it opens. Refused, naming the file, when a
// hive is there already or cannot be made.
QB_API HRESULT StartRegistryAnew(const std::string& machineFolder, std::string* why);

}  // namespace qb
