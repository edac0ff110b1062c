// The result store on the phone's own database file. Runs inside the emulated phone,
// where /productinfo is the phone root's; each test starts from a missing file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "app/result_store.h"
#include "app/test_table.h"
#include "log_capture.h"

namespace {

// Exercises the result store against a real SQLite file at ENG_DB_PATH. Each test sets the stage
// with eng_sqlite_create() or by planting its own file or link, calls the store, then judges it by
// return values, by the log text that logged() hands back, and by what separate SQLite connections
// find in the file. Those connections keep a mistake in the store from hiding itself. The file is
// removed before each test, but test_items lives in memory for the whole process, so the tests
// that touch it set and reset it themselves.
struct Row {
    int id;
    int groupid;
    std::string name;
    std::string value;  // "NULL" for a NULL column
    // Needed so that EXPECT_EQ can compare whole vectors of rows, order included.
    bool operator==(const Row& o) const {
        return id == o.id && groupid == o.groupid && name == o.name && value == o.value;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Row; a failed comparison then prints rows such as (9,0,TEST_FM,2).
void PrintTo(const Row& r, std::ostream* os) {
    *os << "(" << r.id << "," << r.groupid << "," << r.name << "," << r.value << ")";
}

// Gives each test a missing database file and three ways round the store: sql() to change the
// file, column() and rows() to look at it. Each helper opens and closes its own connection, so
// none is left holding a lock when the store is called.
class ResultStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        struct stat st;
        // Comes before the unlinks: a fatal failure here ends SetUp and GoogleTest skips the test
        // body, so nothing is deleted where the folder does not exist.
        ASSERT_EQ(stat("/productinfo", &st), 0) << "not running inside the emulated phone";
        // The result is ignored because a file that is already missing is just what is wanted.
        unlink(ENG_DB_PATH);
        // SQLite looks for a rollback journal under this name when it opens the database, so one
        // left from an earlier file must not meet the new one.
        unlink("/productinfo/engtest.db-journal");
        // Without the phone's log device the log goes to standard error, where
        // logged() reads it.
        unlink("/dev/log/main");
    }

    // Direct access to the file, bypassing the code under test.
    void sql(const std::string& statement) {
        sqlite3* db = nullptr;
        // A fatal assertion in a helper returns from the helper only; the test that called it runs
        // on, marked as failed.
        ASSERT_EQ(sqlite3_open(ENG_DB_PATH, &db), SQLITE_OK);
        char* err = nullptr;
        // Runs every statement in the string in turn and stops at the first error, which lets
        // callers pass a DELETE and an INSERT together.
        int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err);
        EXPECT_EQ(rc, SQLITE_OK) << statement << ": " << (err ? err : "");
        // On success err is still null, which sqlite3_free accepts.
        sqlite3_free(err);
        sqlite3_close(db);
    }

    // Returns the first column of each result row as text. A file that cannot be opened or a query
    // that does not compile gives an empty vector, the same as a query without rows, so compare
    // with expected contents rather than with emptiness.
    std::vector<std::string> column(const std::string& query) {
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        // Read-only, so that looking at the file neither creates nor alters it.
        if (sqlite3_open_v2(ENG_DB_PATH, &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK) {
                while (sqlite3_step(st) == SQLITE_ROW) {
                    // SQLite turns numbers into text here and returns a null pointer for NULL. The
                    // text is valid only until the next step, hence the copy into a string.
                    const unsigned char* t = sqlite3_column_text(st, 0);
                    out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
                }
            }
            sqlite3_finalize(st);
        }
        // Also needed after a failed open, which can still hand back a handle; closing a null one
        // does nothing.
        sqlite3_close(db);
        return out;
    }

    // Has SQLite join each row into one line and takes it apart again: "9|0|TEST_FM|2" becomes {9,
    // 0, "TEST_FM", "2"}. The ifnull matters because joining anything with NULL gives NULL, which
    // would lose the whole row.
    std::vector<Row> rows() {
        std::vector<Row> out;
        for (const std::string& line :
             column("SELECT id||'|'||groupid||'|'||name||'|'||ifnull(value,'NULL') "
                    "FROM factorytest ORDER BY rowid")) {
            Row r;
            char name[64] = {0};
            char value[64] = {0};
            // The width of 63 leaves room for the terminator in the 64-byte buffers. The name ends
            // at the next bar, the value at the first white space.
            if (sscanf(line.c_str(), "%d|%d|%63[^|]|%63s", &r.id, &r.groupid, name, value) == 4) {
                r.name = name;
                r.value = value;
            }
            out.push_back(r);
        }
        return out;
    }
};

