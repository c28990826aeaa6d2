// The mail provider's resources in oequib_res: the mail options dialog
// (template 103) and the texts of the mail store, its registration and its
// dialog.
#include "oequib_mail.h"
#include "oequib_res.h"

#include <win/window.h>

namespace oequib_res {

namespace {

constexpr DWORD kText = SS_LEFT | WS_VISIBLE;
// CBS_DROPDOWNLIST allows only a choice from the list, so no typed text has to be checked.
constexpr DWORD kCombo = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP | WS_VISIBLE;
// An automatic check box toggles itself on a click; code only reads or sets its state.
constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP | WS_VISIBLE;

// The order of the items is also the tab order. Labels that code does not address have the id
// 0xFFFF. In the description %2 stands before %1, yet the arguments keep their numbers: account
// first, type second. A combo's height includes its dropped list, which is why 80 units overlap
// the rows below.
const qb::DialogItemTemplate kMailOptionItems[] = {
    {u"STATIC", u"#1", IDC_MAILOPT_ICON, SS_ICON | WS_VISIBLE, 0, 7, 7, 21, 20},
    {u"STATIC", u"%s Synchronization Settings", IDC_MAILOPT_HEADING, kText, 0, 36, 7, 220, 10},
    {u"STATIC", u"Choose how %2 of this computer are kept in step with the account \"%1\" on your device.",
     IDC_MAILOPT_DESCRIPTION, kText, 0, 36, 19, 220, 20},
    {u"STATIC", u"Synchronize messages from:", 0xFFFF, kText, 0, 7, 46, 110, 10},
    {u"COMBOBOX", nullptr, IDC_MAILOPT_AGE, kCombo, 0, 120, 44, 136, 80},
    {u"STATIC", u"Message format:", 0xFFFF, kText, 0, 7, 64, 110, 10},
    {u"COMBOBOX", nullptr, IDC_MAILOPT_FORMAT, kCombo, 0, 120, 62, 136, 40},
    {u"STATIC", u"Download size limit:", 0xFFFF, kText, 0, 7, 82, 110, 10},
    {u"COMBOBOX", nullptr, IDC_MAILOPT_BODYSIZE, kCombo, 0, 120, 80, 136, 80},
    {u"BUTTON", u"Include file attachments", IDC_MAILOPT_ATTACH, kCheck, 0, 7, 102, 200, 10},
    {u"BUTTON", u"Only if smaller than (KB):", IDC_MAILOPT_LIMIT, kCheck, 0, 19, 116, 120, 10},
    {u"EDIT", nullptr, IDC_MAILOPT_SIZELIMIT, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP | WS_VISIBLE, 0, 142, 114, 40, 13},
    {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 0, 152, 138, 50, 14},
    {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 0, 206, 138, 50, 14},
};

}  // namespace

// The size leaves a margin of 7 units: Cancel ends at 206 + 50 = 256 of 263 across and at 138 + 14
// = 152 of 159 down. DS_SETFONT is what makes the typeface and point size count.
const qb::DialogTemplate kMailOptions = {
    u"Mail Options",
    DS_MODALFRAME | DS_CENTER | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU,
    0,
    0,
    0,
    263,
    159,
    u"Shell Dlg",
    8,
    kMailOptionItems,
    static_cast<UINT>(sizeof(kMailOptionItems) / sizeof(kMailOptionItems[0])),
};

// The age and body size texts need consecutive ids, because the header names only the first of
// each run. The offset carries the meaning, so the body sizes must not be sorted: offset 1 is 1
// KB, offset 2 is 0.5 KB and offset 3 is 5 KB. The conflict text starts with %1, so the type name
// also opens the sentence.
const qb::StringResource kMailStrings[] = {
    {IDS_MAIL_CONFLICT,
     u"%1 on your device are synchronized with another computer or server. Quillbridge cannot synchronize them "
     u"with %2 until that synchronization is turned off on the device."},
    {IDS_MAIL_CLIENT_OLD, u"Outlook Express"},
    {IDS_MAIL_CLIENT_NEW, u"Windows Mail"},
    {IDS_MAIL_DEVICE_TOO_OLD,
     u"The Quillbridge software on your device is too old for this computer. Install the current version on the "
     u"device and synchronize again."},
    {IDS_MAIL_PLURAL, u"Messages"},
    {IDS_MAIL_TYPE_OLD, u"Outlook Express E-mail"},
    {IDS_MAIL_TYPE_NEW, u"Windows Mail E-mail"},
    {IDS_MAIL_BAD_SIZE_LIMIT, u"Enter an attachment size limit from 1 to 9999 KB."},
    {IDS_MAIL_AGE_FIRST, u"All messages"},
    {IDS_MAIL_AGE_FIRST + 1, u"The last day"},
    {IDS_MAIL_AGE_FIRST + 2, u"The last 3 days"},
    {IDS_MAIL_AGE_FIRST + 3, u"The last week"},
    {IDS_MAIL_AGE_FIRST + 4, u"The last 2 weeks"},
    {IDS_MAIL_AGE_FIRST + 5, u"The last month"},
    {IDS_MAIL_BODYSIZE_FIRST, u"Entire message"},
    {IDS_MAIL_BODYSIZE_FIRST + 1, u"1 KB"},
    {IDS_MAIL_BODYSIZE_FIRST + 2, u"0.5 KB"},
    {IDS_MAIL_BODYSIZE_FIRST + 3, u"5 KB"},
    {IDS_MAIL_BODYSIZE_FIRST + 4, u"Headers only"},
    {IDS_MAIL_FORMAT_HTML, u"HTML"},
    {IDS_MAIL_FORMAT_PLAIN, u"Plain text"},
};
// Has to stand in this file, where the array's bound is known; the resource table uses it to find
// the end of the texts.
const UINT kMailStringCount = static_cast<UINT>(sizeof(kMailStrings) / sizeof(kMailStrings[0]));

}  // namespace oequib_res
