// CDlgAbout: the about box (dialog 106 of a resource module it holds), with
// the web link of control 1008 whose label and target the product key may
// change.
#pragma once

#include <atl/dialog.h>
#include <atl/hyperlink.h>

class CDlgAbout : public ATL::CDialogImpl<CDlgAbout> {
public:
    enum { IDD = 106 };

    explicit CDlgAbout(HINSTANCE resources);
    virtual ~CDlgAbout();
    CDlgAbout(const CDlgAbout&) = delete;
    CDlgAbout& operator=(const CDlgAbout&) = delete;

    // The dialog template comes from the held resource module.
    HINSTANCE GetResourceInstance() { return m_hResources; }

    BEGIN_MSG_MAP(CDlgAbout)
    MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
    COMMAND_ID_HANDLER(IDOK, OnOK)
    MESSAGE_HANDLER(WM_SYSCOMMAND, OnSysCommand)
    END_MSG_MAP()

private:
    LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
    LRESULT OnOK(WORD code, WORD id, HWND control, BOOL& handled);
    LRESULT OnSysCommand(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);

    WTL::CHyperLink m_link;
    HINSTANCE m_hResources;
};
