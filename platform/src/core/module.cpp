// The module loader: Windows module names and paths mapped onto real shared
// objects in the machines' trees, plus builtin modules and resources.
#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/ordinals.h>
#include <qb/strings.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/base.h>
#include <win/module.h>
#include <win/strings.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

// Implements the Windows module and resource calls on top of the host's dynamic linker. A module
// handle is the address of a ModuleRecord and counts only while that record is in the live set;
// null usually stands for the process image. LoadCore turns a name into a builtin, an existing
// record or a host file, and attaches new dependencies before the library itself. Resource calls
// search tables that modules hand out or the program registers. The records, installs and
// simulated absences sit in one Loader behind one lock, while the current machine decides paths
// and which builtins are visible.
constexpr DWORD kMagic = 0x51424D44;  // "QBMD"

// A module made of function pointers instead of a file. The definition is held by both the
// builtins map and the module's record, so registering the name again can replace it without
// changing the handle.
struct BuiltinDef {
    std::u16string baseName;
    std::vector<qb::Export> exports;
    const qb::ResourceTable* resources = nullptr;
    qb::BuiltinOn on = qb::BuiltinOn::Both;
};

// Image is the process itself and Builtin has no file. Shared was loaded through LoadCore and is
// reference counted; Implicit was mapped by the host loader and is pinned from the start.
enum class Kind { Image, Builtin, Shared, Implicit };

struct ModuleRecord {
    DWORD magic = kMagic;
    Kind kind = Kind::Shared;
    bool data = false;         // loaded as a data file / image resource
    bool initialized = false;  // DllMain(PROCESS_ATTACH) succeeded
    // Once set it is not cleared again, and FreeLibrary leaves the record in place.
    bool pinned = false;
    // Moves only for Shared records, since the other kinds are created pinned.
    int refs = 0;
    std::u16string baseName;
    std::u16string windowsPath;  // empty for the image and builtins (computed per machine)
    std::string realPath;
    void* dl = nullptr;
    // Identifies the mapping: OwnSymbol uses it to tell the module's symbols from those of its
    // dependencies, and ImplicitRecord to recognize an object it has met before.
    link_map* map = nullptr;
    PDLL_MAIN dllMain = nullptr;
    const qb::ResourceTable* resources = nullptr;
    std::shared_ptr<BuiltinDef> builtin;
};

struct Loader {
    // Recursive because DllMain runs with the lock held and may itself load, free or look up
    // modules on the same thread.
    std::recursive_mutex lock;
    // Holds plain addresses so that a handle can be checked without reading through it; owned
    // keeps the same records alive.
    std::set<ModuleRecord*> live;
    std::vector<std::unique_ptr<ModuleRecord>> owned;
    ModuleRecord* image = nullptr;
    std::map<std::u16string, std::shared_ptr<BuiltinDef>> builtins;  // by folded base name
    // Filled on first use under the same folded names. Entries are not removed, so a builtin keeps
    // its handle.
    std::map<std::u16string, ModuleRecord*> builtinRecords;
    // Consulted by LoadCore only, so a module that is already loaded can still be found by
    // GetModuleHandle.
    std::set<std::u16string> missingModules;
    std::set<std::pair<std::u16string, std::string>> missingNames;
    std::set<std::pair<std::u16string, WORD>> missingOrdinals;
    // Installed modules: real path -> (machine is desktop, Windows path).
    std::map<std::string, std::pair<bool, std::u16string>> installed;
    const qb::ResourceTable* imageResources = nullptr;
};

Loader& LoaderState() {
    static Loader* l = new Loader;  // lives until exit: modules may call in from their destructors
    return *l;
}

// Kept per thread, so one thread's load does not overwrite the text another is about to read.
thread_local std::string tLoaderError;

std::u16string Folded(std::u16string_view s) { return qb::FoldCase(s); }

std::u16string BaseNameOf(std::u16string_view path) {
    size_t p = path.find_last_of(u"\\/");
    return std::u16string(p == std::u16string_view::npos ? path : path.substr(p + 1));
}

std::u16string SystemFolder(qb::Machine& m) { return m.IsDesktop() ? u"C:\\Windows\\System32" : u"\\Windows"; }

// Splits at backslashes only, unlike BaseNameOf. The result has no trailing backslash, so LoadCore
// adds one when it joins a file name.
std::u16string FolderOf(std::u16string_view path) {
    size_t p = path.find_last_of(u'\\');
    return p == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, p));
}

std::u16string ImagePath(qb::Machine& m) {
    std::string s = m.Setting("core.processImage");
    if (!s.empty()) return qb::ToUtf16(s);
    return m.IsDesktop() ? u"C:\\Program Files\\Quillbridge\\host.exe" : u"\\Windows\\host.exe";
}

// Makes the record on first need. Being pinned and marked initialized, it is neither attached nor
// unloaded.
ModuleRecord* ImageRecord() {
    Loader& l = LoaderState();
    if (!l.image) {
        auto r = std::make_unique<ModuleRecord>();
        r->kind = Kind::Image;
        r->pinned = true;
        r->initialized = true;
        l.image = r.get();
        l.live.insert(r.get());
        l.owned.push_back(std::move(r));
    }
    return l.image;
}

