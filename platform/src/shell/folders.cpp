// Shell folders and path helpers.
#include "kernel/files_internal.h"

#include <qb/text.h>
#include <win/shell.h>
#include <win/strings.h>

#include <cstring>
#include <optional>

using namespace qb::kernel;

namespace {

// One folder in its two forms: with a drive letter for a desktop machine, without one for a
// device.
struct Folder {
    int csidl;
    const char16_t* desktop;
    const char16_t* device;
};
const Folder kFolders[] = {
    {CSIDL_LOCAL_APPDATA, u"C:\\Users\\user\\AppData\\Local", u"\\Application Data"},
    {CSIDL_APPDATA, u"C:\\Users\\user\\AppData\\Roaming", u"\\Application Data"},
    {CSIDL_PERSONAL, u"C:\\Users\\user\\Documents", u"\\My Documents"},
    {CSIDL_PROGRAM_FILES, u"C:\\Program Files", u"\\Program Files"},
    {CSIDL_WINDOWS, u"C:\\Windows", u"\\Windows"},
    {CSIDL_SYSTEM, u"C:\\Windows\\System32", u"\\Windows"},
};

// Flag bits are masked off before the match, so callers may pass csidl with them; an id not in the
// table gives nullopt.
std::optional<std::u16string> FolderPath(int csidl) {
    for (const Folder& f : kFolders)
        if (f.csidl == (csidl & ~CSIDL_FLAG_MASK)) return std::u16string(qb::Current().IsDesktop() ? f.desktop : f.device);
    return std::nullopt;
}

// Every machine comes with its standard folders: they are made on the first
// question about any of them.
struct StandardFolders : qb::MachineState {
    explicit StandardFolders(qb::Machine& machine) {
        // EnsureFolders takes no machine, so the scope has to be in place before the loop.
        qb::MachineScope scope(machine);
        for (const Folder& f : kFolders) EnsureFolders(machine.IsDesktop() ? f.desktop : f.device);
    }
};

// A plain file of that name does not count. INVALID_FILE_ATTRIBUTES has all bits set, the
// directory bit too, so it must be ruled out first.
bool Exists(const std::u16string& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The folder's path, made when asked; the error otherwise.
DWORD SpecialFolder(int csidl, bool create, bool verify, std::u16string* out) {
    auto path = FolderPath(csidl);
    if (!path) return ERROR_INVALID_PARAMETER;
    // Called for its side effect, the folders' creation, and so placed before the existence check.
    qb::Current().State<StandardFolders>();
    // Without verify the path is returned unchecked and create has no effect. *out is set only on
    // success, which is 0.
    if (verify && !Exists(*path)) {
        if (!create) return ERROR_FILE_NOT_FOUND;
        if (!EnsureFolders(*path)) return ERROR_PATH_NOT_FOUND;
    }
    *out = *path;
    return 0;
}

// A drive prefix is enough: "C:x" counts as absolute although no backslash follows.
bool IsAbsolute(std::u16string_view p) {
    return (!p.empty() && p[0] == u'\\') || (p.size() >= 2 && p[1] == u':');
}

// PathCombine's rule; false when the result does not fit MAX_PATH.
bool Combine(std::u16string_view dir, std::u16string_view file, std::u16string* out) {
    std::u16string joined;
    if (!file.empty() && IsAbsolute(file)) {
        // One leading backslash means the root of dir's drive: "D:\a" with "\b" gives "D:\b". Two
        // mean a network path, which replaces dir altogether.
        bool rooted = file[0] == u'\\' && (file.size() < 2 || file[1] != u'\\');
        if (rooted && dir.size() >= 2 && dir[1] == u':')
            joined = std::u16string(dir.substr(0, 2)) + std::u16string(file);  // same drive, its root
        else
            joined = std::u16string(file);
    } else if (dir.empty()) {
        joined = std::u16string(file);
    } else {
        joined = std::u16string(dir);
        if (!file.empty()) {
            if (joined.back() != u'\\') joined += u'\\';
            joined += file;
        }
    }
    *out = CanonicalizePath(joined);
    // Two empty inputs end up here as "\". *out is filled even when the length test fails, so
    // callers must heed the result; strictly less leaves room for the terminator.
    if (out->empty()) *out = u"\\";
    return out->size() < MAX_PATH;
}

// Copies the terminator too and checks no length: the caller has to know that the text fits.
void Store(const std::u16string& s, LPWSTR out) {
    std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
}

// The length is tested after conversion, because in a multi-byte code page a character can take
// more than one byte. On failure nothing is written.
bool StoreA(const std::u16string& s, LPSTR out) {
    std::string narrow = WideToAnsi(s);
    if (narrow.size() >= MAX_PATH) return false;
    std::memcpy(out, narrow.c_str(), narrow.size() + 1);
    return true;
}

BOOL AppendW(std::u16string_view path, const WCHAR* more, std::u16string* out) {
    // "C:\a" with "\b" thus gives "C:\a\b", while a double backslash is kept and makes Combine
    // drop the first path.
    std::u16string_view m = qb::WView(more);
    // A leading backslash of `more` does not make it absolute here.
    while (!m.empty() && m[0] == u'\\' && (m.size() < 2 || m[1] != u'\\')) m.remove_prefix(1);
    return Combine(path, m, out) ? TRUE : FALSE;
}

// Cuts the last component but never the root, and returns false when nothing was removed. "C:\a\b"
// becomes "C:\a", then "C:\", which stays. Without a backslash, "C:x" becomes "C:" and "x" becomes
// empty.
bool RemoveFilePart(std::u16string* p) {
    size_t slash = p->find_last_of(u'\\');
    bool drive = p->size() >= 2 && (*p)[1] == u':';
    if (slash == std::u16string::npos) {
        if (drive) {
            if (p->size() == 2) return false;
            p->resize(2);
            return true;
        }
        bool had = !p->empty();
        p->clear();
        return had;
    }
    // Length of the root when the last backslash belongs to it: 1 for "\a", 3 for "C:\a". 0 means
    // the backslash is an ordinary separator and goes as well.
    size_t rootEnd = slash == 0 ? 1 : (drive && slash == 2) ? 3 : 0;
    if (rootEnd) {
        if (p->size() == rootEnd) return false;
        p->resize(rootEnd);
        return true;
    }
    p->resize(slash);
    return true;
}

// The name starts after the last separator that has something other than a slash behind it, so
// "C:\a\" gives "a\". Stepping by next keeps the second byte of a double-byte character from being
// taken for a backslash.
template <class Char, class Next>
const Char* FindFileName(const Char* path, Next next) {
    const Char* name = path;
    for (const Char* p = path; *p; p = next(p)) {
        const Char* after = next(p);
        if ((*p == '\\' || *p == ':' || *p == '/') && *after && *after != '\\' && *after != '/') name = after;
    }
    return name;
}

// Finds the last dot with no backslash or space after it: "a.b\c" has no extension. The result is
// then the terminator, not null, so callers can test the character it points to.
template <class Char, class Next>
const Char* FindExtension(const Char* path, Next next) {
    const Char* dot = nullptr;
    const Char* p = path;
    for (; *p; p = next(p)) {
        if (*p == '\\' || *p == ' ')
            dot = nullptr;
        else if (*p == '.')
            dot = p;
    }
    return dot ? dot : p;
}

const WCHAR* NextW(const WCHAR* p) { return p + 1; }
const char* NextA(const char* p) { return CharNextA(p); }

}  // namespace

extern "C" {

QB_API BOOL SHGetSpecialFolderPathW(HWND, LPWSTR path, int csidl, BOOL create) {
    if (Injected("SHGetSpecialFolderPath")) return FALSE;
    if (!path) return Fail(ERROR_INVALID_PARAMETER);
    std::u16string folder;
    // Either the argument or the flag in csidl asks for creation; existence is always verified
    // here.
    if (DWORD e = SpecialFolder(csidl, create || (csidl & CSIDL_FLAG_CREATE), true, &folder)) return Fail(e);
    Store(folder, path);
    return TRUE;
}

QB_API BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL create) {
    if (Injected("SHGetSpecialFolderPath")) return FALSE;
    if (!path) return Fail(ERROR_INVALID_PARAMETER);
    std::u16string folder;
    if (DWORD e = SpecialFolder(csidl, create || (csidl & CSIDL_FLAG_CREATE), true, &folder)) return Fail(e);
    return StoreA(folder, path) ? TRUE : Fail(ERROR_INSUFFICIENT_BUFFER);
}

QB_API HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR path) {
    HRESULT hr;
    if (qb::ShouldFailHr("SHGetFolderPath", &hr)) return hr;
    if (!path) return E_INVALIDARG;
    std::u16string folder;
    // Here only the flags in csidl decide on creation and on skipping the check.
    DWORD e = SpecialFolder(csidl, csidl & CSIDL_FLAG_CREATE, !(csidl & CSIDL_FLAG_DONT_VERIFY), &folder);
    if (e == ERROR_INVALID_PARAMETER) return E_INVALIDARG;
    if (e) return HRESULT_FROM_WIN32(e);
    Store(folder, path);
    return S_OK;
}

