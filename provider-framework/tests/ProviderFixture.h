// A desktop provider under test, as the manager holds it: the stores made
// for the test, the handlers its folders handed out, the objects the test
// owns (freed through a store at the end), the manager's notify and the
// window that owns the provider's dialogs. The mail and contacts providers'
// fixtures derive from it; the provider's module object is the one linked
// into the test program, which stands for the provider's library.
#pragma once

#include <desktop/cesvc.h>
#include <desktop/replstore.h>
#include <qb/worldtest.h>
#include <win/windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

// The partnership's local data source in the tests' partnerships.
constexpr const char16_t* kTestSource = u"{6B29FC40-CA47-1067-B31D-00DD010662DA}";

// A partnership's key of synchronized types (under its key), and the
// defaults for new partnerships of a device type (under HKLM).
constexpr const char16_t* kObjects = u"\\Services\\Synchronization\\Objects";
constexpr const char16_t* kSpecial = u"SOFTWARE\\Microsoft\\Windows CE Services\\SpecialDefaults\\";

// The manager's side of IReplNotify for a provider's tests: it records the
// items it is told of and answers the device key queries with the
// partnership key of its device.
class CManagerNotify : public IReplNotify {
public:
    CManagerNotify(HWND hOwner, DWORD deviceId) : m_hOwner(hOwner), m_deviceId(deviceId) {}
    virtual ~CManagerNotify() = default;

    STDMETHOD(QueryInterface)(REFIID, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override { return ++m_cRef; }
    STDMETHOD_(ULONG, Release)() override { return --m_cRef; }  // lives in the fixture
    STDMETHOD(SetStatusText)(LPSTR) override { return S_OK; }
    STDMETHOD_(HWND, GetWindow)(UINT) override { return m_hOwner; }
    // The items become the test's (freed by the fixture).
    STDMETHOD(OnItemNotify)(UINT uCode, LPSTR lpszProgId, LPSTR lpszName, HREPLITEM hItem, ULONG) override;
    // Codes 3 and 4: the partnership key of the device; others E_NOTIMPL.
    STDMETHOD(QueryDevice)(UINT uCode, LPVOID* ppvData) override;

    struct Notification {
        UINT code;
        std::string progId;
        std::string type;
        HREPLITEM item;
    };

    ULONG m_cRef = 1;
    HWND m_hOwner;
    DWORD m_deviceId;
    std::vector<Notification> m_items;
};

// What does not depend on the notify's type.
class DesktopProviderTest : public qb::WorldTest {
protected:
    // After the world's SetUp: a desktop of version 6.0, the resource library
    // where the provider looks for it, the module attached, COM initialized.
    void AttachProvider();
    // Before the world's TearDown: no lock left on the module, which detaches.
    void DetachProvider();

    // A partnership with the test device, connected, `type` enabled in it
    // and registered on the device.
    static void Pair(DWORD device, const char16_t* type);
    static void EnableInPartnership(DWORD device, const char16_t* type, bool enabled);
    static void RegisterOnDevice(const char16_t* type, bool registered);
    // The device side's product key: absent, present without "Version", or with it.
    static void SetDeviceVersion(std::optional<DWORD> version, bool keyPresent = true);
    // The text of a string of the resource library.
    static std::string ResourceText(UINT id);
    // Installs a provider library (with CVWMutils) beside the resource
    // library and loads it through the platform's loader, as the manager does.
    static HMODULE LoadProvider(const char* name);
    // GetStoreInfo's identifier bytes (with the NUL) and its result.
    static HRESULT StoreIdentifier(IReplStore* pStore, std::string* id, UINT* cbStoreId = nullptr);

    // ---- Registration, as the manager sees it ----
    // A partnership's key of synchronized types (its path under HKCU).
    static std::u16string PartnershipObjects(DWORD device);
    // A partnership with a device of `deviceType` on platform version
    // `major`, holding another provider's type `otherType`.
    static void AddPartnership(DWORD device, const char16_t* deviceType, DWORD major, const char16_t* otherType);
    // Calls an export of a loaded library that takes nothing; E_FAIL when it is missing.
    static HRESULT CallExport(HMODULE hModule, const char* name);

    // The store's folder of `type` (GetFolderInfo); the folder and the
    // handler go to the fixture, the handler also to *ppHandler.
    HREPLFLD OpenTypeFolder(IReplStore2* pStore, const char* type, IUnknown** ppHandler = nullptr);
    // Every item of one enumeration (FindFirstItem .. FindItemClose).
    std::vector<HREPLITEM> Enumerate(IReplStore2* pStore, HREPLFLD hFolder);
    // Frees the handles (and those the notify received) at the end.
    void Own(HREPLOBJ h) { m_owned.push_back(h); }

    // The window that owns the provider's dialogs.
    void OpenOwner();
    // Frees what the test owns and what the notify received (any store frees
    // any object: the object destroys itself), releases the handlers and the
    // stores, checks that no reference to the notify is left and deletes it,
    // then destroys the owner window.
    void CloseProvider(CManagerNotify* pNotify);

    HWND m_hOwner = nullptr;
    std::vector<IReplStore2*> m_stores;
    std::vector<HREPLOBJ> m_owned;
    std::vector<IUnknown*> m_handlers;
};

// The fixture with its notify: `Notify` is a CManagerNotify made from the
// owner window.
template <class Notify>
class ProviderTest : public DesktopProviderTest {
protected:
    // The owner window and a fresh notify.
    void OpenManager() {
        OpenOwner();
        m_pNotify = new Notify(m_hOwner);
    }
    // Everything the test holds of the provider, the notify and the window.
    void CloseManager() {
        CloseProvider(m_pNotify);
        m_pNotify = nullptr;
    }
    // Initialize with the fixture's notify.
    HRESULT Initialize(IReplStore2* pStore, UINT uFlags = 0) { return pStore->Initialize(m_pNotify, uFlags); }

    Notify* m_pNotify = nullptr;
};
