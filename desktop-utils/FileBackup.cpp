// Rotating backup copies of a store file under the user's local application
// data: "<base>_DDMMYYYY_hhmmss_NNN<ext>", at most "MaxBackups" of them.
#include "AutoHandle.h"
#include "CVWMutils.h"
#include "StringHelpers.h"

#include <win/files.h>
#include <win/registry.h>
#include <win/shell.h>
#include <win/strings.h>
#include <win/time.h>

#include <string>

namespace {

constexpr DWORD kDefaultMaxBackups = 8;
constexpr size_t kMaxPathChars = MAX_PATH - 1;  // 259 characters, as every path here
constexpr const char16_t* kProductKey = u"Software\\Corvanta\\Quillbridge";
constexpr const char16_t* kNamePattern = u"%s_%.2d%.2d%.4d_%.2d%.2d%.2d_%.3d%s";
constexpr const char16_t* kSearchStamp = u"_????????_??????_???";
constexpr int kLastNumber = 999;

using RegKey = CAutoHandleT<HKEY, RegCloseKey>;
using FindHandle = CAutoHandleT<HANDLE, FindClose, -1>;

// "MaxBackups" of the product key; a value that is missing, unreadable or
// not four bytes long leaves the default.
DWORD MaxBackups() {
    RegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, key.Receive()) != ERROR_SUCCESS) {
        return kDefaultMaxBackups;
    }
    DWORD value = 0, size = sizeof(value);
    if (RegQueryValueExW(key, u"MaxBackups", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size) !=
            ERROR_SUCCESS ||
        size != sizeof(value)) {
        return kDefaultMaxBackups;
    }
    return value;
}

// The backup folder, made when missing (failures to make it are ignored:
// the copy then fails).
bool BackupFolder(HWND owner, std::u16string* folder) {
    WCHAR appData[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(owner, appData, CSIDL_LOCAL_APPDATA, TRUE)) return false;
    std::u16string path = appData;
    for (const char16_t* level : {u"Corvanta", u"Quillbridge"}) {
        path += u"\\";
        path += level;
        if (path.size() > kMaxPathChars) return false;
        CreateDirectoryW(path.c_str(), nullptr);
    }
    *folder = path;
    return true;
}

struct NameParts {
    std::u16string base;       // file name without its extension
    std::u16string extension;  // with its dot, or empty
};

NameParts SplitName(const std::u16string& path) {
    size_t slash = path.find_last_of(u"\\/:");
    std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos) return NameParts{name, u""};
    return NameParts{name.substr(0, dot), name.substr(dot)};
}

// The backup file for a time and a number, as one whole path; false when it
// would pass the path limit (a cut name could collide with another).
bool BackupPath(const std::u16string& folder, const NameParts& parts, const SYSTEMTIME& t, int number,
                std::u16string* path) {
    std::u16string name;
    FormatString(name, kNamePattern, parts.base.c_str(), t.wDay, t.wMonth, t.wYear, t.wHour, t.wMinute, t.wSecond,
                 number, parts.extension.c_str());
    if (name.empty()) return false;
    *path = folder + u"\\" + name;
    return path->size() <= kMaxPathChars;
}

// Removes the oldest backup (smallest creation time) when there are at
// least `limit` of them; at most one per call, failures ignored.
void RotateOldest(const std::u16string& folder, const NameParts& parts, DWORD limit) {
    std::u16string pattern = folder + u"\\" + parts.base + kSearchStamp + parts.extension;
    WIN32_FIND_DATAW data;
    FindHandle find(FindFirstFileW(pattern.c_str(), &data));
    if (find.Get() == FindHandle::Invalid()) return;
    DWORD count = 0;
    std::u16string oldest;
    FILETIME oldestTime{};
    do {
        ++count;
        if (oldest.empty() || CompareFileTime(&data.ftCreationTime, &oldestTime) < 0) {
            oldest = data.cFileName;
            oldestTime = data.ftCreationTime;
        }
    } while (FindNextFileW(find, &data));
    if (count >= limit && !oldest.empty()) DeleteFileW((folder + u"\\" + oldest).c_str());
}

}  // namespace

QB_EXPORT HRESULT SynchronizedFileBackupW(HWND owner, LPCWSTR path) {
    if (!path || !*path) return E_FAIL;
    DWORD limit = MaxBackups();
    if (limit == 0) return E_FAIL;
    std::u16string folder;
    if (!BackupFolder(owner, &folder)) return E_FAIL;
    NameParts parts = SplitName(path);
    // Wildcards name no file, and in the search for earlier backups they
    // would take (and rotate out) another file's copies.
    if ((parts.base + parts.extension).find_first_of(u"*?") != std::u16string::npos) return E_FAIL;

    // Every name has the search pattern's length: a pattern past the limit
    // means no backup name fits either, and nothing is touched.
    if (folder.size() + 1 + parts.base.size() + std::char_traits<char16_t>::length(kSearchStamp) +
            parts.extension.size() >
        kMaxPathChars)
        return E_FAIL;
    RotateOldest(folder, parts, limit);

    SYSTEMTIME now;
    GetLocalTime(&now);
    std::u16string target;
    for (int number = 0; number <= kLastNumber; ++number) {
        if (!BackupPath(folder, parts, now, number, &target)) return E_FAIL;
        if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES) break;
    }
    return CopyFileW(path, target.c_str(), FALSE) ? S_OK : E_FAIL;
}

QB_EXPORT HRESULT SynchronizedFileBackupA(HWND owner, LPCSTR path) {
    if (!path) return E_FAIL;
    return SynchronizedFileBackupW(owner, WidenThreadAcp(path).c_str());
}
