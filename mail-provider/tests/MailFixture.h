// A fresh world per test with what the mail provider meets on a desktop:
// the mail client installed with an empty store, a partnership with a
// connected device that has the "Message" type enabled on both ends, the
// resource library where the provider looks for it, and a manager's notify
// that records what the provider asks of it.
#pragma once

#include <MailStore.h>
#include <ProviderFixture.h>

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

// One sync-data request as the provider sent it (data copied).
struct SentRequest {
    std::string type;
    BOOL fSet;
    UINT code;
    std::vector<BYTE> data;
};

// The manager's notify of the provider's tests, recording its device
// queries and the sync-data requests.
class CTestNotify : public CManagerNotify {
public:
    explicit CTestNotify(HWND hOwner) : CManagerNotify(hOwner, kTestDevice) {}

    // Codes 3 and 4: the partnership key of the test device; 5: recorded.
    STDMETHOD(QueryDevice)(UINT uCode, LPVOID* ppvData) override;
    // Recorded.
    STDMETHOD(SetStatusText)(LPSTR text) override {
        m_status.push_back(text ? text : "");
        return S_OK;
    }

    std::vector<UINT> m_queries;
    std::vector<SentRequest> m_requests;
    std::vector<std::string> m_status;
};

class MailTest : public ProviderTest<CTestNotify> {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new store of the provider (count 1), not yet initialized.
    IReplStore2* NewStore();
    // The store's folder (GetFolderInfo); the handler goes to the fixture.
    HREPLFLD OpenFolder(IReplStore2* pStore);

    // The desktop's partnership key of the test device (its path under HKCU).
    static std::u16string PartnershipKey();
    // Whether the mail type is enabled in the partnership / registered on the device.
    static void EnableInPartnership(bool enabled);
    static void RegisterOnDevice(bool registered);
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

    qb::DesktopMailStore m_mail;
    FOLDERID m_inbox = 0;
};

// The bytes of a file of a machine (a Windows path there); "(missing)" when
// it cannot be opened.
std::string FileBytes(qb::Machine& machine, const std::u16string& path);

// The object bytes of a mail item.
std::vector<BYTE> ItemBytes(DWORD messageId, DWORD folderId, FILETIME received, DWORD unread);
