// The case-blind look-up of a name among a host folder's entries, which the
// mapping of Windows paths makes for every component.
#pragma once

#include <string>
#include <vector>

namespace qb::core {

// Finds an entry of the host folder dir whose name equals name without
// regard to case (as EqualsNoCaseA compares); found gets the entry's name.
// Where several entries qualify, the first the folder lists is the one.
// False when there is none or dir is not a readable folder.
bool FindNameNoCase(const std::string& dir, const std::string& name, std::string* found);

// Maps the names parts, one folder level below the other, under the host
// folder base: each level is the name as given when the folder holds it,
// else the entry FindNameNoCase finds. Folders met on the way are indexed,
// so a path mapped again touches the disk only for base. Returns how many
// levels it mapped into *path (base and those levels); *exists false means
// the remaining levels do not exist, else the caller maps them itself.
size_t MapNamesNoCase(const std::string& base, const std::vector<std::string>& parts, std::string* path,
                      bool* exists);

}  // namespace qb::core
