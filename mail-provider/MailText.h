// The mail client's 8-bit texts (the ANSI code page) and the UTF-16 of the
// packets: the conversions both directions of the handler use.
#pragma once

#include <win/windows.h>

#include <string>

// An 8-bit text widened with the ANSI code page; NULL gives the empty text.
std::u16string WidenAnsi(LPCSTR lpszText);
// A UTF-16 text narrowed to the ANSI code page (characters it lacks become
// its default character).
std::string NarrowAnsi(const std::u16string& text);

// UTF-8 text -> the ANSI code page (new[]'d, NUL-terminated); NULL for an
// empty text or a failed conversion. Characters the code page lacks become
// its default character.
char* Utf8ToAnsi(LPCSTR lpszUtf8);
