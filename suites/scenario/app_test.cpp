// The application core end to end: verdicts across restarts, the menus, the report,
// the key test, power-off and a result database that is missing or broken.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/phone.h"
#include "scenario.h"

namespace {

using namespace scenario;

const char* const kReportLabels[15] = {
    " 触摸屏",       " 按键",     " 前置摄像头", " 后置摄像头", " 震动和背光",
    " 加速度传感器", " 手机回路", " 听筒",       " 耳机",       " 收音机",
    " 充电",         " 存储卡",   " SIM卡",      " 蓝牙",       " WIFI无线网络",
};

const int kTestKeys[6] = {KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_POWER,
                          KEY_MENU,       KEY_BACK,     KEY_HOMEPAGE};
const char* const kKeyLabels[6] = {"音量下键", "音量上键", "电源键", "菜单键", "返回键", "主页键"};

std::string db_path(Phone& phone) {
    return phone.root() + "/productinfo/engtest.db";
}

// Runs sqlite3 on the host over the phone's database; returns its output lines.
std::vector<std::string> sqlite(const std::string& db, const std::string& sql) {
    std::string cmd = "sqlite3 -batch '" + db + "' \"" + sql + "\" 2>&1";
    std::vector<std::string> lines;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return lines;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        lines.push_back(line);
    }
    pclose(p);
    return lines;
}

std::string read_file(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
    return text;
}

class AppTest : public ::testing::Test {
  protected:
    // The new run is up once it has loaded every verdict and its root menu takes keys;
    // the restart paces the phone again.
    void restart(Phone& phone) { ASSERT_TRUE(scenario::restart(phone)); }

    void open_key_test(Phone& phone) {
        ASSERT_TRUE(choose(phone, kRootSingle));
        ASSERT_TRUE(test_menu_on(phone, 0));
        ASSERT_TRUE(choose(phone, 1));
        ASSERT_TRUE(phone.wait_text(2, "请分别点击如下按键：", kWhite, kWait)) << dump(phone);
    }

    void press_all_test_keys(Phone& phone) {
        for (int code : kTestKeys) ASSERT_TRUE(phone.press(code));
    }

    // The report's fifteen lines: label without its "-" (so the line starts with a
    // blank and the text with column 1), ": " and the verdict in its colour.
    void expect_report(Phone& phone, const std::vector<int>& verdicts) {
        ASSERT_TRUE(phone.wait_text("- 测试报告", kWait)) << dump(phone);
        static const char* const texts[3] = {"未测试", "失败", "成功"};
        static const uint32_t pens[3] = {kWhite, kRed, kGreen};
        for (int i = 0; i < 15; ++i) {
            std::string line = std::string(kReportLabels[i] + 1) + ": " + texts[verdicts[i]];
            EXPECT_TRUE(
                phone.wait_text(2 + i, "^" + regex_escape(line) + "$", pens[verdicts[i]], kWait))
                << "report row " << 2 + i << "\n"
                << dump(phone);
        }
        for (const auto& run : phone.text()) {
            if (run.on_grid && run.row >= 2 && run.row <= 16) {
                EXPECT_EQ(run.col, 1) << run.text;
            }
        }
    }

    // Matching log records (whole threadtime lines) of the program's current run only.
    int run_log_count(Phone& phone, const std::string& pattern) {
        std::regex re(pattern);
        std::vector<std::string> records = phone.log_records();
        size_t first = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            if (records[i].find("==== factory test start ====") != std::string::npos) first = i;
        }
        int n = 0;
        for (size_t i = first; i < records.size(); ++i)
            n += std::regex_search(records[i], re) ? 1 : 0;
        return n;
    }
};

