// Several writers change the synchronized store and Pocket Outlook's
// contacts while the service starts and runs, and provider-like writers
// create messages and contacts with their records under the named mutexes:
// no record is lost or doubled, every echo of a provider write is counted
// exactly once, and nothing deadlocks.
#include "../service_util.h"

#include "shared/ChangeDbLock.h"
#include "shared/ChangeState.h"

#include <device/poomstore.h>

#include <mutex>
#include <set>

namespace {

using namespace trntest;

class ServiceStress : public ServiceFixture {};

constexpr int kEach = 40;

CEOID NewContact(const char16_t* name) {
    CEPROPVAL v{};
    v.propid = PIMPR_FIRST_NAME;
    v.val.lpwstr = const_cast<LPWSTR>(name);
    CEOID oid = 0;
    EXPECT_EQ(qb::poom::CreateItem(olFolderContacts, &v, 1, &oid), S_OK);
    return oid;
}

TEST_F(ServiceStress, WritersAndServiceAgreeOnEveryRecord) {
    MakeStore();
    std::mutex lock;
    // Messages that must have one record, and messages moved out of the
    // watched folders: these keep a record (state 0) only when one was made
    // before the move, which depends on when the service started.
    std::set<qb::mapi::EntryId> messages, moved;
    std::set<CEOID> contacts, providerContacts;
    std::vector<std::thread> threads;

    // Other applications, started before the service so that part of their
    // work lands while it lists, purges and seeds.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            qb::MachineScope s(qb::Device());
            for (int i = 0; i < kEach; ++i) {
                auto id = Message(t == 0 ? inbox_ : outbox_);
                if (i % 4 == 1) {
                    ASSERT_EQ(qb::mapi::MoveMessage(id, sent_), S_OK);
                    std::lock_guard<std::mutex> g(lock);
                    moved.insert(id);
                    continue;
                }
                if (i % 4 == 2) {
                    ASSERT_EQ(qb::mapi::DeleteMessage(id), S_OK);
                    continue;
                }
                std::lock_guard<std::mutex> g(lock);
                messages.insert(id);
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            qb::MachineScope s(qb::Device());
            for (int i = 0; i < kEach; ++i) {
                CEOID oid = NewContact(u"Writer");
                if (i % 3 == 1) {
                    CEPROPVAL v{};
                    v.propid = PIMPR_FIRST_NAME;
                    v.val.lpwstr = const_cast<LPWSTR>(u"Changed");
                    ASSERT_EQ(qb::poom::SetItemProps(oid, &v, 1), S_OK);
                } else if (i % 3 == 2) {
                    ASSERT_EQ(qb::poom::DeleteItem(oid), S_OK);
                    continue;
                }
                std::lock_guard<std::mutex> g(lock);
                contacts.insert(oid);
            }
        });
    }
    // The provider's messages: created with their records under the mutex,
    // also from before the service starts.
    threads.emplace_back([&] {
        qb::MachineScope s(qb::Device());
        HANDLE mutex = CreateMutexW(nullptr, FALSE, CHGDB_MESSAGE_MUTEX);
        for (int i = 0; i < kEach; ++i) {
            CChangeDbLock held(mutex);
            ASSERT_TRUE(held.Owned());
            auto id = Message(inbox_);
            ASSERT_NE(RecordMessage(id, chgstate::AfterProviderMessageWrite(2)), 0u);
            std::lock_guard<std::mutex> g(lock);
            messages.insert(id);
        }
        CloseHandle(mutex);
    });

    HANDLE h = Start();
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitStarted());

    // The provider's contacts, once the service hears Pocket Outlook: each
    // save notifies once, which the echo count of its record swallows.
    threads.emplace_back([&] {
        qb::MachineScope s(qb::Device());
        HANDLE mutex = CreateMutexW(nullptr, FALSE, CHGDB_ADDRESS_MUTEX);
        for (int i = 0; i < kEach; ++i) {
            CChangeDbLock held(mutex);
            ASSERT_TRUE(held.Owned());
            CEOID oid = NewContact(u"Provider");
            ASSERT_NE(RecordPimItem(CHGDB_CONTACTS, oid, chgstate::AfterProviderPimWrite(1, 1), ITEMKIND_CONTACT), 0u);
            std::lock_guard<std::mutex> g(lock);
            contacts.insert(oid);
            providerContacts.insert(oid);
        }
        CloseHandle(mutex);
    });
    for (auto& t : threads) t.join();

    auto messagesSettled = [&] {
        std::set<qb::mapi::EntryId> seen;
        for (const Record& r : ReadRecords(CHGDB_MESSAGES)) {
            if (!seen.insert(r.entryId).second) return false;  // doubled
            if (moved.count(r.entryId)) {
                if (r.state != 0) return false;  // the move not yet seen
                seen.erase(r.entryId);
            }
        }
        return seen == messages;
    };
    auto contactsSettled = [&] {
        std::set<CEOID> seen;
        for (const Record& r : ReadRecords(CHGDB_CONTACTS)) {
            if (!seen.insert(r.itemOid).second) return false;  // doubled
            if (providerContacts.count(r.itemOid) && r.state != 0x0002) return false;  // echo not yet counted
        }
        return seen == contacts;
    };
    EXPECT_TRUE(WaitFor(messagesSettled));
    EXPECT_TRUE(WaitFor(contactsSettled));
    // No record keeps an echo count: each provider save was swallowed once,
    // and nothing else carries one.
    for (const Record& r : ReadRecords(CHGDB_CONTACTS)) EXPECT_EQ(r.state & STATE_ECHO_COUNT, 0) << r.itemOid;
    EXPECT_TRUE(DeregisterService(h));
}

}  // namespace
