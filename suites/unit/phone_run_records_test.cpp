// The run records on the phone's own database file, inside the emulated phone: what a
// record holds, records that cannot be written, the oldest going, and power cuts
// while one is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/result_store.h"
#include "app/run_records.h"
#include "log_capture.h"
#include "tests/measure.h"

namespace {

class RunRecordsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        struct stat st;
        ASSERT_EQ(stat("/productinfo", &st), 0) << "not running inside the emulated phone";
        for (const char* f : {"", "-journal"}) unlink((std::string(ENG_DB_PATH) + f).c_str());
        unlink("/dev/log/main");
        logged([] { ASSERT_EQ(eng_sqlite_create(), 0); });
        logged([] { ASSERT_EQ(eng_sql_factorytest_set("TEST_FM", 2, TEST_FM), 0); });
    }

    // Bypassing the code under test.
    static void sql(const std::string& statement) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(ENG_DB_PATH, &db), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << statement << ": " << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }

    static std::vector<std::string> column(const std::string& query) {
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(ENG_DB_PATH, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK) {
                while (sqlite3_step(st) == SQLITE_ROW) {
                    const unsigned char* t = sqlite3_column_text(st, 0);
                    out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
                }
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return out;
    }

    // One run of the FM test with a reading, as the single-test menu records it.
    static std::string fm_run(int rssi, Verdict v, int notes = 0) {
        return logged([&] {
            run_record_begin(TEST_FM, RUN_SINGLE);
            measure_limits("signal strength", rssi, "dBm", -105, -1);
            for (int i = 0; i < notes; ++i) measure_text("note", std::string(300, 'n').c_str());
            run_record_end(v);
        });
    }
};

TEST_F(RunRecordsTest, ARecordHoldsTheRunAndWhatItMeasured) {
    // A start-up run on a thread of its own waits for the next record of the process.
    std::thread startup([] {
        measure_begin(TEST_WIFI, RUN_STARTUP);
        measure_limits("scan result size", 300, "bytes", 111, NAN);
        measure_text("network 1 ssid", "vlmr-\"lab\"\n\xff");
        measure_end(VERDICT_PASS);
    });
    startup.join();
    EXPECT_EQ(column("SELECT count(*) FROM sqlite_master WHERE name='run_records'"),
              std::vector<std::string>{"0"});

    // A worker's measurements (another thread) join the run the main thread has open.
    const std::string log = logged([] {
        run_record_begin(TEST_CHARGE, RUN_SEQUENCE);
        std::thread worker([] { measure_number("battery voltage", 3.85, "V"); });
        worker.join();
        run_record_end(VERDICT_FAIL);
    });
    EXPECT_NE(log.find("TEST_CHARGE run recorded, verdict 1"), std::string::npos) << log;
    EXPECT_EQ(column("SELECT test||'|'||source||'|'||verdict||'|'||measurements FROM run_records "
                     "ORDER BY seq"),
              (std::vector<std::string>{
                  "TEST_WIFI|startup|2|[{\"name\":\"scan result size\",\"value\":300,\"unit\":"
                  "\"bytes\",\"low\":111},{\"name\":\"network 1 ssid\",\"value\":\"vlmr-\\\"lab\\\""
                  "\\u000a?\"}]",
                  "TEST_CHARGE|sequence|1|[{\"name\":\"battery voltage\",\"value\":3.85,\"unit\":"
                  "\"V\"}]"}));
    EXPECT_EQ(column("SELECT count(DISTINCT serial) || '|' || min(serial <> '') FROM run_records"),
              std::vector<std::string>{"1|1"});
    EXPECT_EQ(column("SELECT count(*) FROM run_records WHERE started_ms <= ended_ms"),
              std::vector<std::string>{"2"});

    // A crowded scan fills the record: what does not fit is left out whole; the longest
    // names and texts a device can give are quoted whole or left out.
    logged([] {
        run_record_begin(TEST_BT, RUN_SINGLE);
        const std::string name(90, '"'), text(380, '\\'), unit(30, 'u');
        measure_text(name.c_str(), text.c_str());
        measure_text(std::string(40, 'd').c_str(), std::string(190, '"').c_str());
        measure_limits(std::string(46, 'm').c_str(), -1.5e300, unit.c_str(), -1e300, 1e300);
        for (int i = 0; i < 200; ++i) measure_text("device name", std::string(60, 'n').c_str());
        run_record_end(VERDICT_PASS);
    });
    EXPECT_EQ(column("SELECT json_valid(measurements) AND length(measurements) <= " +
                     std::to_string(MEASUREMENTS_SIZE) +
                     " AND json_array_length(measurements) > 10 FROM run_records WHERE "
                     "test='TEST_BT'"),
              std::vector<std::string>{"1"});
    // Nothing measured without a run open.
    measure_number("stray", 1, "");
    fm_run(-60, VERDICT_PASS);
    EXPECT_EQ(column("SELECT measurements FROM run_records WHERE test='TEST_FM'"),
              (std::vector<std::string>{"[{\"name\":\"signal strength\",\"value\":-60,\"unit\":"
                                        "\"dBm\",\"low\":-105,\"high\":-1}]"}));
}