TEST_F(AppTest, FreshPhoneStartsWithFifteenUntestedVerdicts) {
    Phone phone;
    ASSERT_TRUE(boot(phone));
    std::vector<std::string> rows;
    for (int i = 0; i < 15; ++i) rows.push_back(std::to_string(i) + "|0|" + "x|0");
    auto got =
        sqlite(db_path(phone), "SELECT id, groupid, 'x', value FROM factorytest ORDER BY id");
    EXPECT_EQ(got, rows);
    EXPECT_EQ(
        sqlite(db_path(phone), "SELECT sql FROM sqlite_master WHERE type='table' ORDER BY name"),
        (std::vector<std::string>{
            "CREATE TABLE factorytest(id INTEGER PRIMARY KEY, groupid INTEGER,name "
            "VARCHAR(32),value INTEGER)",
            "CREATE TABLE str2int(id INTEGER PRIMARY KEY, groupid INTEGER,name VARCHAR(32),value "
            "INTEGER)",
            "CREATE TABLE str2str(id VARCHAR(32) PRIMARY KEY,value VARCHAR(32))"}));

    ASSERT_TRUE(choose(phone, kRootReport));
    expect_report(phone, std::vector<int>(15, 0));
    // Any key leaves the report; the report item stays highlighted.
    ASSERT_TRUE(phone.press(KEY_MENU));
    ASSERT_TRUE(root_menu_on(phone, kRootReport));
    // Back does nothing in the root menu.
    ASSERT_TRUE(phone.press(KEY_BACK));
    ASSERT_TRUE(phone.press(KEY_VOLUMEDOWN));
    ASSERT_TRUE(root_menu_on(phone, kRootReport + 1));
}

// Start-up as the result store logs it, every read and write on a connection of its
// own: a kept file is opened sixteen times (the creation and the fifteen reads), a
// fresh one also once for each of the fifteen rows it lacks.
TEST_F(AppTest, StartUpOpensTheFileForTheCreationAndEveryReadAndWrite) {
    static const char* const names[15] = {"TEST_TP",
                                          "TEST_KEY",
                                          "TEST_FCAMERA",
                                          "TEST_BCAMERA",
                                          "TEST_VB_BL",
                                          "TEST_GSENSOR",
                                          "TEST_PHONE_LOOPBACK",
                                          "TEST_RECEIVER",
                                          "TEST_HEADSET",
                                          "TEST_FM",
                                          "TEST_CHARGE",
                                          "TEST_SDCARD",
                                          "TEST_SIMCARD",
                                          "TEST_BT",
                                          "TEST_WIFI"};
    const std::string open = std::string(": open ") + "/productinfo/engtest.db success";
    auto expected = [&](bool fresh) {
        std::vector<std::string> lines = {"eng_sqlite_create" + open};
        for (const char* table : {"str2int", "str2str", "factorytest"}) {
            lines.push_back(fresh ? std::string("eng_sqlite_create: create table ") + table +
                                        " success"
                                  : std::string("eng_sqlite_create: ") + table + " already exists");
        }
        for (int i = 0; i < 15; ++i) {
            const std::string get = "eng_sql_factorytest_get: ", set = "eng_sql_factorytest_set: ";
            const std::string name = names[i];
            lines.push_back(get + "name=" + name + ";");
            lines.push_back("eng_sql_factorytest_get" + open);
            lines.push_back(get + "sqlbuf=SELECT * FROM factorytest WHERE name='" + name + "'");
            if (!fresh) lines.push_back("eng_factorytestcallback: value=0");
            lines.push_back(get + "select table factorytest success, ret=0x" +
                            (fresh ? "7fffffff" : "0"));
            if (fresh) {
                lines.push_back(set + "name=" + name + "; value=0");
                lines.push_back("eng_sql_factorytest_set" + open);
                lines.push_back(set + "rownum=0");
                lines.push_back(set + "sqlbuf=INSERT INTO factorytest VALUES(" + std::to_string(i) +
                                ",0,'" + name + "',0);");
                lines.push_back(set + "insert table factorytest success");
            }
            lines.push_back("<" + std::to_string(i) + ">-" + name + ",0");
        }
        return lines;
    };
    // The result store's records and the verdicts start-up loaded, of the current run.
    auto store_records = [](Phone& phone) {
        const std::regex store(R"( RODEX *: | FACTORY *: <\d+>-)");
        std::vector<std::string> records = phone.log_records();
        std::vector<std::string> out;
        for (const std::string& r : records) {
            if (r.find("==== factory test start ====") != std::string::npos) out.clear();
            if (std::regex_search(r, store)) out.push_back(r.substr(r.find(" : ") + 3));
        }
        return out;
    };
    Phone phone;
    ASSERT_TRUE(boot(phone));
    EXPECT_EQ(store_records(phone), expected(true));
    restart(phone);
    EXPECT_EQ(store_records(phone), expected(false));
}