// The search compares addresses only, so a stale handle yields null without being dereferenced.
// Callers hold the lock, and those that must refuse a null handle test for it first.
ModuleRecord* Lookup(HMODULE h) {
    auto* r = reinterpret_cast<ModuleRecord*>(h);
    Loader& l = LoaderState();
    if (!h) return ImageRecord();
    if (l.live.count(r) == 0) return nullptr;
    return r;
}

// Destroys the record but does not close its library, so a caller must have saved dl beforehand.
void DropRecord(ModuleRecord* r) {
    Loader& l = LoaderState();
    l.live.erase(r);
    for (auto it = l.owned.begin(); it != l.owned.end(); ++it) {
        if (it->get() == r) {
            l.owned.erase(it);
            break;
        }
    }
}

// The Windows path a record answers to on the current machine.
std::u16string PathOf(const ModuleRecord& r) {
    qb::Machine& m = qb::Current();
    switch (r.kind) {
        case Kind::Image:
            return ImagePath(m);
        case Kind::Builtin:
            return SystemFolder(m) + u"\\" + r.baseName;
        default:
            return r.windowsPath;
    }
}

// A symbol defined by the module itself (not by a library it depends on).
void* OwnSymbol(const ModuleRecord& r, const char* name) {
    if (!r.dl) return nullptr;
    dlerror();
    void* sym = dlsym(r.dl, name);
    if (!sym) return nullptr;
    Dl_info info;
    void* extra = nullptr;
    // dlsym also searches the object's dependencies, so a library without a DllMain could be given
    // a dependency's. Comparing link maps rejects such a symbol.
    if (!dladdr1(sym, &info, &extra, RTLD_DL_LINKMAP) || extra != r.map) return nullptr;
    return sym;
}

bool BuiltinAvailable(const BuiltinDef& d) {
    if (d.on == qb::BuiltinOn::Both) return true;
    // One comparison covers both remaining cases: a builtin that is not for the desktop gives
    // false == false on a machine that is not a desktop, and so is available.
    return (d.on == qb::BuiltinOn::Desktop) == qb::Current().IsDesktop();
}

ModuleRecord* BuiltinRecord(const std::shared_ptr<BuiltinDef>& def) {
    Loader& l = LoaderState();
    std::u16string key = Folded(def->baseName);
    auto it = l.builtinRecords.find(key);
    if (it != l.builtinRecords.end()) {
        // The definition may have been replaced since the record was made, so it is refreshed
        // while the handle stays the same.
        it->second->builtin = def;
        it->second->resources = def->resources;
        return it->second;
    }
    auto r = std::make_unique<ModuleRecord>();
    r->kind = Kind::Builtin;
    r->pinned = true;
    r->initialized = true;
    r->baseName = def->baseName;
    r->builtin = def;
    r->resources = def->resources;
    ModuleRecord* raw = r.get();
    l.live.insert(raw);
    l.owned.push_back(std::move(r));
    l.builtinRecords[key] = raw;
    return raw;
}

// Adds ".dll" to a name without extension; drops a trailing dot.
std::u16string WithExtension(std::u16string name) {
    // Only the base name is examined, so a dot in a folder name does not count as an extension:
    // "C:\a.b\lib" becomes "C:\a.b\lib.dll", while "lib." becomes "lib".
    std::u16string base = BaseNameOf(name);
    if (!base.empty() && base.back() == u'.') {
        name.pop_back();
        return name;
    }
    if (base.find(u'.') == std::u16string::npos) name += u".dll";
    return name;
}

ModuleRecord* FindLoadedByName(std::u16string_view name, bool allowData) {
    Loader& l = LoaderState();
    // A name with a folder must equal the full path on the current machine; a bare name is
    // compared with base names only.
    bool hasFolder = name.find_first_of(u"\\/") != std::u16string_view::npos;
    std::u16string wanted = Folded(name);
    // The set is ordered by address, so when two records share a base name the one found need not
    // be the one loaded first.
    for (ModuleRecord* r : l.live) {
        // The image is left to HandleByName, which compares its name separately.
        if (r->kind == Kind::Image || (r->data && !allowData)) continue;
        if (r->kind == Kind::Builtin && (!r->builtin || !BuiltinAvailable(*r->builtin))) continue;
        if (hasFolder) {
            if (Folded(PathOf(*r)) == wanted) return r;
        } else if (Folded(r->baseName) == wanted) {
            return r;
        }
    }
    return nullptr;
}

