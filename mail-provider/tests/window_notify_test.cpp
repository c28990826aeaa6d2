// The store notification window: changes in the mail store's Inbox reach
// the manager as item notifications once the folder's thread pumps its
// messages.
#include "MailFixture.h"

#include <MailFolder.h>
#include <MailItem.h>
#include <WndHidden.h>

#include <qb/world.h>

#include <algorithm>

namespace {

// Checks how Inbox changes travel from the mail store to the manager. SetUp opens a store and the
// Inbox folder after fixing the clock, so times can be compared exactly. The tests change mail
// through m_mail, and PumpMessages then lets the folder's window turn waiting changes into entries
// in m_pNotify, so results are read only after pumping. That list grows over a test unless the
// test clears it. The last test instead follows the window's own registration and its end.
class WindowTest : public MailTest {
protected:
    void SetUp() override {
        MailTest::SetUp();
        SetClock(2026, 5, 10, 12);
        m_pStore = NewStore();
        ASSERT_EQ(Initialize(m_pStore), S_OK);
        m_hFolder = OpenFolder(m_pStore);
    }
    // The bounds-checked at() makes a missing notification throw instead of reading past the list.
    const CMailItem* Item(size_t i) const { return CMailItem::FromHandle(m_pNotify->m_items.at(i).item); }

    IReplStore2* m_pStore = nullptr;
    HREPLFLD m_hFolder = nullptr;
};

}  // namespace

TEST_F(WindowTest, NewReadUnreadAndDeletedMessagesBecomeItemNotifications) {
    // One second before the fixture's clock, so the received time and the time now can be told
    // apart below.
    const FILETIME received = MakeTime(2026, 5, 10, 11, 59, 59);
    const MESSAGEID id = AddMessage(m_inbox, "new", received);
    PumpMessages();
    ASSERT_EQ(m_pNotify->m_items.size(), 1u);
    EXPECT_EQ(m_pNotify->m_items[0].code, RNC_CREATED);
    EXPECT_EQ(m_pNotify->m_items[0].progId, "VX.WinCE.OE.4");
    EXPECT_EQ(m_pNotify->m_items[0].type, "Message");
    EXPECT_EQ(Item(0)->GetMessageId(), id);
    EXPECT_EQ(Item(0)->GetFolderId(), m_inbox);
    EXPECT_EQ(Item(0)->GetUnread(), 1u);
    EXPECT_EQ(CompareFileTime(&Item(0)->GetReceivedTime(), &received), 0);

    ASSERT_EQ(m_mail.SetRead(id, true), S_OK);
    PumpMessages();
    // The list was not cleared, so the creation stays at index 0 and this change lands at index 1.
    ASSERT_EQ(m_pNotify->m_items.size(), 2u);
    EXPECT_EQ(m_pNotify->m_items[1].code, RNC_MODIFIED);
    EXPECT_EQ(Item(1)->GetUnread(), 0u);

    // Time moves on before the deletion, so the stamp expected below is neither the received time
    // nor the clock value set at the start.
    qb::Desktop().AdvanceClock(10000000);
    ASSERT_EQ(m_mail.Remove(id), S_OK);
    PumpMessages();
    ASSERT_EQ(m_pNotify->m_items.size(), 3u);
    EXPECT_EQ(m_pNotify->m_items[2].code, RNC_DELETED);
    EXPECT_EQ(Item(2)->GetMessageId(), id);
    EXPECT_EQ(Item(2)->GetFolderId(), m_inbox);
    EXPECT_EQ(Item(2)->GetUnread(), 0u);
    // CompareFileTime returns 1 when its first time is the later one.
    EXPECT_EQ(CompareFileTime(&Item(2)->GetReceivedTime(), &received), 1) << "a deleted message carries the time now";
    // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    const ULONGLONG at = static_cast<ULONGLONG>(Item(2)->GetReceivedTime().dwHighDateTime) << 32 |
                         Item(2)->GetReceivedTime().dwLowDateTime;
    EXPECT_EQ(at, qb::Desktop().NowFileTime());
}

