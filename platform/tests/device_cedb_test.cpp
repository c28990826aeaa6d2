// Record databases of the device: volumes, databases, sort orders, seeks,
// record reads and writes, persistence.
#include <device/cedb.h>
#include <qb/recordvalues.h>
#include <device/cedbfeed.h>
#include <qb/sqlite.h>
#include <qb/text.h>
#include <qb/world.h>
#include <qb/worldtest.h>
#include <win/kernel.h>

#include <win/base.h>
#include <win/memory.h>
#include "device/cedb_store.h"
#include "device_store_files_testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace qb::recvals;

// A property id holds the property's number in the high word and its value type in the low word,
// so kNum is number 0x4001 of type CEVT_UI4. TypeFromPropID reads the type back out.
constexpr CEPROPID kNum = (0x4001u << 16) | CEVT_UI4;
constexpr CEPROPID kName = (0x4002u << 16) | CEVT_LPWSTR;
constexpr CEPROPID kData = (0x4003u << 16) | CEVT_BLOB;
constexpr CEPROPID kShort = (0x4004u << 16) | CEVT_I2;
constexpr CEPROPID kWhen = (0x4005u << 16) | CEVT_FILETIME;
constexpr CEPROPID kReal = (0x4006u << 16) | CEVT_R8;
constexpr CEPROPID kFlag = (0x4007u << 16) | CEVT_BOOL;
constexpr CEPROPID kWord = (0x4008u << 16) | CEVT_UI2;
constexpr CEPROPID kLong = (0x4009u << 16) | CEVT_I4;

// Apart from Mount and Walk, the helpers hand back the API's result unchecked, so that a test can
// use them for calls that must fail and then look at GetLastError.
class Cedb : public qb::DeviceWorldTest {
protected:
    // A mount that fails is recorded as a test failure here. Tests that expect a refusal therefore
    // call CeMountDBVol themselves.
    CEGUID Mount(const char16_t* path = u"\\test.vol", DWORD disp = OPEN_ALWAYS) {
        CEGUID g;
        EXPECT_TRUE(CeMountDBVol(&g, const_cast<LPWSTR>(path), disp)) << GetLastError();
        return g;
    }
    // The sort flag is set when there are orders to pass, and the name is copied with its
    // terminator, two bytes a unit. The caller keeps the name within szDbaseName and the orders
    // within rgSortSpecs.
    CEOID CreateDb(CEGUID* g, const char16_t* name, std::vector<SORTORDERSPEC> sorts = {}) {
        CEDBASEINFO info{};
        info.dwFlags = CEDB_VALIDNAME | (sorts.empty() ? 0 : CEDB_VALIDSORTSPEC);
        std::memcpy(info.szDbaseName, name, (qb::WLen(name) + 1) * 2);
        info.wNumSortOrder = static_cast<WORD>(sorts.size());
        for (size_t i = 0; i < sorts.size(); ++i) info.rgSortSpecs[i] = sorts[i];
        return CeCreateDatabaseEx(g, &info);
    }
    // An oid of 0 has the database looked up by name. With sort 0 the handle follows no sort
    // order, and INVALID_HANDLE_VALUE reports a failure.
    HANDLE OpenDb(CEGUID* g, const char16_t* name, CEPROPID sort = 0, DWORD flags = 0) {
        CEOID oid = 0;
        return CeOpenDatabaseEx(g, &oid, const_cast<LPWSTR>(name), sort, flags, nullptr);
    }
    // With oid 0 a record is created and its new id returned; with another oid that record is
    // changed and the same id returned. A result of 0 is a failure.
    CEOID Write(HANDLE h, std::vector<CEPROPVAL> vals, CEOID oid = 0) {
        return CeWriteRecordProps(h, oid, static_cast<WORD>(vals.size()), vals.data());
    }
    // Walks the handle's order and collects one UI4 property (0 when absent).
    std::vector<ULONG> Walk(HANDLE h, CEPROPID id = kNum) {
        std::vector<ULONG> out;
        LPBYTE buf = nullptr;
        DWORD cb = 0;
        // The walk starts at position 0 and goes on by single steps until a seek answers 0 past
        // the last record. It moves the handle, so a caller that needs its old position must seek
        // again.
        for (CEOID oid = CeSeekDatabaseEx(h, CEDB_SEEK_BEGINNING, 0, 0, nullptr); oid;
             oid = CeSeekDatabaseEx(h, CEDB_SEEK_CURRENT, 1, 0, nullptr)) {
            WORD n = 1;
            CEPROPID ids[1] = {id};
            // CEDB_ALLOWREALLOC lets the read allocate and grow the buffer, starting from null, so
            // one buffer serves the whole walk and one LocalFree ends it.
            EXPECT_EQ(CeReadRecordPropsEx(h, CEDB_ALLOWREALLOC, &n, ids, &buf, &cb, nullptr), oid);
            auto* v = reinterpret_cast<CEPROPVAL*>(buf);
            out.push_back((v->wFlags & CEDB_PROPNOTFOUND) ? 0 : v->val.ulVal);
        }
        LocalFree(buf);
        return out;
    }

};

