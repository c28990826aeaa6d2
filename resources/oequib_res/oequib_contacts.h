// Resource ids of oequib_res that the contacts provider uses: its texts.
#pragma once

#include <qb/resources.h>

#define IDS_CONTACTS_BUILTIN_ON 7          // the device's own contacts synchronization is on: %1 the type's name
#define IDS_CONTACTS_BUILTIN_OLD 10        // appended to IDS_CONTACTS_BUILTIN_ON before Windows 6
#define IDS_CONTACTS_BUILTIN_NEW 11        // ... from Windows 6 on
#define IDS_CONTACTS_DEVICE_TOO_OLD 14     // the device side is too old (the mail provider's text too)
#define IDS_CONTACTS_TYPE_OLD 1010         // the object type's display name before Windows 6
#define IDS_CONTACTS_PLURAL 1011           // "Plural Name" of the object type
#define IDS_CONTACTS_TYPE_NEW 1016         // the object type's display name from Windows 6 on
#define IDS_CONTACTS_CONFLICT_NAME 1018    // the name of both sides of a conflict
#define IDS_CONTACTS_NO_OPTIONS 1136       // the options dialog before Windows 6: %1 the type's name

// The table the resource module lists (oequib_contacts.cpp).
namespace oequib_res {
extern const qb::StringResource kContactStrings[];
extern const UINT kContactStringCount;
}  // namespace oequib_res
