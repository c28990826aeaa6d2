// The device MAPI session: a session pointer (null when not logged on) and
// an initialised flag.
#pragma once

#include <device/mapi.h>

class CMapiSessionHolder {
public:
    CMapiSessionHolder();
    virtual ~CMapiSessionHolder();
    CMapiSessionHolder(const CMapiSessionHolder&) = delete;
    CMapiSessionHolder& operator=(const CMapiSessionHolder&) = delete;

    // S_OK at once when already initialised (even if the earlier logon
    // failed); otherwise MAPIInitialize and, only when it succeeds, the flag
    // and MAPILogonEx, whose result is the answer.
    HRESULT Open();
    // Logs off and releases the session, then uninitialises when the flag is
    // set.
    void Close();

    LPMAPISESSION Session() const { return m_pSession; }
    LPMAPISESSION* SessionSlot() { return &m_pSession; }
    BOOL IsInitialized() const { return m_fInitialized != 0; }
    void SetInitialized(BOOL f) { m_fInitialized = f ? 1 : 0; }

private:
    LPMAPISESSION m_pSession;
    BYTE m_fInitialized;
};