bool HostFileExists(const std::string& host) {
    struct stat st;
    // stat follows links, so the symbolic link InstallModule creates counts as a regular file as
    // long as its target is one.
    return stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Resolving links gives each file one identity, however it was reached. A path that cannot be
// resolved is used as it stands.
std::string RealPath(const std::string& host) {
    char buf[PATH_MAX];
    if (!realpath(host.c_str(), buf)) return host;
    return buf;
}

HMODULE Fail(DWORD e) {
    SetLastError(e);
    return nullptr;
}

// Calls DllMain; a module's code runs under the loader lock, as on the platform.
BOOL CallDllMain(ModuleRecord* r, DWORD reason) {
    // A module without a DllMain counts as having accepted the call.
    if (!r->dllMain) return TRUE;
    return r->dllMain(reinterpret_cast<HINSTANCE>(r), reason, nullptr);
}

// Declared early for AttachDependencies. The default argument has to stay here, as the later
// definition may not repeat it.
ModuleRecord* ImplicitRecord(const char* fileName, link_map* map, bool* created = nullptr);

// The objects the host loader has mapped, in its own order.
std::vector<link_map*> LoadedMaps() {
    std::vector<link_map*> maps;
    // This is the list the dynamic linker publishes for debuggers; dependencies newly mapped by a
    // dlopen follow the library that needs them.
    for (link_map* m = _r_debug.r_map; m; m = m->l_next) maps.push_back(m);
    return maps;
}

// True for a shared object that is a module of ours (it defines DllMain or
// carries resources), as opposed to a system library.
bool IsModuleObject(link_map* map) {
    // The main program appears in the list with an empty name.
    if (!map->l_name || !*map->l_name) return false;
    // RTLD_NOLOAD succeeds only for an object that is already mapped, so probing loads nothing.
    // The handle does take a reference, which dlclose below gives back.
    void* h = dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    // A temporary record, never entered in the live set, that only lets OwnSymbol be used here.
    ModuleRecord probe;
    probe.dl = h;
    probe.map = map;
    bool module = OwnSymbol(probe, "DllMain") || OwnSymbol(probe, "QbModuleResources");
    dlclose(h);
    return module;
}

// Modules the host loader brought in with a library (its link-time
// dependencies) are attached first, as the platform's loader attaches a
// library's imports before the library. False when one refuses.
bool AttachDependencies(const std::vector<link_map*>& before, link_map* self) {
    std::vector<link_map*> after = LoadedMaps();
    // Walking backwards attaches the deeper dependencies first. If A needs B and B needs C, the
    // list reads A, B, C, so C is attached, then B; A is self and is left to LoadCore.
    for (auto it = after.rbegin(); it != after.rend(); ++it) {
        link_map* m = *it;
        if (m == self || std::find(before.begin(), before.end(), m) != before.end() || !IsModuleObject(m)) continue;
        bool created = false;
        ModuleRecord* dep = ImplicitRecord(m->l_name, m, &created);
        // An object that already has a record is passed over, so it gets no attach call from here.
        if (!created) continue;
        // ImplicitRecord leaves dllMain empty, so a record made merely from an address never has
        // its DllMain called.
        dep->dllMain = reinterpret_cast<PDLL_MAIN>(OwnSymbol(*dep, "DllMain"));
        if (!CallDllMain(dep, DLL_PROCESS_ATTACH)) return false;
    }
    return true;
}

// Tries the cheap answers first, from simulated failures through builtins to existing records, and
// maps a file only when none applies. Success returns a handle that carries one reference if the
// record is counted; failure returns null with the last error set.
HMODULE LoadCore(std::u16string name, DWORD flags) {
    Loader& l = LoaderState();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    tLoaderError.clear();
    DWORD injected = 0;
    if (qb::ShouldFail("LoadLibrary", &injected)) return Fail(injected);
    // The folder test and the path comparisons below look for backslashes only.
    for (auto& c : name)
        if (c == u'/') c = u'\\';
    if (name.empty()) return Fail(ERROR_MOD_NOT_FOUND);
    name = WithExtension(std::move(name));
    std::u16string base = BaseNameOf(name);
    // Tested by base name before anything else is searched, so the load fails with any folder and
    // even if the module is already loaded.
    if (l.missingModules.count(Folded(base))) return Fail(ERROR_MOD_NOT_FOUND);
    bool data = (flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE |
                          LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE)) != 0;
    // With DONT_RESOLVE_DLL_REFERENCES the library is mapped as code but stays uninitialized, so a
    // later plain load of it still runs DllMain.
    bool runInit = !data && (flags & DONT_RESOLVE_DLL_REFERENCES) == 0;
    qb::Machine& m = qb::Current();
    bool hasFolder = name.find(u'\\') != std::u16string::npos;

    std::string host;
    std::u16string windowsPath;
    // A bare name is looked for among the builtins, then the loaded modules, then in the image's
    // folder and last in the system folder. A builtin therefore hides a file of the same name.
    if (!hasFolder) {
        auto b = l.builtins.find(Folded(base));
        if (b != l.builtins.end() && BuiltinAvailable(*b->second)) return reinterpret_cast<HMODULE>(BuiltinRecord(b->second));
        if (ModuleRecord* r = FindLoadedByName(base, data)) {
            if (r->kind != Kind::Builtin && !r->pinned) ++r->refs;
            if (runInit && !r->initialized && r->kind == Kind::Shared) {
                // Set before the call, so that a DllMain which loads its own module again does not
                // start a second attach. A refusal takes it back.
                r->initialized = true;
                if (!CallDllMain(r, DLL_PROCESS_ATTACH)) {
                    r->initialized = false;
                    --r->refs;
                    return Fail(ERROR_DLL_INIT_FAILED);
                }
            }
            return reinterpret_cast<HMODULE>(r);
        }
        for (const std::u16string& folder : {FolderOf(ImagePath(m)), SystemFolder(m)}) {
            std::u16string candidate = folder + u"\\" + base;
            std::string h;
            if (m.HostPath(candidate, &h) && HostFileExists(h)) {
                host = h;
                break;
            }
        }
        if (host.empty()) return Fail(ERROR_MOD_NOT_FOUND);
    } else {
        // A builtin is also reached by its full file name (the system folder
        // plus its base name), as registry values that name a library do.
        auto b = l.builtins.find(Folded(base));
        if (b != l.builtins.end() && BuiltinAvailable(*b->second) &&
            Folded(SystemFolder(m) + u"\\" + b->second->baseName) == Folded(name))
            return reinterpret_cast<HMODULE>(BuiltinRecord(b->second));
        // A name with a folder is taken literally; there is no fallback to the search folders.
        if (!m.HostPath(name, &host) || !HostFileExists(host)) return Fail(ERROR_MOD_NOT_FOUND);
    }
    // The record shows the path the machine derives from the host file; the caller's spelling is
    // kept only when there is none.
    if (!m.WindowsPath(host, &windowsPath)) windowsPath = name;
    std::string real = RealPath(host);

    // The same file loaded again is the same module.
    for (ModuleRecord* r : l.live) {
        // Comparing real paths makes two installed links to one file share a record, which keeps
        // the Windows path of its first load.
        if (r->realPath != real || (r->kind != Kind::Shared && r->kind != Kind::Implicit)) continue;
        if (r->data && !data) continue;  // a code load never reuses a data mapping
        if (!r->pinned) ++r->refs;
        if (runInit && !r->initialized) {
            r->initialized = true;
            if (!CallDllMain(r, DLL_PROCESS_ATTACH)) {
                r->initialized = false;
                if (!r->pinned) --r->refs;
                return Fail(ERROR_DLL_INIT_FAILED);
            }
        }
        return reinterpret_cast<HMODULE>(r);
    }

    // Must be taken before dlopen, because AttachDependencies treats whatever is missing from it
    // as brought in by this load.
    std::vector<link_map*> before = LoadedMaps();
    // RTLD_NOW makes unresolved symbols fail here and not at a later call; RTLD_LOCAL keeps the
    // module's symbols from serving libraries loaded afterwards.
    void* dl = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        const char* why = dlerror();
        tLoaderError = why ? why : "dlopen failed";
        // Every dlopen failure is reported under this one code; the linker's own text is available
        // from LastLoaderError.
        return Fail(ERROR_BAD_FORMAT);
    }
    auto rec = std::make_unique<ModuleRecord>();
    ModuleRecord* r = rec.get();
    r->kind = Kind::Shared;
    r->data = data;
    r->refs = 1;
    r->baseName = BaseNameOf(windowsPath);
    r->windowsPath = windowsPath;
    r->realPath = real;
    r->dl = dl;
    // Has to precede the OwnSymbol calls below, which compare against this map.
    dlinfo(dl, RTLD_DI_LINKMAP, &r->map);
    if (!data) r->dllMain = reinterpret_cast<PDLL_MAIN>(OwnSymbol(*r, "DllMain"));
    // Data loads get their resources too, since those are what such a load is for. Only the
    // table's address is kept, so the table must last as long as the mapping.
    if (auto fn = reinterpret_cast<const qb::ResourceTable* (*)()>(OwnSymbol(*r, "QbModuleResources")))
        r->resources = fn();
    // Entered before any DllMain runs, so that the module's start-up code can already use its own
    // handle.
    l.live.insert(r);
    l.owned.push_back(std::move(rec));
    if (runInit) {
        r->initialized = true;
        // When a dependency refuses, the library's own DllMain has not run yet, so it gets no
        // detach call.
        if (!AttachDependencies(before, r->map)) {
            DropRecord(r);
            dlclose(dl);
            return Fail(ERROR_DLL_INIT_FAILED);
        }
        if (!CallDllMain(r, DLL_PROCESS_ATTACH)) {
            // As on the platform: a refused attach is followed by a detach.
            CallDllMain(r, DLL_PROCESS_DETACH);
            DropRecord(r);
            dlclose(dl);
            return Fail(ERROR_DLL_INIT_FAILED);
        }
    }
    return reinterpret_cast<HMODULE>(r);
}

