/*
 * Registers and unregisters the contacts provider through the shared procedure, with one constant
 * record behind both directions, so that removal works on the same identities as registration.
 */
#include "ContactRegistration.h"

#include "ContactIds.h"

#include <ProviderRegistration.h>
#include <oequib_contacts.h>

namespace {

const PROVIDERREGISTRATION kContactsRegistration = {
    CONTAVO_CLSID_TEXT,    CONTAVO_PROGID,        CONTAVO_STORE_DESC,  CONTAVO_OBJTYPE,
    IDS_CONTACTS_TYPE_OLD, IDS_CONTACTS_TYPE_NEW, IDS_CONTACTS_PLURAL, WAB_APP_PATH_KEY,
};

}  // namespace

HRESULT RegisterContactsProvider() { return RegisterProvider(kContactsRegistration); }

HRESULT UnregisterContactsProvider() { return UnregisterProvider(kContactsRegistration); }
