// Local and global memory blocks. Fixed and moveable blocks are both plain
// heap blocks: the handle of a moveable block is its address, and Lock
// returns it. Failure injection: "LocalAlloc", "LocalReAlloc", "GlobalAlloc",
// "GlobalReAlloc" fail with ERROR_NOT_ENOUGH_MEMORY (or the armed code).
#pragma once

#include <win/types.h>

#define LMEM_FIXED 0x0000u
#define LMEM_MOVEABLE 0x0002u
#define LMEM_NOCOMPACT 0x0010u
#define LMEM_NODISCARD 0x0020u
#define LMEM_ZEROINIT 0x0040u
#define LMEM_MODIFY 0x0080u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)
#define NONZEROLPTR LMEM_FIXED
#define NONZEROLHND LMEM_MOVEABLE

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_NOCOMPACT 0x0010u
#define GMEM_NODISCARD 0x0020u
#define GMEM_ZEROINIT 0x0040u
#define GMEM_MODIFY 0x0080u
#define GMEM_SHARE 0x2000u
#define GMEM_DDESHARE GMEM_SHARE
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

extern "C" {
QB_API HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Without LMEM_MOVEABLE a block may only shrink or stay; with it, it may move.
QB_API HLOCAL LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags);
// NULL on success; the handle itself when it is not a live block.
QB_API HLOCAL LocalFree(HLOCAL mem);
QB_API SIZE_T LocalSize(HLOCAL mem);
QB_API LPVOID LocalLock(HLOCAL mem);
QB_API BOOL LocalUnlock(HLOCAL mem);

QB_API HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
QB_API HGLOBAL GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags);
QB_API HGLOBAL GlobalFree(HGLOBAL mem);
QB_API SIZE_T GlobalSize(HGLOBAL mem);
QB_API LPVOID GlobalLock(HGLOBAL mem);
QB_API BOOL GlobalUnlock(HGLOBAL mem);
QB_API HGLOBAL GlobalHandle(LPCVOID mem);
}