// A record for a shared object the host loader brought in on its own (a
// deliverable linked against another one).
ModuleRecord* ImplicitRecord(const char* fileName, link_map* map, bool* created) {
    Loader& l = LoaderState();
    if (created) *created = false;
    // The mapping itself is the surest match. The real path is tried second, and there data
    // records are skipped.
    for (ModuleRecord* r : l.live)
        if (r->map == map) return r;
    std::string real = RealPath(fileName);
    for (ModuleRecord* r : l.live)
        if (r->realPath == real && !r->data) return r;
    auto rec = std::make_unique<ModuleRecord>();
    ModuleRecord* r = rec.get();
    r->kind = Kind::Implicit;
    // No LoadLibrary call stands behind this object, so no FreeLibrary may unload it.
    r->pinned = true;
    // Keeps LoadCore from attaching it later; AttachDependencies makes the call itself for objects
    // that came with a library.
    r->initialized = true;
    r->realPath = real;
    r->map = map;
    // Takes a reference on the existing mapping without loading anything. It is not given back, so
    // the object stays mapped as long as its record.
    r->dl = dlopen(fileName, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    // The path comes from InstallModule's entry, else from the machine's mapping, else it is made
    // up from the file name: foo.so on a desktop machine becomes C:\Windows\System32\foo.dll.
    auto inst = l.installed.find(real);
    std::u16string wp;
    if (inst != l.installed.end()) {
        wp = inst->second.second;
    } else if (!qb::Current().WindowsPath(fileName, &wp)) {
        std::u16string base = qb::ToUtf16(fs::path(fileName).filename().string());
        if (base.size() > 3 && base.compare(base.size() - 3, 3, u".so") == 0) base.replace(base.size() - 3, 3, u".dll");
        wp = SystemFolder(qb::Current()) + u"\\" + base;
    }
    r->windowsPath = wp;
    r->baseName = BaseNameOf(wp);
    if (auto fn = reinterpret_cast<const qb::ResourceTable* (*)()>(OwnSymbol(*r, "QbModuleResources")))
        r->resources = fn();
    l.live.insert(r);
    l.owned.push_back(std::move(rec));
    if (created) *created = true;
    return r;
}

// Any object that contains the address gets a record, a system library included, because
// IsModuleObject is not asked here.
ModuleRecord* RecordOfAddress(const void* address) {
    Dl_info info;
    void* extra = nullptr;
    if (!address || !dladdr1(address, &info, &extra, RTLD_DL_LINKMAP) || !extra) return nullptr;
    auto* map = static_cast<link_map*>(extra);
    // The main program is the process image.
    if (!map->l_name || !*map->l_name) return ImageRecord();
    return ImplicitRecord(info.dli_fname, map);
}

// Returns the length without the NUL when the text fits, else cuts it, terminates it and returns
// size. Ten characters with size 11 return 10; with size 10 nine are copied, and the result 10
// equals size, which tells the caller of the cut.
template <class Char>
DWORD CopyOut(const std::basic_string<Char>& s, Char* buffer, DWORD size) {
    if (!buffer || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (s.size() < size) {
        std::copy(s.begin(), s.end(), buffer);
        buffer[s.size()] = 0;
        return static_cast<DWORD>(s.size());
    }
    std::copy(s.begin(), s.begin() + (size - 1), buffer);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

bool FileNameOf(HMODULE module, std::u16string* out) {
    Loader& l = LoaderState();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    ModuleRecord* r = Lookup(module);
    // A module loaded only as data has no file name to report, so both GetModuleFileName forms
    // fail for it.
    if (!r || r->data) return false;
    *out = PathOf(*r);
    return true;
}

// Finds without loading and takes no reference, so the handle lasts only as long as somebody else
// holds the module.
HMODULE HandleByName(const WCHAR* name) {
    Loader& l = LoaderState();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    if (!name) return reinterpret_cast<HMODULE>(ImageRecord());
    std::u16string n(qb::WView(name));
    for (auto& c : n)
        if (c == u'/') c = u'\\';
    // The image is compared with the extended name as well, so "host" becomes "host.dll" and does
    // not match host.exe.
    n = WithExtension(std::move(n));
    if (ModuleRecord* r = FindLoadedByName(n, false)) return reinterpret_cast<HMODULE>(r);
    // The process image answers to its own name too.
    std::u16string image = ImagePath(qb::Current());
    if (qb::EqualsNoCase(n, image) || qb::EqualsNoCase(n, BaseNameOf(image)))
        return reinterpret_cast<HMODULE>(ImageRecord());
    return Fail(ERROR_MOD_NOT_FOUND);
}

// ---- Resources --------------------------------------------------------------------------

const qb::ResourceTable* TableOf(HMODULE module, DWORD* error) {
    Loader& l = LoaderState();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    ModuleRecord* r = Lookup(module);
    if (!r) {
        *error = ERROR_RESOURCE_DATA_NOT_FOUND;
        return nullptr;
    }
    // The image has no table in its record; SetProcessImageResources supplies it. Data modules are
    // accepted here, unlike in GetProcAddress.
    const qb::ResourceTable* t = r->kind == Kind::Image ? l.imageResources : r->resources;
    if (!t) *error = ERROR_RESOURCE_DATA_NOT_FOUND;
    return t;
}

// A resource name or type: an integer id, or text ("#123" is the id 123).
bool ParseId(const WCHAR* s, WORD* id) {
    if (IS_INTRESOURCE(s)) {
        *id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(s));
        return true;
    }
    // A lone "#" is ordinary text.
    if (s[0] != u'#' || !s[1]) return false;
    unsigned v = 0;
    for (const WCHAR* p = s + 1; *p; ++p) {
        if (*p < u'0' || *p > u'9') return false;
        v = v * 10 + static_cast<unsigned>(*p - u'0');
        // Checking after each digit keeps v from overflowing, as the largest step is 65535 * 10 +
        // 9. "#65536" is thus compared as text.
        if (v > 0xFFFF) return false;
    }
    *id = static_cast<WORD>(v);
    return true;
}

bool SameName(const WCHAR* tableName, const WCHAR* wanted) {
    WORD a = 0, b = 0;
    bool ia = ParseId(tableName, &a), ib = ParseId(wanted, &b);
    // An id matches only the same id, so "#123" equals the integer 123 but an id never equals a
    // text.
    if (ia || ib) return ia && ib && a == b;
    return qb::EqualsNoCase(qb::WView(tableName), qb::WView(wanted));
}

// Takes the type before the name, the reverse of FindResourceW. The result is the address of the
// table entry itself, which LoadResource and SizeofResource cast back.
HRSRC FindCore(HMODULE module, const WCHAR* type, const WCHAR* name) {
    if (!type || !name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD e = 0;
    const qb::ResourceTable* t = TableOf(module, &e);
    if (!t) {
        SetLastError(e);
        return nullptr;
    }
    // Decides which error is reported: the type is unknown, or the type exists but holds no such
    // name.
    bool typeSeen = false;
    for (UINT i = 0; i < t->resourceCount; ++i) {
        const qb::Resource& res = t->resources[i];
        if (!SameName(res.type, type)) continue;
        typeSeen = true;
        if (SameName(res.name, name)) return reinterpret_cast<HRSRC>(const_cast<qb::Resource*>(&res));
    }
    SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

// A name from the A forms: integer ids pass through, text is widened.
struct WideName {
    // ptr may point into this object's own text, so the object must be used in place: a copy would
    // still point at the first one's text.
    explicit WideName(LPCSTR s) {
        if (IS_INTRESOURCE(s)) {
            ptr = reinterpret_cast<const WCHAR*>(s);
        } else {
            text = qb::AnsiToWide(s);
            ptr = text.c_str();
        }
    }
    std::u16string text;
    const WCHAR* ptr = nullptr;
};

const char16_t* StringOf(HINSTANCE instance, UINT id) {
    DWORD e = 0;
    const qb::ResourceTable* t = TableOf(instance, &e);
    if (!t) {
        SetLastError(e);
        return nullptr;
    }
    // An entry with null or empty text counts as missing, so loading it returns 0 with an error.
    for (UINT i = 0; i < t->stringCount; ++i)
        if (t->strings[i].id == id && t->strings[i].text && t->strings[i].text[0]) return t->strings[i].text;
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

}  // namespace

extern "C" {

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
    // The file argument is reserved on Windows and must be null.
    if (!fileName || file) return Fail(ERROR_INVALID_PARAMETER);
    return LoadCore(std::u16string(qb::WView(fileName)), flags);
}

HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags) {
    if (!fileName || file) return Fail(ERROR_INVALID_PARAMETER);
    return LoadCore(qb::AnsiToWide(fileName), flags);
}

HMODULE LoadLibraryW(LPCWSTR fileName) { return LoadLibraryExW(fileName, nullptr, 0); }
HMODULE LoadLibraryA(LPCSTR fileName) { return LoadLibraryExA(fileName, nullptr, 0); }

// Searches a builtin's export list, the object's own symbols or, for an ordinal, the table the
// object supplies. The image record has no dl, so a lookup on it ends in ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    Loader& l = LoaderState();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    ModuleRecord* r = Lookup(module);
    if (!r || r->data) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!procName) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    std::u16string mod = Folded(r->baseName);
    // A pointer value that fits in 16 bits is an ordinal. Ordinal 0 equals a null name and was
    // refused above.
    bool byOrdinal = IS_INTRESOURCE(procName);
    WORD ordinal = byOrdinal ? static_cast<WORD>(reinterpret_cast<ULONG_PTR>(procName)) : 0;
    // Simulated absences win over real exports. The module name is folded, but the export name
    // must match in case.
    if (byOrdinal ? l.missingOrdinals.count({mod, ordinal}) != 0 : l.missingNames.count({mod, procName}) != 0) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* fn = nullptr;
    if (r->kind == Kind::Builtin && r->builtin) {
        for (const auto& e : r->builtin->exports) {
            // Ordinal 0 in a definition means it has none, and an empty name means it is reached
            // by ordinal only.
            if (byOrdinal ? (e.ordinal != 0 && e.ordinal == ordinal) : (!e.name.empty() && e.name == procName)) {
                fn = e.function;
                break;
            }
        }
    } else if (!byOrdinal) {
        fn = OwnSymbol(*r, procName);
    } else if (auto table = reinterpret_cast<const qb::OrdinalTable* (*)()>(OwnSymbol(*r, "QbModuleOrdinals"))) {
        // Shared objects have no ordinals of their own, so the module's table maps each one to a
        // name, which is then resolved like any other. If an ordinal is listed twice, the last
        // entry decides.
        const qb::OrdinalTable* t = table();
        for (UINT i = 0; t && i < t->count; ++i)
            if (t->entries[i].ordinal == ordinal && t->entries[i].name) fn = OwnSymbol(*r, t->entries[i].name);
    }
    if (!fn) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(fn);
}

BOOL FreeLibrary(HMODULE module) {
    Loader& l = LoaderState();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    // Null is refused here, where Lookup would have answered with the image.
    ModuleRecord* r = module ? Lookup(module) : nullptr;
    if (!r) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Modules that are not counted report success and stay loaded.
    if (r->pinned || r->kind != Kind::Shared) return TRUE;
    if (--r->refs > 0) return TRUE;
    // Runs while the record is still live, so the module can use its handle during the detach.
    // Modules never attached, such as data loads, get no call.
    if (r->initialized) CallDllMain(r, DLL_PROCESS_DETACH);
    // Saved first because DropRecord destroys the record.
    void* dl = r->dl;
    DropRecord(r);
    if (dl) dlclose(dl);
    return TRUE;
}

BOOL DisableThreadLibraryCalls(HMODULE module) {
    // Thread notifications are never sent; nothing to turn off.
    Loader& l = LoaderState();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    if (!module || !Lookup(module)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    std::u16string path;
    if (!FileNameOf(module, &path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return CopyOut(path, fileName, size);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    std::u16string path;
    if (!FileNameOf(module, &path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    // Converted before copying, so size and the returned length count bytes of the 8-bit text.
    return CopyOut(qb::WideToAnsi(path), fileName, size);
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) { return HandleByName(moduleName); }

HMODULE GetModuleHandleA(LPCSTR moduleName) {
    // Null asks for the image and must not be converted as text.
    if (!moduleName) return HandleByName(nullptr);
    std::u16string w = qb::AnsiToWide(moduleName);
    return HandleByName(w.c_str());
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
    if (!module) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = nullptr;
    // Pinning changes how long the module lives, which the other flag forbids, so the two together
    // are refused.
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Loader& l = LoaderState();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    ModuleRecord* r = nullptr;
    if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        // With this flag moduleName is not text but an address inside the module.
        r = RecordOfAddress(moduleName);
        if (!r) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
    } else {
        r = reinterpret_cast<ModuleRecord*>(HandleByName(moduleName));
        // HandleByName has already set the last error.
        if (!r) return FALSE;
    }
    // A pin replaces counting for good. Without either flag the caller receives a reference and
    // owes a FreeLibrary.
    if (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) r->pinned = true;
    else if (!(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) && r->kind == Kind::Shared && !r->pinned)
        ++r->refs;
    *module = reinterpret_cast<HMODULE>(r);
    return TRUE;
}

BOOL GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* module) {
    // An address must pass through unconverted, since reading it as text would be meaningless; a
    // null name needs no conversion.
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) || !moduleName)
        return GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(moduleName), module);
    std::u16string w = qb::AnsiToWide(moduleName);
    return GetModuleHandleExW(flags, w.c_str(), module);
}

// ---- Resources ---------------------------------------------------------------------------

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) { return FindCore(module, type, name); }
// The language argument is ignored, so the first entry with a matching type and name is returned.
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD) { return FindCore(module, type, name); }

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
    if (!name || !type) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    WideName n(name), t(type);
    return FindCore(module, t.ptr, n.ptr);
}

