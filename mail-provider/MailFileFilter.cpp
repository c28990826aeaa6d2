/*
 * Hands a converter its source and destination objects and takes them back when it is done. An
 * object leaves as an untyped pointer to either a stream or a storage, so the kind noted at
 * opening decides which interface is used at closing. A destination's path is settled first,
 * steered away from the source if need be, and noted for the caller. At closing the object itself
 * is asked for its file name, and that file is then either deleted or added to the kept list.
 */
#include "MailFileFilter.h"

#include "MailStream.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

std::vector<OLECHAR> WidePath(LPCSTR lpszPath) {
    // With -1 as the length the count includes the terminator. A failed conversion leaves one zero
    // unit, an empty path, so data() is always a terminated string.
    const int units = MultiByteToWideChar(CP_ACP, 0, lpszPath, -1, nullptr, 0);
    std::vector<OLECHAR> wide(static_cast<size_t>(units > 0 ? units : 1), 0);
    if (units > 0) MultiByteToWideChar(CP_ACP, 0, lpszPath, -1, wide.data(), units);
    return wide;
}

std::string FullPath(const std::string& path) {
    char szFull[MAX_PATH] = {};
    const DWORD cch = GetFullPathNameA(path.c_str(), MAX_PATH, szFull, nullptr);
    // When the buffer is too small the call returns the size it needs, which is MAX_PATH or more.
    // That case and a failure both fall back to the path as given.
    return cch > 0 && cch < MAX_PATH ? std::string(szFull) : path;
}

}  // namespace

bool IsSamePath(const std::string& a, const std::string& b) {
    return lstrcmpiA(FullPath(a).c_str(), FullPath(b).c_str()) == 0;
}

std::string DistinctPath(const std::string& path) {
    const size_t slash = path.find_last_of('\\');
    const size_t dot = path.rfind('.');
    // A dot counts only within the last path component and not as its first character.
    // "C:\a.b\note" and "C:\x\.doc" have no extension here, while "C:\x\note.doc" splits into
    // "C:\x\note" and ".doc".
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = hasExt ? path.substr(0, dot) : path;
    const std::string ext = hasExt ? path.substr(dot) : std::string();
    // The first round adds no number, the second adds "-2", and so on until a name has no file
    // attributes, which is taken to mean that no such file exists.
    for (unsigned n = 1;; ++n) {
        std::string candidate = stem + "-converted" + (n > 1 ? "-" + std::to_string(n) : std::string()) + ext;
        if (!IsSamePath(candidate, path) && GetFileAttributesA(candidate.c_str()) == INVALID_FILE_ATTRIBUTES)
            return candidate;
    }
}

CMailFileFilter::CMailFileFilter(LPCSTR lpszSource, LPCSTR lpszDestination)
    : m_strSource(lpszSource ? lpszSource : ""), m_strDestination(lpszDestination ? lpszDestination : "") {}

CMailFileFilter::~CMailFileFilter() {
    // Only the site's own reference: one a converter never gave back is the
    // converter's to answer for.
    if (m_pLastDestination) m_pLastDestination->Release();
}

STDMETHODIMP CMailFileFilter::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// The count starts at 0, so whoever creates the site on the heap must take a reference before a
// converter uses it. Otherwise the converter's first AddRef and Release pair would delete it.
STDMETHODIMP_(ULONG) CMailFileFilter::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CMailFileFilter::Release() {
    const LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0) delete this;
    // Answers from the local copy, because the member is gone once the object has deleted itself.
    return static_cast<ULONG>(cRef);
}

STDMETHODIMP CMailFileFilter::OpenSourceFile(int howToOpen, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    switch (howToOpen) {
    case CF_OPENFLAT: {
        CMailStream* pStream = nullptr;
        // No access flag is given, which means reading: STGM_READ is 0.
        const HRESULT hr = OpenFileStream(m_strSource.c_str(), STGM_SHARE_EXCLUSIVE, &pStream);
        // Cast to the interface before the type is lost in the void pointer, so that the converter
        // gets a true IStream pointer.
        if (SUCCEEDED(hr)) *object = static_cast<IStream*>(pStream);
        return hr;
    }
    case CF_OPENCOMPOUND: {
        std::vector<OLECHAR> path = WidePath(m_strSource.c_str());
        IStorage* pStorage = nullptr;
        const HRESULT hr = StgOpenStorage(path.data(), nullptr, STGM_SHARE_EXCLUSIVE, nullptr, 0, &pStorage);
        if (SUCCEEDED(hr)) *object = pStorage;
        return hr;
    }
    default: return E_INVALIDARG;
    }
}

