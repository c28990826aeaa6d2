#include <qb/sqlite.h>
#include <qb/tempworld.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v BLOB, s TEXT);";

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        path_ = folder_.Path() + "/t.db";
    }
    qb::TempFolder folder_{"qbsqlite"};
    std::string path_;
};

TEST_F(SqliteTest, ValuesRoundTripAndAnEmptyBlobIsNotNull) {
    qb::sql::Database db;
    ASSERT_TRUE(db.Open(path_, kSchema));
    ASSERT_TRUE(db.Prepare("INSERT INTO t(k, v, s) VALUES(?, ?, ?)").Bind(1, 1).BindBlob(2, nullptr, 0).BindText(3, "a").Run());
    ASSERT_TRUE(db.Prepare("INSERT INTO t(k, v, s) VALUES(?, ?, ?)").Bind(1, 2).BindNull(2).BindText(3, std::string("b\0c", 3)).Run());
    auto q = db.Prepare("SELECT k, v IS NULL, length(v), s FROM t ORDER BY k");
    ASSERT_TRUE(q.Step());
    EXPECT_EQ(q.Int(0), 1);
    EXPECT_EQ(q.Int(1), 0);
    EXPECT_EQ(q.Int(2), 0);
    ASSERT_TRUE(q.Step());
    EXPECT_EQ(q.Int(1), 1);
    EXPECT_EQ(q.Text(3), std::string("b\0c", 3));
    EXPECT_FALSE(q.Step());
    EXPECT_FALSE(q.Failed());
}

TEST_F(SqliteTest, OneQueryUsedWhileItIsStillOpenGetsAStatementOfItsOwn) {
    qb::sql::Database db;
    ASSERT_TRUE(db.Open(path_, kSchema));
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(db.Prepare("INSERT INTO t(k) VALUES(?)").Bind(1, k).Run());
    const char* sql = "SELECT k FROM t WHERE k >= ? ORDER BY k";
    auto outer = db.Prepare(sql);
    outer.Bind(1, 1);
    int pairs = 0;
    while (outer.Step()) {
        auto inner = db.Prepare(sql);
        inner.Bind(1, outer.Int(0));
        while (inner.Step()) ++pairs;
    }
    EXPECT_EQ(pairs, 3 + 2 + 1);
    EXPECT_FALSE(outer.Failed());
}

TEST_F(SqliteTest, BadSqlAndBadBindsFailInsteadOfRunningWithAValueMissing) {
    qb::sql::Database db;
    ASSERT_TRUE(db.Open(path_, kSchema));
    EXPECT_FALSE(db.Prepare("SELEKT 1"));
    EXPECT_FALSE(db.Prepare("SELEKT 1").Run());
    auto bad = db.Prepare("INSERT INTO t(k) VALUES(?)");
    bad.Bind(2, 5);
    EXPECT_FALSE(bad.Run());
    auto count = db.Prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(count.Step());
    EXPECT_EQ(count.Int(0), 0);
}

// Stores answer a full disk, a file they cannot open and a damaged file
// differently, so the kind of failure must survive a failed Open too.
TEST_F(SqliteTest, TheKindOfAFailureIsKept) {
    {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("this is not a database, only text long enough to be read as a header", f);
        std::fclose(f);
    }
    qb::sql::Database db;
    EXPECT_FALSE(db.Open(path_, kSchema));
    EXPECT_EQ(db.LastFailure(), qb::sql::Database::Failure::Corrupt);
    EXPECT_FALSE(db.Open(folder_.Path() + "/no/such/folder/t.db", kSchema));
    EXPECT_EQ(db.LastFailure(), qb::sql::Database::Failure::CantOpen);

    ASSERT_TRUE(db.Open(folder_.Path() + "/small.db", kSchema));
    EXPECT_EQ(db.LastFailure(), qb::sql::Database::Failure::None);
    ASSERT_TRUE(db.Exec("PRAGMA max_page_count=8"));
    bool full = false;
    for (int k = 1; k < 100 && !full; ++k)
        full = !db.Prepare("INSERT INTO t(k, v) VALUES(?, zeroblob(4096))").Bind(1, k).Run();
    ASSERT_TRUE(full);
    EXPECT_EQ(db.LastFailure(), qb::sql::Database::Failure::DiskFull);
}

