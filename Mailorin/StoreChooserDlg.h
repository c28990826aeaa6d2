// The store chooser: the device's message stores that may be synchronized,
// the one synchronized now selected; accepting makes the chosen store the
// account's.
#pragma once

#include "ListControlAdapter.h"
#include "SmartphoneDialogBase.h"
#include "TRres.h"

class CStoreChooserDlg : public CSmartphoneDialogBase<CStoreChooserDlg> {
public:
    enum { IDD = IDD_STORE_CHOOSER };

    explicit CStoreChooserDlg(HINSTANCE resources) : m_hResources(resources) {}
    HINSTANCE GetResourceInstance() { return m_hResources; }

    BEGIN_MSG_MAP(CStoreChooserDlg)
    MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
    COMMAND_ID_HANDLER(IDOK, OnAccept)
    COMMAND_ID_HANDLER(IDM_ACCEPT, OnAccept)
    COMMAND_ID_HANDLER(IDCANCEL, OnCancel)
    COMMAND_ID_HANDLER(IDM_CLOSE, OnCancel)
    MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
    END_MSG_MAP()

private:
    LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnAccept(WORD, WORD, HWND, BOOL&) { return ApplyStoreChoice(); }
    LRESULT OnCancel(WORD, WORD, HWND, BOOL&);
    LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled);

    void FillStoreList();
    LRESULT ApplyStoreChoice();

    HINSTANCE m_hResources;
    CListControlAdapter m_list;
};
