// The store side of a session with the desktop manager's stand-in: a
// message that arrives in the Inbox while the manager is connected reaches
// it as an item notification, and the identities it keeps are the store's
// next time. (The packet half, both ways, is the handler's session test.)
#include "MailFixture.h"

#include <DesktopSession.h>
#include <qb/text.h>
#include <qb/world.h>


namespace {

const char kEml[] =
    "From: Ann <ann@example.com>\r\n"
    "To: user@example.com\r\n"
    "Subject: Arrives during the session\r\n"
    "Date: Sun, 10 May 2026 11:00:00 +0000\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Hello.\r\n";

class SessionTest : public MailTest {
protected:
    void SetUp() override {
        MailTest::SetUp();
        SetClock(2026, 5, 10, 12);
        m_hModule = LoadPostrel();
        ASSERT_NE(m_hModule, nullptr);
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m_hModule, "DllRegisterServer"));
        ASSERT_EQ(reg(), S_OK);
    }
    void TearDown() override {
        if (m_hModule) FreeLibrary(m_hModule);
        MailTest::TearDown();
    }
    qb::harness::SessionResult Run(std::function<void()> whileConnected = {}) {
        qb::harness::SessionOptions options;
        options.deviceId = kTestDevice;
        options.objectType = "Message";
        options.whileConnected = std::move(whileConnected);
        return qb::harness::DesktopSession(options).Run();
    }
    HMODULE m_hModule = nullptr;
};

DWORD MessageIdOf(const qb::harness::Bytes& bytes) {
    return bytes.size() >= 18 ? static_cast<DWORD>(bytes[14] | bytes[15] << 8 | bytes[16] << 16 | bytes[17] << 24) : 0;
}

}  // namespace

TEST_F(SessionTest, ANewMessageDuringTheSessionReachesTheManager) {
    const MESSAGEID before = AddMessage(m_inbox, "before", MakeTime(2026, 5, 10, 9));
    MESSAGEID arrived = 0;
    const auto first = Run([&] {
        qb::AddOptions options;
        options.received = MakeTime(2026, 5, 10, 11, 30);
        ASSERT_EQ(m_mail.AddMessage(m_inbox, std::string_view(kEml, sizeof kEml - 1), options, &arrived), S_OK);
    });
    ASSERT_EQ(first.hr, S_OK) << first.Summary();
    ASSERT_EQ(first.notifications.size(), 1u) << first.Summary();
    EXPECT_EQ(first.notifications[0].code, RNC_CREATED);
    EXPECT_EQ(first.notifications[0].progId, "VX.WinCE.OE.4");
    EXPECT_EQ(first.notifications[0].type, "Message");
    ASSERT_EQ(first.desktop.added.size(), 2u) << first.Summary();
    EXPECT_EQ(MessageIdOf(first.desktop.added[0]), before);
    EXPECT_EQ(MessageIdOf(first.desktop.added[1]), arrived);
    const std::string identity = m_mail.Identity();
    EXPECT_EQ(first.storeId, qb::harness::Bytes(identity.c_str(), identity.c_str() + identity.size() + 1));
    EXPECT_EQ(first.canUnloadNow, S_OK);
    EXPECT_EQ(first.notifyRefsLeft, 0u);

    // Next time both are known and nothing changed.
    const auto second = Run();
    ASSERT_EQ(second.hr, S_OK) << second.Summary();
    EXPECT_TRUE(second.restored);
    EXPECT_EQ(second.restoredItems, 2u);
    EXPECT_TRUE(second.desktop.added.empty());
    EXPECT_TRUE(second.desktop.changed.empty());
    EXPECT_EQ(second.desktop.unchanged, 2u);

    // Read on the desktop: changed next time.
    ASSERT_EQ(m_mail.SetRead(arrived, true), S_OK);
    const auto third = Run();
    ASSERT_EQ(third.desktop.changed.size(), 1u) << third.Summary();
    EXPECT_EQ(MessageIdOf(third.desktop.changed[0]), arrived);
}
