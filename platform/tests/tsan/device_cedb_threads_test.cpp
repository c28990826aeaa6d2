// Record-database calls from several threads at once: every call is atomic,
// nothing written is lost.
#include <device/cedb.h>
#include <device/cedbfeed.h>
#include <qb/world.h>
#include <win/kernel.h>
#include <win/memory.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// A property id carries the property's number in the high 16 bits and its value type in the low
// 16.
constexpr CEPROPID kKey = (0x5001u << 16) | CEVT_UI4;
constexpr CEPROPID kText = (0x5002u << 16) | CEVT_LPWSTR;

// Four writers add 200 records each while a walker reads the same database in key order.
// Afterwards the change feed and the reopened volume must each account for all 800.
TEST(CedbThreads, ConcurrentWritersAndWalkersLoseNothing) {
    qb::MachineScope scope(qb::Device());
    CEGUID g;
    ASSERT_TRUE(CeMountDBVol(&g, const_cast<LPWSTR>(u"\\threads.vol"), CREATE_ALWAYS));
    CEDBASEINFO info{};
    // The flags say which fields of info are filled in: the name and the sort order.
    info.dwFlags = CEDB_VALIDNAME | CEDB_VALIDSORTSPEC;
    std::u16string name = u"shared";
    // No terminator is copied; the zeroed struct supplies it.
    std::copy(name.begin(), name.end(), info.szDbaseName);
    info.wNumSortOrder = 1;
    info.rgSortSpecs[0] = {kKey, 0};
    ASSERT_NE(CeCreateDatabaseEx(&g, &info), 0u);

    // The feed hears every record created, whichever thread made it.
    std::mutex heardLock;
    std::condition_variable heardSome;
    std::set<CEOID> created;
    // The callback fills a set that the test thread reads later, so both sides take heardLock.
    // Changes to existing records are passed over, and only the ids of created ones are kept.
    DWORD sub = qb::cedb::SubscribeRecordChanges(qb::Device(), [&](const std::vector<qb::cedb::RecordChange>& batch) {
        std::lock_guard<std::mutex> lock(heardLock);
        for (const auto& c : batch)
            if (c.kind == qb::cedb::RecordChangeKind::Created) created.insert(c.record);
        heardSome.notify_all();
    });

    constexpr int kThreads = 4, kEach = 200;
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            qb::MachineScope s(qb::Device());
            // Each thread opens the database through its own copy of the volume id and its own
            // handle, so only the database itself is shared.
            CEGUID mine = g;
            HANDLE h = CeOpenDatabaseEx(&mine, nullptr, const_cast<LPWSTR>(u"shared"), kKey, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            for (int i = 0; i < kEach; ++i) {
                CEPROPVAL v[2] = {};
                v[0].propid = kKey;
                // The ranges do not overlap: thread 2 at i = 5 writes key 405, and together the
                // threads cover 0 to 799 once each. A lost record therefore shows up as a missing
                // key.
                v[0].val.ulVal = static_cast<ULONG>(t * kEach + i);
                v[1].propid = kText;
                v[1].val.lpwstr = const_cast<LPWSTR>(u"payload");
                // Record id 0 asks for a new record; passing the returned id, as below, changes
                // that record and must give the same id back.
                CEOID oid = CeWriteRecordProps(h, 0, 2, v);
                ASSERT_NE(oid, 0u);
                if (i % 3 == 0) {
                    v[1].val.lpwstr = const_cast<LPWSTR>(u"changed");
                    ASSERT_EQ(CeWriteRecordProps(h, oid, 1, &v[1]), oid);
                }
                // Flushes at i = 0, 50, 100 and 150, so that flushing also overlaps with the other
                // threads' writes.
                if (i % 50 == 0) CeFlushDBVol(&mine);
            }
            CloseHandle(h);
        });
    }
    std::thread walker([&] {
        qb::MachineScope s(qb::Device());
        CEGUID mine = g;
        HANDLE h = CeOpenDatabaseEx(&mine, nullptr, const_cast<LPWSTR>(u"shared"), kKey, 0, nullptr);
        // The read call may grow this buffer because of CEDB_ALLOWREALLOC. It is reused for every
        // record and freed once after the loop.
        LPBYTE buf = nullptr;
        DWORD cb = 0;
        while (writing.load()) {
            // Each pass starts at the lowest key again, so the order check has to start over too.
            ULONG last = 0;
            for (CEOID oid = CeSeekDatabaseEx(h, CEDB_SEEK_BEGINNING, 0, 0, nullptr); oid;
                 oid = CeSeekDatabaseEx(h, CEDB_SEEK_CURRENT, 1, 0, nullptr)) {
                WORD n = 0;
                // A failed read skips the record and the walk goes on. The full count is checked
                // later, when nobody is writing.
                if (!CeReadRecordPropsEx(h, CEDB_ALLOWREALLOC, &n, nullptr, &buf, &cb, nullptr)) continue;
                ULONG key = reinterpret_cast<CEPROPVAL*>(buf)->val.ulVal;
                EXPECT_GE(key, last);  // the walk stays in order while others write
                last = key;
            }
        }
        LocalFree(buf);
        CloseHandle(h);
    });
    for (auto& t : threads) t.join();
    // Cleared only after the writers are joined, so the walker keeps going for as long as they
    // write.
    writing = false;
    walker.join();

    ASSERT_TRUE(CeUnmountDBVol(&g));
    {
        // Notifications may still be arriving after the writes have returned, so the test waits
        // for the full count, up to 30 seconds, instead of checking it once.
        std::unique_lock<std::mutex> lock(heardLock);
        EXPECT_TRUE(heardSome.wait_for(lock, std::chrono::seconds(30),
                                       [&] { return created.size() == static_cast<size_t>(kThreads * kEach); }));
    }
    // The callback refers to locals of this test, so it is unsubscribed before they go away.
    EXPECT_TRUE(qb::cedb::UnsubscribeRecordChanges(qb::Device(), sub));
    // Mounting the volume again with OPEN_EXISTING makes the count below come from what was stored
    // in it.
    ASSERT_TRUE(CeMountDBVol(&g, const_cast<LPWSTR>(u"\\threads.vol"), OPEN_EXISTING));
    HANDLE h = CeOpenDatabaseEx(&g, nullptr, const_cast<LPWSTR>(u"shared"), kKey, 0, nullptr);
    std::set<ULONG> keys;
    LPBYTE buf = nullptr;
    DWORD cb = 0;
    for (CEOID oid = CeSeekDatabaseEx(h, CEDB_SEEK_BEGINNING, 0, 0, nullptr); oid;
         oid = CeSeekDatabaseEx(h, CEDB_SEEK_CURRENT, 1, 0, nullptr)) {
        WORD n = 0;
        // With no other thread at work a failed read is an error here, unlike in the walker.
        ASSERT_NE(CeReadRecordPropsEx(h, CEDB_ALLOWREALLOC, &n, nullptr, &buf, &cb, nullptr), 0u);
        keys.insert(reinterpret_cast<CEPROPVAL*>(buf)->val.ulVal);
    }
    LocalFree(buf);
    CloseHandle(h);
    EXPECT_EQ(keys.size(), static_cast<size_t>(kThreads * kEach));
    CeUnmountDBVol(&g);
}

}  // namespace
