// Arbitrary bytes handed back to the contacts store as persisted object
// bytes: the store either refuses them (NULL) or builds an item or folder
// whose own bytes carry the same kind and, for an item, the same identifier
// and time, never read past what was handed in.
#include <ContactStore.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CStore* store = CContactStore::Create();
    std::vector<BYTE> bytes(data, data + size);  // the store may not keep a pointer into the input
    HREPLOBJ object = store->BytesToObject(bytes.empty() ? nullptr : bytes.data(), static_cast<UINT>(bytes.size()));
    if (!object) return 0;
    if (size < 6) abort();
    const UINT cb = store->ObjectToBytes(object, nullptr);
    std::vector<BYTE> out(cb);
    if (store->ObjectToBytes(object, out.data()) != cb || cb < 6) abort();
    if (std::memcmp(out.data() + 2, data + 2, 4) != 0) abort();  // same kind
    // An item takes its count, identifier and time (and no more); a folder has none.
    if (cb > 6 && (size < cb || std::memcmp(out.data() + 6, data + 6, cb - 6) != 0)) abort();
    if (cb > 6 && store->CompareItem(object, object) != 0) abort();
    store->FreeObject(object);
    return 0;
}
