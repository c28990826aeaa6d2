#include "SyncTemporaries.h"

#include <qb/world.h>
#include <win/files.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace qb::harness {

namespace {

namespace fs = std::filesystem;

constexpr const char* kHeader = "qbsim sync temporaries 1";
constexpr const char* kEnd = "end";

// The two sides' temporary folders, by the name the note gives each.
constexpr const char* kSides[] = {"desktop", "device"};

using Listing = std::map<std::string, std::set<std::string>>;  // side -> names

// The host folder of a machine's temporary folder, empty when it has none.
std::string TempFolderOf(Machine& machine) {
    MachineScope scope(machine);
    WCHAR path[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, path);
    std::string host;
    if (n == 0 || n > MAX_PATH || !machine.HostPath(std::u16string_view(path, n), &host)) return {};
    return host;
}

std::string FolderOf(const std::string& side) { return TempFolderOf(side == "desktop" ? Desktop() : Device()); }

// The names directly in a folder; a missing folder holds none. False when
// the folder is there but cannot be read.
bool List(const std::string& folder, std::set<std::string>* names) {
    names->clear();
    std::error_code ec;
    if (!fs::exists(folder, ec)) return !ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names->insert(it->path().filename().string());
    return !ec;
}

// Names go into the note as hexadecimal: any byte a name may hold, a line
// break included, reads back unchanged.
std::string Hex(const std::string& name) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : name) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool Unhex(const std::string& hex, std::string* name) {
    if (hex.size() % 2) return false;
    name->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        *name += static_cast<char>(high << 4 | low);
    }
    return true;
}

// The note of a sync that did not end: true only for a note that is whole
// (a note cut short says nothing about what the sync found).
bool ReadNote(const std::string& path, Listing* listing) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line) || line != kHeader) return false;
    while (std::getline(in, line)) {
        if (line == kEnd) return true;
        const size_t space = line.find(' ');
        std::string name;
        if (space == std::string::npos || !Unhex(line.substr(space + 1), &name)) return false;
        (*listing)[line.substr(0, space)].insert(name);
    }
    return false;
}

// Writes the note whole or not at all: a new file, flushed, then renamed
// over the old one.
HRESULT WriteNote(const std::string& path, const Listing& listing) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::string text = std::string(kHeader) + "\n";
    for (const auto& [side, names] : listing)
        for (const std::string& name : names) text += side + " " + Hex(name) + "\n";
    text += std::string(kEnd) + "\n";
    const std::string temp = path + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    }
    const int folder = ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return S_OK;
}

// What a side keeps in its temporary folder, whoever made it.
bool Kept(std::string_view side, const std::string& name) { return side == "device" && SyncTemporaries::DeviceKeeps(name); }

// Removes what has appeared in the temporary folders since `before` was
// taken, but what a side keeps.
HRESULT RemoveSince(const Listing& before, std::vector<std::string>* removed) {
    HRESULT hr = S_OK;
    for (const char* side : kSides) {
        const std::string folder = FolderOf(side);
        std::set<std::string> now;
        if (folder.empty() || !List(folder, &now)) {
            hr = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
            continue;
        }
        const auto noted = before.find(side);
        for (const std::string& name : now) {
            if ((noted != before.end() && noted->second.count(name)) || Kept(side, name)) continue;
            std::error_code ec;
            fs::remove_all(fs::path(folder) / name, ec);
            if (ec)
                hr = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
            else
                removed->push_back(std::string(side) + " " + name);
        }
    }
    return hr;
}

}  // namespace

std::vector<std::string> SyncTemporaries::Present() {
    std::vector<std::string> present;
    for (const char* side : kSides) {
        std::set<std::string> names;
        const std::string folder = FolderOf(side);
        if (folder.empty() || !List(folder, &names)) {
            present.push_back(std::string(side) + " (its temporary folder cannot be read)");
            continue;
        }
        for (const std::string& name : names)
            if (!Kept(side, name)) present.push_back(std::string(side) + " " + name);
    }
    return present;
}

std::string SyncTemporaries::NotePath() { return Desktop().Root() + "/harness/sync-temporaries"; }

bool SyncTemporaries::DeviceKeeps(const std::string& name) {
    if (name.size() != 13 || name.compare(8, 5, ".body") != 0) return false;
    for (size_t i = 0; i < 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

SyncTemporaries::SyncTemporaries() {
    if (!WorldIsOpen()) {
        status_ = E_UNEXPECTED;
        return;
    }
    const std::string note = NotePath();
    Listing before;
    if (ReadNote(note, &before)) status_ = RemoveSince(before, &removed_);
    Listing now;
    for (const char* side : kSides) {
        const std::string folder = FolderOf(side);
        if (folder.empty() || !List(folder, &now[side])) {
            // Without a true listing a later cleanup could take what is
            // there now: the note stays as it was (a cut-short sync's note
            // is still true of what that sync left).
            status_ = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
            return;
        }
    }
    const HRESULT hr = WriteNote(note, now);
    if (FAILED(hr)) {
        status_ = hr;
        return;
    }
    start_ = std::move(now);
    noted_ = true;
}

SyncTemporaries::~SyncTemporaries() {
    if (!noted_ || !WorldIsOpen()) return;
    // What the sync put there and left goes now; what could not go stays
    // noted for the next sync.
    std::vector<std::string> removed;
    if (SUCCEEDED(RemoveSince(start_, &removed))) ::unlink(NotePath().c_str());
}

}  // namespace qb::harness
