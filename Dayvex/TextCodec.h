// UTF-8 to UTF-16 for calendar files. Malformed UTF-8 becomes U+FFFD (one
// for each maximal invalid prefix), so the result is always well formed.
#pragma once

#include <string>

// True when what it appended may hold a control character (U+0000 to
// U+001F, U+007F): a caller that drops them looks only then.
bool AppendUtf8AsUtf16(const char* data, size_t size, std::u16string& out);
