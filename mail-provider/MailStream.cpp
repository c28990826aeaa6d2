/*
 * Presents a plain Win32 file as a COM IStream. OpenFileStream translates the storage mode into
 * CreateFile arguments and wraps the handle in a reference-counted stream, which closes it on
 * destruction. Reads, writes, seeks and copies work directly on that handle, so they share its
 * file pointer and the order of calls matters. Commit, revert and region locking are not
 * implemented.
 */
#include "MailStream.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// The share mode is a number within these bits, not a set of flags: STGM_SHARE_DENY_READ (0x30)
// contains the bits of both EXCLUSIVE (0x10) and DENY_WRITE (0x20). Compare the whole masked
// field.
constexpr DWORD kStgmShareMask = 0x00000070;
// Modes a plain file cannot give.
constexpr DWORD kStgmRefused =
    STGM_TRANSACTED | STGM_SIMPLE | STGM_PRIORITY | STGM_DELETEONRELEASE | STGM_CONVERT | STGM_NOSCRATCH;

// Call it directly after the failing function, before another API call can change the last error.
// Error 2 becomes 0x80070002; error 0 would convert to S_OK, so it is reported as E_FAIL.
HRESULT LastErrorHr() {
    const DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

}  // namespace

// Takes ownership of hFile; the destructor closes it.
CMailStream::CMailStream(HANDLE hFile, DWORD dwAccess, std::string path)
    : m_hFile(hFile), m_dwAccess(dwAccess), m_path(std::move(path)) {}

CMailStream::~CMailStream() {
    if (m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
}

STDMETHODIMP CMailStream::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IStream)) {
        *ppv = static_cast<IStream*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMailStream::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CMailStream::Release() {
    // The count is kept in a local because m_cRef no longer exists after the delete.
    const LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0) delete this;
    return static_cast<ULONG>(cRef);
}

STDMETHODIMP CMailStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    if (!pv) return STG_E_INVALIDPOINTER;
    if (cb == 0) return E_INVALIDARG;
    DWORD read = 0;
    // At end of file ReadFile succeeds with zero bytes, so S_OK does not mean that cb bytes
    // arrived; the count in pcbRead does.
    const BOOL ok = ReadFile(m_hFile, pv, cb, &read, nullptr);
    if (pcbRead) *pcbRead = ok ? read : 0;
    return ok ? S_OK : S_FALSE;
}

STDMETHODIMP CMailStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    if (!pv) return STG_E_INVALIDPOINTER;
    if (cb == 0) return E_INVALIDARG;
    DWORD written = 0;
    const BOOL ok = WriteFile(m_hFile, pv, cb, &written, nullptr);
    if (pcbWritten) *pcbWritten = ok ? written : 0;
    return ok ? S_OK : S_FALSE;
}

STDMETHODIMP CMailStream::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
    LARGE_INTEGER position = {};
    // dwOrigin needs no translation: STREAM_SEEK_SET, CUR and END have the same values, 0 to 2, as
    // FILE_BEGIN, FILE_CURRENT and FILE_END.
    if (!SetFilePointerEx(m_hFile, dlibMove, &position, dwOrigin)) return LastErrorHr();
    if (plibNewPosition) plibNewPosition->QuadPart = static_cast<ULONGLONG>(position.QuadPart);
    return S_OK;
}

STDMETHODIMP CMailStream::SetSize(ULARGE_INTEGER libNewSize) {
    LARGE_INTEGER zero = {}, current = {}, size = {};
    // SetEndOfFile cuts or extends at the file pointer, so the position is noted here, moved to
    // the new size and put back afterwards. With the position at 100 and a new size of 40, it
    // returns to 100, past the end.
    SetFilePointerEx(m_hFile, zero, &current, FILE_CURRENT);
    size.QuadPart = static_cast<LONGLONG>(libNewSize.QuadPart);
    SetFilePointerEx(m_hFile, size, nullptr, FILE_BEGIN);
    SetEndOfFile(m_hFile);
    SetFilePointerEx(m_hFile, current, nullptr, FILE_BEGIN);
    return S_OK;
}

STDMETHODIMP CMailStream::CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                 ULARGE_INTEGER* pcbWritten) {
    if (!pstm) return STG_E_INVALIDPOINTER;
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
    // ReadFile takes a 32-bit count and the request is buffered whole, so requests of 4 GB or more
    // are refused instead of being cut to their low half.
    if (cb.QuadPart >> 32) return STG_E_INSUFFICIENTMEMORY;
    const DWORD want = static_cast<DWORD>(cb.QuadPart);
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[want ? want : 1]);
    if (!buffer) return STG_E_INSUFFICIENTMEMORY;
    DWORD read = 0;
    if (want && !ReadFile(m_hFile, buffer.get(), want, &read, nullptr)) read = 0;
    if (pcbRead) pcbRead->QuadPart = read;
    // A request for zero bytes, or one made at end of file, succeeds without calling the target.
    if (read == 0) return S_OK;
    // Only the bytes that came from the file go to the target.
    ULONG written = 0;
    const HRESULT hr = pstm->Write(buffer.get(), read, &written);
    if (pcbWritten) pcbWritten->QuadPart = written;
    // The test is for S_OK, not SUCCEEDED, because a target such as this class reports a failed
    // write as S_FALSE.
    return hr == S_OK ? S_OK : E_FAIL;
}

