// The case-blind look-up of a name among a host folder's entries, which the
// mapping of Windows paths makes for every component.
#pragma once

#include <string>

namespace qb::core {

// Finds an entry of the host folder dir whose name equals name without
// regard to case (as EqualsNoCaseA compares); found gets the entry's name.
// Where several entries qualify, the first the folder lists is the one.
// False when there is none or dir is not a readable folder.
bool FindNameNoCase(const std::string& dir, const std::string& name, std::string* found);

}  // namespace qb::core
