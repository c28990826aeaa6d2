// Record databases of the device: volumes, databases, sort orders, seeks,
// record reads and writes, persistence.
#include <device/cedb.h>
#include <qb/text.h>
#include <qb/world.h>
#include <qb/worldtest.h>
#include <win/kernel.h>

#include <win/base.h>
#include <win/memory.h>
#include "device/cedb_store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr CEPROPID kNum = (0x4001u << 16) | CEVT_UI4;
constexpr CEPROPID kName = (0x4002u << 16) | CEVT_LPWSTR;
constexpr CEPROPID kData = (0x4003u << 16) | CEVT_BLOB;
constexpr CEPROPID kShort = (0x4004u << 16) | CEVT_I2;
constexpr CEPROPID kWhen = (0x4005u << 16) | CEVT_FILETIME;
constexpr CEPROPID kReal = (0x4006u << 16) | CEVT_R8;
constexpr CEPROPID kFlag = (0x4007u << 16) | CEVT_BOOL;
constexpr CEPROPID kWord = (0x4008u << 16) | CEVT_UI2;
constexpr CEPROPID kLong = (0x4009u << 16) | CEVT_I4;

CEPROPVAL U4(CEPROPID id, ULONG v) {
    CEPROPVAL p{};
    p.propid = id;
    p.val.ulVal = v;
    return p;
}
CEPROPVAL Str(CEPROPID id, const char16_t* s) {
    CEPROPVAL p{};
    p.propid = id;
    p.val.lpwstr = const_cast<LPWSTR>(s);
    return p;
}
CEPROPVAL Del(CEPROPID id) {
    CEPROPVAL p{};
    p.propid = id;
    p.wFlags = CEDB_PROPDELETE;
    return p;
}