TEST_F(WindowTest, AWholeFolderMarkOnlyMarksTheFolderChanged) {
    AddMessage(m_inbox, "a", MakeTime(2026, 5, 10));
    PumpMessages();
    // Each handle goes to Own before clear() drops the list's copy of it.
    for (auto& n : m_pNotify->m_items) Own(n.item);
    m_pNotify->m_items.clear();
    BOOL fChanged = FALSE;
    m_pStore->IsFolderChanged(m_hFolder, &fChanged);
    // Asked twice because the first answer may still reflect the message added above; only the
    // second must be FALSE, which gives the folder mark a known starting point.
    m_pStore->IsFolderChanged(m_hFolder, &fChanged);
    ASSERT_FALSE(fChanged);

    ASSERT_EQ(m_mail.SetFolderRead(m_inbox, true), S_OK);
    PumpMessages();
    // Marking the whole folder yields no item notification; the change shows only through
    // IsFolderChanged.
    EXPECT_TRUE(m_pNotify->m_items.empty());
    m_pStore->IsFolderChanged(m_hFolder, &fChanged);
    EXPECT_TRUE(fChanged);
}

TEST_F(WindowTest, NothingIsReportedOnceTheManagerReleasedTheNotify) {
    ASSERT_EQ(m_pStore->ReportStatus(nullptr, nullptr, RSC_RELEASE, 0), S_OK);
    const MESSAGEID id = AddMessage(m_inbox, "late", MakeTime(2026, 5, 10));
    ASSERT_EQ(m_mail.Remove(id), S_OK);
    PumpMessages();
    EXPECT_TRUE(m_pNotify->m_items.empty());
    // One remaining reference shows that the release also gave up the store's hold on the object,
    // besides silencing it.
    EXPECT_EQ(m_pNotify->m_cRef, 1u);
}

TEST_F(WindowTest, MessagesOfOtherFoldersAndOtherMapsAreNotHandled) {
    FOLDERID other = 0;
    ASSERT_EQ(m_mail.CreateFolder(FOLDERID_ROOT, "Archive", &other), S_OK);
    AddMessage(other, "elsewhere", MakeTime(2026, 5, 10));
    PumpMessages();
    EXPECT_TRUE(m_pNotify->m_items.empty());

    CWndHidden window(nullptr);
    LRESULT result = 0;
    // Both calls pass the same message and differ only in the last argument, the message map: map
    // 1 leaves it unhandled, map 0 takes it.
    EXPECT_FALSE(window.ProcessWindowMessage(nullptr, WM_STORE_NEWMSGS, 1, 0, result, 1));
    EXPECT_TRUE(window.ProcessWindowMessage(nullptr, WM_STORE_NEWMSGS, 1, 0, result, 0));
}

TEST_F(WindowTest, TheFolderUnregistersItsWindowWhenItGoes) {
    ASSERT_EQ(m_mail.RegisteredWindows(m_inbox).size(), 1u);
    // The handle is kept from before the folder is freed, because afterwards the registration list
    // no longer supplies it.
    HWND hwnd = m_mail.RegisteredWindows(m_inbox)[0];
    EXPECT_FALSE(IsWindowVisible(hwnd));
    WCHAR title[64] = {};
    GetWindowTextW(hwnd, title, 64);
    EXPECT_EQ(std::u16string(title), u"{2BB830CC-B66C-4ca8-BBF8-34E03CD405BE}");
    m_pStore->FreeObject(m_hFolder);
    // The folder is already freed, so its handle leaves the fixture's list of owned objects. The
    // erase relies on the handle being in that list.
    m_owned.erase(std::find(m_owned.begin(), m_owned.end(), m_hFolder));
    EXPECT_TRUE(m_mail.RegisteredWindows(m_inbox).empty());
    EXPECT_FALSE(IsWindow(hwnd));
}
