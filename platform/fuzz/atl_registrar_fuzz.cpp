// Feeds arbitrary registry scripts to the registrar: registers what parses
// (with replacements) and unregisters it again.
#include <atl/registrar.h>
#include <win/windows.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string script;
    for (size_t i = 0; i + 1 < size; i += 2) script += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (script.find(u'\0') != std::u16string::npos) return 0;
    ATL::CRegObject reg;
    reg.AddReplacement(u"MODULE", u"C:\\Program Files\\It's here\\x.dll");
    reg.AddReplacement(u"APPID", u"{B967B689-8C56-4C42-87DF-6D9042622B5B}");
    if (SUCCEEDED(reg.StringRegister(script.c_str()))) reg.StringUnregister(script.c_str());
    return 0;
}
