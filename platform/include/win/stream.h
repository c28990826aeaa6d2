// Streams: ISequentialStream, IStream and the shell's memory stream.
#pragma once

#include <win/com.h>
#include <win/types.h>

enum STREAM_SEEK { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };
enum STGTY { STGTY_STORAGE = 1, STGTY_STREAM = 2, STGTY_LOCKBYTES = 3, STGTY_PROPERTY = 4 };
enum STATFLAG { STATFLAG_DEFAULT = 0, STATFLAG_NONAME = 1, STATFLAG_NOOPEN = 2 };
enum STGC { STGC_DEFAULT = 0, STGC_OVERWRITE = 1, STGC_ONLYIFCURRENT = 2, STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE = 4 };

#define STG_E_INVALIDPARAMETER QB_HR(0x80030057)
#define STG_E_INSUFFICIENTMEMORY QB_HR(0x80030008)
#define STG_E_SEEKERROR QB_HR(0x80030019)

struct STATSTG {
    LPOLESTR pwcsName;  // CoTaskMemAlloc'd, or null with STATFLAG_NONAME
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

struct ISequentialStream : IUnknown {
    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) PURE;
    STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) PURE;

protected:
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

extern "C" {
QB_API extern const IID IID_ISequentialStream;
QB_API extern const IID IID_IStream;
}

// The shell's lightweight utility library ("shlwapi.dll", a builtin module of
// the platform) exports these two by ordinal only, as the platform does:
// 12 SHCreateMemStream and 487 SHLoadIndirectString. Callers resolve them
// with GetProcAddress(module, MAKEINTRESOURCEA(n)).
#define QB_SHLWAPI_MODULE u"shlwapi.dll"
#define QB_ORDINAL_SHCreateMemStream 12
#define QB_ORDINAL_SHLoadIndirectString 487

// A memory stream over a copy of cbInit bytes of pInit (an empty stream
// when pInit is null); null when memory runs out.
using PFN_SHCreateMemStream = IStream* (*)(const BYTE* pInit, UINT cbInit);
// Resolves an indirect string "@module,-id" (the string resource id of the
// module) into pszOutBuf; a text not beginning with '@' is copied as it is.
using PFN_SHLoadIndirectString = HRESULT (*)(LPCWSTR pszSource, LPWSTR pszOutBuf, UINT cchOutBuf, void** ppvReserved);

extern "C" {
QB_API IStream* SHCreateMemStream(const BYTE* pInit, UINT cbInit);
QB_API HRESULT SHLoadIndirectString(LPCWSTR pszSource, LPWSTR pszOutBuf, UINT cchOutBuf, void** ppvReserved);
}

// A stream on a global memory block (NULL: a new, empty one), growing as it
// is written; the block is freed with the stream when fDeleteOnRelease is
// set. GetHGlobalFromStream hands out the block holding the stream's bytes
// as they are at that call (the block may move as the stream grows: ask
// again after writing). Failure injection: "CreateStreamOnHGlobal",
// "GetHGlobalFromStream" (HRESULT).
extern "C" {
QB_API HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, IStream** ppstm);
// E_INVALIDARG for a stream that CreateStreamOnHGlobal did not make.
QB_API HRESULT GetHGlobalFromStream(IStream* pstm, HGLOBAL* phglobal);
}
