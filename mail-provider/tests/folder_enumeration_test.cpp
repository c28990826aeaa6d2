// The mail folder: which messages it enumerates, the age window, the change
// and validity tests, and the enumeration's queue when the manager stops
// early.
#include "MailFixture.h"

#include <MailFolder.h>
#include <MailItem.h>

#include <qb/registry.h>
#include <qb/world.h>


namespace {

// Keeps the order and any duplicates of the handles, so comparing the result with a list checks
// sequence and repetition as well as membership. The handles are only read here and stay with
// whoever holds them.
std::vector<DWORD> MessageIds(const std::vector<HREPLITEM>& items) {
    std::vector<DWORD> ids;
    for (HREPLITEM h : items) ids.push_back(CMailItem::FromHandle(h)->GetMessageId());
    return ids;
}

// Sets the age window of the partnership before the folder opens.
void SetDays(HKEY hRoot, const std::u16string& partnership, DWORD days) {
    // A fatal assertion leaves only this helper. The calling test is marked failed but runs on
    // with the window it had before.
    ASSERT_EQ(qb::RegSetDword(qb::Desktop(), hRoot, partnership + u"\\VX.WinCE.OE.4", u"Days", days), ERROR_SUCCESS);
}

// Gives each test an initialised store but no open folder, so a test can still set the clock, the
// age window and the messages before it opens one.
class FolderTest : public MailTest {
protected:
    void SetUp() override {
        MailTest::SetUp();
        m_pStore = NewStore();
        ASSERT_EQ(Initialize(m_pStore), S_OK);
    }
    IReplStore2* m_pStore = nullptr;
};

}  // namespace

