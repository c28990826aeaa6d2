/*
 * Answers the four entry points that COM calls on an in-process server, each export handing
 * straight to the global g_DayvexModule. Class requests produce a factory for the manager class
 * alone, while registration runs two registry scripts and then the type library, with removal
 * undoing them through the same helper. Everything that needs the library's path goes through
 * ModulePath, which relies on a module handle looked up once and kept. Unloading is judged from
 * the object and lock counts kept in the module object.
 */
#include "DayvexModule.h"

#include "ComGuard.h"
#include "DayvexClassFactory.h"
#include "IDayvex.h"

#include <atl/registrar.h>

CDayvexModule g_DayvexModule;

bool CDayvexModule::CanUnload() const noexcept {
    LONG objects = m_cObjects, locks = m_cLocks;
    return objects == 0 && locks == 0;
}

HINSTANCE CDayvexModule::Instance() noexcept {
    if (!m_hInstance) {
        HMODULE self = nullptr;
        // The address of this global object lies inside the library's image, which is how the
        // system finds the module. The handle is taken without raising the load count, so it must
        // not be freed.
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCWSTR>(this), &self))
            m_hInstance = self;
    }
    return m_hInstance;
}

HRESULT CDayvexModule::ModulePath(WCHAR (&path)[MAX_PATH]) noexcept {
    path[0] = 0;
    HINSTANCE self = Instance();
    if (!self) return E_UNEXPECTED;
    DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
    // A return equal to MAX_PATH means the path was cut short, and 0 means the call failed. Both
    // leave an empty string, so a caller never sees a partial path.
    if (n == 0 || n >= MAX_PATH) {
        path[0] = 0;
        return HRESULT_FROM_WIN32(n ? ERROR_INSUFFICIENT_BUFFER : GetLastError());
    }
    return S_OK;
}

HRESULT CDayvexModule::GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // No proxy/stub code: the interfaces marshal through the type library.
    if (clsid != CLSID_DayvexManager) return CLASS_E_CLASSNOTAVAILABLE;
    return ComGuard([&] {
        CDayvexClassFactory* factory = new CDayvexClassFactory();
        HRESULT hr = factory->QueryInterface(riid, ppv);
        // Drops the creation reference: after a successful query the caller's reference keeps the
        // factory alive, after a failed one the factory goes away here.
        factory->Release();
        return hr;
    });
}

HRESULT CDayvexModule::UpdateRegistryFromResource(UINT id, bool doRegister) noexcept {
    return ComGuard([&] {
        WCHAR path[MAX_PATH];
        HRESULT hr = ModulePath(path);
        if (FAILED(hr)) return hr;
        ATL::CRegObject registrar;
        // The replacements must be in place before the script runs, since it is expanded with
        // them.
        hr = registrar.AddReplacement(u"MODULE", path);
        if (SUCCEEDED(hr)) hr = registrar.AddReplacement(u"APPID", APPID_DayvexText);
        if (FAILED(hr)) return hr;
        return doRegister ? registrar.ResourceRegister(path, id, u"REGISTRY")
                          : registrar.ResourceUnregister(path, id, u"REGISTRY");
    });
}

HRESULT CDayvexModule::RegisterServer() noexcept {
    HRESULT hr = UpdateRegistryFromResource(IDR_DAYVEX_APPID, true);
    if (SUCCEEDED(hr)) hr = UpdateRegistryFromResource(IDR_DAYVEXMANAGER, true);
    if (FAILED(hr)) return hr;
    WCHAR path[MAX_PATH];
    hr = ModulePath(path);
    if (FAILED(hr)) return hr;
    ITypeLib* typeLib = nullptr;
    hr = LoadTypeLib(path, &typeLib);
    if (FAILED(hr)) return hr;
    // The help folder is the library's own folder.
    WCHAR helpDir[MAX_PATH];
    // PathRemoveFileSpecW cuts its argument in place, and the full path is still needed for
    // RegisterTypeLib.
    lstrcpynW(helpDir, path, MAX_PATH);
    PathRemoveFileSpecW(helpDir);
    // Registering the type library also records the three dual interfaces as
    // marshalled by the universal marshaler through it.
    hr = RegisterTypeLib(typeLib, path, helpDir);
    typeLib->Release();
    return hr;
}

HRESULT CDayvexModule::UnregisterServer() noexcept {
    HRESULT hr = UpdateRegistryFromResource(IDR_DAYVEX_APPID, false);
    if (SUCCEEDED(hr)) hr = UpdateRegistryFromResource(IDR_DAYVEXMANAGER, false);
    if (FAILED(hr)) return hr;
    // Removal goes by identity instead of loading the library, so these constants must agree with
    // the type library that was registered.
    return UnRegisterTypeLib(LIBID_DayvexLib, DAYVEXLIB_MAJOR, DAYVEXLIB_MINOR, DAYVEXLIB_LCID, SYS_WIN32);
}

// ---- Exports (ordinals 1 to 4) ---------------------------------------------------

QB_EXPORT HRESULT DllCanUnloadNow() { return g_DayvexModule.CanUnload() ? S_OK : S_FALSE; }

QB_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return g_DayvexModule.GetClassObject(rclsid, riid, ppv);
}

QB_EXPORT HRESULT DllRegisterServer() { return g_DayvexModule.RegisterServer(); }

QB_EXPORT HRESULT DllUnregisterServer() { return g_DayvexModule.UnregisterServer(); }
