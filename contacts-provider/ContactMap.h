// The contact property map: the fixed pairing of the address book's
// properties with the device's contact properties. Its row order is the
// order of writing in SetPacket and of comparison in the duplicate test.
#pragma once

#include "ContactPacket.h"

#include <desktop/wab.h>

// Address-book properties without a MAPI name: the second business phone,
// and the picture's file path and MIME type (Windows 6 on).
#define PR_WAB_BUSINESS2_TELEPHONE_NUMBER_A PROP_TAG(PT_STRING8, 0x800A)
#define PR_WAB_PICTURE_PATH_A PROP_TAG(PT_STRING8, 0x660E)
#define PR_WAB_PICTURE_MIME_A PROP_TAG(PT_STRING8, 0x660D)

// How a row's values travel.
enum class ContactRule {
    Text,       // 8-bit text <-> UTF-16 text
    FileTime,   // FILETIME as is
    Texts,      // multi-valued text <-> one text joined at the list separator
    Email,      // PR_EMAIL_ADDRESS_A: the e-mail rules
    FileAs,     // PR_DISPLAY_NAME_A: the file-as rules
    NamePart,   // a text that is also a part of the file-as name
    EmailIndex, // PR_CONTACT_DEFAULT_ADDRESS_INDEX: the e-mail rules
    EmailList,  // PR_CONTACT_EMAIL_ADDRESSES_A: the e-mail rules
    Picture,    // the picture's path, MIME type and bytes (Windows 6 on)
};

struct CONTACTMAPROW {
    ULONG ulWabTag;      // the address book's property (8-bit text forms)
    DWORD dwDeviceTag;   // the device's property; 0 for none
    ContactRule rule;
};

constexpr UINT CONTACT_MAP_ROWS = 39;
// Rows 1 to 36 (indexes 0 to 35) are deleted before they are written; the
// picture rows are never deleted by a packet.
constexpr UINT CONTACT_MAP_DELETED_ROWS = 36;
extern const CONTACTMAPROW g_ContactMap[CONTACT_MAP_ROWS];

// The row of an address-book tag (exact tag), NULL when it has none.
const CONTACTMAPROW* FindContactRowByWabTag(ULONG ulTag);
// The row of a device tag among rows 1 to 34, NULL otherwise (the e-mails 2
// and 3 and the picture have no row of their own).
const CONTACTMAPROW* FindContactRowByDeviceTag(DWORD dwTag);