TEST_F(AppTest, StoredValuesOutsideTheVerdictsComeBackAsUntested) {
    Phone phone;
    ASSERT_TRUE(boot(phone));
    phone.kill();
    auto db = db_path(phone);
    sqlite(db,
           "UPDATE factorytest SET value=7 WHERE name='TEST_TP';"
           "UPDATE factorytest SET value=-1 WHERE name='TEST_KEY';"
           "UPDATE factorytest SET value=4294967298 WHERE name='TEST_FCAMERA';"
           "UPDATE factorytest SET value=1 WHERE name='TEST_FM';");
    restart(phone);
    EXPECT_EQ(sqlite(db, "SELECT name, value FROM factorytest WHERE id IN (0,1,2,9) ORDER BY id"),
              (std::vector<std::string>{"TEST_TP|0", "TEST_KEY|0", "TEST_FCAMERA|0", "TEST_FM|1"}));
    EXPECT_EQ(run_log_count(phone, R"(FACTORY *: <0>-TEST_TP,0$)"), 1);
    EXPECT_EQ(run_log_count(phone, R"(FACTORY *: <1>-TEST_KEY,0$)"), 1);
    EXPECT_EQ(run_log_count(phone, R"(FACTORY *: <2>-TEST_FCAMERA,0$)"), 1);
    EXPECT_EQ(run_log_count(phone, R"(FACTORY *: <9>-TEST_FM,1$)"), 1);
}

TEST_F(AppTest, KeyTestTurnsEachLabelGreenAndIsStoredOnce) {
    Phone phone;
    ASSERT_TRUE(boot(phone));
    open_key_test(phone);
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(phone.wait_text(3 + i, kKeyLabels[i], kRed, kWait)) << dump(phone);

    // Keys in another order, with a repeat and a key outside the table after each.
    const int order[6] = {5, 0, 4, 2, 1, 3};
    for (int n = 0; n < 5; ++n) {
        int k = order[n];
        ASSERT_TRUE(phone.press(kTestKeys[k]));
        EXPECT_TRUE(phone.wait_text(3 + k, kKeyLabels[k], kGreen, kWait)) << dump(phone);
        ASSERT_TRUE(phone.press(kTestKeys[order[0]]));
        ASSERT_TRUE(phone.press(KEY_UP));
    }
    // Once the test has taken every extra key it is still waiting for the sixth.
    for (int n = 0; n < 5; ++n)
        ASSERT_TRUE(phone.wait_log(R"(\[test_key_start\]:key = 103$)", kWait)) << n;
    ASSERT_EQ(run_log_count(phone, R"(\[test_key_start\]:key = 103$)"), 5);
    EXPECT_TRUE(phone.wait_text(3 + order[5], kKeyLabels[order[5]], kRed, kWait)) << dump(phone);
    EXPECT_TRUE(phone.wait_text(2, "请分别点击如下按键：", kWhite, kWait)) << dump(phone);
    ASSERT_TRUE(phone.press(kTestKeys[order[5]]));
    ASSERT_TRUE(test_menu_on(phone, 1));
    EXPECT_EQ(sqlite(db_path(phone), "SELECT value FROM factorytest WHERE name='TEST_KEY'"),
              std::vector<std::string>{"2"});

    // A second pass is not written again: one write at start-up, one for the pass.
    ASSERT_TRUE(choose(phone, 0));  // the highlight is still on the key test
    ASSERT_TRUE(phone.wait_text(2, "请分别点击如下按键：", kWhite, kWait));
    press_all_test_keys(phone);
    ASSERT_TRUE(test_menu_on(phone, 1));
    ASSERT_TRUE(phone.wait_log(R"(\[show_phone_test_menu\] result=2, value=2$)", kWait));
    EXPECT_EQ(run_log_count(phone, R"(RODEX *: eng_sql_factorytest_set: name=TEST_KEY;)"), 2);

    restart(phone);
    ASSERT_TRUE(choose(phone, kRootReport));
    std::vector<int> verdicts(15, 0);
    verdicts[1] = 2;
    expect_report(phone, verdicts);
}

