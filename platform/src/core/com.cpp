// COM basics: class creation through the registry and the loader, task
// memory, GUID text forms, interlocked operations.
#include <qb/com.h>
#include <qb/comobject.h>
#include <qb/faults.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/base.h>
#include <win/com.h>
#include <win/module.h>
#include <win/registry.h>
#include <win/strings.h>

#include <sys/random.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

extern "C" {
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
}

namespace {

// Orders GUIDs by their bytes in memory. That is enough for a map key, but on a little-endian
// machine it is not the order of their text forms.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// The mutex guards both the class table and the library list. It is not recursive, so code from a
// server or a factory must not run while it is held.
struct ComState {
    std::mutex lock;
    std::map<GUID, qb::ClassFactoryFn, GuidLess> inproc;
    std::vector<HMODULE> libraries;  // servers loaded for class objects, one reference each
};

ComState& Com() {
    static ComState* s = new ComState;
    return *s;
}

// Initialization is counted per thread. CoGetClassObject and CoCreateInstance refuse to work on a
// thread whose count is zero.
thread_local int tInitCount = 0;

// The class object of a class served by the stand-in itself.
class InprocFactory final : public qb::ComObject<IClassFactory> {
public:
    explicit InprocFactory(qb::ClassFactoryFn create) : create_(create) {}
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return create_(riid, ppv);
    }
    // Accepted without keeping a count: these classes are part of the program, so no module could
    // be unloaded under them.
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
    qb::ComInterfaces InterfaceTable() override { return {{IID_IClassFactory, this}}; }
    qb::ClassFactoryFn create_;
};

int HexValue(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", exactly.
bool ParseBraced(const WCHAR* s, GUID* g) {
    // The length is checked first, which keeps every fixed index below inside the string.
    if (qb::WLen(s) != 38 || s[0] != u'{' || s[37] != u'}') return false;
    static const int dashes[] = {9, 14, 19, 24};
    for (int d : dashes)
        if (s[d] != u'-') return false;
    // Reads a fixed number of hex digits starting at an index and fails at the first character
    // that is not one.
    auto hex = [&](int from, int digits, uint64_t* out) {
        uint64_t v = 0;
        for (int i = 0; i < digits; ++i) {
            int h = HexValue(s[from + i]);
            if (h < 0) return false;
            v = v * 16 + static_cast<uint64_t>(h);
        }
        *out = v;
        return true;
    };
    uint64_t d1, d2, d3, b;
    if (!hex(1, 8, &d1) || !hex(10, 4, &d2) || !hex(15, 4, &d3)) return false;
    GUID out;
    out.Data1 = static_cast<DWORD>(d1);
    out.Data2 = static_cast<WORD>(d2);
    out.Data3 = static_cast<WORD>(d3);
    // Start of each byte pair of Data4. The step from 22 to 25 skips the dash at 24.
    static const int bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!hex(bytePos[i], 2, &b)) return false;
        out.Data4[i] = static_cast<BYTE>(b);
    }
    *g = out;
    return true;
}

std::u16string GuidText(const GUID& g) {
    // 38 characters of text and the terminator.
    WCHAR buf[39];
    StringFromGUID2(g, buf, 39);
    return buf;
}

// The default value of HKCR\<path> on the current machine, REG_SZ or
// REG_EXPAND_SZ (expanded); false when missing or of another type.
bool ReadClassesString(const std::u16string& path, std::u16string* out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0, size = 0;
    bool ok = false;
    // The first query fetches only type and size, so the buffer can be made to fit and other types
    // are turned away before any data is read.
    if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // Two extra zero bytes end the text even when the value was stored without a terminator:
        // "ab" in 4 bytes gets a 6-byte buffer.
        std::vector<BYTE> data(size + 2, 0);
        if (RegQueryValueExW(key, nullptr, nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
            std::u16string text(reinterpret_cast<const char16_t*>(data.data()));
            if (type == REG_EXPAND_SZ) {
                DWORD need = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
                std::u16string expanded(need, u'\0');
                // The count includes the terminator, which the resize then cuts off. If the
                // expansion fails or its size has changed between the calls, the unexpanded text
                // is returned.
                if (need && ExpandEnvironmentStringsW(text.c_str(), expanded.data(), need) == need) {
                    expanded.resize(need - 1);
                    text = expanded;
                }
            }
            *out = text;
            ok = true;
        }
    }
    RegCloseKey(key);
    return ok;
}