TEST_F(Cedb, EveryValueTypeRoundTripsAndMissingPropertiesAreFlagged) {
    CEGUID g = Mount();
    ASSERT_NE(CreateDb(&g, u"types"), 0u);
    HANDLE h = OpenDb(&g, u"types");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    // The zero bytes would expose a copy that treats the blob as a string and stops at the first
    // of them.
    BYTE bytes[5] = {1, 0, 2, 0, 3};
    std::vector<CEPROPVAL> vals(9);
    vals[0] = RecLong(kNum, 0xDEADBEEF);
    vals[1] = RecText(kName, u"Zoë");
    vals[2].propid = kData;
    vals[2].val.blob = {5, bytes};
    vals[3].propid = kShort;
    vals[3].val.iVal = -7;
    vals[4].propid = kWhen;
    vals[4].val.filetime = {0x11223344, 0x01D90000};
    vals[5].propid = kReal;
    vals[5].val.dblVal = 2.5;
    vals[6].propid = kFlag;
    vals[6].val.boolVal = TRUE;
    vals[7].propid = kWord;
    vals[7].val.uiVal = 0xFFFE;
    vals[8].propid = kLong;
    vals[8].val.lVal = -100000;
    CEOID oid = Write(h, vals);
    ASSERT_NE(oid, 0u);

    // A read takes the record the handle stands on, so the new record is sought by its id first.
    ASSERT_EQ(CeSeekDatabaseEx(h, CEDB_SEEK_CEOID, oid, 0, nullptr), oid);
    LPBYTE buf = nullptr;
    DWORD cb = 0;
    WORD n = 0;
    // A null id list asks for the whole record, and n comes back as the number of properties, in
    // the order of vals here.
    ASSERT_EQ(CeReadRecordPropsEx(h, CEDB_ALLOWREALLOC, &n, nullptr, &buf, &cb, nullptr), oid);
    ASSERT_EQ(n, 9);
    auto* v = reinterpret_cast<CEPROPVAL*>(buf);
    EXPECT_EQ(v[0].val.ulVal, 0xDEADBEEFu);
    EXPECT_EQ(std::u16string(v[1].val.lpwstr), u"Zoë");
    ASSERT_EQ(v[2].val.blob.dwCount, 5u);
    EXPECT_EQ(std::memcmp(v[2].val.blob.lpb, bytes, 5), 0);
    EXPECT_EQ(v[3].val.iVal, -7);
    EXPECT_EQ(v[4].val.filetime.dwHighDateTime, 0x01D90000u);
    EXPECT_EQ(v[4].val.filetime.dwLowDateTime, 0x11223344u);
    EXPECT_EQ(v[5].val.dblVal, 2.5);
    EXPECT_EQ(v[6].val.boolVal, TRUE);
    EXPECT_EQ(v[7].val.uiVal, 0xFFFE);
    EXPECT_EQ(v[8].val.lVal, -100000);

    // Asked properties come in the asked order; a missing one is flagged.
    CEPROPID ids[3] = {kName, (0x7777u << 16) | CEVT_UI4, kNum};
    // The count goes in as well as out: it still holds 9 from the last read and must now say how
    // many ids are asked for.
    n = 3;
    ASSERT_EQ(CeReadRecordPropsEx(h, CEDB_ALLOWREALLOC, &n, ids, &buf, &cb, nullptr), oid);
    // The read may have moved the buffer to make room, so the pointer is taken again. The same
    // holds for the string pointers inside the values.
    v = reinterpret_cast<CEPROPVAL*>(buf);
    EXPECT_EQ(std::u16string(v[0].val.lpwstr), u"Zoë");
    EXPECT_EQ(v[1].propid, ids[1]);
    EXPECT_EQ(v[1].wFlags, CEDB_PROPNOTFOUND);
    EXPECT_EQ(v[2].val.ulVal, 0xDEADBEEFu);
    EXPECT_EQ(LocalFree(buf), nullptr);

    // A fixed buffer that is too small says how much it needs.
    BYTE small[8];
    LPBYTE p = small;
    DWORD size = sizeof small;
    n = 0;
    // The size goes in as the length of the buffer and comes out as the length needed, which is
    // what lets the second read succeed with exactly that many bytes.
    EXPECT_EQ(CeReadRecordPropsEx(h, 0, &n, nullptr, &p, &size, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> big(size);
    p = big.data();
    EXPECT_EQ(CeReadRecordPropsEx(h, 0, &n, nullptr, &p, &size, nullptr), oid);
    EXPECT_EQ(std::u16string(reinterpret_cast<CEPROPVAL*>(p)[1].val.lpwstr), u"Zoë");
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Cedb, WritesMergeAndDeleteProperties) {
    CEGUID g = Mount();
    CreateDb(&g, u"merge");
    HANDLE h = OpenDb(&g, u"merge");
    CEOID oid = Write(h, {RecLong(kNum, 1), RecText(kName, u"a")});
    // One write does three things: it replaces kNum's 1 with 2, deletes kName, and adds a property
    // with kWhen's number but type CEVT_UI4. Two properties are left, the 2 and the 9.
    EXPECT_EQ(Write(h, {RecLong(kNum, 2), RecDeleted(kName), RecLong((kWhen & 0xFFFF0000u) | CEVT_UI4, 9)}, oid), oid);
    CeSeekDatabaseEx(h, CEDB_SEEK_CEOID, oid, 0, nullptr);
    LPBYTE buf = nullptr;
    DWORD cb = 0;
    WORD n = 0;
    ASSERT_EQ(CeReadRecordPropsEx(h, CEDB_ALLOWREALLOC, &n, nullptr, &buf, &cb, nullptr), oid);
    ASSERT_EQ(n, 2);
    auto* v = reinterpret_cast<CEPROPVAL*>(buf);
    EXPECT_EQ(v[0].propid, kNum);
    EXPECT_EQ(v[0].val.ulVal, 2u);
    EXPECT_EQ(v[1].val.ulVal, 9u);
    LocalFree(buf);

    // Bad input is refused whole: nothing of the write is applied.
    CEPROPVAL bad[2] = {RecLong(kNum, 3), RecText(kName, nullptr)};
    // The first value is good and the second has a null string. Were values applied one by one,
    // kNum would be 3 by now; the walk below must still find 2.
    EXPECT_EQ(CeWriteRecordProps(h, oid, 2, bad), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Walk(h), std::vector<ULONG>{2});
    EXPECT_EQ(Write(h, {RecLong(kNum, 1)}, 0xFFFF), 0u);  // no such record
    CloseHandle(h);
}

TEST_F(Cedb, SortOrdersSeeksAndWalks) {
    CEGUID g = Mount();
    ASSERT_NE(CreateDb(&g, u"sorted",
                       {{kNum, 0}, {kName, CEDB_SORT_CASEINSENSITIVE | CEDB_SORT_DESCENDING}, {kLong, CEDB_SORT_UNKNOWNFIRST}}),
              0u);
    // Opening with a property that is not a sort order fails.
    EXPECT_EQ(OpenDb(&g, u"sorted", kData), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    HANDLE byNum = OpenDb(&g, u"sorted", kNum);
    struct Row {
        ULONG num;
        const char16_t* name;
    };
    std::vector<CEOID> oids;
    // A num of 0 and a null name mean that the property is not written. oids follows this list: 0
    // holds 30, 1 holds 10 with C, 2 holds 20, 3 holds nothing, 4 holds 10 with d.
    for (Row r : {Row{30, u"b"}, Row{10, u"C"}, Row{20, u"a"}, Row{0, nullptr}, Row{10, u"d"}}) {
        std::vector<CEPROPVAL> vals;
        if (r.num) vals.push_back(RecLong(kNum, r.num));
        if (r.name) vals.push_back(RecText(kName, r.name));
        vals.push_back(CEPROPVAL{});
        vals.back().propid = kLong;
        // The shift by 15 gives -5, 5 and 15 for 10, 20 and 30, so a comparison that took the
        // signed values as unsigned would put the tens last.
        vals.back().val.lVal = static_cast<LONG>(r.num) - 15;
        // The row without a number loses kLong again and becomes a record with no properties at
        // all, which is unknown to each of the three orders.
        if (!r.num) vals.pop_back();
        oids.push_back(Write(byNum, vals));
    }
    // Records without the sort property go last; ties keep creation order.
    EXPECT_EQ(Walk(byNum), (std::vector<ULONG>{10, 10, 20, 30, 0}));

    HANDLE byName = OpenDb(&g, u"sorted", kName);
    EXPECT_EQ(Walk(byName), (std::vector<ULONG>{10, 10, 30, 20, 0}));  // d, C, b, a, (none)
    HANDLE byLong = OpenDb(&g, u"sorted", kLong);
    EXPECT_EQ(Walk(byLong), (std::vector<ULONG>{0, 10, 10, 20, 30}));  // unknown first

    // Value seeks in the handle's order.
    CEPROPVAL want = RecLong(kNum, 10);
    DWORD index = 99;
    // In kNum order the positions hold oids 1, 4, 2, 0 and 3. The first 10 is therefore oids[1] at
    // index 0.
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_VALUEFIRSTEQUAL, reinterpret_cast<DWORD_PTR>(&want), 1, &index), oids[1]);
    EXPECT_EQ(index, 0u);
    // The search for the next equal value goes on from where the last seek stopped: position 1
    // holds the other 10, and after it comes 20, so a further call fails.
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_VALUENEXTEQUAL, reinterpret_cast<DWORD_PTR>(&want), 1, &index), oids[4]);
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_VALUENEXTEQUAL, reinterpret_cast<DWORD_PTR>(&want), 1, nullptr), 0u);
    CEPROPVAL mid = RecLong(kNum, 15);
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_VALUEFIRSTEQUAL, reinterpret_cast<DWORD_PTR>(&mid), 1, nullptr), 0u);
    // No record has 15, yet it has neighbours: the first value above it is the 20 of oids[2], the
    // last one below it the second 10 of oids[4].
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_VALUEGREATER, reinterpret_cast<DWORD_PTR>(&mid), 1, nullptr), oids[2]);
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_VALUESMALLER, reinterpret_cast<DWORD_PTR>(&mid), 1, nullptr), oids[4]);
    CEPROPVAL name = RecText(kName, u"c");
    // The lower-case c finds the stored C because this sort order ignores case.
    EXPECT_EQ(CeSeekDatabaseEx(byName, CEDB_SEEK_VALUEFIRSTEQUAL, reinterpret_cast<DWORD_PTR>(&name), 1, nullptr),
              oids[1]);
    // A value of another property than the handle's sort order is refused.
    EXPECT_EQ(CeSeekDatabaseEx(byName, CEDB_SEEK_VALUEFIRSTEQUAL, reinterpret_cast<DWORD_PTR>(&want), 1, nullptr), 0u);

    // Beginning, end and relative seeks.
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_END, 0, 0, &index), oids[3]);
    EXPECT_EQ(index, 4u);
    // The step is passed as a DWORD but read as signed: from position 4, two back is position 2,
    // which holds oids[2].
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_CURRENT, static_cast<DWORD>(-2), 0, &index), oids[2]);
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_BEGINNING, 1, 0, nullptr), oids[4]);
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_BEGINNING, 5, 0, nullptr), 0u);

    // Deleting the current record keeps the walk's place.
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_CEOID, oids[4], 0, nullptr), oids[4]);
    EXPECT_TRUE(CeDeleteRecord(byNum, oids[4]));
    // The deleted record stood at position 1. One step on must give the 20 that followed it and
    // not skip ahead to the 30.
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_CURRENT, 1, 0, nullptr), oids[2]);
    EXPECT_EQ(Walk(byName), (std::vector<ULONG>{10, 30, 20, 0}));

    // A write that changes the sort value moves the record.
    Write(byNum, {RecLong(kNum, 99)}, oids[1]);
    // The remaining 10 became 99 and passes 20 and 30, but stays in front of the record without
    // the property.
    EXPECT_EQ(Walk(byNum), (std::vector<ULONG>{20, 30, 99, 0}));
    for (HANDLE h : {byNum, byName, byLong}) EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Cedb, AutoIncrementAdvancesAfterEachRead) {
    CEGUID g = Mount();
    CreateDb(&g, u"inc");
    HANDLE w = OpenDb(&g, u"inc");
    for (ULONG i = 1; i <= 3; ++i) Write(w, {RecLong(kNum, i)});
    HANDLE h = OpenDb(&g, u"inc", 0, CEDB_AUTOINCREMENT);
    std::vector<ULONG> seen;
    LPBYTE buf = nullptr;
    DWORD cb = 0;
    WORD n = 0;
    // No seek is needed first: a newly opened handle stands on the first record, and with
    // CEDB_AUTOINCREMENT a read moves it on after answering. The read past the third record gives
    // 0 and ends the loop.
    while (CeReadRecordPropsEx(h, CEDB_ALLOWREALLOC, &n, nullptr, &buf, &cb, nullptr))
        seen.push_back(reinterpret_cast<CEPROPVAL*>(buf)->val.ulVal);
    EXPECT_EQ(seen, (std::vector<ULONG>{1, 2, 3}));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    LocalFree(buf);
    CloseHandle(h);
    CloseHandle(w);
}