class Cedb : public qb::DeviceWorldTest {
protected:
    CEGUID Mount(const char16_t* path = u"\\test.vol", DWORD disp = OPEN_ALWAYS) {
        CEGUID g;
        EXPECT_TRUE(CeMountDBVol(&g, const_cast<LPWSTR>(path), disp)) << GetLastError();
        return g;
    }
    CEOID CreateDb(CEGUID* g, const char16_t* name, std::vector<SORTORDERSPEC> sorts = {}) {
        CEDBASEINFO info{};
        info.dwFlags = CEDB_VALIDNAME | (sorts.empty() ? 0 : CEDB_VALIDSORTSPEC);
        std::memcpy(info.szDbaseName, name, (qb::WLen(name) + 1) * 2);
        info.wNumSortOrder = static_cast<WORD>(sorts.size());
        for (size_t i = 0; i < sorts.size(); ++i) info.rgSortSpecs[i] = sorts[i];
        return CeCreateDatabaseEx(g, &info);
    }
    HANDLE OpenDb(CEGUID* g, const char16_t* name, CEPROPID sort = 0, DWORD flags = 0) {
        CEOID oid = 0;
        return CeOpenDatabaseEx(g, &oid, const_cast<LPWSTR>(name), sort, flags, nullptr);
    }
    CEOID Write(HANDLE h, std::vector<CEPROPVAL> vals, CEOID oid = 0) {
        return CeWriteRecordProps(h, oid, static_cast<WORD>(vals.size()), vals.data());
    }
    // Walks the handle's order and collects one UI4 property (0 when absent).
    std::vector<ULONG> Walk(HANDLE h, CEPROPID id = kNum) {
        std::vector<ULONG> out;
        LPBYTE buf = nullptr;
        DWORD cb = 0;
        for (CEOID oid = CeSeekDatabaseEx(h, CEDB_SEEK_BEGINNING, 0, 0, nullptr); oid;
             oid = CeSeekDatabaseEx(h, CEDB_SEEK_CURRENT, 1, 0, nullptr)) {
            WORD n = 1;
            CEPROPID ids[1] = {id};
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

    BYTE bytes[5] = {1, 0, 2, 0, 3};
    std::vector<CEPROPVAL> vals(9);
    vals[0] = U4(kNum, 0xDEADBEEF);
    vals[1] = Str(kName, u"Zoë");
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

    ASSERT_EQ(CeSeekDatabaseEx(h, CEDB_SEEK_CEOID, oid, 0, nullptr), oid);
    LPBYTE buf = nullptr;
    DWORD cb = 0;
    WORD n = 0;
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
    n = 3;
    ASSERT_EQ(CeReadRecordPropsEx(h, CEDB_ALLOWREALLOC, &n, ids, &buf, &cb, nullptr), oid);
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
    CEOID oid = Write(h, {U4(kNum, 1), Str(kName, u"a")});
    EXPECT_EQ(Write(h, {U4(kNum, 2), Del(kName), U4((kWhen & 0xFFFF0000u) | CEVT_UI4, 9)}, oid), oid);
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
    CEPROPVAL bad[2] = {U4(kNum, 3), Str(kName, nullptr)};
    EXPECT_EQ(CeWriteRecordProps(h, oid, 2, bad), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Walk(h), std::vector<ULONG>{2});
    EXPECT_EQ(Write(h, {U4(kNum, 1)}, 0xFFFF), 0u);  // no such record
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
    for (Row r : {Row{30, u"b"}, Row{10, u"C"}, Row{20, u"a"}, Row{0, nullptr}, Row{10, u"d"}}) {
        std::vector<CEPROPVAL> vals;
        if (r.num) vals.push_back(U4(kNum, r.num));
        if (r.name) vals.push_back(Str(kName, r.name));
        vals.push_back(CEPROPVAL{});
        vals.back().propid = kLong;
        vals.back().val.lVal = static_cast<LONG>(r.num) - 15;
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
    CEPROPVAL want = U4(kNum, 10);
    DWORD index = 99;
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_VALUEFIRSTEQUAL, reinterpret_cast<DWORD_PTR>(&want), 1, &index), oids[1]);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_VALUENEXTEQUAL, reinterpret_cast<DWORD_PTR>(&want), 1, &index), oids[4]);
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_VALUENEXTEQUAL, reinterpret_cast<DWORD_PTR>(&want), 1, nullptr), 0u);
    CEPROPVAL mid = U4(kNum, 15);
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_VALUEFIRSTEQUAL, reinterpret_cast<DWORD_PTR>(&mid), 1, nullptr), 0u);
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_VALUEGREATER, reinterpret_cast<DWORD_PTR>(&mid), 1, nullptr), oids[2]);
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_VALUESMALLER, reinterpret_cast<DWORD_PTR>(&mid), 1, nullptr), oids[4]);
    CEPROPVAL name = Str(kName, u"c");
    EXPECT_EQ(CeSeekDatabaseEx(byName, CEDB_SEEK_VALUEFIRSTEQUAL, reinterpret_cast<DWORD_PTR>(&name), 1, nullptr),
              oids[1]);
    // A value of another property than the handle's sort order is refused.
    EXPECT_EQ(CeSeekDatabaseEx(byName, CEDB_SEEK_VALUEFIRSTEQUAL, reinterpret_cast<DWORD_PTR>(&want), 1, nullptr), 0u);

    // Beginning, end and relative seeks.
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_END, 0, 0, &index), oids[3]);
    EXPECT_EQ(index, 4u);
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_CURRENT, static_cast<DWORD>(-2), 0, &index), oids[2]);
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_BEGINNING, 1, 0, nullptr), oids[4]);
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_BEGINNING, 5, 0, nullptr), 0u);

    // Deleting the current record keeps the walk's place.
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_CEOID, oids[4], 0, nullptr), oids[4]);
    EXPECT_TRUE(CeDeleteRecord(byNum, oids[4]));
    EXPECT_EQ(CeSeekDatabaseEx(byNum, CEDB_SEEK_CURRENT, 1, 0, nullptr), oids[2]);
    EXPECT_EQ(Walk(byName), (std::vector<ULONG>{10, 30, 20, 0}));

    // A write that changes the sort value moves the record.
    Write(byNum, {U4(kNum, 99)}, oids[1]);
    EXPECT_EQ(Walk(byNum), (std::vector<ULONG>{20, 30, 99, 0}));
    for (HANDLE h : {byNum, byName, byLong}) EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Cedb, AutoIncrementAdvancesAfterEachRead) {
    CEGUID g = Mount();
    CreateDb(&g, u"inc");
    HANDLE w = OpenDb(&g, u"inc");
    for (ULONG i = 1; i <= 3; ++i) Write(w, {U4(kNum, i)});
    HANDLE h = OpenDb(&g, u"inc", 0, CEDB_AUTOINCREMENT);
    std::vector<ULONG> seen;
    LPBYTE buf = nullptr;
    DWORD cb = 0;
    WORD n = 0;
    while (CeReadRecordPropsEx(h, CEDB_ALLOWREALLOC, &n, nullptr, &buf, &cb, nullptr))
        seen.push_back(reinterpret_cast<CEPROPVAL*>(buf)->val.ulVal);
    EXPECT_EQ(seen, (std::vector<ULONG>{1, 2, 3}));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    LocalFree(buf);
    CloseHandle(h);
    CloseHandle(w);
}

