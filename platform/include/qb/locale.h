// Locale settings of a machine, for tests and the harness.
#pragma once

#include <win/types.h>

#include <string_view>

namespace qb {
class Machine;
// Fixes the machine's first day of the week (0 = Monday ... 6 = Sunday);
// -1 goes back to the locale's own.
QB_API void SetFirstDayOfWeek(Machine& machine, int day);
// Fixes the machine's list separator (LOCALE_SLIST of its own locale); an
// empty text goes back to the locale's.
QB_API void SetListSeparator(Machine& machine, std::u16string_view separator);
}  // namespace qb
