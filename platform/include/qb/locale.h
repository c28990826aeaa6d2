// Locale settings of a machine, for tests and the harness.
#pragma once

#include <win/types.h>

namespace qb {
class Machine;
// Fixes the machine's first day of the week (0 = Monday ... 6 = Sunday);
// -1 goes back to the locale's own.
QB_API void SetFirstDayOfWeek(Machine& machine, int day);
}  // namespace qb
