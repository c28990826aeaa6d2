// The address book tells the folder of changes on a thread of its own: the
// changed flag crosses threads, and folders that come and go meet
// notifications in flight.
#include "ContactFixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class ContactAdviseTest : public ContactTest {};

TEST_F(ContactAdviseTest, AnotherApplicationsChangeMarksTheFolderChangedOnce) {
    Start();
    BOOL fChanged = FALSE;
    ASSERT_EQ(m_pStore->IsFolderChanged(m_hFolder, &fChanged), S_OK);
    EXPECT_TRUE(fChanged) << "a folder just handed out";
    ASSERT_EQ(m_pStore->IsFolderChanged(m_hFolder, &fChanged), S_OK);
    EXPECT_FALSE(fChanged);

    AddContact({Text(PR_DISPLAY_NAME_A, "Ann")});
    // The notification arrives on the address book's thread, some time later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        ASSERT_EQ(m_pStore->IsFolderChanged(m_hFolder, &fChanged), S_OK);
        if (!fChanged) std::this_thread::yield();
    } while (!fChanged && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(fChanged);
}

TEST_F(ContactAdviseTest, FoldersComeAndGoWhileContactsChange) {
    Start();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        qb::MachineScope scope(qb::Desktop());
        CoInitializeEx(nullptr, 0);
        const Bytes id = AddContact({Text(PR_DISPLAY_NAME_A, "Ann")});
        for (int i = 0; !stop && i < 200; ++i) ChangeContact(id, {Text(PR_NICKNAME_A, i % 2 ? "a" : "b")});
        CoUninitialize();
    });
    // Each temporary folder opens the address book, advises, and unadvises
    // when it goes, whatever notification is on its way.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(m_pStore->RemoveDuplicates(const_cast<LPSTR>("Address"), 0), S_OK);
    stop = true;
    writer.join();
}

}  // namespace
