// Temporary folders and worlds for tests, fuzz targets and benchmarks: the
// one place that makes a fresh folder, opens a world in it and removes it
// again, so that no test file sets up its own.
#pragma once

#include <win/types.h>

#include <string>
#include <string_view>

namespace qb {

// Makes a new empty folder "<prefix>-XXXXXX" under `parent`, by default
// $TMPDIR (or /tmp), and answers its absolute path; empty when it cannot be
// made.
QB_API std::string MakeTempFolder(std::string_view prefix, std::string_view parent = {});

// A temporary folder, removed with everything in it when the object goes.
class QB_API TempFolder {
public:
    explicit TempFolder(std::string_view prefix = "qbtest", std::string_view parent = {});
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Empty when the folder could not be made.
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// A world in a temporary folder of its own. Open makes it the open world
// (again, after Close: the same machines' state on disk); Close closes it
// when it is still the open world; the object's end closes it and removes
// the folder.
class QB_API TempWorld {
public:
    explicit TempWorld(std::string_view prefix = "qbworld", std::string_view parent = {});
    ~TempWorld();
    TempWorld(const TempWorld&) = delete;
    TempWorld& operator=(const TempWorld&) = delete;

    HRESULT Open();
    void Close();
    // Closes the world and opens the same folder again (a restart).
    HRESULT Reopen();
    const std::string& Folder() const { return folder_.Path(); }

private:
    TempFolder folder_;
};

}  // namespace qb
