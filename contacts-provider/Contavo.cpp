// The exports of Contavo: the module surface on the provider framework, the
// registration entry points and the type enable / disable notification.
#include "ContactRegistration.h"
#include "ContactStore.h"

#include <ProviderModule.h>

QB_EXPORT BOOL DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) { return ModuleDllMain(hInstance, dwReason); }

QB_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return ModuleGetClassObject(clsid, riid, ppv, CContactStore::Create);
}

QB_EXPORT HRESULT DllCanUnloadNow() { return ModuleCanUnloadNow(); }

QB_EXPORT HRESULT DllRegisterServer() { return RegisterContactsProvider(); }

QB_EXPORT HRESULT DllUnregisterServer() { return UnregisterContactsProvider(); }

// The user enabled or disabled the type: nothing to do. One function answers
// both notifications.
QB_EXPORT HRESULT OnSSPEnable(DWORD) { return S_OK; }
QB_EXPORT HRESULT OnSSPDisable(DWORD) __attribute__((alias("OnSSPEnable")));
