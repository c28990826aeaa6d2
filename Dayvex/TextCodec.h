// UTF-8 to UTF-16 for calendar files. Malformed UTF-8 becomes U+FFFD (one
// for each maximal invalid prefix), so the result is always well formed.
#pragma once

#include <string>

void AppendUtf8AsUtf16(const char* data, size_t size, std::u16string& out);
