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

// Notes why a store refused its file (qb::sql::Database::OpenError() is the
// usual text), on the calling thread's current machine. A reason already
// noted and not yet taken is not noted twice.
QB_API void NoteStoreRefusal(const std::string& reason);
// The reasons noted on a machine since they were last taken, oldest first;
// taking them empties the list.
QB_API std::vector<std::string> TakeStoreRefusals(Machine& machine);

}  // namespace qb
