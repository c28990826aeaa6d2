// The configuration manager's answer to the sync-source query, as the setup
// library searches it: any text must be answered TRUE or FALSE, never
// crash or hang.
#include "SyncSourceQuery.h"

#include <qb/text.h>
#include <win/com.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool comEntered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    if (!comEntered) return 0;
    std::u16string answer = qb::ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
    MailSyncEnabledInAnswer(answer.c_str());
    return 0;
}
