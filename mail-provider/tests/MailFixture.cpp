/*
 * Builds and takes down the world in which the mail provider's tests run, and supplies their
 * helpers. Set-up goes from the base world to the provider, the mail client, the pairing and at
 * last the manager; tear-down closes the manager first and checks for Simple MAPI leaks before the
 * provider is detached. The test notify stands in front of the manager's own: it notes each query
 * code, answers sync-data requests itself and passes other codes on. The free functions at the end
 * turn a mail item or a file into bytes that a test can compare.
 */
#include "MailFixture.h"

#include <MailItem.h>
#include <ProviderModule.h>

#include <desktop/rapi.h>
#include <desktop/smapi.h>
#include <qb/mailstore.h>
#include <qb/modules.h>
#include <qb/partnership.h>
#include <qb/registry.h>
#include <qb/smapi.h>
#include <qb/text.h>
#include <qb/world.h>

#include <cstring>

// The code is recorded before the branch, so m_queries also holds the sync-data queries, while
// m_requests holds just their contents.
STDMETHODIMP CTestNotify::QueryDevice(UINT uCode, LPVOID* ppvData) {
    m_queries.push_back(uCode);
    if (uCode == QDC_SYNC_DATA) {
        // For this code the argument is the address of a request structure and not a place for an
        // answer, hence the cast.
        auto* pRequest = reinterpret_cast<SDREQUEST*>(ppvData);
        SentRequest sent{pRequest->szObjType, pRequest->fSet, pRequest->uCode, {}};
        // The bytes are copied so that the record does not depend on the caller's buffer after the
        // call. Without a data pointer the copy stays empty, whatever cbData says.
        if (pRequest->lpData) sent.data.assign(pRequest->lpData, pRequest->lpData + pRequest->cbData);
        m_requests.push_back(std::move(sent));
        return S_OK;
    }
    return CManagerNotify::QueryDevice(uCode, ppvData);
}

void MailTest::SetUp() {
    // A fatal assertion returns only from the function it stands in; the wrapper makes SetUp stop
    // too when a base step fails.
    ASSERT_NO_FATAL_FAILURE(WorldTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(AttachProvider());
    LoadLibraryW(u"rapi.dll");
    qb::ui::ResetScript();

    ASSERT_EQ(qb::DesktopMailStore::Install(qb::MailClientSetup{}, &m_mail), S_OK);
    m_inbox = m_mail.SpecialFolder(FOLDER_INBOX);
    ASSERT_NE(m_inbox, 0u);

    ASSERT_NO_FATAL_FAILURE(Pair(kTestDevice, u"Message"));
    OpenManager();
}

// The leak counts are read after the manager is closed, so what closing releases is not reported.
// They are expectations rather than assertions, so the remaining tear-down runs even when one
// fails.
void MailTest::TearDown() {
    CloseManager();
    EXPECT_EQ(qb::SimpleMapiSessionCount(), 0u) << "a Simple MAPI session stayed open";
    EXPECT_EQ(qb::SimpleMapiLiveBuffers(), 0u) << "a Simple MAPI buffer was not freed";
    DetachProvider();
    // Replaces the fixture's store by an empty one while the world it belongs to still exists.
    m_mail = qb::DesktopMailStore();
    WorldTest::TearDown();
}

IReplStore2* MailTest::NewStore() {
    // The cast is not checked at run time and relies on Create returning an object that implements
    // IReplStore2.
    auto* pStore = static_cast<IReplStore2*>(CMailStore::Create());
    m_stores.push_back(pStore);
    return pStore;
}

HREPLFLD MailTest::OpenFolder(IReplStore2* pStore) { return OpenTypeFolder(pStore, "Message"); }

std::u16string MailTest::PartnershipKey() { return qb::PartnershipKeyPath(kTestDevice); }

void MailTest::EnableInPartnership(bool enabled) {
    DesktopProviderTest::EnableInPartnership(kTestDevice, u"Message", enabled);
}

void MailTest::RegisterOnDevice(bool registered) { DesktopProviderTest::RegisterOnDevice(u"Message", registered); }

void MailTest::SetDeviceOs(DWORD major, DWORD minor) { qb::Device().SetVersion(major, minor); }

void MailTest::PumpMessages() {
    MSG msg;
    // PeekMessageW returns at once on an empty queue, where GetMessageW would wait. Messages that
    // a handler posts meanwhile are dispatched in the same loop.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

FILETIME MailTest::MakeTime(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
    SYSTEMTIME st = {};
    st.wYear = year;
    st.wMonth = month;
    st.wDay = day;
    st.wHour = hour;
    st.wMinute = minute;
    st.wSecond = second;
    FILETIME ft = {};
    // A date that does not exist, such as month 13, makes the conversion fail and leaves the zero
    // time set above.
    SystemTimeToFileTime(&st, &ft);
    return ft;
}

void MailTest::SetClock(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
    const FILETIME ft = MakeTime(year, month, day, hour, minute, second);
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    qb::Desktop().SetClock(static_cast<ULONGLONG>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
}

MESSAGEID MailTest::AddMessage(FOLDERID folder, const std::string& subject, FILETIME received, bool unread) {
    qb::MailFields fields;
    fields.from = {"Ann", "ann@example.com"};
    fields.to = {{"", "user@example.com"}};
    fields.subject = subject;
    fields.text = "Text of " + subject;
    qb::AddOptions options;
    options.unread = unread;
    options.received = received;
    MESSAGEID id = 0;
    EXPECT_EQ(m_mail.AddMessage(folder, fields, options, &id), S_OK);
    return id;
}

HMODULE MailTest::LoadPostrel() { return LoadProvider("Postrel"); }

std::vector<BYTE> ItemBytes(DWORD messageId, DWORD folderId, FILETIME received, DWORD unread) {
    CMailItem item(nullptr);
    item.Set(messageId, folderId, received, unread);
    // The first call passes null to learn the size, the second writes into a buffer of that size.
    // The parentheses matter: they ask for that many bytes, where braces would make a single
    // element.
    std::vector<BYTE> bytes(item.ObjectToBytes(nullptr));
    item.ObjectToBytes(bytes.data());
    return bytes;
}

// The path is resolved on the given machine for as long as the scope lives. An empty file gives an
// empty string, so a test can tell it from one that cannot be opened.
std::string FileBytes(qb::Machine& machine, const std::u16string& path) {
    qb::MachineScope scope(machine);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "(missing)";
    std::string bytes(GetFileSize(h, nullptr), '\0');
    DWORD read = 0;
    if (!bytes.empty()) ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    CloseHandle(h);
    return bytes;
}
