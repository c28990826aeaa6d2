// CDayvexModule: the server module. Counts live objects and server locks,
// serves the one creatable class (the manager), and registers the server:
// the AppID script (REGISTRY 101), the manager script (REGISTRY 102) and the
// type library (TYPELIB 1).
#pragma once

#include <win/windows.h>

#define IDS_PROJNAME 100
#define IDR_DAYVEX_APPID 101
#define IDR_DAYVEXMANAGER 102
#define IDR_TYPELIB 1

class CDayvexModule {
public:
    CDayvexModule() = default;
    CDayvexModule(const CDayvexModule&) = delete;
    CDayvexModule& operator=(const CDayvexModule&) = delete;
    virtual ~CDayvexModule() = default;

    // Live objects (managers, collections, items, class factories).
    LONG Lock() noexcept { return InterlockedIncrement(&m_cObjects); }
    LONG Unlock() noexcept { return InterlockedDecrement(&m_cObjects); }
    // IClassFactory::LockServer.
    LONG LockServer(BOOL lock) noexcept {
        return lock ? InterlockedIncrement(&m_cLocks) : InterlockedDecrement(&m_cLocks);
    }
    bool CanUnload() const noexcept;

    // The library's own handle (resources, path).
    HINSTANCE Instance() noexcept;
    // The library's full path; empty when it cannot be had.
    HRESULT ModulePath(WCHAR (&path)[MAX_PATH]) noexcept;

    HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) noexcept;
    HRESULT RegisterServer() noexcept;
    HRESULT UnregisterServer() noexcept;

private:
    HRESULT UpdateRegistryFromResource(UINT id, bool doRegister) noexcept;

    LONG m_cObjects = 0;
    LONG m_cLocks = 0;
    HINSTANCE m_hInstance = nullptr;
};

extern CDayvexModule g_DayvexModule;
