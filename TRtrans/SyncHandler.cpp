/*
 * Implements the transport object by keeping what Initialize is given and answering the remaining
 * calls with fixed results. Initialize fills the held members, GetCapability reads the message
 * class from them, and ReleaseHeld empties them both before a new Initialize and in the
 * destructor. The object owns itself through an atomic count that starts at one and deletes it
 * when it reaches zero.
 */
#include "SyncHandler.h"

#include <win/strings.h>

#include <cstring>

namespace {

constexpr const char16_t* kMessageClass = u"IPM.Note";
constexpr const char16_t* kMessageClassCapability = u"SyncMsgClassDef";
// Capabilities of a real transport that this account does not have.
const char16_t* const kAbsentCapabilities[] = {u"ClearAll",   u"EmptyDeleteItem", u"EditProperties",
                                               u"EmptyFolderOptions", u"MgmtFolder", u"Sync",
                                               u"SyncOnDockEvent",    u"Connect"};

// A MAPI block holding a copy of `text` (null counts as empty).
HRESULT CopyToMapiBlock(LPCWSTR text, LPWSTR* block) {
    size_t length = text ? static_cast<size_t>(lstrlenW(text)) : 0;
    LPVOID p = nullptr;
    // One extra WCHAR holds the terminator: "IPM.Note" has 8 characters, so 18 bytes are asked
    // for. On failure the caller's pointer stays untouched.
    HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>((length + 1) * sizeof(WCHAR)), &p);
    if (FAILED(hr)) return hr;
    auto* out = static_cast<LPWSTR>(p);
    if (length) std::memcpy(out, text, length * sizeof(WCHAR));
    out[length] = 0;
    *block = out;
    return hr;
}

}  // namespace

// The count starts at 1 for the creator, so the factory hands the object out without another
// AddRef.
CSyncHandler::CSyncHandler()
    : m_pMsgStore(nullptr), m_pCallback(nullptr), m_cRef(1), m_pszProfile(nullptr), m_pszMsgClass(nullptr) {}

CSyncHandler::~CSyncHandler() { ReleaseHeld(); }

// Each pointer is nulled once let go, so the destructor can run this again after an Initialize
// that failed halfway.
void CSyncHandler::ReleaseHeld() {
    if (m_pMsgStore) m_pMsgStore->Release();
    m_pMsgStore = nullptr;
    if (m_pCallback) m_pCallback->Release();
    m_pCallback = nullptr;
    if (m_pszProfile) MAPIFreeBuffer(m_pszProfile);
    m_pszProfile = nullptr;
    if (m_pszMsgClass) MAPIFreeBuffer(m_pszMsgClass);
    m_pszMsgClass = nullptr;
}

STDMETHODIMP CSyncHandler::QueryInterface(REFIID, void**) { return E_NOINTERFACE; }

STDMETHODIMP_(ULONG) CSyncHandler::AddRef() { return static_cast<ULONG>(++m_cRef); }

STDMETHODIMP_(ULONG) CSyncHandler::Release() {
    LONG count = m_cRef.load();
    do {
        if (count <= 0) return 0;  // a Release too many must not free the object twice
    } while (!m_cRef.compare_exchange_weak(count, count - 1));
    // A failed exchange reloads the count, so only the thread that moved it from 1 to 0 reaches
    // the delete.
    if (count - 1 > 0) return static_cast<ULONG>(count - 1);
    delete this;
    return 0;
}

STDMETHODIMP CSyncHandler::Initialize(IMailSyncCallBack* callback, LPCWSTR profile, IMsgStore* store) {
    // The new callback is referenced before the old one goes: it may be the
    // same object.
    if (callback) callback->AddRef();
    ReleaseHeld();
    m_pCallback = callback;
    HRESULT hr = CopyToMapiBlock(kMessageClass, &m_pszMsgClass);
    if (FAILED(hr)) return hr;
    hr = CopyToMapiBlock(profile, &m_pszProfile);
    if (FAILED(hr)) return hr;
    m_pMsgStore = store;
    if (m_pMsgStore) m_pMsgStore->AddRef();
    return hr;
}

STDMETHODIMP CSyncHandler::GetCapability(LPCWSTR name, SPropValue* value) {
    if (!name || !value) return E_INVALIDARG;
    if (_wcsicmp(name, kMessageClassCapability) == 0) {
        // The caller gets the object's own block, not a copy; it lasts until the next Initialize
        // or the last Release.
        value->Value.lpszW = m_pszMsgClass;
        return S_OK;
    }
    for (const char16_t* absent : kAbsentCapabilities) {
        if (_wcsicmp(name, absent) != 0) continue;
        // The whole union is cleared, so the answer reads as zero through whichever member the
        // caller uses.
        std::memset(&value->Value, 0, sizeof value->Value);
        return S_OK;
    }
    return MAPI_E_NOT_FOUND;
}

// The slots that only answer.
STDMETHODIMP CSyncHandler::ShutDown() { return S_OK; }
STDMETHODIMP CSyncHandler::Install() { return E_FAIL; }
STDMETHODIMP CSyncHandler::UnInstall() { return E_FAIL; }
STDMETHODIMP CSyncHandler::DecodeEvent() { return MAPI_E_NOT_FOUND; }
STDMETHODIMP CSyncHandler::Connect() { return S_OK; }
STDMETHODIMP CSyncHandler::Disconnect() { return S_OK; }
STDMETHODIMP CSyncHandler::GetFolderHierarchy() { return E_FAIL; }
STDMETHODIMP CSyncHandler::CreateFolder() { return E_FAIL; }
STDMETHODIMP CSyncHandler::DeleteFolder() { return E_FAIL; }
STDMETHODIMP CSyncHandler::RenameFolder() { return E_FAIL; }
STDMETHODIMP CSyncHandler::FolderOptions() { return E_FAIL; }