HRSRC FindResourceExA(HMODULE module, LPCSTR type, LPCSTR name, WORD) { return FindResourceA(module, name, type); }

// The result is the resource's data pointer, not a block from GlobalAlloc, so it must not be
// passed to GlobalFree. The module argument is not consulted.
HGLOBAL LoadResource(HMODULE, HRSRC resource) {
    if (!resource) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return const_cast<void*>(reinterpret_cast<const qb::Resource*>(resource)->data);
}

DWORD SizeofResource(HMODULE, HRSRC resource) {
    if (!resource) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return reinterpret_cast<const qb::Resource*>(resource)->size;
}

LPVOID LockResource(HGLOBAL data) { return data; }
BOOL FreeResource(HGLOBAL) { return FALSE; }  // nothing to free; FALSE is the platform's success

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size) {
    if (!buffer || size < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char16_t* text = StringOf(instance, id);
    // With size 0 the buffer is really a pointer variable. It receives the table's text without a
    // copy, or null when the string is missing.
    if (size == 0) {
        // The read-only text itself, as the platform hands out its resource.
        *reinterpret_cast<LPCWSTR*>(buffer) = text;
        return text ? static_cast<int>(qb::WLen(text)) : 0;
    }
    if (!text) return 0;
    // One place is kept for the NUL: a six-character text with size 5 is cut to four characters,
    // and 4 is returned.
    size_t len = std::min<size_t>(qb::WLen(text), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, text, len * sizeof(WCHAR));
    buffer[len] = 0;
    return static_cast<int>(len);
}

int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int size) {
    // Size 0 is refused, unlike in LoadStringW, because the tables hold no 8-bit text whose
    // address could be handed out.
    if (!buffer || size <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char16_t* text = StringOf(instance, id);
    if (!text) return 0;
    // Converted whole and cut at size-1 bytes, as the platform does: callers
    // learn that the text was cut from a full buffer.
    std::string a = qb::WideToAnsi(qb::WView(text));
    size_t len = std::min<size_t>(a.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, a.data(), len);
    buffer[len] = 0;
    return static_cast<int>(len);
}

}  // extern "C"

