// What every provider's object-bytes fuzz target checks: arbitrary bytes
// handed back to a store as persisted object bytes are either refused (no
// object) or make an object whose own bytes carry the same kind and the
// kind data it took from them, never more than was handed in.
#pragma once

#include "Store.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// exactSize: an item's bytes must be exactly what was handed in (a kind of
// fixed size); otherwise they may be a prefix of it.
inline void CheckObjectBytes(CStore* store, const uint8_t* data, size_t size, bool exactSize) {
    std::vector<BYTE> bytes(data, data + size);  // the store may not keep a pointer into the input
    HREPLOBJ object = store->BytesToObject(bytes.empty() ? nullptr : bytes.data(), static_cast<UINT>(bytes.size()));
    if (!object) return;
    if (size < 6) abort();  // nothing shorter than the header makes an object
    const UINT cb = store->ObjectToBytes(object, nullptr);
    std::vector<BYTE> out(cb);
    if (store->ObjectToBytes(object, out.data()) != cb || cb < 6) abort();
    if (std::memcmp(out.data() + 2, data + 2, 4) != 0) abort();  // same kind
    // Items keep their kind data; a folder has none of its own.
    if (cb > 6) {
        if ((exactSize ? cb != size : size < cb) || std::memcmp(out.data() + 6, data + 6, cb - 6) != 0) abort();
        if (store->CompareItem(object, object) != 0) abort();
    }
    store->FreeObject(object);
}