STDMETHODIMP CMailFileFilter::OpenDestinationFile(int howToOpen, LPCSTR fullPath, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    std::string path = fullPath ? fullPath : m_strDestination;
    // Writing over the source would destroy what is being converted.
    if (IsSamePath(path, m_strSource)) path = DistinctPath(path);
    const DWORD mode = STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_WRITE;
    IUnknown* pObject = nullptr;
    HRESULT hr = E_INVALIDARG;
    if (howToOpen == CF_OPENFLAT) {
        CMailStream* pStream = nullptr;
        hr = OpenFileStream(path.c_str(), mode, &pStream);
        if (SUCCEEDED(hr)) pObject = static_cast<IStream*>(pStream);
    } else if (howToOpen == CF_OPENCOMPOUND) {
        std::vector<OLECHAR> wide = WidePath(path.c_str());
        IStorage* pStorage = nullptr;
        hr = StgCreateDocfile(wide.data(), mode, 0, &pStorage);
        if (SUCCEEDED(hr)) pObject = pStorage;
    }
    // A call that succeeds without giving an object is turned into a failure. Nothing in the site
    // has changed up to here, so a failed opening leaves the record of the previous destination as
    // it was.
    if (FAILED(hr) || !pObject) return FAILED(hr) ? hr : E_FAIL;
    m_nKind = howToOpen;
    if (m_pLastDestination) m_pLastDestination->Release();
    m_pLastDestination = pObject;
    // The reference that came with the opening goes to the converter; this second one is the
    // site's.
    m_pLastDestination->AddRef();
    m_strOpened = path;
    *object = pObject;
    return S_OK;
}

STDMETHODIMP CMailFileFilter::CloseSourceFile(LPUNKNOWN object) {
    if (!object) return E_POINTER;
    object->Release();
    return S_OK;
}

STDMETHODIMP CMailFileFilter::CloseDestinationFile(BOOL keepFile, LPUNKNOWN object) {
    if (!object) return E_POINTER;
    // The name has to be fetched before the references go, since the object may not exist
    // afterwards.
    STATSTG stat = {};
    HRESULT hr = m_nKind == CF_OPENCOMPOUND ? static_cast<IStorage*>(object)->Stat(&stat, STATFLAG_DEFAULT)
                                            : static_cast<IStream*>(object)->Stat(&stat, STATFLAG_DEFAULT);
    if (FAILED(hr) || !stat.pwcsName) return E_OUTOFMEMORY;
    std::unique_ptr<char[]> name;
    const int cb = WideCharToMultiByte(CP_ACP, 0, stat.pwcsName, -1, nullptr, 0, nullptr, nullptr);
    if (cb > 0) {
        name.reset(new char[static_cast<size_t>(cb)]);
        WideCharToMultiByte(CP_ACP, 0, stat.pwcsName, -1, name.get(), cb, nullptr, nullptr);
    }
    // With STATFLAG_DEFAULT the name is allocated for the caller, who must free it.
    CoTaskMemFree(stat.pwcsName);
    object->Release();  // the converter's reference
    if (object == m_pLastDestination) {
        m_pLastDestination->Release();  // ours: the file closes now
        m_pLastDestination = nullptr;
    }
    // Tested only after the releases, so the file is closed even when its name could not be
    // converted.
    if (!name) return E_OUTOFMEMORY;
    if (!keepFile) {
        // Deleting has to wait for the releases above, because the destination was opened for
        // exclusive use.
        if (!DeleteFileA(name.get())) return HRESULT_FROM_WIN32(GetLastError());
        return S_OK;
    }
    // A destination opened and closed twice under one name is listed once.
    if (std::find(m_kept.begin(), m_kept.end(), name.get()) == m_kept.end()) m_kept.push_back(name.get());
    return S_OK;
}

STDMETHODIMP CMailFileFilter::ReportProgress(UINT) { return S_OK; }

STDMETHODIMP CMailFileFilter::ReportLoss(DWORD, HINSTANCE, UINT, HRESULT, LPVOID) { return S_OK; }

std::string CMailFileFilter::TakeOpenedDestination() {
    std::string opened;
    // The swap leaves the member empty, so a second call with no opening in between returns an
    // empty string.
    opened.swap(m_strOpened);
    return opened;
}
