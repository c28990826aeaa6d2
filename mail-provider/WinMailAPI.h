// CWinMailAPI: the mail store's namespace object and its Inbox folder
// object (NULL while not open).
#pragma once

#include <desktop/mailstore.h>
#include <win/windows.h>

class CWinMailAPI {
public:
    CWinMailAPI() = default;
    virtual ~CWinMailAPI();
    CWinMailAPI(const CWinMailAPI&) = delete;
    CWinMailAPI& operator=(const CWinMailAPI&) = delete;

    // Creates the namespace, initializes it and opens the Inbox; the first
    // failure is returned and the later steps are skipped.
    HRESULT Open();
    // Releases the Inbox, then the namespace.
    void Close();

    IStoreNamespace* GetNamespace() const { return m_pNamespace; }
    // The Inbox folder object (no reference added); NULL when not open.
    IStoreFolder* GetInbox() const { return m_pInbox; }

private:
    IStoreNamespace* m_pNamespace = nullptr;
    IStoreFolder* m_pInbox = nullptr;
};
