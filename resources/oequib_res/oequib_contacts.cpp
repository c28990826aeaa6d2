// The contacts provider's texts.
#include "oequib_contacts.h"

namespace oequib_res {

// IDS_CONTACTS_BUILTIN_ON ends with a space because one of the next two sentences is appended to
// it. IDS_CONTACTS_DEVICE_TOO_OLD has no entry here: its id, 14, is already in the mail table, and
// the module joins both tables.
const qb::StringResource kContactStrings[] = {
    {IDS_CONTACTS_BUILTIN_ON,
     u"The device synchronizes its contacts with %1 on its own for this computer, so Quillbridge does not "
     u"synchronize them. "},
    {IDS_CONTACTS_BUILTIN_OLD, u"Turn that synchronization off on the device to synchronize the Windows Address Book "
                               u"with Quillbridge."},
    {IDS_CONTACTS_BUILTIN_NEW, u"Turn that synchronization off on the device to synchronize Windows Contacts with "
                               u"Quillbridge."},
    {IDS_CONTACTS_TYPE_OLD, u"Windows Address Book"},
    {IDS_CONTACTS_PLURAL, u"Contacts"},
    {IDS_CONTACTS_TYPE_NEW, u"Windows Contacts"},
    {IDS_CONTACTS_CONFLICT_NAME, u"Contact"},
    {IDS_CONTACTS_NO_OPTIONS, u"%1 has no settings to change."},
};
// The header declares the array without a bound, so other files cannot compute this count.
const UINT kContactStringCount = static_cast<UINT>(sizeof(kContactStrings) / sizeof(kContactStrings[0]));

}  // namespace oequib_res