TEST_F(AppTest, SingleTestMenuReturnsWithBackAndWithItsBackItem) {
    Phone phone;
    ASSERT_TRUE(boot(phone));
    ASSERT_TRUE(choose(phone, kRootSingle));
    ASSERT_TRUE(test_menu_on(phone, 0));
    ASSERT_TRUE(phone.press(KEY_BACK));
    ASSERT_TRUE(root_menu_on(phone, kRootSingle));

    ASSERT_TRUE(phone.press(KEY_POWER));
    ASSERT_TRUE(test_menu_on(phone, 0));
    ASSERT_TRUE(phone.press(KEY_VOLUMEUP));  // wraps to "< 返回"
    ASSERT_TRUE(phone.wait_text(17, "^< 返回$", kSelected, kWait)) << dump(phone);
    ASSERT_TRUE(phone.press(KEY_POWER));
    ASSERT_TRUE(root_menu_on(phone, kRootSingle));

    // A test whose code is not in this build is ignored, and the menu comes back.
    ASSERT_TRUE(phone.press(KEY_POWER));
    ASSERT_TRUE(test_menu_on(phone, 0));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(phone.press(KEY_VOLUMEUP));  // up past "< 返回"
    ASSERT_TRUE(phone.press(KEY_POWER));
    ASSERT_TRUE(
        phone.wait_log(R"(\[show_phone_test_menu\] select menu = <- WIFI无线网络>)", kWait));
    ASSERT_TRUE(test_menu_on(phone, 14));
    ASSERT_TRUE(phone.press(KEY_BACK));
    ASSERT_TRUE(root_menu_on(phone, kRootSingle));
}

TEST_F(AppTest, WholePhoneSequenceRunsTheTestsAndShowsItsResultScreen) {
    Phone phone;
    ASSERT_TRUE(boot(phone));
    ASSERT_TRUE(phone.wait_log(R"(^s_sim_state = 2$)", kBootWait));
    ASSERT_TRUE(choose(phone, kRootAll));
    // The touch panel: a finger along the four edges.
    ASSERT_TRUE(phone.wait_log(R"(^\[tp_thread\]tp width=)", kWait)) << dump(phone);
    ASSERT_TRUE(trace_until(phone, kAroundTheEdges, "^rect_cnt=66$"));
    // The keys.
    ASSERT_TRUE(phone.wait_text(2, "请分别点击如下按键：", kWhite, kWait)) << dump(phone);
    press_all_test_keys(phone);
    // Vibrator and backlight, after the cameras: the operator passes it.
    uint64_t from = 0;
    ASSERT_TRUE(answer_prompts_until(phone, KEY_BACK, "- 震动和背光", &from));
    ASSERT_TRUE(phone.wait_text(5, "^震动结束$", kBarText, kWait)) << dump(phone);
    ASSERT_TRUE(phone.press(KEY_MENU));
    // The acceleration sensor of the default phone passes by itself; the prompts of
    // the tests after it are left with the back key.
    ASSERT_TRUE(phone.wait_log(R"(^Do, id=6$)", kWait)) << dump(phone);
    ASSERT_TRUE(answer_prompts_until(phone, KEY_BACK, "- 多项测试结果", &from));
    // The SIM line is the start-up worker's verdict, and it is stored. The result
    // screen is read from its last frame once the root menu is back.
    ASSERT_TRUE(root_menu_on(phone, kRootAll));
    const std::vector<TextRun> results = last_frame(phone, kRootTitle);
    EXPECT_TRUE(std::any_of(
        results.begin(), results.end(),
        [](const TextRun& run) { return run.text == "SIM卡: 成功" && run.color == kGreen; }))
        << "no green SIM line in the result screen\n"
        << dump(results);
    EXPECT_EQ(sqlite(db_path(phone), "SELECT value FROM factorytest WHERE name='TEST_SIMCARD'"),
              std::vector<std::string>{"2"});
    ASSERT_TRUE(wait_logged(phone, R"(^break, id=14$)", kWait));
    EXPECT_EQ(
        sqlite(db_path(phone),
               "SELECT name, value FROM factorytest WHERE id IN (0, 1, 4, 5) ORDER BY id"),
        (std::vector<std::string>{"TEST_TP|2", "TEST_KEY|2", "TEST_VB_BL|2", "TEST_GSENSOR|2"}));
    for (int id = 0; id < 15; ++id) {
        const char* what = (id >= 11) ? "break" : "Do";
        EXPECT_EQ(run_log_count(phone, std::string("FACTORY *: ") + what +
                                           ", id=" + std::to_string(id) + "$"),
                  1)
            << id;
    }
}