STDMETHODIMP CMailStream::Commit(DWORD) { return E_NOTIMPL; }
STDMETHODIMP CMailStream::Revert() { return E_NOTIMPL; }
STDMETHODIMP CMailStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }
STDMETHODIMP CMailStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }

STDMETHODIMP CMailStream::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
    if (!pstatstg) return STG_E_INVALIDPOINTER;
    std::memset(pstatstg, 0, sizeof *pstatstg);
    if (!(grfStatFlag & STATFLAG_NONAME)) {
        // The length -1 makes the count include the terminator: a path of 4 ANSI characters needs
        // 5 units, 10 bytes. The caller frees the name with CoTaskMemFree.
        const int units = MultiByteToWideChar(CP_ACP, 0, m_path.c_str(), -1, nullptr, 0);
        if (units <= 0) return E_OUTOFMEMORY;
        auto* name = static_cast<LPOLESTR>(CoTaskMemAlloc(static_cast<SIZE_T>(units) * sizeof(OLECHAR)));
        if (!name) return E_OUTOFMEMORY;
        MultiByteToWideChar(CP_ACP, 0, m_path.c_str(), -1, name, units);
        pstatstg->pwcsName = name;
    }
    pstatstg->type = STGTY_STREAM;
    LARGE_INTEGER size = {};
    if (GetFileSizeEx(m_hFile, &size)) pstatstg->cbSize.QuadPart = static_cast<ULONGLONG>(size.QuadPart);
    GetFileTime(m_hFile, &pstatstg->ctime, &pstatstg->atime, &pstatstg->mtime);
    pstatstg->grfMode = m_dwAccess;
    return S_OK;
}

STDMETHODIMP CMailStream::Clone(IStream** ppstm) {
    if (!ppstm) return STG_E_INVALIDPOINTER;
    *ppstm = nullptr;
    HANDLE hDuplicate = INVALID_HANDLE_VALUE;
    // The clone needs a handle of its own, since each stream closes the one it holds.
    if (!DuplicateHandle(GetCurrentProcess(), m_hFile, GetCurrentProcess(), &hDuplicate, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return LastErrorHr();
    auto* pClone = new (std::nothrow) CMailStream(hDuplicate, m_dwAccess, m_path);
    if (!pClone) {
        CloseHandle(hDuplicate);
        return E_OUTOFMEMORY;
    }
    pClone->AddRef();
    *ppstm = pClone;
    return S_OK;
}

HRESULT OpenFileStream(LPCSTR lpszPath, DWORD grfMode, CMailStream** ppStream) {
    if (!ppStream) return E_POINTER;
    *ppStream = nullptr;
    // Refused before the file is touched, so a bad mode combined with STGM_CREATE cannot empty an
    // existing file.
    if (grfMode & kStgmRefused) return STG_E_INVALIDFLAG;
    // STGM_READ is 0 and cannot be tested as a bit; read access is therefore the fallback, and
    // write modes get read access too.
    const DWORD dwAccess = (grfMode & (STGM_WRITE | STGM_READWRITE)) ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    DWORD dwShare = 0;
    switch (grfMode & kStgmShareMask) {
    case STGM_SHARE_DENY_WRITE: dwShare = FILE_SHARE_READ; break;
    case STGM_SHARE_DENY_READ: dwShare = FILE_SHARE_WRITE; break;
    case STGM_SHARE_DENY_NONE: dwShare = FILE_SHARE_READ | FILE_SHARE_WRITE; break;
    case STGM_SHARE_EXCLUSIVE:
    default: dwShare = 0; break;
    }
    // CREATE_ALWAYS empties a file that already exists; without STGM_CREATE the file must exist.
    const DWORD dwDisposition = (grfMode & STGM_CREATE) ? CREATE_ALWAYS : OPEN_EXISTING;
    HANDLE hFile = CreateFileA(lpszPath, dwAccess, dwShare, nullptr, dwDisposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) return LastErrorHr();
    auto* pStream = new (std::nothrow) CMailStream(hFile, dwAccess, lpszPath);
    if (!pStream) {
        // No stream owns the handle yet, so it is closed here.
        CloseHandle(hFile);
        return E_OUTOFMEMORY;
    }
    // This reference belongs to the caller, who ends it with Release.
    pStream->AddRef();
    *ppStream = pStream;
    return S_OK;
}
