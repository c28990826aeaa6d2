// Registration of the contacts provider: the procedure both providers share
// (ProviderRegistration.h) with the contacts provider's identities.
#pragma once

#include <win/windows.h>

// DllRegisterServer / DllUnregisterServer bodies; always S_OK.
HRESULT RegisterContactsProvider();
HRESULT UnregisterContactsProvider();
