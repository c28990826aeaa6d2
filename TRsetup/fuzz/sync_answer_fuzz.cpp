// The configuration manager's answers to the sync-source and accounts
// queries, as the setup library searches them: any text must be answered,
// never crash or hang.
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
    AccountInAnswer(answer.c_str(), u"{C901BAA6-3A79-4d75-8395-CBF7AD3DDC89}");
    return 0;
}