TEST_F(AppTest, PowerOff) {
    Phone phone;
    ASSERT_TRUE(boot(phone));
    ASSERT_TRUE(choose(phone, kRootPowerOff));
    for (const Deadline end(phone, kWait); !end.passed() && !phone.powered_off();)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(phone.powered_off());
}

TEST_F(AppTest, RefusedPowerOffReturnsToTheRootMenu) {
    Phone phone("reboot-refused");
    ASSERT_TRUE(boot(phone));
    ASSERT_TRUE(choose(phone, kRootPowerOff));
    ASSERT_TRUE(phone.wait_log(R"(\[phone_power_off\]: power off refused)", kWait));
    ASSERT_TRUE(root_menu_on(phone, kRootPowerOff));
    EXPECT_FALSE(phone.powered_off());
    EXPECT_TRUE(phone.running());
}

// Without a usable database every verdict starts untested, each failure is logged and
// the menus work; a verdict still reaches the report for the rest of the run.
struct NoDatabaseCase {
    const char* name;
    const char* productinfo;
    bool junk_file;  // a file that is no database where the database should be
};

void PrintTo(const NoDatabaseCase& c, std::ostream* os) {
    *os << c.name;
}

class NoDatabaseTest : public AppTest, public ::testing::WithParamInterface<NoDatabaseCase> {};

TEST_P(NoDatabaseTest, StartUpGoesOnWithEveryVerdictUntested) {
    const NoDatabaseCase& c = GetParam();
    PhoneOptions options;
    options.overrides = {c.productinfo};
    Phone phone(options);
    if (c.junk_file) {
        ASSERT_TRUE(boot(phone));
        phone.kill();
        FILE* f = fopen(db_path(phone).c_str(), "w");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 100; ++i) fputs("not a database at all\n", f);
        fclose(f);
        restart(phone);
    } else {
        ASSERT_TRUE(boot(phone));
    }
    EXPECT_EQ(run_log_count(phone, R"(FACTORY *: \[test_init\]: sqilte create failed!)"), 1);
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(run_log_count(phone, "FACTORY *: <" + std::to_string(i) + ">-TEST_[A-Z_]+,0$"), 1)
            << i;
    }
    EXPECT_EQ(run_log_count(phone, R"(RODEX *: eng_sql_factorytest_get: .*fail)"), 15);
    // A read that failed writes nothing.
    EXPECT_EQ(run_log_count(phone, R"(RODEX *: eng_sql_factorytest_set:)"), 0);

    open_key_test(phone);
    press_all_test_keys(phone);
    ASSERT_TRUE(test_menu_on(phone, 1));
    ASSERT_TRUE(phone.press(KEY_BACK));
    ASSERT_TRUE(root_menu_on(phone, kRootSingle));
    ASSERT_TRUE(choose(phone, kRootReport - kRootSingle));
    std::vector<int> verdicts(15, 0);
    verdicts[1] = 2;
    expect_report(phone, verdicts);
    EXPECT_TRUE(phone.running());
}

