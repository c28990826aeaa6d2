// The loader's control surface: installing deliverables into a machine's
// tree, builtin modules (stand-ins inside libqbplatform that the system
// reaches as libraries, by name or ordinal), and failure injection.
#pragma once

#include <qb/resources.h>
#include <win/types.h>

#include <string>
#include <vector>

namespace qb {

class Machine;

// Places a symbolic link at `windowsPath` inside the machine's tree (folders
// are created) pointing at the real shared object `hostSoPath`; LoadLibrary
// of that Windows path then loads it. Replaces an earlier link. Fails with
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a missing host file and
// ERROR_BAD_PATHNAME for a path outside the machine.
QB_API HRESULT InstallModule(Machine& machine, std::u16string windowsPath, std::string hostSoPath);
// The host path of a deliverable built into the modules folder
// (<build>/modules/<name>.so), from the folder the platform library itself
// was built with; tests may pass QB_MODULE_DIR instead.
QB_API std::string BuiltModulePath(const std::string& name);

// The process image's Windows path (GetModuleFileName(NULL)); by default
// "C:\Program Files\Quillbridge\host.exe" on the desktop and
// "\Windows\host.exe" on the device. Its folder is searched for bare names.
QB_API void SetProcessImagePath(Machine& machine, std::u16string windowsPath);
QB_API std::u16string ProcessImagePath(Machine& machine);
// Resources of the process image (GetModuleHandle(NULL)); none by default.
QB_API void SetProcessImageResources(const ResourceTable* table);

// One export of a builtin module: a name (may be empty), an ordinal (0 for
// none) and the function.
struct Export {
    std::string name;
    WORD ordinal = 0;
    void* function = nullptr;
};

template <class F>
Export MakeExport(std::string name, WORD ordinal, F* fn) {
    return Export{std::move(name), ordinal, reinterpret_cast<void*>(fn)};
}

enum class BuiltinOn { Both, Desktop, Device };

// Registers (or replaces) a builtin module by base name ("rapi.dll"; compared
// case-insensitively). Its file name is the system folder plus the base
// name. `resources` may be NULL. Builtins are never unloaded.
QB_API void RegisterBuiltinModule(std::u16string baseName, std::vector<Export> exports,
                                  const ResourceTable* resources = nullptr, BuiltinOn on = BuiltinOn::Both);

// Failure injection: a missing module fails every load with
// ERROR_MOD_NOT_FOUND (name: base name, case-insensitive); a missing export
// fails GetProcAddress with ERROR_PROC_NOT_FOUND.
QB_API void SetModuleMissing(std::u16string baseName, bool missing);
QB_API void SetExportMissing(std::u16string moduleBaseName, std::string exportName, bool missing);
QB_API void SetExportMissing(std::u16string moduleBaseName, WORD ordinal, bool missing);
QB_API void ClearModuleFaults();

// The module's reference count (0 for a handle that is not a live module).
QB_API int ModuleRefCount(HMODULE module);
// Why the last failed load on this thread failed, as the host loader said
// it (dlopen's message), for diagnostics; empty when it was not dlopen.
QB_API std::string LastLoaderError();
// The module containing an address (no reference added), or NULL.
QB_API HMODULE ModuleFromAddress(const void* address);

}  // namespace qb
