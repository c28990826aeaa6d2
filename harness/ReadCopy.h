// The private copy a world is read in (`qbsim show`, OpenSimWorld with
// WorldAccess::Read): a folder "qbsim-show-<pid>-XXXXXX" in $TMPDIR (or
// /tmp), made by the process <pid>, which holds an advisory lock (flock) on
// it for as long as the copy is in use.
//
// A show that ends normally removes its copy. One that is killed cannot:
// SIGKILL leaves the copy behind, so every qbsim command first removes the
// copies of shows that are gone (RemoveAbandonedReadCopies). A copy is
// taken for abandoned only when both say so: no process of that pid is
// there, and its lock can be taken; either alone could take a live show's
// copy (a
// pid of another pid namespace that shares the temporary folder, or the
// moment between making the folder and locking it). A pid reused since only
// keeps a leftover until that process ends too. Copies of other users are
// never touched. A show ended by SIGINT, SIGTERM or SIGHUP removes its copy
// itself before it ends (RemoveReadCopiesNow, from the thread that took the
// signal).
#pragma once

#include <win/types.h>

#include <string>

namespace qb::harness {

class ReadCopy {
public:
    ReadCopy() = default;
    ~ReadCopy();
    ReadCopy(const ReadCopy&) = delete;
    ReadCopy& operator=(const ReadCopy&) = delete;

    // Makes a new, empty copy folder and takes its lock (after removing a
    // copy this object held). Failures come with a sentence in *error.
    HRESULT Make(std::string* error);
    // Removes the folder with everything in it and gives its lock up
    // (nothing when none is held).
    void Remove();
    bool Held() const { return fd_ >= 0; }
    const std::string& Folder() const { return folder_; }

private:
    std::string folder_;
    int fd_ = -1;  // open on the folder, holding its lock
};

// Removes, in the temporary folder, the copies of this user's shows that
// are gone.
void RemoveAbandonedReadCopies();

// Removes every copy this process holds, now, from any thread, and makes no
// more: for a program about to end on a signal. The process must end
// without using its copies again.
void RemoveReadCopiesNow();

}  // namespace qb::harness
