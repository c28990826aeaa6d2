// Resource ids of the desktop resource module oequib_res.
#pragma once

#include <qb/resources.h>

#define IDI_QUILLBRIDGE 1
#define IDD_ABOUTBOX 106
#define IDC_ABOUT_PRODUCT 1001
#define IDC_ABOUT_VERSION 1002
#define IDC_ABOUT_TEXT 1003
#define IDC_ABOUT_COPYRIGHT 1004
#define IDC_ABOUT_LINK 1008

namespace oequib_res {
extern const qb::DialogTemplate kAboutBox;
}