// Each way a record cannot be written: one log line, the verdicts and the earlier
// records as they were, and the next record written again once the cause is gone.
TEST_F(RunRecordsTest, ARecordThatCannotBeWrittenCostsOneLogLine) {
    struct Case {
        const char* what;
        const char* reason;
        std::function<void()> cause;
        std::function<void()> undo;
        int notes = 0;  // long text measurements: a record that needs pages of its own
    };
    sqlite3* holder = nullptr;
    rlimit saved{};
    const Case cases[] = {
        {"held locked by another process", "cannot begin",
         [&] {
             ASSERT_EQ(sqlite3_open(ENG_DB_PATH, &holder), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
                       SQLITE_OK);
         },
         [&] {
             sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
             sqlite3_close(holder);
         }},
        {"a table of that name with other columns", "its table is not the records' own",
         [] { sql("DROP TABLE run_records; CREATE TABLE run_records(x TEXT)"); },
         [] { sql("DROP TABLE run_records"); }},
        // The partition full: the file may not grow for a record that needs new pages.
        {"a file that cannot grow", "cannot",
         [&] {
             sql("VACUUM");
             signal(SIGXFSZ, SIG_IGN);
             getrlimit(RLIMIT_FSIZE, &saved);
             struct stat st;
             ASSERT_EQ(stat(ENG_DB_PATH, &st), 0);
             rlimit small = saved;
             small.rlim_cur = static_cast<rlim_t>(st.st_size);
             ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
         },
         [&] { setrlimit(RLIMIT_FSIZE, &saved); }, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fm_run(-60, VERDICT_PASS);
        const std::vector<std::string> before =
            column("SELECT seq||measurements FROM run_records ORDER BY seq");
        c.cause();
        const std::string log = fm_run(-70, VERDICT_FAIL, c.notes);
        c.undo();
        int lines = 0;
        for (const std::string& text : record_texts(log)) lines += text.find("[run_record]") == 0;
        EXPECT_EQ(lines, 1) << log;
        EXPECT_NE(log.find(std::string("TEST_FM run not recorded: ") + c.reason), std::string::npos)
            << log;
        EXPECT_EQ(column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        EXPECT_EQ(column("SELECT value FROM factorytest WHERE name='TEST_FM'"),
                  std::vector<std::string>{"2"});
        if (std::string(c.what).find("other columns") == std::string::npos) {
            EXPECT_EQ(column("SELECT seq||measurements FROM run_records ORDER BY seq"), before);
        }
    }
}

TEST_F(RunRecordsTest, TheOldestGoPastAThousandRuns) {
    fm_run(-60, VERDICT_PASS);
    sql("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i+1 FROM n WHERE i < " +
        std::to_string(RUN_RECORDS_KEPT) +
        ") INSERT INTO run_records SELECT i, 1, 's', 'TEST_FM', 'single', 2, 0, 0, '[]' FROM n");
    fm_run(-61, VERDICT_PASS);
    fm_run(-62, VERDICT_PASS);
    EXPECT_EQ(column("SELECT count(*)||' '||min(seq)||' '||max(seq) FROM run_records"),
              std::vector<std::string>{std::to_string(RUN_RECORDS_KEPT) + " 3 " +
                                       std::to_string(RUN_RECORDS_KEPT + 2)});
}

// The phone cut off while it writes records: the file passes its check as the next open
// finds it, the verdicts are as they were, and every record before the cut is there.
TEST_F(RunRecordsTest, APowerCutWhileWritingLeavesEverythingBefore) {
    std::mt19937 random(7);
    int cuts_in_a_write = 0;
    long long last = 0;
    for (int round = 0; round < 12; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDERR_FILENO);
            for (int i = 0;; ++i) {
                run_record_begin(TEST_FM, RUN_SINGLE);
                measure_limits("signal strength", -60 - i % 40, "dBm", -105, -1);
                run_record_end(VERDICT_PASS);
            }
        }
        // The cut comes at a random moment once the writer has written something this
        // round: a slow machine (the ARM build under qemu) takes longer to get going.
        for (int wait = 0; wait < 3000; ++wait) {
            const std::vector<std::string> newest = column("SELECT max(seq) FROM run_records");
            if (!newest.empty() && !newest[0].empty() && newest[0] != "NULL" &&
                std::stoll(newest[0]) > last)
                break;
            usleep(10000);
        }
        usleep(std::uniform_int_distribution<int>(0, 20000)(random));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        cuts_in_a_write += access("/productinfo/engtest.db-journal", F_OK) == 0;
        EXPECT_EQ(column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        EXPECT_EQ(column("SELECT value FROM factorytest WHERE name='TEST_FM'"),
                  std::vector<std::string>{"2"});
        // Every seq from the oldest kept to the newest, each record whole, none lost
        // but the oldest beyond the thousand kept.
        const std::vector<std::string> seqs =
            column("SELECT seq FROM run_records WHERE json_valid(measurements) ORDER BY seq");
        ASSERT_FALSE(seqs.empty());
        const long long first = std::stoll(seqs.front());
        const long long newest = std::stoll(seqs.back());
        EXPECT_EQ(newest - first + 1, static_cast<long long>(seqs.size()));
        EXPECT_GE(newest, last);
        EXPECT_EQ(seqs.size(), static_cast<size_t>(std::min<long long>(newest, RUN_RECORDS_KEPT)));
        last = newest;
    }
    printf("%lld records written over 12 cuts, %d cuts in a write\n", last, cuts_in_a_write);
}

}  // namespace