TEST_F(FolderTest, IsItemReplicatedFollowsTheAgeWindowOnTheClock) {
    struct Row {
        const char* name;
        DWORD days;
        FILETIME received;
        BOOL expected;
    };
    // The time of day matters. Exactly 72 hours back would be 7 May at 10:30, which would drop the
    // first row; a cut-off at midnight of 7 May keeps it.
    SetClock(2026, 5, 10, 10, 30);
    // 200000 days are about 547 years, so that cut-off would lie before 1601, where FILETIME
    // starts. 21350400 days of 864,000,000,000 ticks come to just over 2^64; cut to 64 bits the
    // span would be about 1.8 days, and the message of 1700 would wrongly look too old.
    const Row rows[] = {
        {"three days: from midnight of the third day back", 3, MakeTime(2026, 5, 7), TRUE},
        {"three days: a minute before that midnight", 3, MakeTime(2026, 5, 6, 23, 59), FALSE},
        {"no window: however old", 0, MakeTime(1601, 1, 1), TRUE},
        {"one day", 1, MakeTime(2026, 5, 9), TRUE},
        {"one day, older", 1, MakeTime(2026, 5, 8, 23, 59, 59), FALSE},
        {"a window reaching before the epoch keeps everything", 200000, MakeTime(1601, 1, 1), TRUE},
        {"a window whose span passes 64 bits keeps everything", 0xFFFFFFFF, MakeTime(1601, 1, 1), TRUE},
        {"a span that wraps in 64 bits is not a recent cut-off", 21350400, MakeTime(1700, 1, 1), TRUE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The value is written before the folder is opened, and each row opens a folder of its
        // own, so no row sees the window of the one before.
        SetDays(HKEY_CURRENT_USER, PartnershipKey(), row.days);
        HREPLFLD hFolder = nullptr;
        IUnknown* pHandler = nullptr;
        ASSERT_EQ(m_pStore->GetFolderInfo(const_cast<LPSTR>("Message"), &hFolder, &pHandler), S_OK);
        // This test adds no message to the store. The item is made from bytes alone, so the answer
        // rests on the received time it carries.
        std::vector<BYTE> bytes = ItemBytes(1, m_inbox, row.received, 0);
        HREPLITEM hItem = m_pStore->BytesToObject(bytes.data(), 26);
        EXPECT_EQ(m_pStore->IsItemReplicated(hFolder, hItem), row.expected);
        m_pStore->FreeObject(hItem);
        m_pStore->FreeObject(hFolder);
        if (pHandler) pHandler->Release();
    }
}

TEST_F(FolderTest, EnumeratesEveryInboxFolderInWalkOrderSkippingDeletedAndOldMessages) {
    SetClock(2026, 5, 10, 12);
    // Account inbox has the Inbox type but sits below Projects, which has not. The walk must
    // therefore go down through a folder whose own messages it skips.
    FOLDERID projects = 0, nested = 0, other = 0;
    ASSERT_EQ(m_mail.CreateFolder(m_inbox, "Projects", &projects), S_OK);
    ASSERT_EQ(m_mail.CreateFolder(projects, "Account inbox", &nested, FOLDER_INBOX), S_OK);
    ASSERT_EQ(m_mail.CreateFolder(FOLDERID_ROOT, "Archive", &other), S_OK);

    const MESSAGEID a = AddMessage(m_inbox, "a", MakeTime(2026, 5, 9));
    // No day count is written in this test. The window in force must keep 9 May and drop 1 April,
    // seen from noon on 10 May.
    AddMessage(m_inbox, "old", MakeTime(2026, 4, 1));
    const MESSAGEID deleted = AddMessage(m_inbox, "deleted", MakeTime(2026, 5, 9));
    // The message is marked and not removed, so it is still in the store and the enumeration has
    // to look at its state to leave it out.
    ASSERT_EQ(m_mail.SetState(deleted, MSG_DELETED, MSG_DELETED), S_OK);
    AddMessage(projects, "in a user folder", MakeTime(2026, 5, 9));
    AddMessage(other, "elsewhere", MakeTime(2026, 5, 9));
    const MESSAGEID b = AddMessage(nested, "b", MakeTime(2026, 5, 10), false);
    const MESSAGEID c = AddMessage(m_inbox, "c", MakeTime(2026, 5, 10));

    HREPLFLD hFolder = OpenFolder(m_pStore);
    const std::vector<HREPLITEM> items = Enumerate(m_pStore, hFolder);
    // The old and the deleted message are left out, as are the messages of
    // folders that are not of the Inbox type.
    EXPECT_EQ(MessageIds(items), (std::vector<DWORD>{a, c, b}));
    ASSERT_EQ(items.size(), 3u);
    const CMailItem* pB = CMailItem::FromHandle(items[2]);
    EXPECT_EQ(pB->GetFolderId(), nested);
    // b was added with false as the last argument and a without it, so the two items differ in
    // their unread value.
    EXPECT_EQ(pB->GetUnread(), 0u);
    EXPECT_EQ(CMailItem::FromHandle(items[0])->GetUnread(), 1u);
}

TEST_F(FolderTest, AnEnumerationClosedEarlyNeitherLeaksNorRepeatsItems) {
    SetClock(2026, 5, 10, 12);
    std::vector<DWORD> all;
    // Ids are collected in the order of adding, which is also the order expected back, since all
    // five lie in one folder.
    for (int i = 0; i < 5; ++i) all.push_back(AddMessage(m_inbox, "m" + std::to_string(i), MakeTime(2026, 5, 10)));
    HREPLFLD hFolder = OpenFolder(m_pStore);

    // The manager takes two items and closes the enumeration.
    HREPLITEM hItem = nullptr;
    BOOL fExist = FALSE;
    ASSERT_EQ(m_pStore->FindFirstItem(hFolder, &hItem, &fExist), S_OK);
    ASSERT_TRUE(fExist);
    // An item that was handed out belongs to the caller and outlives the enumeration. Closing
    // deals with the ones still queued.
    Own(hItem);
    ASSERT_EQ(m_pStore->FindNextItem(hFolder, &hItem, &fExist), S_OK);
    Own(hItem);
    ASSERT_EQ(m_pStore->FindItemClose(hFolder), S_OK);

    // The next pass hands out every message exactly once; the three left
    // queued are gone (the leak check of the sanitizer build sees them).
    std::vector<DWORD> second = MessageIds(Enumerate(m_pStore, hFolder));
    // Had the three unused items stayed queued, this pass would return them besides the full five,
    // and the list would be longer than five or out of order.
    EXPECT_EQ(second, all);

    // A folder destroyed with items queued frees them.
    HREPLFLD hOther = nullptr;
    IUnknown* pHandler = nullptr;
    ASSERT_EQ(m_pStore->GetFolderInfo(const_cast<LPSTR>("Message"), &hOther, &pHandler), S_OK);
    // Five messages, one taken: four are still queued when the folder is freed below, and
    // FindItemClose is deliberately not called first.
    ASSERT_EQ(m_pStore->FindFirstItem(hOther, &hItem, &fExist), S_OK);
    Own(hItem);
    m_pStore->FreeObject(hOther);
    pHandler->Release();
}

TEST_F(FolderTest, ChangeAndValidityFollowTheStore) {
    SetClock(2026, 5, 10, 12);
    const MESSAGEID id = AddMessage(m_inbox, "m", MakeTime(2026, 5, 10));
    HREPLFLD hFolder = OpenFolder(m_pStore);
    // Builds a snapshot of a message as the manager might hold it. The unread value and the time
    // are free to disagree with the store, which is what the comparisons below need.
    auto item = [&](DWORD messageId, DWORD unread, FILETIME received) {
        std::vector<BYTE> bytes = ItemBytes(messageId, m_inbox, received, unread);
        HREPLITEM h = m_pStore->BytesToObject(bytes.data(), 26);
        Own(h);
        return h;
    };
    const FILETIME now = MakeTime(2026, 5, 10);
    HREPLITEM hUnread = item(id, 1, now);
    HREPLITEM hRead = item(id, 0, now);
    HREPLITEM hUnreadLater = item(id, 1, MakeTime(2026, 5, 10, 11));

    EXPECT_FALSE(m_pStore->IsItemChanged(hFolder, hUnread, nullptr)) << "unread on both sides";
    // With no second item the snapshot is compared with the message as the store has it now. That
    // message is unread, so the read snapshot counts as changed. With two items, as below, they
    // are compared with each other.
    EXPECT_TRUE(m_pStore->IsItemChanged(hFolder, hRead, nullptr));
    EXPECT_FALSE(m_pStore->IsItemChanged(hFolder, hUnread, hUnreadLater)) << "received times are not compared";
    EXPECT_TRUE(m_pStore->IsItemChanged(hFolder, hUnread, hRead));
    EXPECT_EQ(m_pStore->IsValidObject(hFolder, hUnread, 0), S_OK);
    // An id the store does not know gives a different code from a message that exists but is too
    // old or deleted; the latter two both give SYNC_E_OBJECT_GONE.
    EXPECT_EQ(m_pStore->IsValidObject(hFolder, item(0x7FFFFFF0, 0, now), 0), SYNC_E_OBJECT_UNREADABLE);
    EXPECT_EQ(m_pStore->IsValidObject(hFolder, item(id, 0, MakeTime(2020, 1, 1)), 0), SYNC_E_OBJECT_GONE)
        << "outside the age window";
    // A null folder is accepted, and a message that is present still counts as valid.
    EXPECT_EQ(m_pStore->IsValidObject(nullptr, hUnread, 0), S_OK);

    // The folder handle was opened before this change. The three checks that follow show that it
    // answers from the current store and not from what it saw when opened.
    ASSERT_EQ(m_mail.SetState(id, MSG_DELETED, MSG_DELETED), S_OK);
    EXPECT_TRUE(m_pStore->IsItemChanged(hFolder, hUnread, nullptr));
    EXPECT_EQ(m_pStore->IsValidObject(hFolder, hUnread, 0), SYNC_E_OBJECT_GONE);
    EXPECT_EQ(MessageIds(Enumerate(m_pStore, hFolder)), std::vector<DWORD>{});
}

TEST_F(FolderTest, FolderAnswersForConflictsAndItsIdentity) {
    HREPLFLD hFolder = OpenFolder(m_pStore);
    CONFINFO conf = {};
    conf.cbStruct = sizeof conf;
    conf.hFolder = hFolder;
    EXPECT_EQ(m_pStore->GetConflictInfo(&conf), SYNC_E_IGNORE_CONFLICT);
    BYTE bytes[6] = {};
    // The return value is the number of bytes written, and the buffer has room for exactly those
    // six.
    EXPECT_EQ(m_pStore->ObjectToBytes(hFolder, bytes), 6u);
    EXPECT_EQ(std::vector<BYTE>(bytes, bytes + 6), (std::vector<BYTE>{3, 0, 6, 0, 0, 0}));
    BOOL fChanged = FALSE;
    EXPECT_EQ(m_pStore->IsFolderChanged(hFolder, &fChanged), S_OK);
    EXPECT_TRUE(fChanged) << "a folder the manager just got counts as changed";
    // Asking uses up the mark: the first call answers TRUE, and the second, with nothing done in
    // between, FALSE. A caller must act on the first answer.
    EXPECT_EQ(m_pStore->IsFolderChanged(hFolder, &fChanged), S_OK);
    EXPECT_FALSE(fChanged);
}

TEST_F(FolderTest, UpdateItemServesOnlyAFiledDeviceRecord) {
    SetClock(2026, 5, 10, 12);
    const MESSAGEID id = AddMessage(m_inbox, "m", MakeTime(2026, 5, 10));
    HREPLFLD hFolder = OpenFolder(m_pStore);
    std::vector<BYTE> bytes = ItemBytes(id, m_inbox, MakeTime(2026, 5, 10), 1);
    HREPLITEM hItem = m_pStore->BytesToObject(bytes.data(), 26);
    Own(hItem);
    CMailFolder* pFolder = CMailFolder::FromHandle(hFolder);

    m_pStore->UpdateItem(hFolder, hItem, nullptr);
    EXPECT_TRUE(m_pNotify->m_requests.empty()) << "no record, nothing to serve";

    // The device wants attachments of a message that has none.
    MAILDEVICESTATE state;
    state.dwStatus = 0x200000;
    // The record is kept by the folder under the item it belongs to, so the same item finds it
    // again in FindDeviceState and UpdateItem.
    pFolder->FileDeviceState(CMailItem::FromHandle(hItem), std::move(state));
    m_pStore->UpdateItem(hFolder, hItem, hItem);
    EXPECT_NE(pFolder->FindDeviceState(CMailItem::FromHandle(hItem)), nullptr) << "with a source item nothing happens";
    // Without a source item the record is looked up and removed, even though there was nothing to
    // push for it.
    m_pStore->UpdateItem(hFolder, hItem, nullptr);
    EXPECT_TRUE(m_pNotify->m_requests.empty());
    EXPECT_EQ(pFolder->FindDeviceState(CMailItem::FromHandle(hItem)), nullptr) << "the record is served once";
}
