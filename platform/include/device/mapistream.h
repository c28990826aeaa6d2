// IStream for the device stores until the base platform's <win/stream.h>
// exists; device/mapi.h and device/poom.h include this file only then.
#pragma once

#include <win/com.h>

// The origin is what Seek's signed move counts from: in a stream of 100 bytes, a move of -10 from
// STREAM_SEEK_END lands at 90.
#define STREAM_SEEK_SET 0
#define STREAM_SEEK_CUR 1
#define STREAM_SEEK_END 2
#define STATFLAG_DEFAULT 0
#define STATFLAG_NONAME 1
#define STGTY_STREAM 2
#define STGC_DEFAULT 0
// STGM_READ is zero, so no bit test can find it; compare the whole access value instead, as
// STGM_READWRITE is 2 and not the two others combined.
#define STGM_READ 0x00000000
#define STGM_WRITE 0x00000001
#define STGM_READWRITE 0x00000002

struct STATSTG {
    // Under STATFLAG_DEFAULT the caller of Stat owns this string and frees it with CoTaskMemFree;
    // STATFLAG_NONAME asks for no name.
    LPOLESTR pwcsName;
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};

// Declaration order fixes the vtable: Read and Write take slots 3 and 4 after IUnknown's three,
// and IStream goes on from 5, so reordering breaks callers already built.
struct ISequentialStream : IUnknown {
    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) PURE;
    STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) PURE;

protected:
    // Protected and not virtual: it takes no vtable slot, and deleting through an interface
    // pointer does not compile, which leaves Release to end the object's life.
    ~ISequentialStream() = default;
};

struct IStream : ISequentialStream {
    STDMETHOD(Seek)(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) PURE;
    STDMETHOD(SetSize)(ULARGE_INTEGER libNewSize) PURE;
    STDMETHOD(CopyTo)(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) PURE;
    STDMETHOD(Commit)(DWORD grfCommitFlags) PURE;
    STDMETHOD(Revert)() PURE;
    STDMETHOD(LockRegion)(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) PURE;
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) PURE;
    STDMETHOD(Stat)(STATSTG* pstatstg, DWORD grfStatFlag) PURE;
    STDMETHOD(Clone)(IStream** ppstm) PURE;

protected:
    ~IStream() = default;
};
using LPSTREAM = IStream*;

extern "C" QB_API const IID IID_ISequentialStream;
extern "C" QB_API const IID IID_IStream;
