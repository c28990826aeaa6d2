// Arbitrary bytes handed back to a store as persisted object bytes: the
// store either refuses them (NULL) or builds an object whose own bytes
// carry the same kind and kind data.
#include "TestStore.h"

#include <Store.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CStore* store = CTestStore::Create();
    std::vector<BYTE> bytes(data, data + size);  // the store may not keep a pointer into the input
    HREPLOBJ object = store->BytesToObject(bytes.empty() ? nullptr : bytes.data(), static_cast<UINT>(bytes.size()));
    if (!object) return 0;
    if (size < 6) abort();  // nothing shorter than the header makes an object
    const UINT cb = store->ObjectToBytes(object, nullptr);
    std::vector<BYTE> out(cb);
    if (store->ObjectToBytes(object, out.data()) != cb || cb < 6) abort();
    if (std::memcmp(out.data() + 2, data + 2, 4) != 0) abort();  // same kind
    // Items keep their kind data exactly; a folder has none of its own.
    if (cb > 6 && (cb != size || std::memcmp(out.data() + 6, data + 6, cb - 6) != 0)) abort();
    store->FreeObject(object);
    return 0;
}
