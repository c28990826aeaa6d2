// Feeds arbitrary bytes (UTF-8, or UTF-16LE after FF FE) to the type library
// description parser, and loads what parses as an ITypeLib.
#include "../src/automation/typelib.h"

#include <cstdint>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto lib = std::make_shared<qb::automation::LibDesc>();
    std::string error;
    if (FAILED(qb::automation::ParseTypeLibText(data, size, lib.get(), &error))) return 0;
    ITypeLib* tl = nullptr;
    if (FAILED(qb::automation::CreateTypeLib(lib, &tl))) return 0;
    for (UINT i = 0; i < tl->GetTypeInfoCount(); ++i) {
        ITypeInfo* ti = nullptr;
        if (FAILED(tl->GetTypeInfo(i, &ti))) continue;
        TYPEATTR* attr = nullptr;
        if (SUCCEEDED(ti->GetTypeAttr(&attr))) {
            for (WORD f = 0; f < attr->cFuncs && f < 16; ++f) {
                BSTR names[8];
                UINT n = 0;
                if (SUCCEEDED(ti->GetNames(static_cast<MEMBERID>(f), names, 8, &n)))
                    for (UINT k = 0; k < n; ++k) SysFreeString(names[k]);
            }
            ti->ReleaseTypeAttr(attr);
        }
        ti->Release();
    }
    tl->Release();
    return 0;
}