// Keeps one reference per server library until CoFreeUnusedLibraries.
void KeepLibrary(HMODULE lib) {
    auto& c = Com();
    {
        std::lock_guard<std::mutex> g(c.lock);
        // Each LoadLibraryW adds a reference. The first one for a module is kept in the list; a
        // repeated one is surplus and is given back below.
        if (std::find(c.libraries.begin(), c.libraries.end(), lib) == c.libraries.end()) {
            c.libraries.push_back(lib);
            return;
        }
    }
    // Already held once. Freed outside the class table's lock: the loader
    // runs modules' attach code under its own lock, and that code may
    // register classes here.
    FreeLibrary(lib);
}

// Finds the server's path under its CLSID key, loads it and asks its DllGetClassObject for the
// class. A missing or empty path, a failed load and a missing export each have their own error
// code.
HRESULT ClassObjectFromRegistry(REFCLSID clsid, REFIID riid, void** ppv) {
    std::u16string path;
    if (!ReadClassesString(u"CLSID\\" + GuidText(clsid) + u"\\InprocServer32", &path) || path.empty())
        return REGDB_E_CLASSNOTREG;
    // The path may be stored in quotes; they are removed because the loader gets a bare path.
    if (path.size() >= 2 && path.front() == u'"' && path.back() == u'"') path = path.substr(1, path.size() - 2);
    HMODULE lib = LoadLibraryW(path.c_str());
    if (!lib) return CO_E_DLLNOTFOUND;
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(lib, "DllGetClassObject"));
    if (!getClassObject) {
        FreeLibrary(lib);
        return CO_E_ERRORINDLL;
    }
    // From here the list holds the module's reference, so its code stays loaded for the class
    // object returned next, and also when the call fails.
    KeepLibrary(lib);
    return getClassObject(clsid, riid, ppv);
}

}  // namespace