QB_API HRESULT SHGetFolderPathA(HWND, int csidl, HANDLE, DWORD, LPSTR path) {
    HRESULT hr;
    if (qb::ShouldFailHr("SHGetFolderPath", &hr)) return hr;
    if (!path) return E_INVALIDARG;
    std::u16string folder;
    DWORD e = SpecialFolder(csidl, csidl & CSIDL_FLAG_CREATE, !(csidl & CSIDL_FLAG_DONT_VERIFY), &folder);
    if (e == ERROR_INVALID_PARAMETER) return E_INVALIDARG;
    if (e) return HRESULT_FROM_WIN32(e);
    return StoreA(folder, path) ? S_OK : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
}

// path is both input and output: the result is built apart, so a failure leaves it unchanged. The
// buffer must hold MAX_PATH characters.
QB_API BOOL PathAppendW(LPWSTR path, LPCWSTR more) {
    if (!path || !more) return FALSE;
    std::u16string out;
    if (!AppendW(qb::WView(path), more, &out)) return FALSE;
    Store(out, path);
    return TRUE;
}

QB_API BOOL PathAppendA(LPSTR path, LPCSTR more) {
    if (!path || !more) return FALSE;
    std::u16string wideMore = AnsiToWide(more);
    std::u16string out;
    if (!AppendW(AnsiToWide(path), wideMore.c_str(), &out)) return FALSE;
    return StoreA(out, path) ? TRUE : FALSE;
}

