// UTF-8 <-> UTF-16 for calendar files. Malformed UTF-8 and lone surrogates
// become U+FFFD, so the output is always well formed.
#pragma once

#include <string>
#include <string_view>

void AppendUtf8AsUtf16(const char* data, size_t size, std::u16string& out);
void AppendUtf16AsUtf8(std::u16string_view text, std::string& out);
// The octet length of the UTF-8 sequence that starts with lead byte b (1 for
// a byte that starts no valid sequence).
inline size_t Utf8SequenceLength(unsigned char b) {
    if (b < 0xC0) return 1;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    if (b < 0xF5) return 4;
    return 1;
}
