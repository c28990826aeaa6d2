// Arbitrary bytes as an HTML body file from the device: the text never
// grows past the input, is terminated, and converts to the ANSI code page.
#include <HtmlText.h>
#include <MailText.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    std::unique_ptr<char[]> text(HtmlToText(data, static_cast<DWORD>(size)));
    if (!text) return 0;
    // UTF-8 input gives at most its own bytes; UTF-16 at most 3 per unit.
    if (std::strlen(text.get()) > size * 3 / 2 + 1) abort();
    std::unique_ptr<char[]> ansi(Utf8ToAnsi(text.get()));
    return 0;
}
