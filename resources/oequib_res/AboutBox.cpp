// The about box (dialog 106): the product's icon, name, version and a line
// on what it does, and the web link (control 1008) that the about box
// turns into a hyperlink whose label and target the registry may change.
#include "oequib_res.h"

#include <win/window.h>

namespace oequib_res {

namespace {

const qb::DialogItemTemplate kItems[] = {
    {u"STATIC", u"#1", 0xFFFF, SS_ICON | WS_VISIBLE, 0, 10, 10, 21, 20},
    {u"STATIC", u"Quillbridge", IDC_ABOUT_PRODUCT, SS_LEFT | WS_VISIBLE, 0, 40, 10, 170, 10},
    {u"STATIC", u"Version 4.0", IDC_ABOUT_VERSION, SS_LEFT | WS_VISIBLE, 0, 40, 22, 170, 10},
    {u"STATIC", u"Keeps the mail, contacts, appointments and tasks of your handheld in step with this computer.",
     IDC_ABOUT_TEXT, SS_LEFT | WS_VISIBLE, 0, 40, 36, 170, 20},
    {u"STATIC", u"\u00A9 Corvanta. All rights reserved.", IDC_ABOUT_COPYRIGHT, SS_LEFT | WS_VISIBLE, 0, 40, 58, 170,
     10},
    {u"STATIC", u"https://www.corvanta.example/quillbridge", IDC_ABOUT_LINK, SS_LEFT | SS_NOTIFY | WS_VISIBLE, 0, 40,
     72, 170, 10},
    {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 0, 165, 90, 50, 14},
};

}  // namespace

const qb::DialogTemplate kAboutBox = {
    u"About Quillbridge",
    DS_MODALFRAME | DS_CENTER | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU,
    0,
    0,
    0,
    222,
    112,
    u"Shell Dlg",
    8,
    kItems,
    static_cast<UINT>(sizeof(kItems) / sizeof(kItems[0])),
};

}  // namespace oequib_res
