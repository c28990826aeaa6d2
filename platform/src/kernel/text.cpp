// Name conversions between the machine's ANSI code page and UTF-16.
#include "kernel/kernel_internal.h"

#include <qb/strings.h>
#include <win/strings.h>

#include <cstring>

namespace qb::kernel {

std::u16string AnsiToWide(const char* text) {
    if (!text) return {};
    return qb::AnsiToWide(std::string_view(text, std::strlen(text)));
}

std::string WideToAnsi(std::u16string_view text) { return qb::WideToAnsi(text); }

}  // namespace qb::kernel
