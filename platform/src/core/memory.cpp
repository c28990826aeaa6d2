// Local and global memory: heap blocks with a small header (size and a
// check word), so that sizes can be answered and foreign pointers refused.
#include <qb/faults.h>
#include <win/base.h>
#include <win/memory.h>

#include <cstdlib>
#include <cstring>

namespace {

// Serves the Local and Global memory calls from one malloc-based implementation, where a handle
// and its locked pointer are the same address, just behind a Header. Calls that take a block step
// back to that header and compare its check word before they use the size. As both families share
// these functions, a block from one is accepted by the other.
constexpr std::uint64_t kLive = 0x51424C4F43414C4BULL;  // "QBLOCALK"
constexpr std::uint64_t kDead = 0x444541444C4F434BULL;

// Its 16 bytes keep the memory behind it on the same 16-byte alignment as the header itself.
struct alignas(16) Header {
    std::uint64_t check;
    std::uint64_t size;
};

Header* HeaderOf(void* mem) {
    if (!mem) return nullptr;
    auto* h = reinterpret_cast<Header*>(static_cast<char*>(mem) - sizeof(Header));
    return h->check == kLive ? h : nullptr;
}

void* Alloc(const char* call, UINT flags, SIZE_T bytes) {
    if (qb::Injected(call)) return nullptr;
    // The limit of 2^40 bytes also keeps the header size added below from overflowing.
    if (bytes > (SIZE_T(1) << 40)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // An empty block still gets one byte, so its address lies inside its own allocation; the
    // recorded size stays 0.
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + (bytes ? bytes : 1)));
    if (!h) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    h->check = kLive;
    h->size = bytes;
    void* mem = h + 1;
    if (flags & LMEM_ZEROINIT) std::memset(mem, 0, bytes);
    return mem;
}

// Null means success and the handle itself means failure, as LocalFree and GlobalFree answer.
void* Free(void* mem) {
    if (!mem) return nullptr;
    Header* h = HeaderOf(mem);
    if (!h) {
        SetLastError(ERROR_INVALID_HANDLE);
        return mem;
    }
    h->check = kDead;
    std::free(h);
    return nullptr;
}

void* ReAlloc(const char* call, void* mem, SIZE_T bytes, UINT flags) {
    Header* h = HeaderOf(mem);
    if (!h) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (flags & LMEM_MODIFY) return mem;  // only attributes change; blocks have none here
    if (qb::Injected(call)) return nullptr;
    SIZE_T old = h->size;
    if (bytes > old && !(flags & LMEM_MOVEABLE)) {
        // A fixed block may not move, and heap blocks do not grow in place.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Shrinking only lowers the recorded size. A block cut from 100 to 40 bytes and then grown to
    // 60 therefore moves, and 40 bytes are copied.
    if (bytes <= old) {
        h->size = bytes;
        return mem;
    }
    // On failure the old block is untouched and still belongs to the caller.
    void* fresh = Alloc(call, flags, bytes);
    if (!fresh) return nullptr;
    std::memcpy(fresh, mem, old);
    if (flags & LMEM_ZEROINIT) std::memset(static_cast<char*>(fresh) + old, 0, bytes - old);
    Free(mem);
    return fresh;
}

SIZE_T Size(void* mem) {
    Header* h = HeaderOf(mem);
    if (!h) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return h->size;
}

// Nothing is counted or moved, so the pointer stays valid until the block is freed or reallocated.
void* Lock(void* mem) {
    if (!HeaderOf(mem)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return mem;
}

}  // namespace

extern "C" {

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) { return Alloc("LocalAlloc", flags, bytes); }
HLOCAL LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags) { return ReAlloc("LocalReAlloc", mem, bytes, flags); }
HLOCAL LocalFree(HLOCAL mem) { return Free(mem); }
SIZE_T LocalSize(HLOCAL mem) { return Size(mem); }
LPVOID LocalLock(HLOCAL mem) { return Lock(mem); }
BOOL LocalUnlock(HLOCAL mem) {
    // Blocks are never locked for real: the platform answers FALSE with no error.
    SetLastError(HeaderOf(mem) ? NO_ERROR : ERROR_INVALID_HANDLE);
    return FALSE;
}

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) { return Alloc("GlobalAlloc", flags, bytes); }
HGLOBAL GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags) { return ReAlloc("GlobalReAlloc", mem, bytes, flags); }
HGLOBAL GlobalFree(HGLOBAL mem) { return Free(mem); }
SIZE_T GlobalSize(HGLOBAL mem) { return Size(mem); }
LPVOID GlobalLock(HGLOBAL mem) { return Lock(mem); }
BOOL GlobalUnlock(HGLOBAL mem) {
    SetLastError(HeaderOf(mem) ? NO_ERROR : ERROR_INVALID_HANDLE);
    return FALSE;
}
HGLOBAL GlobalHandle(LPCVOID mem) { return HeaderOf(const_cast<void*>(mem)) ? const_cast<void*>(mem) : nullptr; }

}  // extern "C"