TEST_F(ResultStoreTest, FirstStartCreatesTheTablesAndMakesTheFileWorldWritable) {
    std::string log = logged([] { EXPECT_EQ(eng_sqlite_create(), 0); });
    for (const char* table : {"str2int", "str2str", "factorytest"}) {
        EXPECT_NE(log.find(std::string("eng_sqlite_create: create table ") + table + " success"),
                  std::string::npos)
            << log;
    }
    // sqlite_master keeps the text of each CREATE TABLE, so this pins spelling and spacing as well
    // as columns. The type filter leaves out the index that SQLite makes by itself for the text
    // primary key of str2str.
    EXPECT_EQ(column("SELECT sql FROM sqlite_master WHERE type='table' ORDER BY name"),
              (std::vector<std::string>{
                  "CREATE TABLE factorytest(id INTEGER PRIMARY KEY, groupid INTEGER,name "
                  "VARCHAR(32),value INTEGER)",
                  "CREATE TABLE str2int(id INTEGER PRIMARY KEY, groupid INTEGER,name "
                  "VARCHAR(32),value INTEGER)",
                  "CREATE TABLE str2str(id VARCHAR(32) PRIMARY KEY,value VARCHAR(32))",
              }));
    struct stat st;
    ASSERT_EQ(stat(ENG_DB_PATH, &st), 0);
    // The mask drops the file type bits, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    // An existing but empty table reads as not found, not as an error.
    EXPECT_EQ(eng_sql_factorytest_get("TEST_TP"), ENG_NOT_FOUND);
    EXPECT_EQ(eng_sql_factorytest_get("TEST_WIFI"), ENG_NOT_FOUND);
}

TEST_F(ResultStoreTest, SecondStartFindsTheTablesAndKeepsTheRows) {
    ASSERT_EQ(eng_sqlite_create(), 0);
    // This row is the witness: it would be gone if the second start made the table anew.
    ASSERT_EQ(eng_sql_factorytest_set("TEST_KEY", 2, 1), 0);
    std::string log = logged([] { EXPECT_EQ(eng_sqlite_create(), 0); });
    for (const char* table : {"str2int", "str2str", "factorytest"}) {
        EXPECT_NE(log.find(std::string("eng_sqlite_create: ") + table + " already exists"),
                  std::string::npos)
            << log;
    }
    EXPECT_EQ(eng_sql_factorytest_get("TEST_KEY"), 2);
}

TEST_F(ResultStoreTest, SetInsertsOnceThenUpdatesOnlyTheValue) {
    ASSERT_EQ(eng_sqlite_create(), 0);
    // The arguments are name, value and id. The id counts only when a row is inserted, here as the
    // 9 in the logged statement.
    std::string log = logged([] { EXPECT_EQ(eng_sql_factorytest_set("TEST_FM", 2, 9), 0); });
    EXPECT_NE(log.find("sqlbuf=INSERT INTO factorytest VALUES(9,0,'TEST_FM',2);"),
              std::string::npos)
        << log;
    EXPECT_EQ(rows(), (std::vector<Row>{{9, 0, "TEST_FM", "2"}}));

    // A later write, even with another id, changes the value of the existing row only.
    log = logged([] { EXPECT_EQ(eng_sql_factorytest_set("TEST_FM", 1, 4), 0); });
    EXPECT_NE(log.find("sqlbuf=UPDATE factorytest SET value=1 where name='TEST_FM';"),
              std::string::npos)
        << log;
    EXPECT_EQ(rows(), (std::vector<Row>{{9, 0, "TEST_FM", "1"}}));
    EXPECT_EQ(eng_sql_factorytest_get("TEST_FM"), 1);
    EXPECT_EQ(eng_sql_factorytest_get("TEST_TP"), ENG_NOT_FOUND);
}

