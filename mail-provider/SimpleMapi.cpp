/*
 * Loads the mail client's Simple MAPI library at run time, calls it through function pointers
 * found by name, and holds one message read through it. Load fills the library handle, the
 * pointers and the two sessions, and Unload clears them again, so the object can be loaded any
 * number of times. Each wrapper tests only its own pointer, which is null before Load and after
 * Unload. CReadMail keeps a reference to its CSimpleMapi, which must stay loaded until the reader
 * has gone, because the reader's destructor frees the message through it.
 */
#include "SimpleMapi.h"

#include "MailIds.h"

#include <RegistryString.h>

#include <cstdio>

CSimpleMapi::~CSimpleMapi() { Unload(); }

HRESULT CSimpleMapi::Load(UINT uWinMajor) {
    // A second Load replaces the first library and its sessions.
    Unload();
    // After this point every early return leaves the object unloaded, since Unload has already
    // cleared the old state.
    char szPath[MAX_PATH + 1] = {};
    HRESULT hr = ReadRegistryString(HKEY_LOCAL_MACHINE, MailClientKey(uWinMajor), MAIL_CLIENT_DLLPATH, szPath,
                                    sizeof szPath);
    if (FAILED(hr)) return hr;
    m_hLibrary = LoadLibraryA(szPath);
    if (!m_hLibrary) return E_FAIL;
    // An export that is not found leaves its pointer null and Load still answers S_OK; only the
    // operation that needs it then fails.
    m_pfnLogon = reinterpret_cast<LPMAPILOGON>(GetProcAddress(m_hLibrary, "MAPILogon"));
    m_pfnLogoff = reinterpret_cast<LPMAPILOGOFF>(GetProcAddress(m_hLibrary, "MAPILogoff"));
    m_pfnReadMail = reinterpret_cast<LPMAPIREADMAIL>(GetProcAddress(m_hLibrary, "MAPIReadMail"));
    m_pfnFreeBuffer = reinterpret_cast<LPMAPIFREEBUFFER>(GetProcAddress(m_hLibrary, "MAPIFreeBuffer"));
    m_pfnSendMail = reinterpret_cast<LPMAPISENDMAIL>(GetProcAddress(m_hLibrary, "MAPISendMail"));
    m_pfnDeleteMail = reinterpret_cast<LPMAPIDELETEMAIL>(GetProcAddress(m_hLibrary, "MAPIDeleteMail"));
    // Session A sends and deletes, session B reads. A failed logon leaves
    // its session 0; the operations on it then fail in the library.
    if (m_pfnLogon) {
        m_pfnLogon(0, nullptr, nullptr, 0, 0, &m_lhSessionA);
        m_pfnLogon(0, nullptr, nullptr, 0, 0, &m_lhSessionB);
    }
    return S_OK;
}

ULONG CSimpleMapi::ReadMail(LPCSTR lpszMessageId, FLAGS flFlags, lpMapiMessage* lppMessage) {
    if (!m_pfnReadMail) return MAPI_E_FAILURE;
    return m_pfnReadMail(m_lhSessionB, 0, const_cast<LPSTR>(lpszMessageId), flFlags, 0, lppMessage);
}

ULONG CSimpleMapi::FreeBuffer(LPVOID pv) {
    if (!m_pfnFreeBuffer) return MAPI_E_FAILURE;
    return m_pfnFreeBuffer(pv);
}

ULONG CSimpleMapi::SendMail(ULONG_PTR ulUIParam, lpMapiMessage lpMessage) {
    if (!m_pfnSendMail) return MAPI_E_FAILURE;
    return m_pfnSendMail(m_lhSessionA, ulUIParam, lpMessage, 0, 0);
}

ULONG CSimpleMapi::DeleteMail(LPCSTR lpszMessageId) {
    if (!m_pfnDeleteMail) return MAPI_E_FAILURE;
    return m_pfnDeleteMail(m_lhSessionA, 0, const_cast<LPSTR>(lpszMessageId), 0, 0);
}

ULONG CSimpleMapi::Logoff(LHANDLE lhSession) {
    if (!m_pfnLogoff) return MAPI_E_FAILURE;
    return m_pfnLogoff(lhSession, 0, 0, 0);
}

// The logoffs call into the library, so they come before FreeLibrary. The pointers are cleared
// afterwards because they would lead into unmapped code.
void CSimpleMapi::Unload() {
    if (!m_hLibrary) return;
    if (m_lhSessionB) Logoff(m_lhSessionB);
    if (m_lhSessionA) Logoff(m_lhSessionA);
    FreeLibrary(m_hLibrary);
    m_hLibrary = nullptr;
    m_lhSessionA = m_lhSessionB = 0;
    m_pfnLogon = nullptr;
    m_pfnLogoff = nullptr;
    m_pfnReadMail = nullptr;
    m_pfnFreeBuffer = nullptr;
    m_pfnSendMail = nullptr;
    m_pfnDeleteMail = nullptr;
}

// For example, 42 gives "42" and 0x80000001 gives "-2147483647".
void FormatMessageIdText(DWORD dwMessageId, char (&szText)[MAIL_ID_TEXT_SIZE]) {
    std::snprintf(szText, sizeof szText, "%d", static_cast<int>(dwMessageId));
}

void DeleteMailFiles(const MapiMessage* pMessage) {
    if (!pMessage || !pMessage->lpFiles) return;
    for (ULONG i = 0; i < pMessage->nFileCount; ++i) {
        LPCSTR lpszPath = pMessage->lpFiles[i].lpszPathName;
        if (lpszPath && *lpszPath) DeleteFileA(lpszPath);
    }
}

// The paths to delete lie inside the message buffer, so the files go first and the buffer last.
CReadMail::~CReadMail() {
    if (!m_pMessage) return;
    DeleteMailFiles(m_pMessage);
    m_mapi.FreeBuffer(m_pMessage);
}

bool CReadMail::Read(LPCSTR lpszMessageId) {
    m_code = m_mapi.ReadMail(lpszMessageId, MAPI_PEEK, &m_pMessage);
    // Success without a message counts as a failure, so after a true result the -> and * operators
    // have a message to point to.
    if (m_code == SUCCESS_SUCCESS && !m_pMessage) m_code = MAPI_E_FAILURE;
    return m_code == SUCCESS_SUCCESS;
}
