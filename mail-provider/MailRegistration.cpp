/*
 * Describes the mail provider in one constant record and passes it to both the shared register and
 * unregister routines, so the two use identical identifiers.
 */
#include "MailRegistration.h"

#include "MailIds.h"

#include <ProviderRegistration.h>
#include <oequib_mail.h>

namespace {

const PROVIDERREGISTRATION kMailRegistration = {
    POSTREL_CLSID_TEXT, POSTREL_PROGID,   POSTREL_STORE_DESC, POSTREL_OBJTYPE,
    IDS_MAIL_TYPE_OLD,  IDS_MAIL_TYPE_NEW, IDS_MAIL_PLURAL,   MAIL_APP_PATH_KEY,
};

}  // namespace

HRESULT RegisterMailProvider() { return RegisterProvider(kMailRegistration); }

HRESULT UnregisterMailProvider() { return UnregisterProvider(kMailRegistration); }