TEST_F(ResultStoreTest, StoredValueIsReadAsADecimalNumber) {
    ASSERT_EQ(eng_sqlite_create(), 0);
    struct Case {
        const char* stored;  // SQL literal
        int read;
    };
    constexpr int kMax = std::numeric_limits<int>::max();
    constexpr int kMin = std::numeric_limits<int>::min();
    // The large numbers are chosen so that keeping just their low 32 bits would give a verdict:
    // 4294967298 is 2^32 + 2 and would become 2, -4294967294 would also become 2, and 4294967297
    // would become 1. Text counts up to its first non-digit, so '12abc' reads as 12 and 'abc' as
    // 0.
    const Case cases[] = {
        {"2", 2},
        {"-1", -1},
        {"7", 7},
        {"'abc'", 0},
        {"NULL", 0},
        {"'12abc'", 12},
        {"''", 0},
        // Beyond int: stuck at the limit as on the phone, never wrapped into a verdict.
        {"4294967298", kMax},
        {"-4294967294", kMin},
        {"'4294967297'", kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // The literal goes in unquoted, so the quotes in the case itself decide whether SQLite is
        // given text or a number. The DELETE leaves one row per case.
        sql(std::string("DELETE FROM factorytest; INSERT INTO factorytest VALUES(1,0,'TEST_KEY',") +
            c.stored + ");");
        EXPECT_EQ(eng_sql_factorytest_get("TEST_KEY"), c.read);
    }
}

// Tables as another program may have left them: the value column spelled in another
// case, several rows with one name.
TEST_F(ResultStoreTest, ReadFindsTheValueColumnAsSqlDoesAndTheLastRowHoldingAVerdict) {
    ASSERT_EQ(eng_sqlite_create(), 0);
    struct Case {
        const char* column;
        const char* rows;  // TEST_KEY's rows, in id order
        int read;
    };
    // The last row holding 1 or 2 wins over later rows with other numbers: 2, 1, 7 reads as 1.
    // NULL is different, since 2 followed by NULL reads as 0. When no row holds a verdict the last
    // one is returned, so 7, 9 reads as 9.
    const Case cases[] = {
        {"Value", "(1,0,'TEST_KEY',2)", 2},
        {"VALUE", "(1,0,'TEST_KEY',1)", 1},
        {"value", "(1,0,'TEST_KEY',7),(20,0,'TEST_KEY',2)", 2},
        {"value", "(1,0,'TEST_KEY',2),(20,0,'TEST_KEY',-1)", 2},
        {"value", "(1,0,'TEST_KEY',1),(20,0,'TEST_KEY',2)", 2},
        {"value", "(1,0,'TEST_KEY',2),(20,0,'TEST_KEY',1)", 1},
        {"value", "(1,0,'TEST_KEY',2),(20,0,'TEST_KEY',1),(30,0,'TEST_KEY',7)", 1},
        {"value", "(1,0,'TEST_KEY',2),(20,0,'TEST_KEY',NULL)", 0},
        {"value", "(1,0,'TEST_KEY',NULL),(20,0,'TEST_KEY',2)", 2},
        {"value", "(1,0,'TEST_KEY',7),(20,0,'TEST_KEY',9)", 9},  // none: start-up resets
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " " + c.rows);
        // The table is rebuilt because the spelling of the column is fixed when it is created. The
        // INSERT goes by position and so works with each spelling.
        sql(std::string("DROP TABLE factorytest; CREATE TABLE factorytest(id INTEGER PRIMARY "
                        "KEY, groupid INTEGER,name VARCHAR(32),") +
            c.column + " INTEGER); INSERT INTO factorytest VALUES" + c.rows + ";");
        EXPECT_EQ(eng_sql_factorytest_get("TEST_KEY"), c.read);
    }

    // A write reaches every row of the name.
    ASSERT_EQ(eng_sql_factorytest_set("TEST_KEY", 2, 1), 0);
    // Works on the rows the last case left, ids 1 and 20 holding 7 and 9; both must now be 2
    // although the write named id 1.
    EXPECT_EQ(column("SELECT value FROM factorytest ORDER BY id"),
              (std::vector<std::string>{"2", "2"}));
}

