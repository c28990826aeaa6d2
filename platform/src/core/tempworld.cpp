/*
 * Makes uniquely named folders that are deleted with the object owning them, and opens a world
 * inside such a folder. The folder is made on construction, but the world opens only on a call to
 * Open, which also reports a folder that could not be made. On destruction the world is closed
 * first, and its folder is removed after that.
 */
#include <qb/tempworld.h>
#include <qb/world.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace qb {

std::string MakeTempFolder(std::string_view prefix, std::string_view parent) {
    const char* base = std::getenv("TMPDIR");
    std::string folder = !parent.empty() ? std::string(parent) : std::string(base && *base ? base : "/tmp");
    std::string tmpl = folder + "/" + std::string(prefix) + "-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable copy ending in a NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const char* made = mkdtemp(buf.data());
    if (!made) return {};
    std::error_code ec;
    std::string path = std::filesystem::absolute(made, ec).lexically_normal().string();
    return ec ? std::string(made) : path;
}

TempFolder::TempFolder(std::string_view prefix, std::string_view parent) : path_(MakeTempFolder(prefix, parent)) {}

TempFolder::~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // The form with an error code does not throw when a file cannot be removed, which matters in a
    // destructor.
    std::filesystem::remove_all(path_, ec);
}

TempWorld::TempWorld(std::string_view prefix, std::string_view parent) : folder_(prefix, parent) {}

TempWorld::~TempWorld() { Close(); }

HRESULT TempWorld::Open() {
    if (Folder().empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    return OpenWorld(Folder());
}

void TempWorld::Close() {
    // Another world opened since is not this object's to close.
    if (!Folder().empty() && WorldIsOpen() && WorldFolder() == Folder()) CloseWorld();
}

HRESULT TempWorld::Reopen() {
    Close();
    return Open();
}

}  // namespace qb