INSTANTIATE_TEST_SUITE_P(
    Productinfo, NoDatabaseTest,
    ::testing::Values(NoDatabaseCase{"Missing", "productinfo=\"missing\"", false},
                      NoDatabaseCase{"Readonly", "productinfo=\"readonly\"", false},
                      NoDatabaseCase{"NotADatabase", "productinfo=\"present\"", true}),
    [](const ::testing::TestParamInfo<NoDatabaseCase>& info) {
        return std::string(info.param.name);
    });

// Another process of the phone takes the file's lock again and again, a moment each
// time, while the program starts: no start may write over a stored verdict.
TEST_F(AppTest, DatabaseLockedAgainAndAgainLosesNoVerdictOverManyStarts) {
    Phone phone;
    ASSERT_TRUE(boot(phone));
    phone.kill();
    const std::string db = db_path(phone);
    sqlite(db, "UPDATE factorytest SET value=2;");

    std::atomic<bool> stop{false};
    std::thread locker([&db, &stop] {
        sqlite3* other = nullptr;
        if (sqlite3_open(db.c_str(), &other) == SQLITE_OK) {
            sqlite3_busy_timeout(other, 10000);
            std::mt19937 rng(2024);
            std::uniform_int_distribution<int> us(200, 2000);
            while (!stop) {
                if (sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) ==
                    SQLITE_OK) {
                    std::this_thread::sleep_for(std::chrono::microseconds(us(rng)));
                    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(us(rng)));
            }
        }
        sqlite3_close(other);
    });
    int passed = 0;
    for (int run = 0; run < 20 && !HasFatalFailure(); ++run) {
        SCOPED_TRACE(run);
        restart(phone);
        EXPECT_EQ(run_log_count(phone, R"(RODEX *: eng_sql_factorytest_set:)"), 0);
        passed += run_log_count(phone, R"(FACTORY *: <\d+>-TEST_[A-Z_]+,2$)");
    }
    stop = true;
    locker.join();
    phone.kill();
    EXPECT_EQ(sqlite(db, "SELECT count(*), min(value), max(value) FROM factorytest"),
              std::vector<std::string>{"15|2|2"});
    RecordProperty("read_as_passed", passed);  // of 300; the rest could not be read in time
}

// Valid but unusual files as other programs may leave them: the value column spelled
// in another case, a stray row beside a test's verdict. Start-up keeps them as they are.
struct UnusualTableCase {
    const char* name;
    const char* sql;  // run over fifteen rows at 2
};

void PrintTo(const UnusualTableCase& c, std::ostream* os) {
    *os << c.name;
}

class UnusualTableTest : public AppTest, public ::testing::WithParamInterface<UnusualTableCase> {};

TEST_P(UnusualTableTest, StartUpKeepsTheStoredVerdicts) {
    Phone phone;
    ASSERT_TRUE(boot(phone));
    phone.kill();
    const std::string db = db_path(phone);
    sqlite(db, std::string("UPDATE factorytest SET value=2;") + GetParam().sql);
    const std::vector<std::string> before = sqlite(db, "SELECT * FROM factorytest ORDER BY rowid");
    restart(phone);
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(run_log_count(phone, "FACTORY *: <" + std::to_string(i) + ">-TEST_[A-Z_]+,2$"), 1)
            << i;
    }
    EXPECT_EQ(run_log_count(phone, R"(RODEX *: eng_sql_factorytest_set:)"), 0);
    phone.kill();
    EXPECT_EQ(sqlite(db, "SELECT * FROM factorytest ORDER BY rowid"), before);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, UnusualTableTest,
    ::testing::Values(UnusualTableCase{"ValueColumnSpelledValue",
                                       "ALTER TABLE factorytest RENAME COLUMN value TO Value;"},
                      UnusualTableCase{"OutOfRangeRowAfterTheVerdict",
                                       "INSERT INTO factorytest VALUES(20,0,'TEST_KEY',7);"},
                      UnusualTableCase{"OutOfRangeRowBeforeTheVerdict",
                                       "UPDATE factorytest SET id=21 WHERE name='TEST_KEY';"
                                       "INSERT INTO factorytest VALUES(1,0,'TEST_KEY',-1);"}),
    [](const ::testing::TestParamInfo<UnusualTableCase>& info) {
        return std::string(info.param.name);
    });