// A read-only session reads the file as the phone does and leaves it byte for byte,
// with nothing created beside it, even when asked to write.
TEST_F(ResultStoreTest, ReadOnlySessionNeverChangesTheFile) {
    ASSERT_EQ(eng_sqlite_create(), 0);
    sql("INSERT INTO factorytest VALUES(1,0,'TEST_KEY',1),(20,0,'TEST_KEY',2);");
    // Differs from the 0777 that eng_sqlite_create() sets, so a session that set the mode again
    // would show in the comparison below.
    ASSERT_EQ(chmod(ENG_DB_PATH, 0640), 0);
    // quote() keeps the type visible: text would come back in quotes, a number would not.
    const std::vector<std::string> before = column("SELECT quote(value) FROM factorytest");
    struct stat st_before;
    ASSERT_EQ(stat(ENG_DB_PATH, &st_before), 0);

    ASSERT_EQ(eng_sql_session_open_readonly(ENG_DB_PATH), 0);
    EXPECT_EQ(eng_sql_session_open_readonly(ENG_DB_PATH), -1);  // one session at a time
    // The refused second open must leave the first session working. Of the two rows, 1 and then 2,
    // the later verdict is read.
    EXPECT_EQ(eng_sql_factorytest_get("TEST_KEY"), 2);
    EXPECT_EQ(eng_sql_factorytest_get("TEST_FM"), ENG_NOT_FOUND);
    // TEST_FM has no row, so this write would have to insert one.
    EXPECT_EQ(eng_sql_factorytest_set("TEST_FM", 2, 9), -1);
    int code = 0;
    EXPECT_STRNE(eng_sql_session_error(&code), "");
    // The low byte of an extended SQLite code is its primary code, so a more specific read-only
    // error such as 1544 (8 + 6 * 256) still matches SQLITE_READONLY, which is 8.
    EXPECT_EQ(code & 0xff, SQLITE_READONLY);
    EXPECT_EQ(eng_sql_session_close(), 0);

    struct stat st;
    ASSERT_EQ(stat(ENG_DB_PATH, &st), 0);
    EXPECT_EQ(st.st_mode, st_before.st_mode);
    EXPECT_EQ(st.st_size, st_before.st_size);
    EXPECT_EQ(st.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
    // Seconds alone would miss a write made within the same second as the setup.
    EXPECT_EQ(st.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
    EXPECT_NE(access("/productinfo/engtest.db-journal", F_OK), 0);
    EXPECT_EQ(column("SELECT quote(value) FROM factorytest"), before);

    // A missing file is not created.
    unlink(ENG_DB_PATH);
    // Both outcomes are accepted: the open may be refused, or succeed and find nothing. In the
    // second case the session must be closed, as only one can be open at a time.
    if (eng_sql_session_open_readonly(ENG_DB_PATH) == 0) {
        EXPECT_EQ(eng_sql_factorytest_get("TEST_KEY"), ENG_NOT_FOUND);
        eng_sql_session_close();
    }
    EXPECT_NE(access(ENG_DB_PATH, F_OK), 0);
}

// Another process of the phone holds the file locked: a short lock is waited out, a
// long one fails the call, and neither a failed read nor a failed count writes.
TEST_F(ResultStoreTest, LockedFileIsWaitedForAndNeverWrittenBlind) {
    ASSERT_EQ(eng_sqlite_create(), 0);
    ASSERT_EQ(eng_sql_factorytest_set("TEST_KEY", 2, 1), 0);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(ENG_DB_PATH, &other), SQLITE_OK);

    // An exclusive transaction keeps out readers as well as writers, so even the plain read below
    // has to wait.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    int value = 0;
    EXPECT_EQ(eng_sql_factorytest_read("TEST_KEY", &value), 0);
    EXPECT_EQ(value, 2);
    // Joined before this thread uses the connection again, so the COMMIT is certain to have run
    // before the next BEGIN.
    release.join();

    // This time the lock is held until all the calls have returned, so each of them has to give
    // up.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string log = logged([] {
        int v = 5;
        EXPECT_EQ(eng_sql_factorytest_read("TEST_KEY", &v), -1);
        // A failed read leaves the caller's variable alone.
        EXPECT_EQ(v, 5);
        // eng_sql_factorytest_get() reports a locked file just like a missing name; only
        // eng_sql_factorytest_read() tells the two apart, by returning -1.
        EXPECT_EQ(eng_sql_factorytest_get("TEST_KEY"), ENG_NOT_FOUND);
        // TEST_KEY has a row and TEST_FM has none, so the two calls cover the update and the
        // insert path. The log must show neither statement, because the count that chooses between
        // them failed.
        EXPECT_EQ(eng_sql_factorytest_set("TEST_KEY", 1, 1), -1);
        EXPECT_EQ(eng_sql_factorytest_set("TEST_FM", 1, 9), -1);
    });
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_NE(log.find("eng_sql_factorytest_get: select table fail, errmsg=database is locked"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("eng_sql_factorytest_set: select table fail, errmsg=database is locked"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("sqlbuf=UPDATE"), std::string::npos) << log;
    EXPECT_EQ(log.find("sqlbuf=INSERT"), std::string::npos) << log;
    EXPECT_EQ(rows(), (std::vector<Row>{{1, 0, "TEST_KEY", "2"}}));
}

// A symbolic link where the database belongs is refused as a file that cannot be
// opened: its target keeps its contents and mode, a missing target is not created.
TEST_F(ResultStoreTest, SymbolicLinkInPlaceOfTheFileIsNotFollowed) {
    const char* target = "/data/target.db";
    const char* missing = "/data/missing.db";
    unlink(target);
    unlink(missing);
    {
        sqlite3* db = nullptr;
        // The target is a valid database with a TEST_KEY row, so a read that followed the link
        // would succeed and be noticed.
        ASSERT_EQ(sqlite3_open(target, &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE factorytest(id INTEGER PRIMARY KEY, groupid "
                               "INTEGER,name VARCHAR(32),value INTEGER);"
                               "INSERT INTO factorytest VALUES(1,0,'TEST_KEY',1);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_EQ(chmod(target, 0644), 0);
    // Reads a whole file as bytes, zero bytes included, because append() is given the length. A
    // file that cannot be opened gives an empty string.
    auto contents = [](const char* path) {
        std::string text;
        FILE* f = fopen(path, "rb");
        if (f == nullptr) return text;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        fclose(f);
        return text;
    };
    const std::string before = contents(target);

    for (const char* to : {target, missing}) {
        SCOPED_TRACE(to);
        // Removes the link of the previous round, not what it points to; symlink() fails if the
        // name is taken.
        unlink(ENG_DB_PATH);
        ASSERT_EQ(symlink(to, ENG_DB_PATH), 0);
        std::string log = logged([] {
            EXPECT_EQ(eng_sqlite_create(), -1);
            int value = 0;
            EXPECT_EQ(eng_sql_factorytest_read("TEST_KEY", &value), -1);
            EXPECT_EQ(eng_sql_factorytest_set("TEST_KEY", 2, 1), -1);
        });
        EXPECT_NE(log.find("eng_sqlite_create: " + std::string(ENG_DB_PATH) +
                           " is a symbolic link, not followed"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("sqlbuf="), std::string::npos) << log;
        struct stat st;
        // lstat() looks at the link itself where stat() would follow it, which shows that the
        // store did not put a file in its place.
        ASSERT_EQ(lstat(ENG_DB_PATH, &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    struct stat st;
    ASSERT_EQ(stat(target, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(contents(target), before);
    EXPECT_NE(access(missing, F_OK), 0);
    unlink(ENG_DB_PATH);
    unlink(target);
}

TEST_F(ResultStoreTest, InsertOnAnIdTakenByAnotherNameFails) {
    ASSERT_EQ(eng_sqlite_create(), 0);
    // The id is the primary key. TEST_FM has no row, so the store must insert, and id 9 is already
    // held by TEST_TP; that row has to survive unchanged.
    sql("INSERT INTO factorytest VALUES(9,0,'TEST_TP',1);");
    EXPECT_EQ(eng_sql_factorytest_set("TEST_FM", 2, 9), -1);
    EXPECT_EQ(rows(), (std::vector<Row>{{9, 0, "TEST_TP", "1"}}));
}

TEST_F(ResultStoreTest, NamesOutsideTheTestTableNeverReachAStatement) {
    ASSERT_EQ(eng_sqlite_create(), 0);
    ASSERT_EQ(eng_sql_factorytest_set("TEST_KEY", 1, 1), 0);
    // Covers unknown, wrongly cased, overlong and null names, and names that would change the
    // meaning of a statement if pasted into it.
    const char* names[] = {
        "TEST_UNKNOWN",
        "test_key",
        "",
        "TEST_KEY' OR '1'='1",
        "x'; DROP TABLE factorytest; --",
        "TEST_KEY'; UPDATE factorytest SET value=2; --",
        "TEST_KEYTEST_KEYTEST_KEYTEST_KEYTEST_KEYTEST_KEYTEST_KEYTEST_KEYTEST_KEYTEST_KEYTEST_KEY"
        "TEST_KEYTEST_KEYTEST_KEY",
        nullptr,
    };
    for (const char* name : names) {
        SCOPED_TRACE(name ? name : "(null)");
        std::string log = logged([&] {
            EXPECT_EQ(eng_sql_factorytest_get(name), ENG_NOT_FOUND);
            EXPECT_EQ(eng_sql_factorytest_set(name, 2, 14), -1);
        });
        EXPECT_NE(log.find("not a test name"), std::string::npos) << log;
        EXPECT_EQ(log.find("sqlbuf="), std::string::npos) << log;
    }
    // Had the UPDATE inside one of the names been run, the value here would be 2; had the DROP
    // been run, there would be no rows.
    EXPECT_EQ(rows(), (std::vector<Row>{{1, 0, "TEST_KEY", "1"}}));
}

TEST_F(ResultStoreTest, FileThatIsNoDatabaseFailsEveryCallWithoutHarm) {
    const char junk[] = "this is not an SQLite database, just a text file that sits there\n";
    int fd = open(ENG_DB_PATH, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // The length leaves out the terminating zero, so the file holds the text alone.
    ASSERT_EQ(write(fd, junk, sizeof junk - 1), static_cast<ssize_t>(sizeof junk - 1));
    close(fd);

    std::string log = logged([] {
        EXPECT_EQ(eng_sqlite_create(), -1);
        EXPECT_EQ(eng_sql_factorytest_get("TEST_KEY"), ENG_NOT_FOUND);
        EXPECT_EQ(eng_sql_factorytest_set("TEST_KEY", 2, 1), -1);
    });
    EXPECT_NE(log.find("eng_sqlite_create: create table fail"), std::string::npos) << log;
    EXPECT_NE(log.find("eng_sql_factorytest_get: select table fail"), std::string::npos) << log;
    EXPECT_NE(log.find("eng_sql_factorytest_set: select table fail"), std::string::npos) << log;
    EXPECT_EQ(log.find("sqlbuf=INSERT"), std::string::npos) << log;

    // The file is left as it was for whoever looks at it later.
    char buf[sizeof junk] = {0};
    fd = open(ENG_DB_PATH, O_RDONLY);
    ASSERT_GE(fd, 0);
    // Asks for one byte more than was written, so a file that had grown would give a larger count.
    // When it has not, the last byte of buf stays zero and ends the string for the comparison
    // below.
    EXPECT_EQ(read(fd, buf, sizeof buf), static_cast<ssize_t>(sizeof junk - 1));
    close(fd);
    EXPECT_STREQ(buf, junk);
}

// The storing rule sits on the store: only a changed verdict of 1 or 2 is written.
TEST_F(ResultStoreTest, StoringRuleWritesOnlyChangedVerdicts) {
    ASSERT_EQ(eng_sqlite_create(), 0);
    // Untested in memory, so that the pass below counts as a change.
    test_items[TEST_KEY].value = VERDICT_UNTESTED;

    store_verdict(TEST_KEY, VERDICT_PASS);
    EXPECT_EQ(test_items[TEST_KEY].value, VERDICT_PASS);
    EXPECT_EQ(rows(), (std::vector<Row>{{1, 0, "TEST_KEY", "2"}}));

    // Marked behind the program's back: any write would overwrite the 5.
    sql("UPDATE factorytest SET value=5;");
    // The pass equals the verdict in memory and the other three are neither 1 nor 2. The
    // comparison is with test_items, not with the file: the file holds 5, yet a pass is still not
    // written.
    const Verdict unchanged[] = {VERDICT_PASS, VERDICT_UNTESTED, 3, -1};
    for (Verdict v : unchanged) {
        SCOPED_TRACE(v);
        store_verdict(TEST_KEY, v);
        EXPECT_EQ(test_items[TEST_KEY].value, VERDICT_PASS);
        EXPECT_EQ(column("SELECT value FROM factorytest"), std::vector<std::string>{"5"});
    }

    // Changed from pass to fail, so it is written, and the 5 gives way to 1.
    store_verdict(TEST_KEY, VERDICT_FAIL);
    EXPECT_EQ(test_items[TEST_KEY].value, VERDICT_FAIL);
    EXPECT_EQ(column("SELECT value FROM factorytest"), std::vector<std::string>{"1"});
    // Put back because test_items outlives this test.
    test_items[TEST_KEY].value = VERDICT_UNTESTED;
}

TEST_F(ResultStoreTest, StoringRuleKeepsTheVerdictWhenTheWriteFails) {
    int fd = open(ENG_DB_PATH, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "junk", 4), 4);
    close(fd);
    test_items[TEST_FM].value = VERDICT_UNTESTED;
    // The log line checked next shows that the store was asked to write value 2 for this name; the
    // verdict in memory must be a pass even with a file that is no database.
    std::string log = logged([] { store_verdict(TEST_FM, VERDICT_PASS); });
    EXPECT_NE(log.find("eng_sql_factorytest_set: name=TEST_FM; value=2"), std::string::npos) << log;
    EXPECT_EQ(test_items[TEST_FM].value, VERDICT_PASS);
    test_items[TEST_FM].value = VERDICT_UNTESTED;
}

}  // namespace
