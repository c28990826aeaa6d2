// Temporary stand-ins for base services the record-database calls use,
// compiled only while the base stand-in's headers are missing.
#include "device/cedb_deps.h"

#if !__has_include(<win/memory.h>)
#include <cstdlib>
#include <cstring>
extern "C" QB_API HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    void* p = std::malloc(bytes ? bytes : 1);
    if (p && (flags & LMEM_ZEROINIT)) std::memset(p, 0, bytes);
    return p;
}
extern "C" QB_API HLOCAL LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT) { return std::realloc(mem, bytes ? bytes : 1); }
extern "C" QB_API HLOCAL LocalFree(HLOCAL mem) {
    std::free(mem);
    return nullptr;
}
#endif

#if !__has_include(<qb/faults.h>)
namespace qb {
bool ShouldFail(const char*, DWORD*) { return false; }
}
#endif
