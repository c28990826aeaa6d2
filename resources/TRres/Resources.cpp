// The resource table of TRres, the device resource module (loaded as a data
// file by the account tool and the setup library). The dialogs are laid out
// for a 240-pixel-wide screen; the account tool stretches them to the work
// area it finds.
#include "TRres.h"

#include <device/aygshell.h>
#include <device/commctrl.h>
#include <qb/resources.h>

namespace {

// IDS_SETUP_FAILED_INSTALLER and IDS_SETUP_FAILED_TOOL report the same failure with different
// advice: the first sends the user to the Programs menu, the second straight to the choice of a
// store. A reworded takeover question has to keep its single %s.
const qb::StringResource kStrings[] = {
    {IDS_SETUP_FAILED_INSTALLER,
     u"The Quillbridge mail account could not be set up: this device already has too many message stores. "
     u"Start Quillbridge from the Programs menu to choose the message store to synchronize."},
    {IDS_TAKEOVER_QUESTION,
     u"This device has no room for another mail account. Should Quillbridge take over the ActiveSync account "
     u"\"%s\" and synchronize its mail with your desktop instead?"},
    {IDS_ACCOUNT_READY, u"The mail account is set up: this device's mail is now kept in step with your desktop."},
    {IDS_SETUP_IMPOSSIBLE, u"The Quillbridge mail account cannot be set up on this device."},
    {IDS_CHOOSER_TITLE, u"Choose a message store"},
    {IDS_START_TITLE, u"Quillbridge"},
    {IDS_SETUP_FAILED_TOOL,
     u"The Quillbridge mail account could not be set up: this device already has too many message stores. "
     u"Choose the message store to synchronize instead."},
};

// Contains WS_VISIBLE, so a label that starts hidden has to spell out its style instead.
constexpr DWORD kLabel = WS_CHILD | WS_VISIBLE | SS_LEFT;

// The last two labels lack WS_VISIBLE and stay hidden until code shows them. The final four
// numbers are left, top, width and height: the intro starts at 20, is 36 high and ends at 56, just
// above the label at 60.
const qb::DialogItemTemplate kStartItems[] = {
    {u"Static", u"%bQuillbridge", IDC_START_PRODUCT, WS_CHILD | WS_VISIBLE | SS_CENTER, 0, 4, 4, 152, 12},
    {u"Static", u"Keeps the mail of this device in step with the mail of your desktop.", IDC_START_INTRO, kLabel, 0, 4,
     20, 152, 36},
    {u"Static", u"The mail account is not set up yet.", IDC_START_NOT_CONFIGURED, WS_CHILD | SS_LEFT, 0, 4, 60, 152,
     24},
    {u"Static", u"Choose Configure to set it up now, or Close to leave it for later.", IDC_START_HOW,
     WS_CHILD | SS_LEFT, 0, 4, 100, 152, 36},
};

// The item count follows the array. A new item has to fit the 160 by 180 area; the lowest one now
// ends at 100 + 36 = 136.
const qb::DialogTemplate kStart = {
    u"Quillbridge", WS_POPUP | WS_VISIBLE, 0, 0, 0, 160, 180, u"Tahoma", 8, kStartItems,
    sizeof(kStartItems) / sizeof(kStartItems[0])};

// A list in report view shows no rows until code inserts a column, even with the header hidden.
// LVS_SHOWSELALWAYS keeps the chosen store marked when the focus is elsewhere.
const qb::DialogItemTemplate kChooserItems[] = {
    {u"Static", u"Synchronize this message store:", IDC_CHOOSER_LABEL, kLabel, 0, 4, 4, 152, 12},
    {WC_LISTVIEWW, nullptr, IDC_STORE_LIST,
     WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SINGLESEL | LVS_NOCOLUMNHEADER |
         LVS_SHOWSELALWAYS,
     0, 4, 20, 152, 150},
};

// The list view class has to be registered by the common controls before this dialog is created.
const qb::DialogTemplate kChooser = {
    u"Choose a message store", WS_POPUP | WS_VISIBLE, 0, 0, 0, 160, 180, u"Tahoma", 8, kChooserItems,
    sizeof(kChooserItems) / sizeof(kChooserItems[0])};

// Menu bars: the left soft key, then the right one (a pop-up of commands).
const qb::MenuItemTemplate kConfiguredMenu[] = {{u"Configure again", IDM_CONFIGURE, MF_STRING, nullptr, 0},
                                                {u"Close", IDM_CLOSE, MF_STRING, nullptr, 0}};
// A pop-up entry has no command of its own: its id is 0 and it carries its sub-menu with a count,
// which must match kConfiguredMenu.
const qb::MenuItemTemplate kConfiguredBar[] = {{u"Done", IDM_ACCEPT, MF_STRING, nullptr, 0},
                                               {u"Menu", 0, MF_POPUP, kConfiguredMenu, 2}};
const qb::MenuItemTemplate kNotConfiguredBar[] = {{u"Configure", IDM_CONFIGURE, MF_STRING, nullptr, 0},
                                                  {u"Close", IDM_CLOSE, MF_STRING, nullptr, 0}};
// Done and Cancel send the same commands as Done and Close in the other bars, so the receiver has
// to know which dialog is open.
const qb::MenuItemTemplate kChooserBar[] = {{u"Done", IDM_ACCEPT, MF_STRING, nullptr, 0},
                                            {u"Cancel", IDM_CLOSE, MF_STRING, nullptr, 0}};
// These counts are written by hand and have to change with the bars.
const qb::MenuTemplate kMenuConfigured = {kConfiguredBar, 2};
const qb::MenuTemplate kMenuNotConfigured = {kNotConfiguredBar, 2};
const qb::MenuTemplate kMenuChooser = {kChooserBar, 2};

// Type and id together name a resource: IDD_START and IDR_MENU_CHOOSER are both 103. Each size
// covers only the template struct, since items and texts lie behind its pointers.
const qb::Resource kResources[] = {
    {RT_DIALOG, MAKEINTRESOURCEW(IDD_START), &kStart, sizeof(qb::DialogTemplate)},
    {RT_DIALOG, MAKEINTRESOURCEW(IDD_STORE_CHOOSER), &kChooser, sizeof(qb::DialogTemplate)},
    {RT_MENU, MAKEINTRESOURCEW(IDR_MENU_CONFIGURED), &kMenuConfigured, sizeof(qb::MenuTemplate)},
    {RT_MENU, MAKEINTRESOURCEW(IDR_MENU_NOT_CONFIGURED), &kMenuNotConfigured, sizeof(qb::MenuTemplate)},
    {RT_MENU, MAKEINTRESOURCEW(IDR_MENU_CHOOSER), &kMenuChooser, sizeof(qb::MenuTemplate)},
};

}  // namespace

QB_DEFINE_RESOURCES(kStrings, kResources)