extern "C" {

HRESULT CoInitializeEx(void*, DWORD) {
    // One apartment kind is as good as another here: calls stay on the caller's thread.
    return tInitCount++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    // Surplus calls are ignored, so the count never goes negative. Loaded servers stay loaded;
    // only CoFreeUnusedLibraries releases them.
    if (tInitCount > 0) --tInitCount;
}

// Looks in the table of registered classes first and in the registry second, so a registered class
// hides a server with the same CLSID. *ppv is cleared before the later checks, so a caller finds
// null after those failures.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, void*, REFIID riid, void** ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (tInitCount == 0) return CO_E_NOTINITIALIZED;
    HRESULT injected;
    if (qb::ShouldFailHr("CoGetClassObject", &injected)) return injected;
    // Only in-process servers are supported; a request without an in-process context is answered
    // as if the class were not registered.
    if (!(clsctx & CLSCTX_INPROC)) return REGDB_E_CLASSNOTREG;
    qb::ClassFactoryFn fn = nullptr;
    {
        auto& c = Com();
        std::lock_guard<std::mutex> g(c.lock);
        auto it = c.inproc.find(clsid);
        // The function pointer is copied out so the lock is released before a factory is created
        // or a server is loaded, as either may come back to the class table.
        if (it != c.inproc.end()) fn = it->second;
    }
    if (fn) return qb::CreateComObject<InprocFactory>(riid, ppv, fn);
    return ClassObjectFromRegistry(clsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (tInitCount == 0) return CO_E_NOTINITIALIZED;
    HRESULT injected;
    if (qb::ShouldFailHr("CoCreateInstance", &injected)) return injected;
    IClassFactory* factory = nullptr;
    // This passes through the fault point of CoGetClassObject as well, so a fault injected there
    // also makes CoCreateInstance fail.
    HRESULT hr = CoGetClassObject(clsid, clsctx, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(outer, riid, ppv);
    // The factory was needed for this one call and is released whether or not the creation worked.
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries() {
    std::vector<HMODULE> libs;
    {
        auto& c = Com();
        std::lock_guard<std::mutex> g(c.lock);
        // Works on a copy, so no lock is held while module code runs in DllCanUnloadNow.
        libs = c.libraries;
    }
    for (HMODULE lib : libs) {
        auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(lib, "DllCanUnloadNow"));
        // A module stays loaded unless it exports DllCanUnloadNow and answers exactly S_OK;
        // S_FALSE means it is still in use.
        if (!canUnload || canUnload() != S_OK) continue;
        {
            auto& c = Com();
            std::lock_guard<std::mutex> g(c.lock);
            // The entry is removed before its reference is given up, so the list does not name a
            // module it no longer holds.
            c.libraries.erase(std::remove(c.libraries.begin(), c.libraries.end(), lib), c.libraries.end());
        }
        FreeLibrary(lib);
    }
}

HRESULT CoCreateGuid(GUID* guid) {
    if (!guid) return E_INVALIDARG;
    BYTE b[16];
    size_t got = 0;
    while (got < sizeof(b)) {
        // getrandom may deliver fewer bytes than asked, so the loop continues from what has
        // arrived. An error or an empty read gives E_FAIL and leaves *guid untouched.
        ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
        if (n <= 0) return E_FAIL;
        got += static_cast<size_t>(n);
    }
    // Only the high four bits change: 0xAB becomes 0x4B. In the next line the top two bits are set
    // to 10, so 0xFF becomes 0xBF.
    b[6] = static_cast<BYTE>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<BYTE>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // The fields are put together with the high byte first, so the text form shows the bytes in
    // the order drawn and the version digit 4 leads the third group.
    guid->Data1 = (static_cast<DWORD>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    guid->Data2 = static_cast<WORD>((b[4] << 8) | b[5]);
    guid->Data3 = static_cast<WORD>((b[6] << 8) | b[7]);
    std::memcpy(guid->Data4, b + 8, 8);
    return S_OK;
}

// A request for zero bytes still gets a block of its own, so null always means out of memory.
void* CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }

// Size zero frees the block and returns null, and a null pv acts as an allocation. When growing
// fails, null is returned and the old block still belongs to the caller.
void* CoTaskMemRealloc(void* pv, SIZE_T cb) {
    if (cb == 0) {
        std::free(pv);
        return nullptr;
    }
    return std::realloc(pv, cb);
}

void CoTaskMemFree(void* pv) { std::free(pv); }

int StringFromGUID2(REFGUID g, LPOLESTR buffer, int cchMax) {
    // The text always has the same length, so a buffer under 39 units is refused before anything
    // is written. On success the answer is 39, terminator included.
    if (!buffer || cchMax < 39) return 0;
    static const char* hex = "0123456789ABCDEF";
    int i = 0;
    auto put = [&](uint64_t v, int digits) {
        // Writes the highest digit first: 0x1A with two digits shifts by 4 for "1", then by 0 for
        // "A".
        for (int d = digits - 1; d >= 0; --d) buffer[i++] = static_cast<WCHAR>(hex[(v >> (4 * d)) & 0xF]);
    };
    buffer[i++] = u'{';
    put(g.Data1, 8);
    buffer[i++] = u'-';
    put(g.Data2, 4);
    buffer[i++] = u'-';
    put(g.Data3, 4);
    buffer[i++] = u'-';
    put(g.Data4[0], 2);
    put(g.Data4[1], 2);
    buffer[i++] = u'-';
    for (int k = 2; k < 8; ++k) put(g.Data4[k], 2);
    buffer[i++] = u'}';
    buffer[i++] = 0;
    return i;
}

// The caller owns the text and frees it with CoTaskMemFree.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
    if (!text) return E_INVALIDARG;
    *text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(WCHAR)));
    if (!*text) return E_OUTOFMEMORY;
    StringFromGUID2(clsid, *text, 39);
    return S_OK;
}