// A failure is told in the user's words and as it was, whatever ran after
// it: "disk full" for a store that cannot grow, the statement's own error
// after the statement was given back, a commit's error after the rollback
// that followed it (not "cannot rollback" nor "not an error").
TEST_F(SqliteTest, AFailureIsToldAsItWasInTheUsersWords) {
    struct Case {
        const char* name;
        std::function<bool(qb::sql::Database& db)> fail;  // false when the step failed
        const char* says;
        qb::sql::Database::Failure kind;
    };
    const Case cases[] = {
        {"no room",
         [](qb::sql::Database& db) {
             bool ok = db.Exec("PRAGMA max_page_count=8");
             for (int k = 1; ok && k < 100; ++k)
                 ok = db.Prepare("INSERT INTO t(k, v) VALUES(?, zeroblob(4096))").Bind(1, k).Run();
             return ok;
         },
         "disk full", qb::sql::Database::Failure::DiskFull},
        {"statement given back",
         [](qb::sql::Database& db) {
             return db.Prepare("INSERT INTO t(k) VALUES(1)").Run() && db.Prepare("INSERT INTO t(k) VALUES(1)").Run();
         },
         "UNIQUE constraint failed", qb::sql::Database::Failure::Other},
        {"commit rolled back",
         [](qb::sql::Database& db) {
             // A deferred key checked only at the commit.
             if (!db.Exec("CREATE TABLE child(p INTEGER REFERENCES t(k) DEFERRABLE INITIALLY DEFERRED)")) return true;
             qb::sql::Transaction tx(db);
             return !tx.Ok() || !db.Prepare("INSERT INTO child(p) VALUES(42)").Run() || tx.Commit();
         },
         "FOREIGN KEY constraint failed", qb::sql::Database::Failure::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path_);
        qb::sql::Database db;
        ASSERT_TRUE(db.Open(path_, kSchema));
        EXPECT_FALSE(c.fail(db));
        EXPECT_NE(db.LastError().find(c.says), std::string::npos) << db.LastError();
        EXPECT_EQ(db.LastFailure(), c.kind);
        // The next statement that runs starts afresh.
        EXPECT_TRUE(db.Prepare("SELECT 1").Run());
        EXPECT_EQ(db.LastFailure(), qb::sql::Database::Failure::None);
    }
}