// The result is complete before dest is written, so dest may be the dir buffer. A failure empties
// dest.
QB_API LPWSTR PathCombineW(LPWSTR dest, LPCWSTR dir, LPCWSTR file) {
    if (!dest) return nullptr;
    if (!dir && !file) {
        dest[0] = 0;
        return nullptr;
    }
    std::u16string out;
    if (!Combine(qb::WView(dir), qb::WView(file), &out)) {
        dest[0] = 0;
        return nullptr;
    }
    Store(out, dest);
    return dest;
}

QB_API BOOL PathCanonicalizeW(LPWSTR dest, LPCWSTR src) {
    if (!dest || !src) return FALSE;
    std::u16string out = CanonicalizePath(qb::WView(src));
    if (out.empty()) out = u"\\";
    // Unlike PathCombineW, a result that is too long leaves dest as it was.
    if (out.size() >= MAX_PATH) return FALSE;
    Store(out, dest);
    return TRUE;
}

QB_API BOOL PathAddExtensionW(LPWSTR path, LPCWSTR extension) {
    if (!path) return FALSE;
    // Any dot found counts, even a lone one at the end, and the path is then left alone.
    if (*FindExtension<WCHAR>(path, NextW)) return FALSE;
    std::u16string_view ext = extension ? qb::WView(extension) : std::u16string_view(u".exe");
    size_t length = qb::WLen(path);
    // At most 259 characters in all, so the terminator lands inside a MAX_PATH buffer.
    if (length + ext.size() >= MAX_PATH) return FALSE;
    std::memcpy(path + length, ext.data(), ext.size() * sizeof(WCHAR));
    path[length + ext.size()] = 0;
    return TRUE;
}

QB_API BOOL PathRemoveFileSpecW(LPWSTR path) {
    if (!path) return FALSE;
    std::u16string p(qb::WView(path));
    if (!RemoveFilePart(&p)) return FALSE;
    // The result is shorter than the input, so it fits whatever buffer held the path.
    Store(p, path);
    return TRUE;
}

QB_API BOOL PathRemoveFileSpecA(LPSTR path) {
    if (!path) return FALSE;
    std::u16string p = AnsiToWide(path);
    if (!RemoveFilePart(&p)) return FALSE;
    return StoreA(p, path) ? TRUE : FALSE;
}

// The result points into the caller's own string.
QB_API LPWSTR PathFindFileNameW(LPCWSTR path) {
    if (!path) return nullptr;
    return const_cast<LPWSTR>(FindFileName<WCHAR>(path, NextW));
}

QB_API LPSTR PathFindFileNameA(LPCSTR path) {
    if (!path) return nullptr;
    return const_cast<LPSTR>(FindFileName<char>(path, NextA));
}

QB_API LPWSTR PathFindExtensionW(LPCWSTR path) {
    if (!path) return nullptr;
    return const_cast<LPWSTR>(FindExtension<WCHAR>(path, NextW));
}

QB_API LPSTR PathFindExtensionA(LPCSTR path) {
    if (!path) return nullptr;
    return const_cast<LPSTR>(FindExtension<char>(path, NextA));
}

// Files and directories both count, unlike in Exists.
QB_API BOOL PathFileExistsW(LPCWSTR path) {
    return path && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES ? TRUE : FALSE;
}

QB_API BOOL PathFileExistsA(LPCSTR path) {
    return path && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES ? TRUE : FALSE;
}

QB_API BOOL PathIsRelativeW(LPCWSTR path) {
    // A null or empty path counts as relative.
    if (!path || !*path) return TRUE;
    return IsAbsolute(qb::WView(path)) ? FALSE : TRUE;
}

}  // extern "C"
