// CSimpleMapi: the mail client's Simple MAPI library, loaded at run time
// from the path its registration names ("DLLPath"), with two logon
// sessions: B reads messages, A sends and deletes them.
//
// Every operation answers the Simple MAPI code (SUCCESS_SUCCESS is 0); one
// whose library or function is missing answers MAPI_E_FAILURE without
// calling anything.
#pragma once

#include <desktop/smapi.h>
#include <win/windows.h>

class CSimpleMapi {
public:
    CSimpleMapi() = default;
    virtual ~CSimpleMapi();
    CSimpleMapi(const CSimpleMapi&) = delete;
    CSimpleMapi& operator=(const CSimpleMapi&) = delete;

    // Reads "DLLPath" of the mail client for this Windows major version,
    // loads the library, resolves the six functions and logs on twice. A
    // failed registry read is returned; a library that does not load gives
    // E_FAIL.
    HRESULT Load(UINT uWinMajor);
    // MAPIReadMail on session B, no window.
    ULONG ReadMail(LPCSTR lpszMessageId, FLAGS flFlags, lpMapiMessage* lppMessage);
    ULONG FreeBuffer(LPVOID pv);
    // MAPISendMail on session A, flags 0.
    ULONG SendMail(ULONG_PTR ulUIParam, lpMapiMessage lpMessage);
    // MAPIDeleteMail on session A, no window, flags 0.
    ULONG DeleteMail(LPCSTR lpszMessageId);
    ULONG Logoff(LHANDLE lhSession);
    // Logs off B, then A, and frees the library.
    void Unload();

    bool IsLoaded() const { return m_hLibrary != nullptr; }

private:
    HMODULE m_hLibrary = nullptr;
    LHANDLE m_lhSessionA = 0;
    LHANDLE m_lhSessionB = 0;
    LPMAPILOGON m_pfnLogon = nullptr;
    LPMAPILOGOFF m_pfnLogoff = nullptr;
    LPMAPIREADMAIL m_pfnReadMail = nullptr;
    LPMAPIFREEBUFFER m_pfnFreeBuffer = nullptr;
    LPMAPISENDMAIL m_pfnSendMail = nullptr;
    LPMAPIDELETEMAIL m_pfnDeleteMail = nullptr;
};

// A message id as Simple MAPI takes it: its signed decimal text ("%d"), so
// ids at or above 0x80000000 read as negative numbers. The buffer holds 64
// characters.
constexpr size_t MAIL_ID_TEXT_SIZE = 64;
void FormatMessageIdText(DWORD dwMessageId, char (&szText)[MAIL_ID_TEXT_SIZE]);

// Deletes the temporary files a MAPIReadMail wrote for a message's
// attachments (they hold mail content); call before MAPIFreeBuffer. Files
// already gone are skipped.
void DeleteMailFiles(const MapiMessage* pMessage);

// One message read through CSimpleMapi::ReadMail with MAPI_PEEK (the read
// state stays as it is, the attachments come as temporary files), held
// until the holder goes: then its attachment files are deleted and its
// buffer is freed.
class CReadMail {
public:
    explicit CReadMail(CSimpleMapi& mapi) : m_mapi(mapi) {}
    virtual ~CReadMail();
    CReadMail(const CReadMail&) = delete;
    CReadMail& operator=(const CReadMail&) = delete;

    // Reads the message of this id text; false when Simple MAPI fails
    // (LastCode() tells how).
    bool Read(LPCSTR lpszMessageId);
    ULONG LastCode() const { return m_code; }
    const MapiMessage* operator->() const { return m_pMessage; }
    const MapiMessage& operator*() const { return *m_pMessage; }

private:
    CSimpleMapi& m_mapi;
    lpMapiMessage m_pMessage = nullptr;
    ULONG m_code = SUCCESS_SUCCESS;
};
