// Type library registration keys under HKEY_CLASSES_ROOT:
//
//   TypeLib\{libid}\MAJOR.MINOR            (default) = help string (or name)
//   TypeLib\{libid}\MAJOR.MINOR\FLAGS      (default) = "0"
//   TypeLib\{libid}\MAJOR.MINOR\HELPDIR    (default) = help folder
//   TypeLib\{libid}\MAJOR.MINOR\<lcid hex>\win32 (default) = the library's path
//   Interface\{iid}                        (default) = interface name
//   Interface\{iid}\ProxyStubClsid, ProxyStubClsid32 = the universal marshaler
//   Interface\{iid}\TypeLib                (default) = {libid}, Version = "MAJOR.MINOR"
//
// Interface keys are written for dual and oleautomation interfaces only:
// they marshal through the type library, so no proxy/stub code exists.
#include "typelib.h"

#include <qb/text.h>
#include <win/windows.h>

#include <cstdio>
#include <new>

namespace qb::automation {
namespace {

// Writes, looks up and removes the registry keys that tie a library's GUID, version and language
// to a file, and an interface's IID to its library. RegisterTypeLib takes its data from the
// description behind the ITypeLib. LoadRegTypeLib has RegisteredPath choose a version and
// language, loads that file and checks that it holds the wanted library. UnRegisterTypeLib reads
// the stored path first, because it needs the library's list of interfaces, then deletes from the
// interface keys up to the library key. Key owns one registry handle, closes it on destruction and
// can be reused for one key after another.
class Key {
public:
    Key() = default;
    ~Key() { Close(); }
    // A copy would close the same handle twice.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    void Close() {
        if (h_) RegCloseKey(h_);
        h_ = nullptr;
    }
    // Closes the old handle first, so parent must not be this object's own handle. Missing keys
    // along the path are created too, which is why callers can pass a whole path at once.
    LONG Create(HKEY parent, const std::u16string& path) {
        Close();
        return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h_, nullptr);
    }
    LONG Open(HKEY parent, const std::u16string& path, REGSAM sam = KEY_READ) {
        Close();
        return RegOpenKeyExW(parent, path.c_str(), 0, sam, &h_);
    }
    // A null name means the key's default value. The size is in bytes and includes the terminator:
    // "0" is stored as 4 bytes.
    LONG SetString(const char16_t* name, const std::u16string& value) {
        return RegSetValueExW(h_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    }
    // Asks for the size first, then reads. Accepts REG_SZ only, and leaves *value alone on
    // failure.
    bool GetString(const char16_t* name, std::u16string* value) const {
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(h_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return false;
        // One unit more than reported, so the text ends in a null even if it was stored without
        // one.
        std::u16string buf(size / sizeof(char16_t) + 1, u'\0');
        size = static_cast<DWORD>(buf.size() * sizeof(char16_t));
        if (RegQueryValueExW(h_, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
            return false;
        // Cuts at the first null: "ab" stored with its terminator is 6 bytes, gives a buffer of 4
        // units and ends up 2 long.
        buf.resize(WLen(buf.c_str()));
        *value = std::move(buf);
        return true;
    }
    // False both at the end of the list and on an error, so loops over the index stop in either
    // case.
    bool SubKey(DWORD index, std::u16string* name) const {
        // Key names have at most 255 characters, so this holds the longest one with its
        // terminator.
        WCHAR buf[256];
        DWORD len = 256;
        if (RegEnumKeyExW(h_, index, buf, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return false;
        name->assign(buf, len);
        return true;
    }
    HKEY Get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

// Language keys are lower-case hex without prefix or padding: 0x0409 becomes "409" and neutral
// becomes "0".
std::u16string Hex(DWORD v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(v));
    return ToUtf16(buf);
}

std::u16string Version(WORD major, WORD minor) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%u.%u", static_cast<unsigned>(major), static_cast<unsigned>(minor));
    return ToUtf16(buf);
}

// Registry functions return plain Win32 codes: 2, file not found, becomes 0x80070002.
HRESULT FromWin32(LONG err) { return err == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(err)); }

// Registering and unregistering both ask this, so they deal with the same set of interfaces.
// Coclasses never qualify, whatever their flags.
bool MarshalsThroughTypeLib(const TypeDesc& t) {
    return t.kind == TKIND_INTERFACE && (t.flags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)) != 0;
}

// The registered path of a library version: the lcid's key, then its primary
// language's, then the neutral "0".
bool RegisteredPath(const GUID& libid, WORD major, WORD minor, LCID lcid, std::u16string* path) {
    Key lib;
    if (lib.Open(HKEY_CLASSES_ROOT, u"TypeLib\\" + GuidText(libid)) != ERROR_SUCCESS) return false;
    // The highest registered minor version not below the one asked for.
    std::u16string name, best;
    // Starts below every real minor version, so a registered minor of 0 can still win, and a
    // negative value afterwards means nothing fitted.
    int bestMinor = -1;
    for (DWORD i = 0; lib.SubKey(i, &name); ++i) {
        unsigned ma = 0, mi = 0;
        // Filled only when something follows the minor version, so a key such as "1.0-old" gives
        // three conversions and is passed over.
        char tail = 0;
        if (std::sscanf(ToUtf8(name).c_str(), "%x.%x%c", &ma, &mi, &tail) != 2) continue;
        // The major version has to match exactly. Asked for 1.2 with 1.0, 1.3, 1.5 and 2.0
        // registered, the search settles on 1.5.
        if (ma == major && mi >= minor && static_cast<int>(mi) > bestMinor) {
            bestMinor = static_cast<int>(mi);
            best = name;
        }
    }
    if (bestMinor < 0) return false;
    // Opens relative to lib, which must stay open until the search is over. An empty path counts
    // as not registered, so the next language gets its turn.
    auto tryLanguage = [&](const std::u16string& language) {
        Key win;
        return win.Open(lib.Get(), best + u"\\" + language + u"\\win32") == ERROR_SUCCESS &&
               win.GetString(nullptr, path) && !path->empty();
    };
    // The low ten bits are the primary language: for 0x0409 the keys tried are "409", "9" and "0".
    for (LCID l : {lcid, static_cast<LCID>(lcid & 0x3FF), static_cast<LCID>(0)})
        if (tryLanguage(Hex(l))) return true;
    // Any language the version is registered for: a library describes the
    // same interfaces in every language.
    Key version;
    if (version.Open(lib.Get(), best) != ERROR_SUCCESS) return false;
    // FLAGS and HELPDIR sit beside the language keys and have to be passed over.
    for (DWORD i = 0; version.SubKey(i, &name); ++i)
        if (!EqualsNoCase(name, u"FLAGS") && !EqualsNoCase(name, u"HELPDIR") && tryLanguage(name)) return true;
    return false;
}

// The first subkey is enough to answer. A key that cannot be opened counts as having none.
bool HasSubKeys(HKEY parent, const std::u16string& path) {
    Key k;
    if (k.Open(parent, path) != ERROR_SUCCESS) return false;
    std::u16string name;
    return k.SubKey(0, &name);
}

}  // namespace
}  // namespace qb::automation

using namespace qb::automation;

extern "C" QB_API HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
    // Works only for libraries made by CreateTypeLib; others, and null, give E_INVALIDARG.
    const LibDesc* d = DescOf(ptlib);
    if (!d || !szFullPath) return E_INVALIDARG;
    try {
        const std::u16string libid = GuidText(d->libid);
        const std::u16string base = u"TypeLib\\" + libid + u"\\" + Version(d->major, d->minor);
        Key k;
        // err carries the first failure through the chain: each step runs only if the ones before
        // it succeeded. k is reused, so creating the next key closes the last.
        LONG err = k.Create(HKEY_CLASSES_ROOT, base);
        if (err == ERROR_SUCCESS) err = k.SetString(nullptr, d->help.empty() ? d->name : d->help);
        if (err == ERROR_SUCCESS) err = k.Create(HKEY_CLASSES_ROOT, base + u"\\FLAGS");
        if (err == ERROR_SUCCESS) err = k.SetString(nullptr, u"0");
        if (err == ERROR_SUCCESS) err = k.Create(HKEY_CLASSES_ROOT, base + u"\\HELPDIR");
        if (err == ERROR_SUCCESS) err = k.SetString(nullptr, std::u16string(qb::WView(szHelpDir)));
        if (err == ERROR_SUCCESS) err = k.Create(HKEY_CLASSES_ROOT, base + u"\\" + Hex(d->lcid) + u"\\win32");
        if (err == ERROR_SUCCESS) err = k.SetString(nullptr, std::u16string(qb::WView(szFullPath)));
        if (err != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
        const std::u16string marshaler = GuidText(CLSID_PSOAInterface);
        for (const TypeDesc& t : d->types) {
            if (!MarshalsThroughTypeLib(t)) continue;
            const std::u16string itf = u"Interface\\" + GuidText(t.guid);
            err = k.Create(HKEY_CLASSES_ROOT, itf);
            if (err == ERROR_SUCCESS) err = k.SetString(nullptr, t.name);
            for (const char16_t* ps : {u"\\ProxyStubClsid", u"\\ProxyStubClsid32"}) {
                if (err == ERROR_SUCCESS) err = k.Create(HKEY_CLASSES_ROOT, itf + ps);
                if (err == ERROR_SUCCESS) err = k.SetString(nullptr, marshaler);
            }
            if (err == ERROR_SUCCESS) err = k.Create(HKEY_CLASSES_ROOT, itf + u"\\TypeLib");
            // UnRegisterTypeLib compares this value with its own LIBID to decide whether the
            // interface key may go.
            if (err == ERROR_SUCCESS) err = k.SetString(nullptr, libid);
            if (err == ERROR_SUCCESS) err = k.SetString(u"Version", Version(d->major, d->minor));
            if (err != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

extern "C" QB_API HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) {
    if (!pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    try {
        std::u16string path;
        // The path may end in a resource number, which LoadTypeLib splits off again.
        if (!RegisteredPath(rguid, wVerMajor, wVerMinor, lcid, &path)) return TYPE_E_LIBNOTREGISTERED;
        ITypeLib* tl = nullptr;
        HRESULT hr = LoadTypeLib(path.c_str(), &tl);
        if (FAILED(hr)) return hr;
        const LibDesc* d = DescOf(tl);
        // Only the LIBID is compared; the version inside the file is not. d stays valid while tl
        // is held.
        if (!d || d->libid != rguid) {
            // The registered file holds another library: as good as unregistered.
            tl->Release();
            return TYPE_E_LIBNOTREGISTERED;
        }
        *pptlib = tl;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

extern "C" QB_API HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND) {
    try {
        const std::u16string libid = GuidText(libID);
        const std::u16string libKey = u"TypeLib\\" + libid;
        const std::u16string verKey = libKey + u"\\" + Version(wVerMajor, wVerMinor);
        const std::u16string lcidKey = verKey + u"\\" + Hex(lcid);
        Key win;
        std::u16string path;
        // Takes the exact version and language, without the fallbacks of RegisteredPath, so that
        // no other registration is removed by mistake.
        if (win.Open(HKEY_CLASSES_ROOT, lcidKey + u"\\win32") != ERROR_SUCCESS || !win.GetString(nullptr, &path))
            return TYPE_E_REGISTRYACCESS;
        win.Close();

        // The interface keys this library recorded, when the library still loads.
        ITypeLib* tl = nullptr;
        // A library that no longer loads does not stop the removal; its interface keys are then
        // left in place.
        if (SUCCEEDED(LoadTypeLib(path.c_str(), &tl))) {
            if (const LibDesc* d = DescOf(tl)) {
                for (const TypeDesc& t : d->types) {
                    if (!MarshalsThroughTypeLib(t)) continue;
                    const std::u16string itf = u"Interface\\" + GuidText(t.guid);
                    Key tk;
                    std::u16string owner;
                    // An interface key may since have been taken over by another library. Its
                    // TypeLib value then holds a different LIBID and the key stays.
                    if (tk.Open(HKEY_CLASSES_ROOT, itf + u"\\TypeLib") == ERROR_SUCCESS && tk.GetString(nullptr, &owner) &&
                        qb::EqualsNoCase(owner, libid)) {
                        tk.Close();
                        RegDeleteTreeW(HKEY_CLASSES_ROOT, itf.c_str());
                    }
                }
            }
            tl->Release();
        }

        // Runs after the library was loaded through the path stored below this key. This is the
        // last deletion whose failure is reported; the clean-up after it is best effort.
        HRESULT hr = FromWin32(RegDeleteTreeW(HKEY_CLASSES_ROOT, lcidKey.c_str()));
        if (FAILED(hr)) return hr;
        // The version key goes when no other language stays registered.
        Key ver;
        bool otherLanguage = false;
        if (ver.Open(HKEY_CLASSES_ROOT, verKey) == ERROR_SUCCESS) {
            std::u16string name;
            for (DWORD i = 0; ver.SubKey(i, &name); ++i)
                if (!qb::EqualsNoCase(name, u"FLAGS") && !qb::EqualsNoCase(name, u"HELPDIR")) otherLanguage = true;
        }
        ver.Close();
        // The version key goes before the library key is looked at, so that removing the last
        // version leaves the library key empty and it can go as well.
        if (!otherLanguage) RegDeleteTreeW(HKEY_CLASSES_ROOT, verKey.c_str());
        if (!HasSubKeys(HKEY_CLASSES_ROOT, libKey)) RegDeleteTreeW(HKEY_CLASSES_ROOT, libKey.c_str());
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
