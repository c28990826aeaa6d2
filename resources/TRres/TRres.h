// Resource ids of the device resource module TRres: the account tool's
// dialogs, menu bars and texts, and the setup library's message texts.
#pragma once

// Dialogs.
#define IDD_START 103
#define IDD_STORE_CHOOSER 108

// Menu bars.
#define IDR_MENU_CONFIGURED 100
#define IDR_MENU_CHOOSER 103
#define IDR_MENU_NOT_CONFIGURED 109

// Texts. 101, 102, 104 and 107 are the setup library's; 102 takes the
// ActiveSync account's name (%s).
#define IDS_SETUP_FAILED_INSTALLER 101
#define IDS_TAKEOVER_QUESTION 102
#define IDS_ACCOUNT_READY 103
#define IDS_SETUP_IMPOSSIBLE 104
#define IDS_CHOOSER_TITLE 105
#define IDS_START_TITLE 106
#define IDS_SETUP_FAILED_TOOL 107

// Controls of the start dialog (1002 to 1005) and of the store chooser.
#define IDC_STORE_LIST 1001
#define IDC_START_INTRO 1002
#define IDC_START_NOT_CONFIGURED 1003
#define IDC_START_HOW 1004
#define IDC_START_PRODUCT 1005
#define IDC_CHOOSER_LABEL 1006

// Commands of the menu bars.
#define IDM_CONFIGURE 40001
#define IDM_ACCEPT 40003
#define IDM_CLOSE 40005
