/*
 * Shows whether a sync store is set and runs the setup when the user asks for it. OnInitDialog
 * reads the store identifier once and picks the texts and the menu from it. OnConfigure tries the
 * install steps first and opens the store chooser when they fail.
 */
#include "StartDlg.h"

#include "Mailorin.h"
#include "StoreChooserDlg.h"

#include "SyncStoreId.h"
#include "TRsetup.h"

LRESULT CStartDlg::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
    CEntryIdBlob storeId;
    bool configured = ReadSyncStoreId(storeId);
    if (!configured) {
        ::ShowWindow(GetDlgItem(IDC_START_HOW), SW_SHOW);
        ::ShowWindow(GetDlgItem(IDC_START_NOT_CONFIGURED), SW_SHOW);
    }
    CreateMenuBar(m_hWnd, m_hResources, configured ? IDR_MENU_CONFIGURED : IDR_MENU_NOT_CONFIGURED);
    SetWindowText(LoadText(m_hResources, IDS_START_TITLE).c_str());
    NotifyTray();
    for (int id : {IDC_START_PRODUCT, IDC_START_HOW, IDC_START_INTRO, IDC_START_NOT_CONFIGURED})
        KeepWidth(GetDlgItem(id));
    return TRUE;
}

LRESULT CStartDlg::OnClose(WORD, WORD, HWND, BOOL&) {
    EndDialog(2);
    return 0;
}

// The setup library's install steps, as the installer would call them; when
// they cannot make or take over an account, the user picks the store.
LRESULT CStartDlg::OnConfigure(WORD, WORD, HWND, BOOL&) {
    WCHAR folder[MAX_PATH] = {};
    ProgramDirectory(folder, MAX_PATH);
    // Install_Exit runs only after Install_Init said to continue; any other answer from either
    // leads to the chooser.
    if (Install_Init(m_hWnd, FALSE, FALSE, folder) == codeINSTALL_INIT_CONTINUE &&
        Install_Exit(m_hWnd, folder, 0, 0, 0, 0, 0) == codeINSTALL_EXIT_DONE) {
        mail_ActiveSyncRegister();
        ShowText(m_hWnd, m_hResources, IDS_ACCOUNT_READY, MB_ICONINFORMATION);
        EndDialog(1);
        return 0;
    }
    CStoreChooserDlg chooser(m_hResources);
    // A cancelled chooser returns 2, which leaves this dialog open for another try.
    if (chooser.DoModal(m_hWnd) == 1) EndDialog(1);
    return 0;
}
