// Putting a built library in place on a machine and letting it register
// itself, as an installation does: the step every provider set-up of the
// harness shares.
#pragma once

#include <win/types.h>

#include <string>

namespace qb::harness {

// Installs build/<preset>/modules/<module>.so at `windowsPath` on the
// current machine.
HRESULT InstallBuiltModule(const std::u16string& windowsPath, const std::string& module);
// Loads the library at `windowsPath` on the current machine and calls its
// DllRegisterServer.
HRESULT RegisterServer(const std::u16string& windowsPath);

}  // namespace qb::harness