// A store refused for a damaged, emptied or foreign file says what the user
// can do, as that store needs it: which stores may be removed to start
// anew, and what the next sync or an installation then makes again.
TEST_F(SqliteTest, ARefusedStoreSaysWhatToDo) {
    struct Case {
        const char* file;
        const char* says;
    };
    const Case cases[] = {
        {"device/pim.db", "remove the file to start Pocket Outlook's store anew"},
        {"device/mapi.db", "remove the file and install the device side again"},
        {"device/registry.db", "install the device side again with the file removed"},
        {"desktop/registry.db", "never made anew empty"},
        {"Address Book/user.wab", "remove the file to start an empty address book"},
        {"Mail Store/{id}/store.db", "an index made anew would not know them"},
        {"device/fs/tessaril.vol", "the notification service makes it anew"},
        {"desktop/harness/identities.db", "the next sync pairs both sides' items again"},
        {"device/harness/agent.db", "the next sync pairs both sides' items again"},
        {"notes.db", "remove the file to start the store anew, empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = folder_.Path() + "/" + c.file;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        qb::sql::Database db;
        EXPECT_FALSE(db.OpenStore(path, kSchema, {"t"}));
        const std::string& error = db.OpenError();
        EXPECT_EQ(error.rfind(path + ": is empty", 0), 0u) << error;
        EXPECT_NE(error.find("; put back a copy you kept"), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST_F(SqliteTest, ATransactionNotCommittedLeavesNothing) {
    qb::sql::Database db;
    ASSERT_TRUE(db.Open(path_, kSchema));
    {
        qb::sql::Transaction tx(db);
        ASSERT_TRUE(tx.Ok());
        ASSERT_TRUE(db.Prepare("INSERT INTO t(k) VALUES(1)").Run());
        EXPECT_TRUE(db.InTransaction());
    }
    EXPECT_FALSE(db.InTransaction());
    auto count = db.Prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(count.Step());
    EXPECT_EQ(count.Int(0), 0);
}

TEST_F(SqliteTest, AFailedStepUndoesItselfAndKeepsTheStepsBeforeIt) {
    qb::sql::Database db;
    ASSERT_TRUE(db.Open(path_, kSchema));
    auto count = [&] {
        auto q = db.Prepare("SELECT group_concat(k) FROM (SELECT k FROM t ORDER BY k)");
        return q.Step() ? q.Text(0) : std::string("?");
    };
    qb::sql::Transaction tx(db);
    ASSERT_TRUE(tx.Ok());
    {
        qb::sql::Savepoint kept(db);
        ASSERT_TRUE(kept.Ok());
        ASSERT_TRUE(db.Prepare("INSERT INTO t(k) VALUES(1)").Run());
        EXPECT_TRUE(kept.Release());
    }
    {
        qb::sql::Savepoint undone(db);
        ASSERT_TRUE(db.Prepare("INSERT INTO t(k) VALUES(2)").Run());
        {
            qb::sql::Savepoint inner(db);  // nested: released into the outer step
            ASSERT_TRUE(db.Prepare("INSERT INTO t(k) VALUES(3)").Run());
            EXPECT_TRUE(inner.Release());
        }
        EXPECT_EQ(count(), "1,2,3");
    }  // not released: 2 and 3 go, 1 stays
    EXPECT_EQ(count(), "1");
    EXPECT_TRUE(db.InTransaction());
    ASSERT_TRUE(tx.Commit());

    // Without a transaction a released savepoint is committed at once.
    {
        qb::sql::Savepoint alone(db);
        ASSERT_TRUE(db.Prepare("INSERT INTO t(k) VALUES(4)").Run());
        EXPECT_TRUE(alone.Release());
    }
    EXPECT_FALSE(db.InTransaction());
    EXPECT_EQ(count(), "1,4");
}

// What the header promises: a commit survives a killed process, and an open
// transaction leaves nothing of itself.
TEST_F(SqliteTest, ACommitSurvivesAKilledProcessAndAnOpenTransactionDoesNot) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        qb::sql::Database db;
        if (!db.Open(path_, kSchema)) _exit(2);
        {
            qb::sql::Transaction tx(db);
            db.Prepare("INSERT INTO t(k, s) VALUES(1, 'kept')").Run();
            if (!tx.Commit()) _exit(3);
        }
        qb::sql::Transaction open(db);
        db.Prepare("INSERT INTO t(k, s) VALUES(2, 'lost')").Run();
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(4);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);

    qb::sql::Database db;
    ASSERT_TRUE(db.Open(path_, kSchema));
    auto q = db.Prepare("SELECT k, s FROM t ORDER BY k");
    ASSERT_TRUE(q.Step());
    EXPECT_EQ(q.Text(1), "kept");
    EXPECT_FALSE(q.Step());
    EXPECT_TRUE(db.Flush());
}

// Reads inside a read transaction see one snapshot (and lock the file once);
// inside a write transaction it stands aside.
TEST_F(SqliteTest, AReadTransactionSeesOneSnapshot) {
    qb::sql::Database reader, writer;
    ASSERT_TRUE(reader.Open(path_, kSchema));
    ASSERT_TRUE(writer.Open(path_, kSchema));
    auto count = [&] {
        auto st = reader.Prepare("SELECT count(*) FROM t");
        return st.Step() ? st.Int(0) : -1;
    };
    {
        qb::sql::ReadTransaction read(reader);
        EXPECT_EQ(count(), 0);
        ASSERT_TRUE(writer.Prepare("INSERT INTO t(k) VALUES(1)").Run());
        EXPECT_EQ(count(), 0);
    }
    EXPECT_EQ(count(), 1);
    EXPECT_FALSE(reader.InTransaction());
    {
        qb::sql::Transaction write(reader);
        ASSERT_TRUE(write.Ok());
        {
            qb::sql::ReadTransaction read(reader);
            ASSERT_TRUE(reader.Prepare("INSERT INTO t(k) VALUES(2)").Run());
        }
        EXPECT_TRUE(reader.InTransaction());  // the write is still open
        ASSERT_TRUE(write.Commit());
    }
    EXPECT_EQ(count(), 2);
}

// A flush syncs the log and leaves the database file to the checkpoints:
// many flushes between them cost one sync each, not a copy of the log.
TEST_F(SqliteTest, AFlushSyncsTheLogWithoutACheckpoint) {
    qb::sql::Database db;
    ASSERT_TRUE(db.Open(path_, kSchema));
    ASSERT_TRUE(db.Flush());
    const auto fileBefore = std::filesystem::file_size(path_);
    for (int k = 1; k <= 20; ++k) {
        ASSERT_TRUE(db.Prepare("INSERT INTO t(k, v) VALUES(?, randomblob(3000))").Bind(1, k).Run());
        ASSERT_TRUE(db.Flush());
    }
    EXPECT_EQ(std::filesystem::file_size(path_), fileBefore);
    EXPECT_GT(std::filesystem::file_size(path_ + "-wal"), 20u * 3000);
    // What the log holds is read back, and goes into the file when the last
    // connection closes.
    db.Close();
    qb::sql::Database again;
    ASSERT_TRUE(again.Open(path_, kSchema));
    auto count = again.Prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(count.Step());
    EXPECT_EQ(count.Int(0), 20);
}

TEST_F(SqliteTest, AStatementOutWhenItsDatabaseClosesIsFinalizedWhenItGoes) {
    qb::sql::Database db;
    ASSERT_TRUE(db.Open(path_, kSchema));
    auto q = db.Prepare("SELECT 1");
    db.Close();
    ASSERT_TRUE(db.Open(path_, kSchema));
    q = qb::sql::Statement();  // gives back a statement of the closed connection
    auto again = db.Prepare("SELECT 1");
    ASSERT_TRUE(again.Step());
    EXPECT_EQ(again.Int(0), 1);
}

// A store's file is made new only when it is not there; a file that is there
// and is not a sound store of its kind is refused with its name, never taken
// for an empty store, and left as it was.
TEST_F(SqliteTest, AStoreIsMadeOnlyWhenMissingAndAnUnsoundFileIsRefusedByName) {
    auto write = [&](const std::string& bytes) {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    };
    auto makeOther = [&] {  // a sound SQLite file of another kind
        qb::sql::Database other;
        ASSERT_TRUE(other.Open(path_, "CREATE TABLE u(x);"));
    };
    auto damage = [&] {  // a sound store with one page overwritten
        {
            qb::sql::Database db;
            ASSERT_TRUE(db.OpenStore(path_, kSchema, {"t"}));
            for (int k = 1; k <= 200; ++k)
                ASSERT_TRUE(db.Prepare("INSERT INTO t(k, v) VALUES(?, randomblob(600))").Bind(1, k).Run());
        }
        std::FILE* f = std::fopen(path_.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 4096 * 5, SEEK_SET);
        std::string garbage(4096, '\x5a');
        std::fwrite(garbage.data(), 1, garbage.size(), f);
        std::fclose(f);
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* says;
    };
    const Case cases[] = {
        {"emptied", [&] { write(""); }, "is empty"},
        {"text", [&] { write(std::string(200, 'x')); }, "is damaged or not a store"},
        {"another kind", makeOther, "no table \"t\""},
        {"damaged page", damage, "is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path_);
        c.prepare();
        auto size = std::filesystem::file_size(path_);
        qb::sql::Database db;
        EXPECT_FALSE(db.OpenStore(path_, kSchema, {"t"}));
        EXPECT_FALSE(db.IsOpen());
        EXPECT_NE(db.OpenError().find(path_), std::string::npos) << db.OpenError();
        EXPECT_NE(db.OpenError().find(c.says), std::string::npos) << db.OpenError();
        EXPECT_EQ(std::filesystem::file_size(path_), size);
    }
}

TEST_F(SqliteTest, AStoreKeepsItsIdentityAndAStoreMadeAgainHasAnother) {
    std::vector<BYTE> first;
    {
        qb::sql::Database db;
        ASSERT_TRUE(db.OpenStore(path_, kSchema, {"t"}));
        first = db.Identity();
        ASSERT_EQ(first.size(), 16u);
        std::vector<BYTE> read;
        EXPECT_TRUE(qb::sql::ReadStoreIdentity(path_, &read));
        EXPECT_EQ(read, first);
        EXPECT_FALSE(qb::sql::ReadStoreIdentity(path_ + ".missing", &read));
        EXPECT_FALSE(std::filesystem::exists(path_ + ".missing"));
        ASSERT_TRUE(db.Prepare("INSERT INTO t(k) VALUES(1)").Run());
    }
    // The store was lost with its log beside it: the new one must not
    // replay the old log.
    {
        qb::sql::Database db;
        ASSERT_TRUE(db.OpenStore(path_, kSchema, {"t"}));
        EXPECT_EQ(db.Identity(), first);
        ASSERT_TRUE(db.Prepare("INSERT INTO t(k) VALUES(2)").Run());
        std::filesystem::remove(path_);
        qb::sql::Database again;
        ASSERT_TRUE(again.OpenStore(path_, kSchema, {"t"}));
        EXPECT_NE(again.Identity(), first);
        auto count = again.Prepare("SELECT count(*) FROM t");
        ASSERT_TRUE(count.Step());
        EXPECT_EQ(count.Int(0), 0);
    }
    // A file made before identities were kept gets one, and keeps it.
    std::filesystem::remove(path_);
    {
        qb::sql::Database old;
        ASSERT_TRUE(old.Open(path_, kSchema));
    }
    std::vector<BYTE> given;
    {
        qb::sql::Database db;
        ASSERT_TRUE(db.OpenStore(path_, kSchema, {"t"}));
        given = db.Identity();
    }
    qb::sql::Database db;
    ASSERT_TRUE(db.OpenStore(path_, kSchema, {"t"}));
    EXPECT_EQ(db.Identity(), given);
    EXPECT_EQ(given.size(), 16u);
    // Nothing of the making is left beside the store.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder_.Path()))
        files += e.path().filename().string().find(".new-") != std::string::npos;
    EXPECT_EQ(files, 0u);
}

// A store put back from an older copy keeps its identity; its anchors tell
// it: another connection writes them while the store has the file open, one
// per name, and the store's own tables, identity and checks are as they were.
TEST_F(SqliteTest, AnchorsAreWrittenBesideAStoreAndAnOlderCopyHoldsTheOlderOne) {
    qb::sql::Database store;
    ASSERT_TRUE(store.OpenStore(path_, kSchema, {"t"}));
    const std::vector<BYTE> identity = store.Identity();
    std::vector<BYTE> read{9};
    EXPECT_TRUE(qb::sql::ReadStoreAnchor(path_, "1 Address", &read)) << "none written yet";
    EXPECT_TRUE(read.empty());
    ASSERT_TRUE(qb::sql::WriteStoreAnchor(path_, "1 Address", {1, 2}));
    ASSERT_TRUE(qb::sql::WriteStoreAnchor(path_, "1 Dayvex", {7}));
    const std::string copy = folder_.Path() + "/copy.db";
    ASSERT_TRUE(store.Prepare("INSERT INTO t(k) VALUES(1)").Run());
    {
        // A copy as a user takes one: the log checkpointed into the file.
        qb::sql::Database reader;
        ASSERT_TRUE(reader.OpenExisting(path_));
        ASSERT_TRUE(reader.Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    std::filesystem::copy_file(path_, copy);
    ASSERT_TRUE(qb::sql::WriteStoreAnchor(path_, "1 Address", {3, 4}));
    ASSERT_TRUE(store.Prepare("INSERT INTO t(k) VALUES(2)").Run()) << "the store writes on after another connection";

    EXPECT_TRUE(qb::sql::ReadStoreAnchor(path_, "1 Address", &read));
    EXPECT_EQ(read, (std::vector<BYTE>{3, 4}));
    EXPECT_TRUE(qb::sql::ReadStoreAnchor(copy, "1 Address", &read));
    EXPECT_EQ(read, (std::vector<BYTE>{1, 2})) << "the older copy holds the older anchor";
    EXPECT_TRUE(qb::sql::ReadStoreAnchor(copy, "1 Dayvex", &read));
    EXPECT_EQ(read, (std::vector<BYTE>{7}));
    std::vector<BYTE> copyIdentity;
    ASSERT_TRUE(qb::sql::ReadStoreIdentity(copy, &copyIdentity));
    EXPECT_EQ(copyIdentity, identity) << "the same store for its identity";
    store.Close();
    ASSERT_TRUE(store.OpenStore(path_, kSchema, {"t"})) << store.OpenError();
    EXPECT_EQ(store.Identity(), identity);

    // A missing file is neither read nor made; a file that is no store takes none.
    const std::string missing = folder_.Path() + "/missing.db";
    std::string why;
    EXPECT_FALSE(qb::sql::ReadStoreAnchor(missing, "1 Address", &read));
    EXPECT_FALSE(qb::sql::WriteStoreAnchor(missing, "1 Address", {1}, &why));
    EXPECT_NE(why.find(missing), std::string::npos) << why;
    EXPECT_FALSE(std::filesystem::exists(missing));
    const std::string plain = folder_.Path() + "/plain.db";
    {
        qb::sql::Database other;
        ASSERT_TRUE(other.Open(plain, kSchema));
    }
    EXPECT_FALSE(qb::sql::WriteStoreAnchor(plain, "1 Address", {1}, &why));
    EXPECT_NE(why.find("is not a store"), std::string::npos) << why;
}

// A store whose schema needs what an older file lacks (an index over a
// column added since) runs it only on a file it makes, and brings an older
// file up to date itself.
TEST_F(SqliteTest, ASchemaForNewFilesOnlyLeavesAnOlderFileToItsStore) {
    constexpr const char* kNewer =
        "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v BLOB, s TEXT, w BLOB);"
        "CREATE INDEX IF NOT EXISTS t_w ON t(w);";
    {
        qb::sql::Database older;
        ASSERT_TRUE(older.OpenStore(path_, kSchema, {"t"}));
        ASSERT_TRUE(older.Prepare("INSERT INTO t(k) VALUES(1)").Run());
    }
    {
        qb::sql::Database db;
        EXPECT_FALSE(db.OpenStore(path_, kNewer, {"t"}));
        EXPECT_NE(db.OpenError().find("cannot be brought up to date"), std::string::npos) << db.OpenError();
    }
    qb::sql::Database db;
    ASSERT_TRUE(db.OpenStore(path_, kNewer, {"t"}, qb::sql::Database::SchemaUse::WhenMade));
    EXPECT_FALSE(db.Prepare("SELECT w FROM t"));  // not run on the older file
    ASSERT_TRUE(db.Exec("ALTER TABLE t ADD COLUMN w BLOB;") && db.Exec(kNewer));
    db.Close();
    std::filesystem::remove(path_);
    ASSERT_TRUE(db.OpenStore(path_, kNewer, {"t"}, qb::sql::Database::SchemaUse::WhenMade));
    EXPECT_TRUE(db.Prepare("SELECT w FROM t"));  // a file made new has it
}

// Two processes that find the store missing at once end with one store.
TEST_F(SqliteTest, TwoMakersAtOnceShareOneStore) {
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            qb::sql::Database db;
            if (!db.OpenStore(path_, kSchema, {"t"})) _exit(2);
            if (!db.Prepare("INSERT INTO t(k) VALUES(?)").Bind(1, 10 + i).Run()) _exit(3);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    qb::sql::Database db;
    ASSERT_TRUE(db.OpenStore(path_, kSchema, {"t"}));
    auto count = db.Prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(count.Step());
    EXPECT_EQ(count.Int(0), 4);
}

}  // namespace