HRESULT StringFromIID(REFIID iid, LPOLESTR* text) { return StringFromCLSID(iid, text); }

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
    if (!progId || !clsid) return E_INVALIDARG;
    std::u16string id(qb::WView(progId)), text;
    if (ReadClassesString(id + u"\\CLSID", &text) && ParseBraced(text.c_str(), clsid)) return S_OK;
    // A version-independent ProgID names its current version.
    std::u16string current;
    // CurVer is followed one step only, and a name that points to itself is skipped since its
    // CLSID key has already been tried.
    if (ReadClassesString(id + u"\\CurVer", &current) && !qb::EqualsNoCase(current, id) &&
        ReadClassesString(current + u"\\CLSID", &text) && ParseBraced(text.c_str(), clsid))
        return S_OK;
    return CO_E_CLASSSTRING;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
    if (!clsid) return E_INVALIDARG;
    // Null text is valid input and means the null GUID, with S_OK.
    if (!text) {
        *clsid = GUID_NULL;
        return S_OK;
    }
    if (ParseBraced(text, clsid)) return S_OK;
    // Text that opens with a brace is a malformed GUID and is not tried as a ProgID. Neither is
    // empty text.
    if (text[0] == u'{' || text[0] == 0) return CO_E_CLASSSTRING;
    return CLSIDFromProgID(text, clsid) == S_OK ? S_OK : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR text, IID* iid) {
    if (!iid) return E_INVALIDARG;
    if (!text) {
        *iid = GUID_NULL;
        return S_OK;
    }
    // Unlike CLSIDFromString, nothing but the braced form is accepted; there is no name lookup.
    return ParseBraced(text, iid) ? S_OK : CO_E_IIDSTRING;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
    if (!progId) return E_INVALIDARG;
    *progId = nullptr;
    std::u16string text;
    // A class that is registered but has no ProgID value gets the same error as an unknown class.
    if (!ReadClassesString(u"CLSID\\" + GuidText(clsid) + u"\\ProgID", &text)) return REGDB_E_CLASSNOTREG;
    *progId = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (!*progId) return E_OUTOFMEMORY;
    std::memcpy(*progId, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return S_OK;
}

// Increment and decrement answer the new value, while the exchange functions below answer the
// value from before the operation.
LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(LONG volatile* p, LONG value) { return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST); }
LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    // On a mismatch the builtin stores the current value in comparand; on a match comparand
    // already equals the old value. Returning it is right both ways: with *p = 5, comparand 3 and
    // exchange 9, *p stays 5 and 5 is returned.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
LONG InterlockedExchangeAdd(LONG volatile* p, LONG value) { return __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST); }
void* InterlockedExchangePointer(void* volatile* p, void* value) {
    return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST);
}

}  // extern "C"

namespace qb {

void RegisterInprocClass(REFCLSID clsid, ClassFactoryFn create) {
    auto& c = Com();
    std::lock_guard<std::mutex> g(c.lock);
    // Registering a class again replaces its function, and a null function removes the entry.
    // Factories already handed out keep the function they were created with.
    if (create) c.inproc[clsid] = create;
    else c.inproc.erase(clsid);
}

void UnregisterInprocClass(REFCLSID clsid) {
    auto& c = Com();
    std::lock_guard<std::mutex> g(c.lock);
    c.inproc.erase(clsid);
}

}  // namespace qb
