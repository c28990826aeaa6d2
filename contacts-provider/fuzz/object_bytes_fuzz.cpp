// Arbitrary bytes handed back to the contacts store as persisted object
// bytes: the store either refuses them (NULL) or builds an item or folder
// whose own bytes carry the same kind and, for an item, the same identifier
// and time, never read past what was handed in.
#include <ContactStore.h>
#include <ObjectBytesCheck.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CStore* store = CContactStore::Create();
    CheckObjectBytes(store, data, size, false);
    return 0;
}
