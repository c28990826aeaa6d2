// Arbitrary bytes handed back to a store as persisted object bytes: the
// store either refuses them (NULL) or builds an object whose own bytes
// carry the same kind and kind data.
#include "TestStore.h"

#include <ObjectBytesCheck.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CStore* store = CTestStore::Create();
    CheckObjectBytes(store, data, size, true);
    return 0;
}
