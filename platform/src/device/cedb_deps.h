// What the record-database calls need from the base stand-in (last error,
// local memory, failure injection). Until the base stand-in lands its
// headers, the declarations here stand in and cedb_deps_temp.cpp provides
// them.
#pragma once

#include <win/types.h>

#if __has_include(<win/base.h>)
#include <win/base.h>
#else
extern "C" QB_API DWORD GetLastError();
extern "C" QB_API void SetLastError(DWORD error);
#endif

#if __has_include(<win/memory.h>)
#include <win/memory.h>
#else
#define LMEM_FIXED 0x0000u
#define LMEM_MOVEABLE 0x0002u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
extern "C" QB_API HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
extern "C" QB_API HLOCAL LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags);
extern "C" QB_API HLOCAL LocalFree(HLOCAL mem);
#endif

#if __has_include(<qb/faults.h>)
#include <qb/faults.h>
#else
namespace qb {
QB_API bool ShouldFail(const char* call, DWORD* error);
}
#endif
