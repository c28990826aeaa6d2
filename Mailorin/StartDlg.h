// The account tool's start dialog: whether the account is configured, and
// the command that configures it.
#pragma once

#include "SmartphoneDialogBase.h"
#include "TRres.h"

// Runs modally from WinMain. It ends with 1 once an account is set up and with 2 when it is
// closed.
class CStartDlg : public CSmartphoneDialogBase<CStartDlg> {
public:
    enum { IDD = IDD_START };

    explicit CStartDlg(HINSTANCE resources) : m_hResources(resources) {}
    HINSTANCE GetResourceInstance() { return m_hResources; }

    BEGIN_MSG_MAP(CStartDlg)
    MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
    COMMAND_ID_HANDLER(IDOK, OnClose)
    COMMAND_ID_HANDLER(IDCANCEL, OnClose)
    COMMAND_ID_HANDLER(IDM_ACCEPT, OnClose)
    COMMAND_ID_HANDLER(IDM_CLOSE, OnClose)
    COMMAND_ID_HANDLER(IDM_CONFIGURE, OnConfigure)
    MESSAGE_HANDLER(WM_CHAR, OnChar)
    END_MSG_MAP()

private:
    LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnClose(WORD, WORD, HWND, BOOL&);
    LRESULT OnConfigure(WORD, WORD, HWND, BOOL&);
    // Returning with the handled flag left set swallows typed characters before the default
    // handling sees them.
    LRESULT OnChar(UINT, WPARAM, LPARAM, BOOL&) { return 0; }

    // Borrowed: WinMain loads the library and frees it after DoModal has returned.
    HINSTANCE m_hResources;
};
