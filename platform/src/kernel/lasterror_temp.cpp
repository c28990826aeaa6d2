// Last-error slot used until the base stand-in provides its own.
#if !__has_include(<win/base.h>)
#include <win/types.h>

namespace {
thread_local DWORD tLastError = 0;
}
extern "C" QB_API DWORD GetLastError() { return tLastError; }
extern "C" QB_API void SetLastError(DWORD e) { tLastError = e; }
#endif
