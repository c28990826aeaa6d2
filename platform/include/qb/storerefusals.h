// Stores that refused their file. A store stand-in that finds its file
// damaged, emptied, of another kind or unreadable answers its caller with the
// platform's failure code, as the platform would; the reason, naming the
// file, is noted here on the machine the store belongs to, so that the
// managers' stand-ins and qbsim can say what stopped a session instead of a
// bare code.
#pragma once

#include <win/types.h>

#include <string>
#include <vector>

namespace qb {

class Machine;

// What stands in the way of a store's file.
enum class StoreTrouble {
    DiskFull,  // no space is left on its disk
    ReadOnly,  // the file or its folder cannot be written
    Damaged,   // damaged, emptied, of another kind or of another layout
    Missing,   // gone where it must be (a registry of a machine in use)
    Other,
};

// What the user can do, to follow a refusal's reason ("; ..."): make room on
// a full disk, make a read-only file writable, and for a store whose file is
// damaged or missing what that store needs: a copy put back, or the file
// removed and what is then made anew (the device's message store and
// registry with the device side installed again, the address book and
// Pocket Outlook's store empty and filled again by the next sync, the
// managers' memories with both sides' items paired again). `file` is the
// store's host path; "" when nothing can be said (StoreTrouble::Other).
QB_API std::string StoreAdvice(const std::string& file, StoreTrouble trouble);

// Notes why a store refused its file (qb::sql::Database::OpenError() is the
// usual text), on the calling thread's current machine; a reason that tells
// of a damaged or missing file and says nothing of what to do gets its
// store's advice (the file is the reason's text up to ": "). A reason
// already noted and not yet taken is not noted twice.
QB_API void NoteStoreRefusal(const std::string& reason);
// The reasons noted on a machine since they were last taken, oldest first;
// taking them empties the list.
QB_API std::vector<std::string> TakeStoreRefusals(Machine& machine);
// The same reasons, left in place (for a listing that says why it cannot
// show a store, while the managers still hear of them).
QB_API std::vector<std::string> NotedStoreRefusals(Machine& machine);

}  // namespace qb
