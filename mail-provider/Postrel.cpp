// The exports of Postrel: the module surface on the provider framework, the
// registration entry points and the type enable / disable notifications.
#include "MailRegistration.h"
#include "MailStore.h"

#include <ProviderModule.h>

QB_EXPORT BOOL DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) { return ModuleDllMain(hInstance, dwReason); }

QB_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return ModuleGetClassObject(clsid, riid, ppv, CMailStore::Create);
}

QB_EXPORT HRESULT DllCanUnloadNow() { return ModuleCanUnloadNow(); }

QB_EXPORT HRESULT DllRegisterServer() { return RegisterMailProvider(); }

QB_EXPORT HRESULT DllUnregisterServer() { return UnregisterMailProvider(); }

// The user enabled or disabled the type: nothing to do.
QB_EXPORT HRESULT OnSSPEnable(DWORD) { return S_OK; }

QB_EXPORT HRESULT OnSSPDisable(DWORD) { return S_OK; }
