// Temporary folder and file names, full paths, free disk space.
#include "kernel/files_internal.h"

#include <qb/text.h>
#include <win/strings.h>

#include <atomic>
#include <cstdio>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

using namespace qb::kernel;

namespace qb::kernel {

// Works on the text alone and never asks the disk. "C:\a\..\b\.\c" becomes "C:\b\c", and repeated
// separators after the root collapse into one.
std::u16string CanonicalizePath(std::u16string_view input) {
    std::u16string path(input);
    for (auto& c : path)
        if (c == u'/') c = u'\\';
    // The part no ".." may climb above: "X:\", "\\server\share\", "\", "X:".
    size_t rootEnd = 0;
    // For "\\srv\share\x" the separators after the server and the share are at 5 and 11, so the
    // root is the first 12 characters. If the share has no separator after it, the whole path is
    // the root.
    if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') {
        size_t server = path.find(u'\\', 2);
        size_t share = server == std::u16string::npos ? std::u16string::npos : path.find(u'\\', server + 1);
        rootEnd = share == std::u16string::npos ? path.size() : share + 1;
    } else if (path.size() >= 2 && path[1] == u':') {
        // "C:\x" has a root of 3 characters. "C:x" has one of 2, so the missing separator is not
        // added here; FullPath does that beforehand.
        rootEnd = path.size() >= 3 && path[2] == u'\\' ? 3 : 2;
    } else if (!path.empty() && path[0] == u'\\') {
        rootEnd = 1;
    }
    std::u16string root = path.substr(0, rootEnd);
    bool trailing = path.size() > rootEnd && path.back() == u'\\';
    std::vector<std::u16string> parts;
    size_t i = rootEnd;
    // The bound is <= so that i may equal the size. That last round, as after a trailing
    // separator, yields an empty part, which is dropped.
    while (i <= path.size()) {
        size_t next = path.find(u'\\', i);
        if (next == std::u16string::npos) next = path.size();
        std::u16string part = path.substr(i, next - i);
        if (part == u"..") {
            // ".." removes the part before it. With nothing to remove it is dropped below a root,
            // so "C:\..\a" gives "C:\a", but kept in a relative path: "a\..\..\b" gives "..\b". A
            // ".." that was kept is never removed by the next one.
            if (!parts.empty() && parts.back() != u"..")
                parts.pop_back();
            else if (rootEnd == 0)
                parts.push_back(part);
        } else if (!part.empty() && part != u".") {
            parts.push_back(part);
        }
        i = next + 1;
    }
    std::u16string out = root;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += u'\\';
        out += parts[k];
    }
    // A trailing separator is kept, but not when only the root is left, since "C:\" already ends
    // in one.
    if (trailing && !parts.empty()) out += u'\\';
    return out;
}

// Makes the name absolute before canonicalizing, so that ".." always meets a root. There is no
// current folder to consult: relative names start at the root of a drive, or of the whole tree off
// the desktop.
std::u16string FullPath(std::u16string_view name) {
    std::u16string path(name);
    for (auto& c : path)
        if (c == u'/') c = u'\\';
    if (qb::Current().IsDesktop()) {
        bool unc = path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\';
        bool drive = path.size() >= 2 && path[1] == u':';
        // "D:x" becomes "D:\x". The size test must come first, as a bare "D:" has no third
        // character. Without a drive, "\x" and "x" both become "C:\x".
        if (drive && (path.size() == 2 || path[2] != u'\\'))
            path = path.substr(0, 2) + u"\\" + path.substr(2);  // each drive's current folder is its root
        else if (!unc && !drive && !path.empty() && path[0] == u'\\')
            path = u"C:" + path;
        else if (!unc && !drive)
            path = u"C:\\" + path;
    } else if (path.empty() || path[0] != u'\\') {
        // Off the desktop there are no drive letters, so "x" becomes "\x" and an empty name
        // becomes "\".
        path = u"\\" + path;
    }
    return CanonicalizePath(path);
}

}  // namespace qb::kernel