TEST_F(Cedb, DatabasesAreNamedOnceAndDescribeThemselves) {
    CEGUID g = Mount();
    CEOID db = CreateDb(&g, u"Notes", {{kNum, 0}});
    ASSERT_NE(db, 0u);
    EXPECT_EQ(CreateDb(&g, u"NOTES"), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(OpenDb(&g, u"missing"), INVALID_HANDLE_VALUE);

    CEOID oid = 0;
    HANDLE h = CeOpenDatabaseEx(&g, &oid, const_cast<LPWSTR>(u"notes"), 0, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(oid, db);
    CEOID rec = Write(h, {U4(kNum, 5), Str(kName, u"hello")});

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
    EXPECT_TRUE(CeDeleteDatabaseEx(&g, db));
    EXPECT_FALSE(CeOidGetInfoEx(&g, rec, &info));
    EXPECT_EQ(OpenDb(&g, u"Notes"), INVALID_HANDLE_VALUE);
    EXPECT_NE(CreateDb(&g, u"Notes"), 0u);
}

TEST_F(Cedb, VolumesPersistCountMountsAndNeverReuseIds) {
    CEGUID g = Mount();
    CEGUID again = Mount(u"\\TEST.VOL");
    EXPECT_EQ(std::memcmp(&g, &again, sizeof g), 0);
    EXPECT_FALSE(CHECK_SYSTEMGUID(&g));
    EXPECT_FALSE(CHECK_INVALIDGUID(&g));

    CEOID db = CreateDb(&g, u"keep", {{kNum, 0}});
    HANDLE h = OpenDb(&g, u"keep", kNum);
    CEOID a = Write(h, {U4(kNum, 1)});
    CEOID b = Write(h, {U4(kNum, 2)});
    EXPECT_TRUE(CeDeleteRecord(h, b));
    EXPECT_TRUE(CeFlushDBVol(&g));

    EXPECT_TRUE(CeUnmountDBVol(&g));  // one mount left: still usable
    EXPECT_EQ(Walk(h), std::vector<ULONG>{1});
    EXPECT_TRUE(CeUnmountDBVol(&g));
    EXPECT_EQ(CeSeekDatabaseEx(h, CEDB_SEEK_BEGINNING, 0, 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CeUnmountDBVol(&g));
    CloseHandle(h);

    // The volume is the file at the mapped path.
    EXPECT_TRUE(std::filesystem::exists(qb::Device().Root() + "/fs/test.vol"));
    CEGUID g2 = Mount(u"\\test.vol", OPEN_EXISTING);
    CEOID oid = 0;
    h = CeOpenDatabaseEx(&g2, &oid, nullptr, 0, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);  // neither name nor id
    oid = db;
    h = CeOpenDatabaseEx(&g2, &oid, nullptr, kNum, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Walk(h), std::vector<ULONG>{1});
    EXPECT_EQ(CeSeekDatabaseEx(h, CEDB_SEEK_BEGINNING, 0, 0, nullptr), a);
    CEOID c = Write(h, {U4(kNum, 3)});
    EXPECT_GT(c, b);  // ids are never reused, across mounts too
    CloseHandle(h);
    EXPECT_TRUE(CeUnmountDBVol(&g2));
}

TEST_F(Cedb, AKilledProcessKeepsWhatItFlushedAndNoIdComesBack) {
    // A child process writes, flushes, writes once more without flushing and
    // is killed; the volume is opened in the child only, so no connection
    // crosses the fork.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        CEGUID g;
        CEOID ids[2] = {0, 0};
        HANDLE h = INVALID_HANDLE_VALUE;
        if (CeMountDBVol(&g, const_cast<LPWSTR>(u"\\kill.vol"), OPEN_ALWAYS) && CreateDb(&g, u"keep", {{kNum, 0}}) &&
            (h = OpenDb(&g, u"keep", kNum)) != INVALID_HANDLE_VALUE) {
            ids[0] = Write(h, {U4(kNum, 1)});
            if (ids[0] && CeFlushDBVol(&g)) ids[1] = Write(h, {U4(kNum, 2)});
        }
        (void)!::write(ready[1], ids, sizeof ids);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    CEOID ids[2] = {0, 0};
    ASSERT_EQ(::read(ready[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_NE(ids[0], 0u);
    ASSERT_NE(ids[1], 0u);

    CEGUID g = Mount(u"\\kill.vol", OPEN_EXISTING);
    HANDLE h = OpenDb(&g, u"keep", kNum);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Walk(h), std::vector<ULONG>{1});  // the flushed record, not the other
    EXPECT_EQ(CeSeekDatabaseEx(h, CEDB_SEEK_BEGINNING, 0, 0, nullptr), ids[0]);
    // The id handed out before the kill is not handed out again: someone
    // may have been told it.
    CEOID next = Write(h, {U4(kNum, 3)});
    EXPECT_GT(next, ids[1]);
    CloseHandle(h);
    EXPECT_TRUE(CeUnmountDBVol(&g));
}

TEST_F(Cedb, MountDispositionsAndBadFiles) {
    CEGUID g;
    EXPECT_FALSE(CeMountDBVol(&g, const_cast<LPWSTR>(u"\\none.vol"), OPEN_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(CHECK_INVALIDGUID(&g));
    EXPECT_FALSE(CeMountDBVol(&g, const_cast<LPWSTR>(u"\\no\\such\\dir.vol"), OPEN_ALWAYS));
    EXPECT_FALSE(CeMountDBVol(&g, const_cast<LPWSTR>(u""), OPEN_ALWAYS));

    g = Mount(u"\\new.vol", CREATE_NEW);
    CreateDb(&g, u"x");
    EXPECT_TRUE(CeUnmountDBVol(&g));
    EXPECT_FALSE(CeMountDBVol(&g, const_cast<LPWSTR>(u"\\new.vol"), CREATE_NEW));
    g = Mount(u"\\new.vol", CREATE_ALWAYS);  // starts empty
    EXPECT_EQ(OpenDb(&g, u"x"), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CeUnmountDBVol(&g));

    // A file that is not a volume is refused and left as it was.
    std::string junk = qb::Device().Root() + "/fs/junk.vol";
    { std::ofstream(junk) << "not a database at all, just some text that is long enough"; }
    auto before = std::filesystem::file_size(junk);
    EXPECT_FALSE(CeMountDBVol(&g, const_cast<LPWSTR>(u"\\junk.vol"), OPEN_ALWAYS));
    EXPECT_EQ(std::filesystem::file_size(junk), before);
}

TEST_F(Cedb, ObjectStoreIsTheAllZeroVolume) {
    CEGUID zero;
    CREATE_SYSTEMGUID(&zero);
    CEOID db = CreateDb(&zero, u"store");
    ASSERT_NE(db, 0u);
    HANDLE h = CeOpenDatabaseEx(nullptr, nullptr, const_cast<LPWSTR>(u"store"), 0, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_NE(Write(h, {U4(kNum, 1)}), 0u);
    EXPECT_TRUE(CeFlushDBVol(&zero));
    EXPECT_FALSE(CeUnmountDBVol(&zero));
    CloseHandle(h);
}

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
