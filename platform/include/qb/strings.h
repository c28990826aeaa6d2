// A machine's environment and text conversions in a given code page, for
// tests, the harness and the stand-ins.
#pragma once

#include <win/strings.h>

#include <string>
#include <string_view>

namespace qb {

class Machine;
// Environment of a machine, for tests and the harness (an empty value removes).
QB_API void SetMachineEnvironment(Machine& machine, std::u16string name, std::u16string value);
// Text conversion in a given code page (CP_ACP: the current machine's); bad
// input becomes U+FFFD / '?', as the platform calls without strict flags do.
QB_API std::u16string AnsiToWide(std::string_view text, UINT codePage = CP_ACP);
QB_API std::string WideToAnsi(std::u16string_view text, UINT codePage = CP_ACP);

}  // namespace qb
