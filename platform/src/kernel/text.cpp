// Name conversions between the machine's ANSI code page and UTF-16.
#include "kernel/kernel_internal.h"

#include <qb/text.h>

#include <cstring>

namespace qb::kernel {

std::u16string AnsiToWide(const char* text, bool* ok) {
    if (ok) *ok = true;
    if (!text) return {};
    return qb::ToUtf16(std::string_view(text, std::strlen(text)));
}

std::string WideToAnsi(std::u16string_view text, bool* ok) {
    if (ok) *ok = true;
    return qb::ToUtf8(text);
}

}  // namespace qb::kernel
