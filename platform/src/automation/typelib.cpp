// ITypeLib / ITypeInfo over a parsed description, and LoadTypeLib.
#include "typelib.h"

#include <qb/comobject.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/windows.h>

#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

extern "C" {
// Serves parsed type library descriptions as COM objects and loads them from module resources or
// stand-alone files. LoadTypeLib splits a trailing resource number off the path, tries the rest as
// a module and otherwise reads a description file. Both ways end in CParsedLibs, which parses the
// bytes or hands back a description it still keeps. CreateTypeLib wraps the result in a CTypeLib,
// which makes CTypeInfo objects on request. The description is shared and read-only: the library
// object and the cache hold it by shared_ptr, and a CTypeInfo reaches it through its counted
// reference to the library.
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_ITypeLib = {0x00020402, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const CLSID CLSID_PSOAInterface = {0x00020424, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
}

namespace qb::automation {

// Private: lets the stand-in reach the description behind an ITypeLib it made.
const IID IID_IQbTypeLibDesc = {0x6f1d2c9a, 0x3b7e, 0x4c1a, {0x9e, 0x52, 0x0d, 0x41, 0x7a, 0x8c, 0x22, 0x13}};

namespace {

// An empty string gives an empty BSTR, not null, so callers can take a null result to mean that
// memory ran out.
BSTR Alloc(const std::u16string& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

class CTypeInfo;

class CTypeLib final : public ComObject<ITypeLib> {
public:
    explicit CTypeLib(std::shared_ptr<const LibDesc> lib) : lib_(std::move(lib)) {}

    STDMETHODIMP_(UINT) GetTypeInfoCount() override { return static_cast<UINT>(lib_->types.size()); }
    STDMETHODIMP GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override;
    STDMETHODIMP GetTypeInfoType(UINT index, TYPEKIND* pTKind) override {
        if (!pTKind) return E_INVALIDARG;
        if (index >= lib_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
        *pTKind = lib_->types[index].kind;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTInfo) override {
        if (!ppTInfo) return E_INVALIDARG;
        *ppTInfo = nullptr;
        // ParseTypeLibText refuses two types with the same GUID, so the first match in a parsed
        // library is the only one.
        for (UINT i = 0; i < lib_->types.size(); ++i)
            if (lib_->types[i].guid == guid) return GetTypeInfo(i, ppTInfo);
        return TYPE_E_ELEMENTNOTFOUND;
    }
    STDMETHODIMP GetLibAttr(TLIBATTR** ppTLibAttr) override {
        if (!ppTLibAttr) return E_INVALIDARG;
        // Comes from new, so the caller has to hand it back through ReleaseTLibAttr, which uses
        // the matching delete.
        auto* a = new (std::nothrow) TLIBATTR{lib_->libid, lib_->lcid, SYS_WIN32, lib_->major, lib_->minor, 0};
        *ppTLibAttr = a;
        return a ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) override {
        const std::u16string* n;
        const std::u16string* h;
        // -1 asks for the library itself, 0 and up for a type. Negative values must be sorted out
        // before the cast to size_t, which would turn them into huge numbers.
        if (index == -1) {
            n = &lib_->name;
            h = &lib_->help;
        } else if (index >= 0 && static_cast<size_t>(index) < lib_->types.size()) {
            n = &lib_->types[static_cast<size_t>(index)].name;
            h = &lib_->types[static_cast<size_t>(index)].help;
        } else {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        return FillDocumentation(*n, *h, name, doc, helpContext, helpFile);
    }
    STDMETHODIMP_(void) ReleaseTLibAttr(TLIBATTR* a) override { delete a; }

    const std::shared_ptr<const LibDesc>& Desc() const { return lib_; }

    static HRESULT FillDocumentation(const std::u16string& n, const std::u16string& h, BSTR* name, BSTR* doc,
                                     DWORD* helpContext, BSTR* helpFile) {
        // Both strings are allocated before any output is written, so on E_OUTOFMEMORY the
        // caller's variables are untouched. An output the caller passes as null is skipped; bn
        // then stays null, which SysFreeString ignores.
        BSTR bn = nullptr, bd = nullptr;
        if (name && !(bn = Alloc(n))) return E_OUTOFMEMORY;
        if (doc && !(bd = Alloc(h))) {
            SysFreeString(bn);
            return E_OUTOFMEMORY;
        }
        if (name) *name = bn;
        if (doc) *doc = bd;
        // LibDesc has no help file or context number, so these outputs are fixed.
        if (helpContext) *helpContext = 0;
        if (helpFile) *helpFile = nullptr;
        return S_OK;
    }

private:
    ~CTypeLib() override = default;
    ComInterfaces InterfaceTable() override { return {{IID_ITypeLib, this}, {IID_IQbTypeLibDesc, this}}; }
    std::shared_ptr<const LibDesc> lib_;
};

class CTypeInfo final : public ComObject<ITypeInfo> {
public:
    // The reference lets a type info outlive the caller's own hold on the ITypeLib. The library
    // keeps no pointer back to its type infos, so no cycle arises.
    CTypeInfo(CTypeLib* lib, UINT index) : lib_(lib), index_(index) { lib_->AddRef(); }

    STDMETHODIMP GetTypeAttr(TYPEATTR** pp) override {
        if (!pp) return E_INVALIDARG;
        const TypeDesc& t = Type();
        // Value-initialised: the fields not set below, such as cVars, read as zero.
        auto* a = new (std::nothrow) TYPEATTR{};
        if (!a) return E_OUTOFMEMORY;
        a->guid = t.guid;
        a->lcid = lib_->Desc()->lcid;
        a->memidConstructor = MEMBERID_NIL;
        a->memidDestructor = MEMBERID_NIL;
        a->typekind = t.kind;
        a->cFuncs = static_cast<WORD>(t.funcs.size());
        // An interface counts its single base; a coclass counts the interfaces listed for it.
        a->cImplTypes = static_cast<WORD>(t.kind == TKIND_COCLASS ? t.implemented.size() : 1);
        a->wTypeFlags = t.flags;
        a->wMajorVerNum = lib_->Desc()->major;
        a->wMinorVerNum = lib_->Desc()->minor;
        *pp = a;
        return S_OK;
    }
    STDMETHODIMP_(void) ReleaseTypeAttr(TYPEATTR* a) override { delete a; }

    STDMETHODIMP GetNames(MEMBERID memid, BSTR* names, UINT cMax, UINT* pcNames) override {
        if (!names || !pcNames) return E_INVALIDARG;
        const FuncDesc* f = FindFunc(memid);
        if (!f) return TYPE_E_ELEMENTNOTFOUND;
        UINT n = 0;
        // Returns false only when an allocation fails. A full array counts as success and the name
        // is dropped: with cMax 2, a method with three parameters yields its own name and the
        // first parameter's, and n ends at 2.
        auto put = [&](const std::u16string& s) {
            if (n >= cMax) return true;
            if (!(names[n] = Alloc(s))) return false;
            ++n;
            return true;
        };
        bool ok = put(f->name);
        for (const ParamDesc& p : f->params)
            if (ok) ok = put(p.name);
        // The caller gets no count on failure, so the strings already stored are freed here.
        if (!ok) {
            while (n) SysFreeString(names[--n]);
            return E_OUTOFMEMORY;
        }
        *pcNames = n;
        return S_OK;
    }

    STDMETHODIMP GetIDsOfNames(LPOLESTR* names, UINT cNames, MEMBERID* ids) override {
        if (!names || !ids || cNames == 0) return E_INVALIDARG;
        const FuncDesc* f = nullptr;
        // names[0] is the member, the rest are its parameters. A propget and propput pair shares
        // one memid, so stopping at the first match gives the right id for both.
        for (const FuncDesc& c : Type().funcs)
            if (EqualsNoCase(c.name, WView(names[0]))) {
                f = &c;
                break;
            }
        HRESULT hr = S_OK;
        // Every slot of ids is filled even when a name is unknown, so the caller can tell which
        // ones failed.
        ids[0] = f ? f->memid : MEMBERID_NIL;
        if (!f) hr = DISP_E_UNKNOWNNAME;
        for (UINT i = 1; i < cNames; ++i) {
            ids[i] = MEMBERID_NIL;
            // A parameter's id is its zero-based position: for a member with parameters a and b,
            // asking for "B" gives 1. Without a member there is nothing to search, and the ids
            // stay MEMBERID_NIL.
            if (f)
                for (size_t p = 0; p < f->params.size(); ++p)
                    if (EqualsNoCase(f->params[p].name, WView(names[i]))) ids[i] = static_cast<MEMBERID>(p);
            if (ids[i] == MEMBERID_NIL) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }

    STDMETHODIMP GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* ctx, BSTR* file) override {
        if (memid == MEMBERID_NIL) return CTypeLib::FillDocumentation(Type().name, Type().help, name, doc, ctx, file);
        const FuncDesc* f = FindFunc(memid);
        if (!f) return TYPE_E_ELEMENTNOTFOUND;
        return CTypeLib::FillDocumentation(f->name, f->help, name, doc, ctx, file);
    }

    STDMETHODIMP GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override {
        // Either output may be null. The library pointer goes out with a reference of its own,
        // which the caller must release.
        if (ppTLib) {
            *ppTLib = lib_;
            lib_->AddRef();
        }
        if (pIndex) *pIndex = index_;
        return S_OK;
    }

private:
    ~CTypeInfo() override { lib_->Release(); }
    ComInterfaces InterfaceTable() override { return {{IID_ITypeInfo, this}}; }
    // index_ was checked against the same vector in GetTypeInfo, so it needs no check here.
    const TypeDesc& Type() const { return lib_->Desc()->types[index_]; }
    const FuncDesc* FindFunc(MEMBERID memid) const {
        // For a property with two accessors this finds the one declared first.
        for (const FuncDesc& f : Type().funcs)
            if (f.memid == memid) return &f;
        return nullptr;
    }

    CTypeLib* lib_;
    UINT index_;
};

STDMETHODIMP CTypeLib::GetTypeInfo(UINT index, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (index >= lib_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
    // Each call makes a new object, so two requests for the same index return different pointers.
    auto* ti = new (std::nothrow) CTypeInfo(this, index);
    if (!ti) return E_OUTOFMEMORY;
    *ppTInfo = ti;
    return S_OK;
}

// Splits "path\N" into the path and resource number N (1 when absent).
void SplitResourceIndex(std::u16string* path, UINT* index) {
    *index = 1;
    // "a.dll\2" becomes "a.dll" and 2. "a.dll" has no all-digit last part, so it stays whole with
    // index 1.
    size_t slash = path->find_last_of(u"\\/");
    if (slash == std::u16string::npos || slash + 1 >= path->size()) return;
    UINT n = 0;
    for (size_t i = slash + 1; i < path->size(); ++i) {
        char16_t c = (*path)[i];
        // The bound on n is tested before each multiplication, so n never passes 655359 and cannot
        // overflow a UINT.
        if (c < u'0' || c > u'9' || n > 0xFFFF) return;
        n = n * 10 + (c - u'0');
    }
    // Resource numbers fit 16 bits and start at 1; for anything else the path is left as it was.
    if (n == 0 || n > 0xFFFF) return;
    *index = n;
    path->resize(slash);
}

// Descriptions parsed lately, by their bytes. The dispatch engine loads the
// registered library on every call, and parsing costs far more than
// comparing the bytes; keyed by the bytes themselves, an entry cannot go
// stale, whichever module or file they came from and whatever became of it.
class CParsedLibs {
public:
    static CParsedLibs& Instance() {
        static CParsedLibs* libs = new CParsedLibs;  // kept until exit: libraries load while statics go
        return *libs;
    }

    HRESULT Parse(const void* data, size_t size, std::shared_ptr<const LibDesc>* lib) {
        const std::string_view bytes(static_cast<const char*>(data), size);
        {
            // The first lock covers only the lookup and is dropped before parsing, so a long parse
            // does not hold up other threads.
            std::lock_guard<std::mutex> lock(lock_);
            for (auto it = recent_.begin(); it != recent_.end(); ++it) {
                if (it->first != bytes) continue;
                *lib = it->second;
                // splice relinks the node without copying the bytes and moves it to the front,
                // which keeps the entry to drop at the back.
                recent_.splice(recent_.begin(), recent_, it);
                return S_OK;
            }
        }
        auto parsed = std::make_shared<LibDesc>();
        std::string error;
        HRESULT hr = ParseTypeLibText(data, size, parsed.get(), &error);
        if (FAILED(hr)) return hr;
        *lib = parsed;
        // Two threads that both missed on the same bytes each add an entry; the descriptions are
        // equal, so either may serve later calls.
        std::lock_guard<std::mutex> lock(lock_);
        // The key is a copy of the bytes, because the caller's buffer may be module memory that is
        // about to be unmapped.
        recent_.emplace_front(std::string(bytes), std::move(parsed));
        // Dropping an entry does not harm libraries in use, as they hold their own shared_ptr.
        if (recent_.size() > kMaxLibs) recent_.pop_back();
        return S_OK;
    }

private:
    static constexpr size_t kMaxLibs = 8;
    std::mutex lock_;
    std::list<std::pair<std::string, std::shared_ptr<const LibDesc>>> recent_;  // the one used last first
};

// *isModule tells the caller whether the path opened as a module at all. A module without a usable
// resource leaves it true, so its failure is final and the file is not read as text.
HRESULT LoadFromModule(const std::u16string& path, UINT index, std::shared_ptr<const LibDesc>* lib,
                       bool* isModule) {
    *isModule = false;
    // Mapped as data only: no entry point runs and no imports are loaded.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) return TYPE_E_CANTLOADLIBRARY;
    *isModule = true;
    HRESULT hr = TYPE_E_CANTLOADLIBRARY;
    HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(index), u"TYPELIB");
    if (res) {
        HGLOBAL mem = LoadResource(module, res);
        const void* data = mem ? LockResource(mem) : nullptr;
        DWORD size = SizeofResource(module, res);
        if (data) hr = CParsedLibs::Instance().Parse(data, size, lib);
    }
    // Must come after Parse, since the resource bytes live in the mapping. The description holds
    // its own strings and survives this.
    FreeLibrary(module);
    return hr;
}

}  // namespace

// pptlib must not be null; it is written only on success.
HRESULT CreateTypeLib(std::shared_ptr<const LibDesc> lib, ITypeLib** pptlib) {
    auto* tl = new (std::nothrow) CTypeLib(std::move(lib));
    if (!tl) return E_OUTOFMEMORY;
    *pptlib = tl;
    return S_OK;
}

// An ITypeLib from elsewhere does not answer the private IID, so it gives null, as does a null
// ptlib.
const LibDesc* DescOf(ITypeLib* ptlib) {
    void* p = nullptr;
    if (!ptlib || FAILED(ptlib->QueryInterface(IID_IQbTypeLibDesc, &p))) return nullptr;
    auto* tl = static_cast<CTypeLib*>(static_cast<ITypeLib*>(p));
    const LibDesc* d = tl->Desc().get();
    tl->Release();  // the caller still holds ptlib, which keeps d alive
    return d;
}

}  // namespace qb::automation

using namespace qb::automation;

extern "C" QB_API HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
    if (!szFile || !pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    try {
        std::u16string path(qb::WView(szFile));
        UINT index;
        SplitResourceIndex(&path, &index);
        std::shared_ptr<const LibDesc> lib;
        bool isModule = false;
        HRESULT hr = LoadFromModule(path, index, &lib, &isModule);
        if (!isModule) {
            // Not a module: a description file of its own.
            std::string host;
            // Uses szFile and not path, so a description file whose name is all digits is opened
            // under its full name.
            if (!qb::Current().HostPath(qb::WView(szFile), &host)) return TYPE_E_CANTLOADLIBRARY;
            std::ifstream in(host, std::ios::binary);
            if (!in) return TYPE_E_CANTLOADLIBRARY;
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            hr = CParsedLibs::Instance().Parse(bytes.data(), bytes.size(), &lib);
        }
        if (FAILED(hr)) return hr;
        return CreateTypeLib(std::move(lib), pptlib);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
