// Weak fallbacks of the local-heap calls the record-database reads allocate
// with, for as long as the base stand-in does not define them; its own
// definitions take precedence at link time.
#include <win/memory.h>

#include <cstdlib>
#include <cstring>

extern "C" {

__attribute__((weak)) HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    void* p = std::malloc(bytes ? bytes : 1);
    if (p && (flags & LMEM_ZEROINIT)) std::memset(p, 0, bytes);
    return p;
}

__attribute__((weak)) HLOCAL LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT) { return std::realloc(mem, bytes ? bytes : 1); }

__attribute__((weak)) HLOCAL LocalFree(HLOCAL mem) {
    std::free(mem);
    return nullptr;
}
}
