// The debugger output of the process: OutputDebugStringA/W append here
// instead of reaching a debugger, so tests can read what the system wrote.
// Setting the environment variable QB_DEBUG_OUTPUT=1 also echoes each line
// to standard error.
#pragma once

#include <win/types.h>

#include <string>
#include <vector>

namespace qb {

// The strings passed to OutputDebugString since the last clear (the newest
// 4096 of them), in order,
// as UTF-8 (one entry per call, exactly as written, line ends included).
QB_API std::vector<std::string> DebugOutput();
QB_API void ClearDebugOutput();

}  // namespace qb
