/*
 * Places a built library on the current machine and runs its self-registration there, so callers
 * choose the machine beforehand.
 */
#include "ModuleSetup.h"

#include <qb/modules.h>
#include <qb/world.h>
#include <win/module.h>
#include <win/windows.h>

namespace qb::harness {

HRESULT InstallBuiltModule(const std::u16string& windowsPath, const std::string& module) {
    return InstallModule(Current(), windowsPath, BuiltModulePath(module));
}

HRESULT RegisterServer(const std::u16string& windowsPath) {
    HMODULE library = LoadLibraryW(windowsPath.c_str());
    if (!library) return HRESULT_FROM_WIN32(GetLastError());
    auto registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllRegisterServer"));
    // A library without the export yields an error, and it is unloaded in either case.
    const HRESULT hr = registerServer ? registerServer() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    FreeLibrary(library);
    return hr;
}

}  // namespace qb::harness