namespace {

std::u16string TempFolder() {
    return qb::Current().IsDesktop() ? u"C:\\Users\\user\\AppData\\Local\\Temp\\" : u"\\Temp\\";
}

// The next number GetTempFileName tries, per machine.
struct TempNumbers : qb::MachineState {
    // Starting from the clock makes runs begin at different numbers, so they seldom collide with
    // files left over from earlier ones. The counter is atomic because threads of one machine
    // share it.
    explicit TempNumbers(qb::Machine&) : next(GetTickCount() & 0xFFFFu) {}
    std::atomic<UINT> next;
};

// Returns the number used in the name, or 0 on failure. With unique 0 it searches for a free name
// and creates the file, thereby reserving the name; otherwise it only builds the name.
UINT TempFileName(std::u16string_view path, std::u16string_view prefix, UINT unique, std::u16string* out) {
    std::u16string folder(path);
    if (folder.empty()) return FailWith(ERROR_DIRECTORY, 0u);
    std::string host;
    DWORD error;
    if (!ResolvePath(folder.c_str(), &host, &error)) return FailWith(error, 0u);
    struct stat st;
    if (stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FailWith(ERROR_DIRECTORY, 0u);
    if (folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';
    // At most three characters of the prefix are used; a shorter or empty one is taken whole.
    std::u16string start = folder + std::u16string(prefix.substr(0, 3));
    auto name = [&](UINT n) {
        // Callers mask n to 16 bits, so four digits and the terminator fit. The digits are not
        // padded: prefix "abc" and n = 26 give "abc1A.tmp".
        char hex[8];
        std::snprintf(hex, sizeof hex, "%X", n);
        return start + qb::ToUtf16(hex) + u".tmp";
    };
    // Reserves four hex digits and four characters for ".tmp", with room for the terminator. With
    // MAX_PATH at 260, a start of 251 characters passes and one of 252 fails.
    if (start.size() + 4 + 4 >= MAX_PATH) return FailWith(ERROR_BUFFER_OVERFLOW, 0u);
    if (unique != 0) {
        unique &= 0xFFFFu;
        *out = name(unique);
        SetLastError(0);
        return unique;
    }
    auto& numbers = qb::Current().State<TempNumbers>();
    for (UINT tries = 0; tries < 0xFFFFu; ++tries) {
        UINT n = numbers.next.fetch_add(1) & 0xFFFFu;
        // 0 is skipped because it is the return value for failure. The mask brings the counter
        // back into 16 bits when it runs past 0xFFFF.
        if (n == 0) continue;
        std::u16string candidate = name(n);
        std::string candidateHost;
        if (!ResolvePath(candidate.c_str(), &candidateHost, &error)) return FailWith(error, 0u);
        // CREATE_NEW tests and creates in one step, so two callers can never be given the same
        // name.
        auto file = OpenFile(candidateHost, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file) {
            *out = candidate;
            SetLastError(0);
            return n;
        }
        DWORD e = GetLastError();
        // These two errors move on to the next number. Any other would repeat for every name, so
        // the search stops and leaves the error from OpenFile in place.
        if (e != ERROR_FILE_EXISTS && e != ERROR_ACCESS_DENIED) return 0;
    }
    return FailWith(ERROR_FILE_EXISTS, 0u);
}

DWORD FullPathOut(std::u16string_view name, DWORD size, LPWSTR buffer, LPWSTR* filePart) {
    std::u16string full = FullPath(name);
    DWORD n = CopyOut(full, buffer, size);
    if (filePart) {
        *filePart = nullptr;
        size_t slash = full.find_last_of(u'\\');
        // The file part points into the caller's buffer, so it is set only when the text was
        // copied whole. For "C:\dir\f.txt" the last separator is at 6 and the result is buffer +
        // 7; a path ending in a separator has no file part and gives null.
        if (n == full.size() && slash != std::u16string::npos && slash + 1 < full.size()) *filePart = buffer + slash + 1;
    }
    return n;
}

}  // namespace

extern "C" {

QB_API DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
    if (Injected("GetTempPath")) return DWORD{0};
    std::u16string folder = TempFolder();
    // The folder is created on demand, because GetTempFileName insists that it exists. The path is
    // returned whether or not this succeeds.
    EnsureFolders(folder);
    return CopyOut(folder, buffer, bufferLength);
}

QB_API DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer) {
    if (Injected("GetTempPath")) return DWORD{0};
    std::u16string folder = TempFolder();
    EnsureFolders(folder);
    // Converted before it is measured, so the buffer length and the return value count bytes
    // rather than wide characters.
    return CopyOutA(WideToAnsi(folder), buffer, bufferLength);
}

QB_API UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR tempFileName) {
    if (Injected("GetTempFileName")) return 0u;
    if (!path || !tempFileName) return FailWith(ERROR_INVALID_PARAMETER, 0u);
    std::u16string out;
    UINT n = TempFileName(path, qb::WView(prefix), unique, &out);
    // The caller passes no size, so the buffer must hold MAX_PATH characters. The output is
    // written only on success.
    if (n) CopyOut(out, tempFileName, MAX_PATH);
    return n;
}

