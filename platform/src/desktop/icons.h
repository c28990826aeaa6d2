// Programs the desktop's App Paths name for their icon (the mail program, the
// address-book program): builtin modules holding one group icon, which
// ExtractIconEx finds by the program's full path in the system folder.
#pragma once

#include <string>

namespace qb {

// Registers a builtin desktop module of that base name ("msimn.exe") whose
// only resource is one icon.
void RegisterIconProgram(std::u16string baseName);

}  // namespace qb