// A symbolic link in place of the database is not followed: its target keeps its
// rows and its mode, the program runs as without a database.
TEST_F(AppTest, SymlinkedDatabaseLeavesItsTargetUntouched) {
    Phone phone;
    ASSERT_TRUE(boot(phone));
    phone.kill();
    const std::string db = db_path(phone);
    const std::string target = phone.root() + "/data/target.db";
    sqlite(db, "UPDATE factorytest SET value=1;");
    ASSERT_EQ(rename(db.c_str(), target.c_str()), 0);
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    ASSERT_EQ(symlink("/data/target.db", db.c_str()), 0);
    const std::string before = read_file(target);

    restart(phone);
    EXPECT_EQ(run_log_count(phone,
                            "RODEX *: eng_sqlite_create: /productinfo/engtest.db is a "
                            "symbolic link, not followed"),
              1);
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(run_log_count(phone, "FACTORY *: <" + std::to_string(i) + ">-TEST_[A-Z_]+,0$"), 1)
            << i;
    }
    // The operator's pass is not written through it either.
    open_key_test(phone);
    press_all_test_keys(phone);
    ASSERT_TRUE(test_menu_on(phone, 1));
    ASSERT_TRUE(
        phone.wait_log(R"(eng_sql_factorytest_set: open /productinfo/engtest.db fail)", kWait));
    phone.kill();

    struct stat st;
    ASSERT_EQ(lstat(db.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(read_file(target) == before) << "the link's target was written";
}

// A kill at any moment of a write leaves a sound file with the old or the new value.
// Each seed is a test of its own, so that a slow machine runs them side by side.
class KillWhileStoringTest : public AppTest, public ::testing::WithParamInterface<unsigned> {
  protected:
    // Opens the key test and presses all its keys but the last, which stores the pass.
    void ready_to_pass(Phone& phone) {
        open_key_test(phone);
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(phone.press(kTestKeys[i]));
        ASSERT_TRUE(phone.wait_text(7, kKeyLabels[4], kGreen, kWait));
    }
};

TEST_P(KillWhileStoringTest, LeavesTheOldOrTheNewVerdict) {
    using Clock = std::chrono::steady_clock;
    Phone phone;
    ASSERT_TRUE(boot(phone));
    auto db = db_path(phone);

    // How long this machine takes from the last key to the end of the write, so that
    // the kills fall before, inside and after the transaction, however slow the build.
    ready_to_pass(phone);
    const auto pressed = Clock::now();
    ASSERT_TRUE(phone.press(kTestKeys[5]));
    ASSERT_TRUE(
        phone.wait_log(R"(eng_sql_factorytest_set: update table factorytest success)", kWait));
    const auto window =
        std::chrono::duration_cast<std::chrono::microseconds>((Clock::now() - pressed) * 3 / 2);

    std::mt19937 rng(GetParam());
    std::uniform_int_distribution<long> delay_us(0, window.count());
    int saw_new = 0;
    int saw_old = 0;
    int mid_write = 0;  // a journal was left: the kill came inside the transaction
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        phone.kill();
        sqlite(db, "UPDATE factorytest SET value=0 WHERE name='TEST_KEY'");
        restart(phone);
        ready_to_pass(phone);
        ASSERT_TRUE(phone.press(kTestKeys[5]));
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        phone.kill();
        if (access((db + "-journal").c_str(), F_OK) == 0) ++mid_write;

        EXPECT_EQ(sqlite(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        auto value = sqlite(db, "SELECT value FROM factorytest WHERE name='TEST_KEY'");
        ASSERT_EQ(value.size(), 1u);
        EXPECT_TRUE(value[0] == "0" || value[0] == "2") << value[0];
        (value[0] == "2" ? saw_new : saw_old)++;
    }
    RecordProperty("window_us", static_cast<int>(window.count()));
    RecordProperty("old", saw_old);
    RecordProperty("new", saw_new);
    RecordProperty("mid_write", mid_write);
}

INSTANTIATE_TEST_SUITE_P(Seeds, KillWhileStoringTest, ::testing::Values(12345u, 2u, 77u, 4099u));

}  // namespace
