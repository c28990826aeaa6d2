// Arbitrary bytes handed back to the mail store as persisted object bytes:
// the store either refuses them (NULL) or builds an item or folder whose
// own bytes carry the same kind and, for an item, its 20 bytes of kind data.
#include <MailStore.h>
#include <ObjectBytesCheck.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CStore* store = CMailStore::Create();
    CheckObjectBytes(store, data, size, false);
    return 0;
}