namespace qb {

// Makes a Windows path lead to a built library by placing a symbolic link in the machine's tree.
// Nothing is loaded; LoadCore finds the link later.
HRESULT InstallModule(Machine& machine, std::u16string windowsPath, std::string hostSoPath) {
    if (!HostFileExists(hostSoPath)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    std::string host;
    if (!machine.HostPath(windowsPath, &host)) return HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
    std::error_code ec;
    fs::create_directories(fs::path(host).parent_path(), ec);
    if (ec) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    // Lets a repeated install replace the old link. A failure here is not tested, as creating the
    // link then fails and reports it.
    fs::remove(host, ec);
    // The target is made absolute because a relative link would be resolved from the link's own
    // folder.
    std::string target = fs::absolute(hostSoPath).lexically_normal().string();
    fs::create_symlink(target, host, ec);
    if (ec) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    std::u16string shown;
    if (!machine.WindowsPath(host, &shown)) shown = windowsPath;
    Loader& l = LoaderState();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    // Keyed by the target's real path, so ImplicitRecord finds the Windows path even when the host
    // loader maps the file from where it was built. Installing the same file again replaces the
    // entry.
    l.installed[RealPath(target)] = {machine.IsDesktop(), shown};
    return S_OK;
}

std::string BuiltModulePath(const std::string& name) {
    Dl_info info;
    // Asks which file contains this very function, and so finds the library's location without any
    // configuration. With that file in <build>/lib, the name foo gives <build>/modules/foo.so.
    if (!dladdr(reinterpret_cast<void*>(&BuiltModulePath), &info) || !info.dli_fname) return std::string();
    fs::path lib = fs::absolute(info.dli_fname).parent_path();  // <build>/lib
    return (lib.parent_path() / "modules" / (name + ".so")).lexically_normal().string();
}

// The path is stored per machine; an empty one brings back ImagePath's default.
void SetProcessImagePath(Machine& machine, std::u16string windowsPath) {
    machine.SetSetting("core.processImage", ToUtf8(windowsPath));
}

std::u16string ProcessImagePath(Machine& machine) { return ImagePath(machine); }

// Only the pointer is kept, so the table must outlive its use. Null leaves the image without
// resources.
void SetProcessImageResources(const ResourceTable* table) {
    Loader& l = LoaderState();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    l.imageResources = table;
}

void RegisterBuiltinModule(std::u16string baseName, std::vector<Export> exports, const ResourceTable* resources,
                           BuiltinOn on) {
    auto def = std::make_shared<BuiltinDef>();
    // The stored name needs its extension because LoadCore looks builtins up by the completed
    // name.
    def->baseName = WithExtension(std::move(baseName));
    def->exports = std::move(exports);
    def->resources = resources;
    def->on = on;
    Loader& l = LoaderState();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    std::u16string key = Folded(def->baseName);
    l.builtins[key] = def;
    // Handles already given out see the new exports and resources at once.
    auto it = l.builtinRecords.find(key);
    if (it != l.builtinRecords.end()) {
        it->second->builtin = def;
        it->second->resources = resources;
    }
}

void SetModuleMissing(std::u16string baseName, bool missing) {
    Loader& l = LoaderState();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    // Completed and folded just as LoadCore does it, so "Foo" and "foo.dll" name the same module.
    std::u16string key = Folded(WithExtension(std::move(baseName)));
    if (missing) l.missingModules.insert(key);
    else l.missingModules.erase(key);
}

void SetExportMissing(std::u16string moduleBaseName, std::string exportName, bool missing) {
    Loader& l = LoaderState();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    auto key = std::make_pair(Folded(WithExtension(std::move(moduleBaseName))), std::move(exportName));
    if (missing) l.missingNames.insert(key);
    else l.missingNames.erase(key);
}

// Ordinals are kept apart from names, so an export hidden by name can still be reached by its
// ordinal until that is hidden too.
void SetExportMissing(std::u16string moduleBaseName, WORD ordinal, bool missing) {
    Loader& l = LoaderState();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    auto key = std::make_pair(Folded(WithExtension(std::move(moduleBaseName))), ordinal);
    if (missing) l.missingOrdinals.insert(key);
    else l.missingOrdinals.erase(key);
}

void ClearModuleFaults() {
    Loader& l = LoaderState();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    l.missingModules.clear();
    l.missingNames.clear();
    l.missingOrdinals.clear();
}

// Gives 0 for null or a handle that is no longer live, and 1 for the kinds that are not counted.
int ModuleRefCount(HMODULE module) {
    Loader& l = LoaderState();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    ModuleRecord* r = module ? Lookup(module) : nullptr;
    if (!r) return 0;
    return r->kind == Kind::Shared ? r->refs : 1;
}

// May create an Implicit record for the object. An address outside all mapped objects gives null,
// and no last error is set here.
HMODULE ModuleFromAddress(const void* address) {
    Loader& l = LoaderState();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    return reinterpret_cast<HMODULE>(RecordOfAddress(address));
}

// Empty unless dlopen refused the file in this thread's latest load, as each load clears the text
// first.
std::string LastLoaderError() { return tLoaderError; }

}  // namespace qb
