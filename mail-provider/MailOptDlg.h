// CMailOptDlg: the mail options dialog (template 103 of oequib_res). The
// caller gives it a copy of the options, the Windows major version and the
// icon to show, runs it modally and reads the options back on IDOK.
#pragma once

#include "MailOptions.h"

#include <atl/dialog.h>
#include <oequib_mail.h>

#include <string>

class CMailOptDlg : public ATL::CDialogImpl<CMailOptDlg> {
public:
    enum { IDD = IDD_MAILOPTIONS };

    CMailOptDlg() = default;
    ~CMailOptDlg() override;

    // The dialog template comes from the resource library the provider
    // loaded (oequib_res).
    HINSTANCE GetResourceInstance();

    BEGIN_MSG_MAP(CMailOptDlg)
        MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
        COMMAND_ID_HANDLER(IDOK, OnOK)
        COMMAND_ID_HANDLER(IDCANCEL, OnCancel)
        COMMAND_HANDLER(IDC_MAILOPT_ATTACH, BN_CLICKED, OnCheckClicked)
        COMMAND_HANDLER(IDC_MAILOPT_LIMIT, BN_CLICKED, OnCheckClicked)
    END_MSG_MAP()

    MAILOPTIONS m_options = {};
    UINT m_uWinMajor = 0;
    HICON m_hIcon = nullptr;

private:
    LRESULT OnInitDialog(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnOK(WORD wNotifyCode, WORD wID, HWND hWndCtl, BOOL& bHandled);
    LRESULT OnCancel(WORD wNotifyCode, WORD wID, HWND hWndCtl, BOOL& bHandled);
    LRESULT OnCheckClicked(WORD wNotifyCode, WORD wID, HWND hWndCtl, BOOL& bHandled);
    void UpdateDependent(int idCheck);
    std::string ReadFriendlyName();

    HWND m_hAgeCombo = nullptr;
    HWND m_hFormatCombo = nullptr;
    HWND m_hSizeCombo = nullptr;
    HFONT m_hBoldFont = nullptr;
};
