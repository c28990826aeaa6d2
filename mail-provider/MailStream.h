// CMailStream: an IStream over a plain file, the stream that the file-filter
// site hands a converter for a flat source or destination file.
#pragma once

#include <desktop/filefilter.h>
#include <win/stream.h>
#include <win/windows.h>

#include <string>

class CMailStream : public IStream {
public:
    // Takes over an open file handle; the stream starts with no reference
    // (the creator adds the first).
    CMailStream(HANDLE hFile, DWORD dwAccess, std::string path);
    virtual ~CMailStream();
    CMailStream(const CMailStream&) = delete;
    CMailStream& operator=(const CMailStream&) = delete;

    // IUnknown: IID_IUnknown and IID_IStream.
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;

    // ISequentialStream: NULL buffer STG_E_INVALIDPOINTER, count 0
    // E_INVALIDARG, a failing file call S_FALSE, else S_OK and the count.
    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override;
    STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) override;

    // IStream
    STDMETHOD(Seek)(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
    STDMETHOD(SetSize)(ULARGE_INTEGER libNewSize) override;
    // Copies in one piece: a count with a high part, or no memory for it,
    // gives STG_E_INSUFFICIENTMEMORY; only the bytes read are written.
    STDMETHOD(CopyTo)(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override;
    STDMETHOD(Commit)(DWORD grfCommitFlags) override;
    STDMETHOD(Revert)() override;
    STDMETHOD(LockRegion)(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
    STDMETHOD(Stat)(STATSTG* pstatstg, DWORD grfStatFlag) override;
    // A second stream on a duplicate of the handle: both share the position.
    STDMETHOD(Clone)(IStream** ppstm) override;

private:
    HANDLE m_hFile;        // closed by the destructor
    DWORD m_dwAccess;      // GENERIC_READ, plus GENERIC_WRITE when writable
    std::string m_path;
    LONG volatile m_cRef = 0;
};

// Opens a plain file as a stream with one reference. STGM flags: transacted,
// simple, priority, delete-on-release, convert and no-scratch are refused
// with STG_E_INVALIDFLAG; write or read-write opens for reading and writing;
// the share bits map to the file's sharing; create makes a new file,
// otherwise the file must exist. A failure answers the system error as an
// HRESULT and no stream.
HRESULT OpenFileStream(LPCSTR lpszPath, DWORD grfMode, CMailStream** ppStream);