// Names are compared without regard to case but kept as first written, so NOTES collides with
// Notes, notes opens it, and the information still says Notes.
TEST_F(Cedb, DatabasesAreNamedOnceAndDescribeThemselves) {
    CEGUID g = Mount();
    CEOID db = CreateDb(&g, u"Notes", {{kNum, 0}});
    ASSERT_NE(db, 0u);
    EXPECT_EQ(CreateDb(&g, u"NOTES"), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(OpenDb(&g, u"missing"), INVALID_HANDLE_VALUE);

    CEOID oid = 0;
    // With a name given and the id 0, the call also reports the id of the database it found.
    HANDLE h = CeOpenDatabaseEx(&g, &oid, const_cast<LPWSTR>(u"notes"), 0, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(oid, db);
    CEOID rec = Write(h, {RecLong(kNum, 5), RecText(kName, u"hello")});

    CEOIDINFO info;
    ASSERT_TRUE(CeOidGetInfoEx(&g, db, &info));
    EXPECT_EQ(info.wObjType, OBJTYPE_DATABASE);
    EXPECT_EQ(std::u16string(info.infDatabase.szDbaseName), u"Notes");
    EXPECT_EQ(info.infDatabase.wNumRecords, 1);
    EXPECT_EQ(info.infDatabase.wNumSortOrder, 1);
    EXPECT_EQ(info.infDatabase.rgSortSpecs[0].propid, kNum);
    EXPECT_GT(info.infDatabase.dwSize, 0u);
    ASSERT_TRUE(CeOidGetInfoEx(&g, rec, &info));
    EXPECT_EQ(info.wObjType, OBJTYPE_RECORD);
    EXPECT_EQ(info.infRecord.oidParent, db);

    EXPECT_TRUE(CloseHandle(h));
    // Deleting the database takes its records along, so the record's id is no longer found, and
    // the name is free for a new database.
    EXPECT_TRUE(CeDeleteDatabaseEx(&g, db));
    EXPECT_FALSE(CeOidGetInfoEx(&g, rec, &info));
    EXPECT_EQ(OpenDb(&g, u"Notes"), INVALID_HANDLE_VALUE);
    EXPECT_NE(CreateDb(&g, u"Notes"), 0u);
}

TEST_F(Cedb, VolumesPersistCountMountsAndNeverReuseIds) {
    CEGUID g = Mount();
    CEGUID again = Mount(u"\\TEST.VOL");
    // The same file under another spelling of its path gives the same GUID. It counts as a second
    // mount, though, and needs a second unmount.
    EXPECT_EQ(std::memcmp(&g, &again, sizeof g), 0);
    EXPECT_FALSE(CHECK_SYSTEMGUID(&g));
    EXPECT_FALSE(CHECK_INVALIDGUID(&g));

    CEOID db = CreateDb(&g, u"keep", {{kNum, 0}});
    HANDLE h = OpenDb(&g, u"keep", kNum);
    CEOID a = Write(h, {RecLong(kNum, 1)});
    CEOID b = Write(h, {RecLong(kNum, 2)});
    // The record with the highest id is deleted on purpose: deriving the next id from the records
    // still present would hand b out again.
    EXPECT_TRUE(CeDeleteRecord(h, b));
    EXPECT_TRUE(CeFlushDBVol(&g));

    EXPECT_TRUE(CeUnmountDBVol(&g));  // one mount left: still usable
    EXPECT_EQ(Walk(h), std::vector<ULONG>{1});
    EXPECT_TRUE(CeUnmountDBVol(&g));
    // The last unmount closes the volume under its open handles. They are refused from then on,
    // and a third unmount finds nothing to release.
    EXPECT_EQ(CeSeekDatabaseEx(h, CEDB_SEEK_BEGINNING, 0, 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CeUnmountDBVol(&g));
    CloseHandle(h);

    // The volume is the file at the mapped path.
    EXPECT_TRUE(std::filesystem::exists(qb::Device().Root() + "/fs/test.vol"));
    CEGUID g2 = Mount(u"\\test.vol", OPEN_EXISTING);
    CEOID oid = 0;
    // Without a name the database is chosen by id, and oid is still 0 here, so nothing is named at
    // all.
    h = CeOpenDatabaseEx(&g2, &oid, nullptr, 0, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);  // neither name nor id
    oid = db;
    h = CeOpenDatabaseEx(&g2, &oid, nullptr, kNum, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Walk(h), std::vector<ULONG>{1});
    EXPECT_EQ(CeSeekDatabaseEx(h, CEDB_SEEK_BEGINNING, 0, 0, nullptr), a);
    CEOID c = Write(h, {RecLong(kNum, 3)});
    EXPECT_GT(c, b);  // ids are never reused, across mounts too
    CloseHandle(h);
    EXPECT_TRUE(CeUnmountDBVol(&g2));

    // A clean unmount gives back the ids reserved and not handed out: a
    // volume mounted for each write goes on from its last id instead of
    // spending a block per mount.
    g2 = Mount(u"\\test.vol", OPEN_EXISTING);
    h = CeOpenDatabaseEx(&g2, &oid, nullptr, kNum, 0, nullptr);
    // The difference of one shows that the rest of the reserved block came back. A mount that kept
    // it would have left a gap after c.
    EXPECT_EQ(Write(h, {RecLong(kNum, 4)}), c + 1);
    CloseHandle(h);
    EXPECT_TRUE(CeUnmountDBVol(&g2));
}

TEST_F(Cedb, IdsStayUniqueWhenAnotherProcessReservesFromTheSameFile) {
    CEGUID g = Mount();
    CreateDb(&g, u"shared");
    HANDLE h = OpenDb(&g, u"shared");
    CEOID first = Write(h, {RecLong(kNum, 1)});
    // SQLite lets one writer at a time into a file, so this mount's writes must be committed
    // before the second connection can update it.
    ASSERT_TRUE(CeFlushDBVol(&g));
    // Another process mounts the file and reserves a block beyond this one's.
    const CEOID theirs = first + 5000;
    {
        // A second connection plays the other process: it moves the file's next_oid forward as a
        // mount would when it reserves ids. The scope closes it before this mount writes again.
        qb::sql::Database other;
        ASSERT_TRUE(other.Open(qb::Device().Root() + "/fs/test.vol"));
        ASSERT_TRUE(other.Prepare("UPDATE meta SET v=? WHERE k='next_oid'").Bind(1, theirs + 1024).Run());
    }
    // This mount uses up its block, then takes the next one after theirs.
    CEOID last = first;
    while (last < first + 2000) last = Write(h, {RecLong(kNum, 2)});
    // The loop stops at the first id not below first + 2000. That id cannot lie in the other
    // process's range, so it must be theirs + 1024, which is first + 6024, or later.
    EXPECT_GE(last, theirs + 1024);
    CloseHandle(h);
    // Its clean unmount gives back only what is still its own.
    EXPECT_TRUE(CeUnmountDBVol(&g));
    g = Mount(u"\\test.vol", OPEN_EXISTING);
    h = OpenDb(&g, u"shared");
    // The new mount goes on directly after the last id, so the unmount gave back the unused end of
    // its second block and left the other process's range alone.
    EXPECT_EQ(Write(h, {RecLong(kNum, 3)}), last + 1);
    CloseHandle(h);
    EXPECT_TRUE(CeUnmountDBVol(&g));
}

TEST_F(Cedb, AKilledProcessKeepsWhatWasCommittedAndNoIdComesBack) {
    // A child process writes and flushes; writes through a handle that it
    // then closes (a caller that opens a database per operation); writes
    // once more through a handle it keeps open, without flushing, and is
    // killed. The volume is opened in the child only, so no connection
    // crosses the fork.
    int ready[2];
    // The pipe carries the three ids to the parent and also tells it that the child has finished
    // writing and may be killed.
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        CEGUID g;
        CEOID ids[3] = {0, 0, 0};
        HANDLE h = INVALID_HANDLE_VALUE;
        // The child makes no assertions, since their result would die with it. A step that fails
        // leaves zeros in ids, and the parent fails the test on those.
        if (CeMountDBVol(&g, const_cast<LPWSTR>(u"\\kill.vol"), OPEN_ALWAYS) && CreateDb(&g, u"keep", {{kNum, 0}}) &&
            (h = OpenDb(&g, u"keep", kNum)) != INVALID_HANDLE_VALUE) {
            ids[0] = Write(h, {RecLong(kNum, 1)});
            if (ids[0] && CeFlushDBVol(&g)) {
                HANDLE once = OpenDb(&g, u"keep", kNum);
                ids[1] = Write(once, {RecLong(kNum, 2)});
                CloseHandle(once);
                // This write comes after the other handle was closed, because closing it commits.
                // Done earlier, it would have been committed along with the second record.
                ids[2] = Write(h, {RecLong(kNum, 3)});
            }
        }
        (void)!::write(ready[1], ids, sizeof ids);
        // The child stays here until the signal arrives. Returning would run the ordinary
        // clean-up, which could commit the third record.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    CEOID ids[3] = {0, 0, 0};
    // The read blocks until the child has written. The parent has closed its own write end, so a
    // child that ends early gives a short read and a failure instead of a wait without end.
    ASSERT_EQ(::read(ready[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    // Killing is not immediate. Waiting makes sure the child is gone, and its locks on the file
    // with it, before the volume is mounted here.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (CEOID id : ids) ASSERT_NE(id, 0u);

    CEGUID g = Mount(u"\\kill.vol", OPEN_EXISTING);
    HANDLE h = OpenDb(&g, u"keep", kNum);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The flushed record and the one whose handle closed, not the last.
    EXPECT_EQ(Walk(h), (std::vector<ULONG>{1, 2}));
    EXPECT_EQ(CeSeekDatabaseEx(h, CEDB_SEEK_BEGINNING, 0, 0, nullptr), ids[0]);
    // The id handed out before the kill is not handed out again: someone
    // may have been told it.
    CEOID next = Write(h, {RecLong(kNum, 4)});
    EXPECT_GT(next, ids[2]);
    CloseHandle(h);
    EXPECT_TRUE(CeUnmountDBVol(&g));
}

TEST_F(Cedb, MountDispositionsAndBadFiles) {
    CEGUID g;
    EXPECT_FALSE(CeMountDBVol(&g, const_cast<LPWSTR>(u"\\none.vol"), OPEN_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A refused mount sets the GUID to the invalid one, so a caller that overlooks the result does
    // not hold what looks like a volume.
    EXPECT_TRUE(CHECK_INVALIDGUID(&g));
    // OPEN_ALWAYS makes a missing file but not the folders on its path, and an empty path is
    // refused as well.
    EXPECT_FALSE(CeMountDBVol(&g, const_cast<LPWSTR>(u"\\no\\such\\dir.vol"), OPEN_ALWAYS));
    EXPECT_FALSE(CeMountDBVol(&g, const_cast<LPWSTR>(u""), OPEN_ALWAYS));

    g = Mount(u"\\new.vol", CREATE_NEW);
    CreateDb(&g, u"x");
    EXPECT_TRUE(CeUnmountDBVol(&g));
    EXPECT_FALSE(CeMountDBVol(&g, const_cast<LPWSTR>(u"\\new.vol"), CREATE_NEW));
    g = Mount(u"\\new.vol", CREATE_ALWAYS);  // starts empty
    EXPECT_EQ(OpenDb(&g, u"x"), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CeUnmountDBVol(&g));
}

// A volume file that is there must be a sound volume: one that was emptied,
// damaged, or is not a volume is refused by name and left as it was, never
// taken for a new empty volume. Only a missing file is made, with an
// identity of its own that a normal remount keeps.
TEST_F(Cedb, OnlyAMissingVolumeIsMadeAndAnUnsoundOneIsRefusedByName) {
    const std::string path = qb::Device().Root() + "/fs/strict.vol";
    // CREATE_ALWAYS starts the volume over, so fill can be run again on whatever the last damage
    // left. The 300 blobs of 600 bytes make 180000 bytes, which spreads the file over many
    // database pages.
    auto fill = [&] {
        CEGUID g = Mount(u"\\strict.vol", CREATE_ALWAYS);
        CreateDb(&g, u"kept", {{kNum, 0}});
        HANDLE h = OpenDb(&g, u"kept", kNum);
        std::vector<BYTE> data(600, 0x41);
        for (ULONG i = 1; i <= 300; ++i) {
            CEPROPVAL blob{};
            blob.propid = kData;
            blob.val.blob = CEBLOB{static_cast<DWORD>(data.size()), data.data()};
            ASSERT_NE(Write(h, {RecLong(kNum, i), blob}), 0u);
        }
        CloseHandle(h);
        ASSERT_TRUE(CeUnmountDBVol(&g));
    };
    // A volume is closed once unmounted: a restart is nothing more.
    auto restart = [](const std::function<void()>& between) { between(); };
    // Turns one mount attempt into an HRESULT and unmounts at once, so that the volume is not
    // still open at the next attempt or when its file is changed.
    auto mount = [](DWORD disposition) {
        CEGUID g;
        if (!CeMountDBVol(&g, const_cast<LPWSTR>(u"\\strict.vol"), disposition)) {
            EXPECT_TRUE(CHECK_INVALIDGUID(&g));
            return HRESULT_FROM_WIN32(GetLastError());
        }
        return CeUnmountDBVol(&g) ? S_OK : E_FAIL;
    };
    // Opening an existing volume refuses an unsound file the same way.
    auto open = [&] {
        // OPEN_EXISTING must go first, as OPEN_ALWAYS would make a missing file. It is skipped
        // when there is none, because the two dispositions are meant to differ there and agree
        // otherwise.
        const HRESULT existing = std::filesystem::exists(path) ? mount(OPEN_EXISTING) : S_OK;
        const HRESULT always = mount(OPEN_ALWAYS);
        EXPECT_EQ(existing, always);
        return always;
    };
    // CheckStrictOpen gets the steps as functions: how to fill the volume, how to open it, and
    // ERROR_BAD_FORMAT as the answer an unsound file must give.
    storefiles::CheckStrictOpen(path, restart, fill, open, HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
    std::filesystem::remove(path);
    CEGUID g;
    EXPECT_FALSE(CeMountDBVol(&g, const_cast<LPWSTR>(u"\\strict.vol"), OPEN_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The refused mount must not have made the file as a side effect.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Cedb, ObjectStoreIsTheAllZeroVolume) {
    CEGUID zero;
    CREATE_SYSTEMGUID(&zero);
    CEOID db = CreateDb(&zero, u"store");
    ASSERT_NE(db, 0u);
    // A null volume pointer reaches the database that was created through the all-zero GUID, so
    // the two name the same store.
    HANDLE h = CeOpenDatabaseEx(nullptr, nullptr, const_cast<LPWSTR>(u"store"), 0, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_NE(Write(h, {RecLong(kNum, 1)}), 0u);
    EXPECT_TRUE(CeFlushDBVol(&zero));
    // The object store was not mounted by a caller and cannot be unmounted by one; the handle
    // opened on it is closed afterwards as usual.
    EXPECT_FALSE(CeUnmountDBVol(&zero));
    CloseHandle(h);
}

// The order a sort order promises, written out plainly: records without a
// value go last (first with CEDB_SORT_UNKNOWNFIRST) whatever the direction,
// values compare as their type says, ties go by object id.
struct RefRecord {
    CEOID oid = 0;
    std::vector<qb::cedb::Prop> props;
    // Null means that the record has no such value, which RefCompare treats as unknown. The
    // pointer leads into props and goes stale when props grows.
    const qb::cedb::Prop* Find(CEPROPID id) const {
        for (const auto& p : props)
            if (p.id == id) return &p;
        return nullptr;
    }
};

// Gives -1, 0 or 1 in ascending order; the caller applies the direction. Both values must have the
// same type, since the type of a alone picks the comparison.
int RefCompareValue(const qb::cedb::Prop& a, const qb::cedb::Prop& b, DWORD flags) {
    // Using nothing but < lets one helper serve numbers, strings and byte vectors. It also makes
    // -0.0 and 0.0 equal, so such records fall back on the next property or the object id.
    auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (TypeFromPropID(a.id)) {
    case CEVT_R8: return sign(a.dbl, b.dbl);
    // File times are held in a signed number but compare as unsigned: 0x8000000000000001 must come
    // after 2, whereas signed it would be negative and come first.
    case CEVT_FILETIME: return sign(static_cast<ULONGLONG>(a.num), static_cast<ULONGLONG>(b.num));
    case CEVT_LPWSTR:
        return (flags & CEDB_SORT_CASEINSENSITIVE) ? sign(qb::FoldCase(a.str), qb::FoldCase(b.str)) : sign(a.str, b.str);
    case CEVT_BLOB: return sign(a.blob, b.blob);
    default: return sign(a.num, b.num);
    }
}

// Compares the first `count` values of the order (the object ids ignored).
int RefCompare(const SORTORDERSPECEX& order, WORD count, const RefRecord& a, const RefRecord& b) {
    // Earlier properties decide first, and a later one is looked at when those before it tie. With
    // a count below the full number this compares a prefix, as a value seek does.
    for (WORD i = 0; i < count; ++i) {
        const auto* va = a.Find(order.rgPropID[i]);
        const auto* vb = b.Find(order.rgPropID[i]);
        DWORD f = order.rgdwFlags[i];
        if (!va || !vb) {
            if (!va && !vb) continue;
            // The side that is present goes first unless CEDB_SORT_UNKNOWNFIRST is set. If a lacks
            // the value and the flag is absent, the result is 1 and a comes later. This returns
            // before CEDB_SORT_DESCENDING is looked at, so the direction cannot move unknown
            // values.
            bool aFirst = (f & CEDB_SORT_UNKNOWNFIRST) ? !va : !vb;
            return aFirst ? -1 : 1;
        }
        int c = RefCompareValue(*va, *vb, f);
        if (c) return (f & CEDB_SORT_DESCENDING) ? -c : c;
    }
    return 0;
}

// Builds an order from pairs of property and flags, first pair most significant. The pairs must
// fit the fixed arrays of SORTORDERSPECEX.
SORTORDERSPECEX SortOrderOf(std::vector<std::pair<CEPROPID, DWORD>> props) {
    SORTORDERSPECEX s{};
    s.wVersion = SORTORDERSPECEX_VERSION;
    s.wNumProps = static_cast<WORD>(props.size());
    for (size_t i = 0; i < props.size(); ++i) {
        s.rgPropID[i] = props[i].first;
        s.rgdwFlags[i] = props[i].second;
    }
    return s;
}

// Turns a stored property into the form the API takes. For strings and blobs the result points
// into p, so p must outlive it and stay unchanged while it is in use.
CEPROPVAL ValueOf(const qb::cedb::Prop& p) {
    CEPROPVAL v{};
    v.propid = p.id;
    switch (TypeFromPropID(p.id)) {
    case CEVT_I2: v.val.iVal = static_cast<SHORT>(p.num); break;
    case CEVT_UI2: v.val.uiVal = static_cast<USHORT>(p.num); break;
    case CEVT_I4: v.val.lVal = static_cast<LONG>(p.num); break;
    case CEVT_BOOL: v.val.boolVal = static_cast<BOOL>(p.num); break;
    case CEVT_UI4: v.val.ulVal = static_cast<ULONG>(p.num); break;
    // The 64 bits are split into two halves: 0x8000000000000001 becomes a high part of 0x80000000
    // and a low part of 1.
    case CEVT_FILETIME:
        v.val.filetime.dwLowDateTime = static_cast<DWORD>(p.num);
        v.val.filetime.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(p.num) >> 32);
        break;
    case CEVT_R8: v.val.dblVal = p.dbl; break;
    case CEVT_LPWSTR: v.val.lpwstr = const_cast<LPWSTR>(p.str.c_str()); break;
    case CEVT_BLOB:
        v.val.blob.dwCount = static_cast<DWORD>(p.blob.size());
        v.val.blob.lpb = const_cast<LPBYTE>(p.blob.data());
        break;
    }
    return v;
}

// Random records over small value sets (so that ties and equal prefixes are
// common) are walked and sought in four sort orders that use every type and
// flag, and every answer is checked against the plain order above.
TEST_F(Cedb, EveryOrderSeekAndPositionAgreesWithThePlainOrder) {
    const std::vector<SORTORDERSPECEX> orders = {
        SortOrderOf({{kLong, CEDB_SORT_DESCENDING}}),
        SortOrderOf({{kName, CEDB_SORT_CASEINSENSITIVE | CEDB_SORT_UNKNOWNFIRST}, {kShort, 0}}),
        SortOrderOf({{kReal, 0}, {kData, CEDB_SORT_DESCENDING}, {kWhen, 0}}),
        SortOrderOf({{kWord, CEDB_SORT_DESCENDING | CEDB_SORT_UNKNOWNFIRST}, {kName, 0}, {kFlag, CEDB_SORT_DESCENDING}}),
    };
    CEGUID g = Mount();
    CEDBASEINFOEX info{};
    info.wVersion = CEDBASEINFOEX_VERSION;
    info.dwFlags = CEDB_VALIDNAME | CEDB_VALIDSORTSPEC;
    // The 14 bytes are seven units of two bytes: the six letters and the terminator.
    std::memcpy(info.szDbaseName, u"orders", 14);
    info.wNumSortOrder = static_cast<WORD>(orders.size());
    for (size_t i = 0; i < orders.size(); ++i) info.rgSortSpecs[i] = orders[i];
    CEOID db = CeCreateDatabaseEx2(&g, &info);
    ASSERT_NE(db, 0u);
    HANDLE w = OpenDb(&g, u"orders");

    // The fixed seed gives the same records and probes in each run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const std::u16string names[] = {u"", u"a", u"A", u"ab", u"b", u"B\u00e9", u"\u00c9t\u00e9", u"zz"};
    const std::vector<BYTE> blobs[] = {{}, {0}, {0, 0}, {0, 1}, {1}, {1, 0}, {0xFF}, {0xFF, 0xFF, 0}};
    const double reals[] = {-1e300, -2.5, -0.0, 0.0, 1e-300, 2.5, 1e300};
    std::vector<RefRecord> ref;
    for (int n = 0; n < 300; ++n) {
        std::vector<qb::cedb::Prop> props;
        // Adds a property to the record or leaves it out; fill sets the one field of the property
        // that fits its type.
        auto maybe = [&](CEPROPID id, auto fill) {
            if (pick(5) == 0) return;  // a fifth of the values missing
            qb::cedb::Prop p;
            p.id = id;
            fill(p);
            props.push_back(p);
        };
        // Half of the values lie between -3 and 3, the rest around -2000000000, which still fits
        // 32 bits. The short values below are spread the same way and go down to -30002.
        maybe(kLong, [&](auto& p) { p.num = pick(7) - 3 + (pick(2) ? 0 : -2000000000LL); });
        maybe(kName, [&](auto& p) { p.str = names[pick(8)]; });
        maybe(kShort, [&](auto& p) { p.num = pick(5) - 2 - (pick(3) ? 0 : 30000); });
        maybe(kReal, [&](auto& p) { p.dbl = reals[pick(7)]; });
        maybe(kData, [&](auto& p) { p.blob = blobs[pick(8)]; });
        // A third of the file times have the top bit set and test the unsigned comparison; the
        // others are 0, 1 or 2, so ties are frequent.
        maybe(kWhen, [&](auto& p) { p.num = static_cast<LONGLONG>(pick(3) ? pick(3) : 0x8000000000000001ull); });
        maybe(kWord, [&](auto& p) { p.num = pick(2) ? pick(3) : 0xFFFF; });
        maybe(kFlag, [&](auto& p) { p.num = pick(3) - 1; });
        std::vector<CEPROPVAL> vals;
        for (const auto& p : props) vals.push_back(ValueOf(p));
        RefRecord r;
        r.oid = Write(w, vals);
        ASSERT_NE(r.oid, 0u);
        // The reference keeps the values as they come back out of CEPROPVAL, so that a conversion
        // to the narrower field is part of what the expected order is built from.
        for (const auto& v : vals) {
            qb::cedb::Prop p;
            ASSERT_EQ(qb::cedb::PropFromValue(v, &p), 0u);
            r.props.push_back(p);
        }
        ref.push_back(std::move(r));
    }
    // Rewrites move records; deletions leave gaps.
    for (int n = 0; n < 40; ++n) {
        RefRecord& r = ref[static_cast<size_t>(pick(static_cast<int>(ref.size())))];
        CEPROPVAL v = RecLong(kWord, 0);
        v.propid = kWord;
        v.val.uiVal = static_cast<USHORT>(pick(3));
        ASSERT_EQ(Write(w, {v}, r.oid), r.oid);
        qb::cedb::Prop p;
        qb::cedb::PropFromValue(v, &p);
        // The reference must follow the write: a value that was there is replaced, a missing one
        // is added. The cast is sound because r is not const; Find merely returns a const pointer.
        auto* old = const_cast<qb::cedb::Prop*>(r.Find(kWord));
        if (old) {
            *old = p;
        } else {
            r.props.push_back(p);
        }
    }
    for (int n = 0; n < 30; ++n) {
        size_t i = static_cast<size_t>(pick(static_cast<int>(ref.size())));
        ASSERT_TRUE(CeDeleteRecord(w, ref[i].oid));
        ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(i));
    }

    for (const SORTORDERSPECEX& order : orders) {
        SCOPED_TRACE(order.rgPropID[0]);
        std::vector<RefRecord> sorted = ref;
        // The object id settles ties, and ids are unique, so exactly one order is right and the
        // walk can be compared position by position.
        std::stable_sort(sorted.begin(), sorted.end(), [&](const RefRecord& a, const RefRecord& b) {
            int c = RefCompare(order, order.wNumProps, a, b);
            return c ? c < 0 : a.oid < b.oid;
        });
        SORTORDERSPECEX want = order;
        // The handle's order is chosen by passing the whole specification, with the same
        // properties and flags the database was created with.
        HANDLE h = CeOpenDatabaseEx2(&g, nullptr, const_cast<LPWSTR>(u"orders"), &want, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::vector<CEOID> walked;
        for (CEOID oid = CeSeekDatabaseEx(h, CEDB_SEEK_BEGINNING, 0, 0, nullptr); oid;
             oid = CeSeekDatabaseEx(h, CEDB_SEEK_CURRENT, 1, 0, nullptr))
            walked.push_back(oid);
        std::vector<CEOID> expected;
        for (const auto& r : sorted) expected.push_back(r.oid);
        // This has to stop the test on failure: the checks below take expected as the true content
        // of the handle's order and index into it.
        ASSERT_EQ(walked, expected);

        // Positions: from the beginning, from the end, relative, by id.
        const auto size = static_cast<DWORD>(sorted.size());
        // With 300 records written and 30 deleted the size is 270, so the offsets are 0, 1, 135,
        // 269 and 270. The last is one too far and must give 0; from the end, offset 1 is position
        // 268.
        for (DWORD at : {0u, 1u, size / 2, size - 1, size}) {
            DWORD index = 12345;
            EXPECT_EQ(CeSeekDatabaseEx(h, CEDB_SEEK_BEGINNING, at, 0, &index), at < size ? expected[at] : 0u);
            if (at < size) {
                EXPECT_EQ(index, at);
            }
            EXPECT_EQ(CeSeekDatabaseEx(h, CEDB_SEEK_END, at, 0, nullptr), at < size ? expected[size - 1 - at] : 0u);
        }
        // Starting at position 135, seven back is 128, and eleven on from there is 139, four past
        // the start. The second step thus also checks that the first one moved the handle.
        ASSERT_EQ(CeSeekDatabaseEx(h, CEDB_SEEK_CEOID, expected[size / 2], 0, nullptr), expected[size / 2]);
        DWORD index = 0;
        EXPECT_EQ(CeSeekDatabaseEx(h, CEDB_SEEK_CURRENT, static_cast<DWORD>(-7), 0, &index), expected[size / 2 - 7]);
        EXPECT_EQ(index, size / 2 - 7);
        EXPECT_EQ(CeSeekDatabaseEx(h, CEDB_SEEK_CURRENT, 11, 0, &index), expected[size / 2 + 4]);
        EXPECT_EQ(index, size / 2 + 4);

        // Value seeks on every prefix of the order, with probes taken from
        // the records (so some are equal) and made up (so some are not).
        for (int n = 0; n < 60; ++n) {
            RefRecord probe = ref[static_cast<size_t>(pick(static_cast<int>(ref.size())))];
            WORD count = static_cast<WORD>(1 + pick(order.wNumProps));
            std::vector<CEPROPVAL> vals;
            for (WORD i = 0; i < count; ++i) {
                const auto* p = probe.Find(order.rgPropID[i]);
                // A seek cannot name a value the record lacks, so the prefix ends before the first
                // missing one. If that is the very first property, the round is skipped.
                if (!p) break;
                vals.push_back(ValueOf(*p));
            }
            if (vals.empty()) continue;
            count = static_cast<WORD>(vals.size());
            // Places a record against the probe on the sought prefix alone. Less and greater mean
            // earlier and later in this order, so in a descending one a later record has a smaller
            // value or none.
            auto cmp = [&](const RefRecord& r) { return RefCompare(order, count, r, probe); };
            auto firstWhere = [&](auto pred) {
                for (size_t i = 0; i < sorted.size(); ++i)
                    if (pred(cmp(sorted[i]))) return static_cast<LONGLONG>(i);
                return static_cast<LONGLONG>(sorted.size());
            };
            // The records from notLess up to but not including greater equal the probe. The probe
            // is a copy of a record, so there is at least one. With 4 and 7, the greater seek
            // gives position 7, the smaller one 3, the first equal 4, and the count is 3.
            LONGLONG notLess = firstWhere([](int c) { return c >= 0; });
            LONGLONG greater = firstWhere([](int c) { return c > 0; });
            // Positions outside the list turn into 0, the answer of a failed seek: notLess - 1 is
            // -1 when the probe belongs to the first group, and greater is the size when it
            // belongs to the last.
            auto oidAt = [&](LONGLONG i) { return i >= 0 && i < static_cast<LONGLONG>(size) ? expected[static_cast<size_t>(i)] : 0u; };
            auto seek = [&](DWORD type) {
                return CeSeekDatabaseEx(h, type, reinterpret_cast<DWORD_PTR>(vals.data()), count, nullptr);
            };
            EXPECT_EQ(seek(CEDB_SEEK_VALUEGREATER), oidAt(greater));
            EXPECT_EQ(seek(CEDB_SEEK_VALUESMALLER), oidAt(notLess - 1));
            // This seek must come after the two above, because counting the equal records goes on
            // from the position it leaves.
            ASSERT_EQ(seek(CEDB_SEEK_VALUEFIRSTEQUAL), oidAt(notLess));
            LONGLONG equal = 1;
            while (seek(CEDB_SEEK_VALUENEXTEQUAL)) ++equal;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
            EXPECT_EQ(equal, greater - notLess);
        }
        CloseHandle(h);
    }
    CloseHandle(w);
}

TEST_F(Cedb, ObjectInformationCountsPast65535Records) {
    // The device's clock is set to a known time so that the modification time can be compared
    // exactly further down.
    qb::Device().SetClock(0x01DA000012345678ull);
    CEGUID g = Mount();
    CEDBASEINFOEX info{};
    info.wVersion = CEDBASEINFOEX_VERSION;
    info.dwFlags = CEDB_VALIDNAME | CEDB_VALIDTYPE | CEDB_VALIDSORTSPEC;
    std::memcpy(info.szDbaseName, u"big", 8);
    info.dwDbaseType = 77;
    info.wNumSortOrder = 1;
    info.rgSortSpecs[0] = SortOrderOf({{kNum, CEDB_SORT_DESCENDING}, {kName, 0}});
    CEOID db = CeCreateDatabaseEx2(&g, &info);
    ASSERT_NE(db, 0u);
    HANDLE h = OpenDb(&g, u"big");
    // Two records more than 16 bits can count: a count that wrapped around would say 2.
    constexpr DWORD kCount = 65536 + 2;
    CEOID first = 0;
    for (DWORD i = 0; i < kCount; ++i) {
        CEOID oid = Write(h, {RecLong(kNum, i)});
        ASSERT_NE(oid, 0u) << i;
        if (!first) first = oid;
    }

    CEOIDINFOEX ex;
    std::memset(&ex, 0, sizeof ex);  // the caller's version is not looked at
    ASSERT_TRUE(CeOidGetInfoEx2(&g, db, &ex));
    EXPECT_EQ(ex.wVersion, CEOIDINFOEX_VERSION);
    EXPECT_EQ(ex.wObjType, OBJTYPE_DATABASE);
    const CEDBASEINFOEX& d = ex.infDatabase;
    EXPECT_EQ(d.wVersion, CEDBASEINFOEX_VERSION);
    EXPECT_EQ(std::u16string(d.szDbaseName), u"big");
    EXPECT_EQ(d.dwDbaseType, 77u);
    EXPECT_EQ(d.dwNumRecords, kCount);
    EXPECT_EQ(d.dwSize, kCount * 8u);  // one 4-byte value per record, counted with its 8-byte header
    EXPECT_EQ((static_cast<ULONGLONG>(d.ftLastModified.dwHighDateTime) << 32) | d.ftLastModified.dwLowDateTime,
              0x01DA000012345678ull);
    ASSERT_EQ(d.wNumSortOrder, 1);
    // The extended form reports both properties of the order, together with the flags they were
    // created with.
    EXPECT_EQ(d.rgSortSpecs[0].wNumProps, 2);
    EXPECT_EQ(d.rgSortSpecs[0].rgPropID[1], kName);
    EXPECT_EQ(d.rgSortSpecs[0].rgdwFlags[0], static_cast<DWORD>(CEDB_SORT_DESCENDING));

    // The 16-bit count saturates: a full database never looks empty.
    CEOIDINFO old;
    ASSERT_TRUE(CeOidGetInfoEx(&g, db, &old));
    EXPECT_EQ(old.infDatabase.wNumRecords, 0xFFFF);

    ASSERT_TRUE(CeOidGetInfoEx2(&g, first, &ex));
    EXPECT_EQ(ex.wObjType, OBJTYPE_RECORD);
    EXPECT_EQ(ex.infRecord.oidParent, db);
    EXPECT_FALSE(CeOidGetInfoEx2(&g, 0xFFFFFF, &ex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Counts and sizes follow deletions and survive a remount.
    EXPECT_TRUE(CeDeleteRecord(h, first));
    CloseHandle(h);
    EXPECT_TRUE(CeUnmountDBVol(&g));
    g = Mount(u"\\test.vol", OPEN_EXISTING);
    // Asked before the database is opened, so the numbers come from the volume file and not from a
    // count kept by the earlier mount.
    ASSERT_TRUE(CeOidGetInfoEx2(&g, db, &ex));
    EXPECT_EQ(ex.infDatabase.dwNumRecords, kCount - 1);
    EXPECT_EQ(ex.infDatabase.dwSize, (kCount - 1) * 8u);
    h = OpenDb(&g, u"big", kNum);
    CEPROPVAL probe = RecLong(kNum, 40000);
    DWORD index = 0;
    EXPECT_NE(CeSeekDatabaseEx(h, CEDB_SEEK_VALUEFIRSTEQUAL, reinterpret_cast<DWORD_PTR>(&probe), 1, &index), 0u);
    // The record with 0 was deleted, so 65537 stands at index 0 and the values fall by one per
    // position. 40000 is then at 65537 - 40000 = 25537.
    EXPECT_EQ(index, kCount - 1 - 40000u);  // descending
    CloseHandle(h);
}

TEST_F(Cedb, RecordsAreReadWhenAskedForSoADamagedOneFailsAlone) {
    CEGUID g = Mount();
    CreateDb(&g, u"some", {{kNum, 0}});
    HANDLE h = OpenDb(&g, u"some", kNum);
    CEOID a = Write(h, {RecLong(kNum, 1)});
    CEOID b = Write(h, {RecLong(kNum, 2)});
    CEOID c = Write(h, {RecLong(kNum, 3)});
    // The handle and the volume are closed before the file is changed directly, so that the next
    // mount has to read the changed content.
    CloseHandle(h);
    ASSERT_TRUE(CeUnmountDBVol(&g));
    {
        qb::sql::Database file;
        ASSERT_TRUE(file.Open(qb::Device().Root() + "/fs/test.vol"));
        // Overwrites the stored properties of the middle record with bytes that do not decode.
        // Nothing else in its row is touched, so it can still be found by id and keeps its place
        // in the order.
        ASSERT_TRUE(file.Prepare("UPDATE records SET props=x'0500' WHERE oid=?").Bind(1, static_cast<DWORD>(b)).Run());
    }
    // Mounting reads no record: the volume mounts, and only the damaged
    // record fails (reading it, rewriting it), the others and the order stay.
    g = Mount(u"\\test.vol", OPEN_EXISTING);
    h = OpenDb(&g, u"some", kNum);
    std::vector<CEOID> order;
    for (CEOID oid = CeSeekDatabaseEx(h, CEDB_SEEK_BEGINNING, 0, 0, nullptr); oid;
         oid = CeSeekDatabaseEx(h, CEDB_SEEK_CURRENT, 1, 0, nullptr))
        order.push_back(oid);
    EXPECT_EQ(order, (std::vector<CEOID>{a, b, c}));
    LPBYTE buf = nullptr;
    DWORD cb = 0;
    WORD n = 0;
    ASSERT_EQ(CeSeekDatabaseEx(h, CEDB_SEEK_CEOID, b, 0, nullptr), b);
    EXPECT_EQ(CeReadRecordPropsEx(h, CEDB_ALLOWREALLOC, &n, nullptr, &buf, &cb, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_FORMAT));
    // A write to an existing record merges with what is stored, so it has to decode the old
    // properties and fails just as the read does.
    EXPECT_EQ(Write(h, {RecLong(kNum, 5)}, b), 0u);
    ASSERT_EQ(CeSeekDatabaseEx(h, CEDB_SEEK_CEOID, c, 0, nullptr), c);
    EXPECT_EQ(CeReadRecordPropsEx(h, CEDB_ALLOWREALLOC, &n, nullptr, &buf, &cb, nullptr), c);
    LocalFree(buf);
    CloseHandle(h);
}

TEST_F(Cedb, AVolumeOfTheEarlierLayoutIsBroughtUpToDateAtItsFirstMount) {
    // What an earlier build wrote: records without sort keys, databases
    // without counts; one database sorted descending on kNum.
    {
        // The volume is written as plain SQL because creating it through the API would give the
        // present layout. The scope closes the file before the mount.
        qb::sql::Database file;
        ASSERT_TRUE(file.Open(qb::Device().Root() + "/fs/old.vol",
                              "CREATE TABLE meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);"
                              "INSERT INTO meta VALUES('next_oid', 1025);"
                              "CREATE TABLE dbs(oid INTEGER PRIMARY KEY, name TEXT NOT NULL, type INTEGER NOT NULL,"
                              " sorts BLOB NOT NULL, modified INTEGER NOT NULL);"
                              "CREATE TABLE records(oid INTEGER PRIMARY KEY, db INTEGER NOT NULL, props BLOB NOT NULL);"));
        const BYTE sorts[] = {1, 1, 0x13, 0, 0x01, 0x40, CEDB_SORT_DESCENDING, 0, 0, 0};  // kNum, descending
        ASSERT_TRUE(file.Prepare("INSERT INTO dbs VALUES(5, 'Old', 0, ?, 0)").BindBlob(1, sorts, sizeof sorts).Run());
        // Records 6 to 9 get kNum 60 to 90, so a record's value is ten times its id and the
        // expected answers can be read off.
        for (DWORD oid = 6; oid <= 9; ++oid) {
            std::vector<qb::cedb::Prop> props(1);
            props[0].id = kNum;
            props[0].num = oid * 10;
            ASSERT_TRUE(file.Prepare("INSERT INTO records VALUES(?, 5, ?)")
                            .Bind(1, oid)
                            .BindBlob(2, qb::cedb::EncodeProps(props))
                            .Run());
        }
    }
    CEGUID g = Mount(u"\\old.vol", OPEN_EXISTING);
    HANDLE h = OpenDb(&g, u"old", kNum);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The order is descending, so the last record comes first. The rows were stored without sort
    // keys, so the order has to be worked out from their properties.
    EXPECT_EQ(Walk(h), (std::vector<ULONG>{90, 80, 70, 60}));
    CEPROPVAL probe = RecLong(kNum, 70);
    EXPECT_EQ(CeSeekDatabaseEx(h, CEDB_SEEK_VALUEFIRSTEQUAL, reinterpret_cast<DWORD_PTR>(&probe), 1, nullptr), 7u);
    CEOIDINFOEX info;
    ASSERT_TRUE(CeOidGetInfoEx2(&g, 5, &info));
    EXPECT_EQ(info.infDatabase.dwNumRecords, 4u);
    EXPECT_EQ(info.infDatabase.dwSize, 4 * 8u);
    // The file says that ids below 1025 are taken, although its highest record is 9. The update
    // must respect that number and not start again after the records.
    EXPECT_GE(Write(h, {RecLong(kNum, 1)}), 1025u);  // the reserved ids stay reserved
    CloseHandle(h);
    EXPECT_TRUE(CeUnmountDBVol(&g));
}

// A subscriber's record of what it heard.
struct Heard {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<qb::cedb::RecordChange>> batches;
    std::vector<BOOL> sinkCalls;  // what a Ce* call from inside the sink answered
    // Counts the batches heard so far, not new ones, so a batch that came before the call is not
    // missed. Waiting releases the lock for the sink, and after 30 seconds the answer is false, so
    // a lost batch fails the test instead of hanging it.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return batches.size() >= count; });
    }
};

TEST_F(Cedb, RecordChangesAreToldOnceCommittedAndNotUnderTheDatabaseLock) {
    using Kind = qb::cedb::RecordChangeKind;
    CEGUID a = Mount(u"\\a.vol");
    CEGUID b = Mount(u"\\b.vol");
    CEOID dbA = CreateDb(&a, u"A");
    CEOID dbB = CreateDb(&b, u"B");
    HANDLE ha = OpenDb(&a, u"A");
    HANDLE hb = OpenDb(&b, u"B");
    Heard heard;
    DWORD sub = qb::cedb::SubscribeRecordChanges(qb::Device(), [&](const std::vector<qb::cedb::RecordChange>& batch) {
        // The sink may use the record databases: the feed holds none of their locks.
        CEGUID v = batch[0].volume;
        CEOIDINFOEX info;
        // The query is made before heard.m is taken, so the sink does not hold the test's lock
        // while it is inside the record databases.
        BOOL answered = CeOidGetInfoEx2(&v, batch[0].database, &info);
        std::lock_guard<std::mutex> lock(heard.m);
        heard.batches.push_back(batch);
        heard.sinkCalls.push_back(answered);
        heard.cv.notify_all();
    });
    ASSERT_NE(sub, 0u);

    // Five operations on A stay uncommitted here: r1 is created and changed, r2 created and
    // deleted, r3 created. Their commit must tell r1 and r3 as created and nothing else.
    CEOID r1 = Write(ha, {RecLong(kNum, 1)});
    ASSERT_EQ(Write(ha, {RecLong(kNum, 2)}, r1), r1);
    CEOID r2 = Write(ha, {RecLong(kNum, 3)});
    ASSERT_TRUE(CeDeleteRecord(ha, r2));
    CEOID r3 = Write(ha, {RecLong(kNum, 4)});
    // Batches come in commit order: what volume A holds is not committed
    // yet, so B's flush is told first and alone.
    CEOID rb = Write(hb, {RecLong(kNum, 9)});
    ASSERT_TRUE(CeFlushDBVol(&b));
    // Waiting after each commit keeps the expected batches apart and in a known order.
    ASSERT_TRUE(heard.WaitFor(1));
    ASSERT_TRUE(CeFlushDBVol(&a));
    ASSERT_TRUE(heard.WaitFor(2));
    // This commit holds two changes of r1 and the deletion of r3, which was committed before. It
    // must give one entry for each record, a change and a deletion.
    ASSERT_EQ(Write(ha, {RecLong(kNum, 5)}, r1), r1);
    ASSERT_EQ(Write(ha, {RecLong(kNum, 6)}, r1), r1);
    ASSERT_TRUE(CeDeleteRecord(ha, r3));
    ASSERT_TRUE(CeFlushDBVol(&a));
    ASSERT_TRUE(heard.WaitFor(3));
    // Deleting a database tells each of its records deleted; the last
    // unmount commits.
    CloseHandle(hb);
    // No flush follows; the unmount commits the deletion. By the time the sink asks about the
    // database it no longer exists, hence the FALSE at the end of sinkCalls.
    ASSERT_TRUE(CeDeleteDatabaseEx(&b, dbB));
    ASSERT_TRUE(CeUnmountDBVol(&b));
    ASSERT_TRUE(heard.WaitFor(4));
    // An id can be given back once; the second attempt finds no subscriber and says so.
    EXPECT_TRUE(qb::cedb::UnsubscribeRecordChanges(qb::Device(), sub));
    EXPECT_FALSE(qb::cedb::UnsubscribeRecordChanges(qb::Device(), sub));

    // One entry per record and commit: a record created and changed is
    // created, one created and deleted (r2) was never committed and is not
    // told at all.
    struct Want {
        const CEGUID* volume;
        CEOID database, record;
        Kind kind;
    };
    const std::vector<std::vector<Want>> want = {
        {{&b, dbB, rb, Kind::Created}},
        {{&a, dbA, r1, Kind::Created}, {&a, dbA, r3, Kind::Created}},
        {{&a, dbA, r1, Kind::Changed}, {&a, dbA, r3, Kind::Deleted}},
        {{&b, dbB, rb, Kind::Deleted}},
    };
    std::lock_guard<std::mutex> lock(heard.m);
    ASSERT_EQ(heard.batches.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        // Stops the test before the loop indexes into a batch that has fewer entries than
        // expected.
        ASSERT_EQ(heard.batches[i].size(), want[i].size()) << i;
        for (size_t j = 0; j < want[i].size(); ++j) {
            const auto& got = heard.batches[i][j];
            EXPECT_EQ(std::memcmp(&got.volume, want[i][j].volume, sizeof(CEGUID)), 0) << i << "/" << j;
            EXPECT_EQ(got.database, want[i][j].database) << i << "/" << j;
            EXPECT_EQ(got.record, want[i][j].record) << i << "/" << j;
            EXPECT_EQ(got.kind, want[i][j].kind) << i << "/" << j;
        }
    }
    EXPECT_EQ(heard.batches[1][0].volumePath, u"\\a.vol");
    EXPECT_EQ(heard.sinkCalls, (std::vector<BOOL>{TRUE, TRUE, TRUE, FALSE}));  // B's database was gone by the last

    // Once unsubscribed nothing more arrives; a new subscriber hears only
    // what is committed after it came.
    Write(ha, {RecLong(kNum, 4)});
    // This commit falls between the two subscribers. It must reach neither: the first has left,
    // and the second is not there yet.
    ASSERT_TRUE(CeFlushDBVol(&a));
    Heard later;
    DWORD sub2 = qb::cedb::SubscribeRecordChanges(qb::Device(), [&](const std::vector<qb::cedb::RecordChange>& batch) {
        std::lock_guard<std::mutex> l(later.m);
        later.batches.push_back(batch);
        later.cv.notify_all();
    });
    CEOID r5 = Write(ha, {RecLong(kNum, 5)});
    ASSERT_TRUE(CeFlushDBVol(&a));
    ASSERT_TRUE(later.WaitFor(1));
    EXPECT_TRUE(qb::cedb::UnsubscribeRecordChanges(qb::Device(), sub2));
    // Still four batches, so neither of the two later commits reached the old subscriber. The lock
    // on heard.m taken above is held until the end of the test.
    EXPECT_EQ(heard.batches.size(), 4u);
    ASSERT_EQ(later.batches.size(), 1u);
    ASSERT_EQ(later.batches[0].size(), 1u);
    EXPECT_EQ(later.batches[0][0].record, r5);
    CloseHandle(ha);
}

// A number, a string and a blob cover both values of fixed size and values that bring their own
// length, where a wrong length could read past the end.
TEST(CedbCodec, StoredRecordsDecodeExactly) {
    using qb::cedb::Prop;
    std::vector<Prop> props(3);
    props[0].id = kNum;
    props[0].num = 7;
    props[1].id = kName;
    props[1].str = u"x\u00e9";
    props[2].id = kData;
    props[2].blob = {1, 2, 3};
    std::vector<BYTE> bytes = qb::cedb::EncodeProps(props);
    std::vector<Prop> back;
    // Decoding succeeds when the given length is used up exactly. The truncation loop and the
    // extra byte below check the two ways to miss it.
    ASSERT_TRUE(qb::cedb::DecodeProps(bytes.data(), bytes.size(), &back));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[1].str, props[1].str);
    EXPECT_EQ(back[2].blob, props[2].blob);
    // Every truncation and any trailing byte is refused.
    for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(qb::cedb::DecodeProps(bytes.data(), n, &back)) << n;
    bytes.push_back(0);
    EXPECT_FALSE(qb::cedb::DecodeProps(bytes.data(), bytes.size(), &back));
}

}  // namespace
