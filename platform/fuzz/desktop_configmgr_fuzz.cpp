// Provisioning documents from outside reach the device's configuration
// manager through the remote configuration call: any text must be refused
// cleanly or processed without harm.
#include <desktop/rapi.h>
#include <qb/deviceconfig.h>

#include <qb/world.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int runs = 0;
    if (++runs % 500 == 0) qb::ClearDeviceConfig();  // keeps the device's tree small
    std::u16string text(size / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | (static_cast<char16_t>(data[2 * i + 1]) << 8));
    std::u16string answer;
    qb::ProcessDeviceConfig(text, CFGFLAG_PROCESS, &answer);
    // The same bytes read as 8-bit text, the form most seeds take.
    std::u16string narrow(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
    qb::ProcessDeviceConfig(narrow, CFGFLAG_PROCESS, &answer);
    return 0;
}