QB_API UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR tempFileName) {
    if (Injected("GetTempFileName")) return 0u;
    if (!path || !tempFileName) return FailWith(ERROR_INVALID_PARAMETER, 0u);
    std::u16string out;
    UINT n = TempFileName(AnsiToWide(path), prefix ? AnsiToWide(prefix) : std::u16string(), unique, &out);
    if (n) CopyOutA(WideToAnsi(out), tempFileName, MAX_PATH);
    return n;
}

QB_API DWORD GetFullPathNameW(LPCWSTR name, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
    if (Injected("GetFullPathName")) return DWORD{0};
    if (!name || !*name) return FailWith(ERROR_INVALID_NAME, DWORD{0});
    return FullPathOut(name, bufferLength, buffer, filePart);
}

QB_API DWORD GetFullPathNameA(LPCSTR name, DWORD bufferLength, LPSTR buffer, LPSTR* filePart) {
    if (Injected("GetFullPathName")) return DWORD{0};
    if (!name || !*name) return FailWith(ERROR_INVALID_NAME, DWORD{0});
    // The path is worked out as wide text and converted once at the end, so a double-byte
    // character cannot be mistaken for a separator on the way.
    std::string full = WideToAnsi(FullPath(AnsiToWide(name)));
    DWORD n = CopyOutA(full, buffer, bufferLength);
    if (filePart) {
        *filePart = nullptr;
        // The last separator on a character boundary: a trail byte of a
        // double-byte character may have the separator's value.
        const char* last = nullptr;
        for (const char* p = full.c_str(); *p; p = CharNextA(p))
            if (*p == '\\') last = p;
        size_t slash = last ? static_cast<size_t>(last - full.c_str()) : std::string::npos;
        if (n == full.size() && slash != std::string::npos && slash + 1 < full.size()) *filePart = buffer + slash + 1;
    }
    return n;
}

QB_API BOOL GetDiskFreeSpaceExW(LPCWSTR directory, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* total,
                                ULARGE_INTEGER* totalFree) {
    if (Injected("GetDiskFreeSpaceEx")) return FALSE;
    // A null or empty directory means the root: drive C on the desktop, the top of the tree
    // elsewhere.
    std::u16string folder = directory && *directory ? std::u16string(directory)
                                                    : std::u16string(qb::Current().IsDesktop() ? u"C:\\" : u"\\");
    std::string host;
    DWORD error;
    if (!ResolvePath(folder.c_str(), &host, &error)) return Fail(error);
    struct statvfs vfs;
    if (statvfs(host.c_str(), &vfs) != 0) return Fail(ErrorFromErrno(errno, host));
    // f_bavail leaves out blocks reserved for the superuser, while f_bfree below includes them, so
    // the caller's figure may be the smaller. The cast makes the product 64 bits wide, and 1000
    // blocks of 4096 bytes give 4096000. Each output pointer may be null.
    if (freeToCaller) freeToCaller->QuadPart = static_cast<ULONGLONG>(vfs.f_bavail) * vfs.f_frsize;
    if (total) total->QuadPart = static_cast<ULONGLONG>(vfs.f_blocks) * vfs.f_frsize;
    if (totalFree) totalFree->QuadPart = static_cast<ULONGLONG>(vfs.f_bfree) * vfs.f_frsize;
    return TRUE;
}

}  // extern "C"
