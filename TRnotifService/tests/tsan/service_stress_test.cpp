// Several writers change the synchronized store while the service runs and
// a provider-like writer creates messages and their records under the
// Message mutex: no record is lost or doubled, and nothing deadlocks.
#include "../service_util.h"

#include "shared/ChangeDbLock.h"
#include "shared/ChangeState.h"

#include <atomic>
#include <mutex>
#include <set>

namespace {

using namespace trntest;

class ServiceStress : public ServiceFixture {};

TEST_F(ServiceStress, WritersAndServiceAgreeOnEveryRecord) {
    MakeStore();
    HANDLE h = Start();
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitStarted());

    std::mutex lock;
    std::set<qb::mapi::EntryId> alive;
    constexpr int kWriters = 3, kEach = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([&, t] {
            qb::MachineScope s(qb::Device());
            for (int i = 0; i < kEach; ++i) {
                auto id = Message(t == 0 ? inbox_ : outbox_);
                if (i % 4 == 1) {
                    ASSERT_EQ(qb::mapi::MoveMessage(id, sent_), S_OK);  // the record stays, state 0
                } else if (i % 4 == 2) {
                    ASSERT_EQ(qb::mapi::DeleteMessage(id), S_OK);
                    continue;
                }
                std::lock_guard<std::mutex> g(lock);
                alive.insert(id);
            }
        });
    }
    // The provider: creates a message and its record while holding the mutex.
    threads.emplace_back([&] {
        qb::MachineScope s(qb::Device());
        HANDLE mutex = CreateMutexW(nullptr, FALSE, CHGDB_MESSAGE_MUTEX);
        CChangeDbVolume volume;
        ASSERT_EQ(volume.Mount(CHGDB_VOLUME_PATH, OPEN_ALWAYS), S_OK);
        CChangeDb db;
        ASSERT_EQ(db.Open(CHGDB_MESSAGES, 0, 0, volume.VolumeId()), S_OK);
        for (int i = 0; i < kEach; ++i) {
            CChangeDbLock held(mutex);
            ASSERT_TRUE(held.Owned());
            auto id = Message(inbox_);
            CEPROPVAL v[2] = {};
            v[0].propid = CHGPROP_STATE;
            v[0].val.uiVal = chgstate::AfterProviderMessageWrite(2);
            v[1].propid = CHGPROP_ENTRYID;
            v[1].val.blob.dwCount = static_cast<DWORD>(id.size());
            v[1].val.blob.lpb = id.data();
            CEOID rec = 0;
            ASSERT_EQ(db.WriteRecord(&rec, 2, v), S_OK);
            CeFlushDBVol(volume.VolumeId());
            std::lock_guard<std::mutex> g(lock);
            alive.insert(id);
        }
        CloseHandle(mutex);
    });
    for (auto& t : threads) t.join();

    auto settled = [&] {
        auto records = ReadRecords(CHGDB_MESSAGES);
        std::set<qb::mapi::EntryId> seen;
        for (const Record& r : records)
            if (!seen.insert(r.entryId).second) return false;  // doubled
        return seen == alive;
    };
    EXPECT_TRUE(WaitFor(settled));
    // Messages the provider wrote are not reported back: their creation
    // notification classified them (Inbox, plain status: 0).
    for (const auto& [id, state] : MessageStates()) EXPECT_LE(state, 3);
    EXPECT_TRUE(DeregisterService(h));
}

}  // namespace
