// A fresh world per test with what the mail provider meets on a desktop:
// the mail client installed with an empty store, a partnership with a
// connected device that has the "Message" type enabled on both ends, the
// resource library where the provider looks for it, and a manager's notify
// that records what the provider asks of it.
#pragma once

#include <MailStore.h>

#include <desktop/cesvc.h>
#include <desktop/mailstore.h>
#include <desktop/replstore.h>
#include <qb/mailstore.h>
#include <qb/worldtest.h>
#include <MessageSync.h>
#include <qb/ui_script.h>
#include <qb/world.h>
#include <win/windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

constexpr DWORD kTestDevice = 0x00C0FFEE;
constexpr const char16_t* kTestSource = u"{6B29FC40-CA47-1067-B31D-00DD010662DA}";

// One sync-data request as the provider sent it (data copied).
struct SentRequest {
    std::string type;
    BOOL fSet;
    UINT code;
    std::vector<BYTE> data;
};

// The manager's side of IReplNotify for the provider's tests.
class CTestNotify : public IReplNotify {
public:
    explicit CTestNotify(HWND hOwner) : m_hOwner(hOwner) {}
    virtual ~CTestNotify() = default;

    STDMETHOD(QueryInterface)(REFIID, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override { return ++m_cRef; }
    STDMETHOD_(ULONG, Release)() override { return --m_cRef; }  // lives in the fixture
    STDMETHOD(SetStatusText)(LPSTR) override { return S_OK; }
    STDMETHOD_(HWND, GetWindow)(UINT) override { return m_hOwner; }
    STDMETHOD(OnItemNotify)(UINT uCode, LPSTR lpszProgId, LPSTR lpszName, HREPLITEM hItem, ULONG) override;
    // Codes 3 and 4: the partnership key of the test device; 5: recorded.
    STDMETHOD(QueryDevice)(UINT uCode, LPVOID* ppvData) override;

    struct Notification {
        UINT code;
        std::string progId;
        std::string type;
        HREPLITEM item;
    };

    ULONG m_cRef = 1;
    HWND m_hOwner;
    std::vector<Notification> m_items;  // the items become the test's (freed by the fixture)
    std::vector<UINT> m_queries;
    std::vector<SentRequest> m_requests;
};

class MailTest : public qb::WorldTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new store of the provider (count 1), not yet initialized.
    IReplStore2* NewStore();
    // Initialize with the fixture's notify.
    HRESULT Initialize(IReplStore2* pStore, UINT uFlags = 0);
    // The store's folder (GetFolderInfo); the handler goes to the fixture.
    HREPLFLD OpenFolder(IReplStore2* pStore);
    // Every item of one enumeration (FindFirstItem .. FindItemClose).
    std::vector<HREPLITEM> Enumerate(IReplStore2* pStore, HREPLFLD hFolder);
    // GetStoreInfo's identifier bytes (with the NUL) and its result.
    static HRESULT StoreIdentifier(IReplStore* pStore, std::string* id, UINT* cbStoreId = nullptr);
    // Frees the handles (and those the notify received) at the end.
    void Own(HREPLOBJ h) { m_owned.push_back(h); }

    // The desktop's partnership key of the test device (its path under HKCU).
    static std::u16string PartnershipKey();
    // Whether the mail type is enabled in the partnership / registered on the device.
    static void EnableInPartnership(bool enabled);
    static void RegisterOnDevice(bool registered);
    // The device side's product key: absent, present without "Version", or with it.
    static void SetDeviceVersion(std::optional<DWORD> version, bool keyPresent = true);
    // The device's OS version (remote API CeGetVersionEx).
    static void SetDeviceOs(DWORD major, DWORD minor);
    // Runs the calling thread's message loop until no message is left.
    static void PumpMessages();
    // The desktop clock, fixed at a UTC date and time.
    static void SetClock(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0);
    static FILETIME MakeTime(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0);
    // Adds a plain message to a folder of the mail store.
    MESSAGEID AddMessage(FOLDERID folder, const std::string& subject, FILETIME received, bool unread = true);
    // Installs Postrel (with CVWMutils) beside the resource library and loads
    // it through the platform's loader, as the manager does.
    static HMODULE LoadPostrel();
    // The text of a string of the resource library.
    static std::string ResourceText(UINT id);

    qb::DesktopMailStore m_mail;
    FOLDERID m_inbox = 0;
    HWND m_hOwner = nullptr;
    CTestNotify* m_pNotify = nullptr;
    std::vector<IReplStore2*> m_stores;
    std::vector<HREPLOBJ> m_owned;
    std::vector<IUnknown*> m_handlers;
};

// The bytes of a file of a machine (a Windows path there); "(missing)" when
// it cannot be opened.
std::string FileBytes(qb::Machine& machine, const std::u16string& path);

// The object bytes of a mail item.
std::vector<BYTE> ItemBytes(DWORD messageId, DWORD folderId, FILETIME received, DWORD unread);
