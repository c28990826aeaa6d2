// The mail client changes its store on a thread of its own while the
// manager's thread owns the folder's notification window, pumps it and
// enumerates: every change arrives once, as the store posted it. Runs under
// ThreadSanitizer too.
#include "MailFixture.h"

#include <MailItem.h>

#include <qb/world.h>

#include <atomic>
#include <map>
#include <thread>

namespace {

class WindowThreadsTest : public MailTest {};

TEST_F(WindowThreadsTest, ChangesFromTheClientsThreadReachTheManagerOnce) {
    SetClock(2026, 5, 10, 12);
    IReplStore2* pStore = NewStore();
    ASSERT_EQ(Initialize(pStore), S_OK);
    HREPLFLD hFolder = OpenFolder(pStore);

    constexpr int kMessages = 40;
    std::atomic<bool> done{false};
    std::vector<MESSAGEID> added, read, removed;
    std::thread client([&] {
        qb::MachineScope desktop(qb::Desktop());
        for (int i = 0; i < kMessages; ++i) {
            MESSAGEID id = AddMessage(m_inbox, "m" + std::to_string(i), MakeTime(2026, 5, 10, 11));
            added.push_back(id);
            if (i % 3 == 1 && m_mail.SetRead(id, true) == S_OK) read.push_back(id);
            if (i % 5 == 4 && m_mail.Remove(id) == S_OK) removed.push_back(id);
        }
        done = true;
    });
    // The manager's thread pumps and enumerates meanwhile.
    while (!done) {
        PumpMessages();
        Enumerate(pStore, hFolder);
    }
    client.join();
    PumpMessages();

    std::map<UINT, std::multiset<DWORD>> notified;
    for (const auto& n : m_pNotify->m_items) {
        EXPECT_EQ(CMailItem::FromHandle(n.item)->GetFolderId(), m_inbox);
        notified[n.code].insert(CMailItem::FromHandle(n.item)->GetMessageId());
    }
    // A message removed before its notifications were handled can no longer
    // be read: those are dropped, the deletion itself always arrives.
    EXPECT_EQ(notified[RNC_DELETED], std::multiset<DWORD>(removed.begin(), removed.end()));
    for (MESSAGEID id : added) EXPECT_LE(notified[RNC_CREATED].count(id), 1u);
    for (MESSAGEID id : read) EXPECT_LE(notified[RNC_MODIFIED].count(id), 1u);
    size_t kept = 0;
    for (MESSAGEID id : added) kept += notified[RNC_CREATED].count(id);
    EXPECT_GE(kept, added.size() - removed.size());
    EXPECT_EQ(Enumerate(pStore, hFolder).size(), added.size() - removed.size());
}

}  // namespace
