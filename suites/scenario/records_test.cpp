// The run records a phone keeps beside its verdicts: a whole-phone run with passes and
// fails and a retest, read back by engtest-report and by sqlite3; and records that
// cannot be written, which never cost a verdict.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sqlite3.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../unit/program_run.h"
#include "host/phone.h"
#include "scenario.h"

namespace {

using namespace scenario;
using nlohmann::json;
using phonesim::Phone;

std::string db_of(Phone& phone) {
    return phone.root() + "/productinfo/engtest.db";
}

std::string sqlite_out(const std::string& db, const std::string& sql) {
    Outcome r = run({"sqlite3", "-batch", db, sql});
    EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
    return r.out;
}

const json* measurement(const json& run, const std::string& name) {
    for (const json& m : run.at("measurements")) {
        if (m.at("name") == name) return &m;
    }
    return nullptr;
}

TEST(Records, AWholePhoneRunAndARetestReadBackByTheReportAndSqlite) {
    Phone phone(with({"product.serialno=VLMR-REC-0001"}));
    ASSERT_TRUE(boot(phone));
    // Every prompt failed: the tests that decide by themselves pass or fail on their own.
    whole_phone_result(phone, KEY_HOMEPAGE);
    ASSERT_TRUE(wait_logged(phone, R"(\[run_record\] TEST_BT run recorded)", kWait));
    // The retest: the vibrator and backlight passed this time.
    ASSERT_TRUE(open_single_test(phone, kLightsTest));
    ASSERT_TRUE(phone.wait_text("^成功$", kWait)) << dump(phone);
    ASSERT_TRUE(answer_prompt(phone, KEY_MENU));
    ASSERT_TRUE(verdict_logged(phone, 2));
    ASSERT_TRUE(wait_logged(phone, R"(\[run_record\] TEST_VB_BL run recorded, verdict 2)", kWait));

    Outcome r = run({FT_REPORT_TOOL, "--records", "--json", phone.root()});
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc.at("schema"), 2);
    const json& p = doc.at("phones").at(0);
    EXPECT_EQ(p.at("serial"), "VLMR-REC-0001");
    const json& runs = p.at("runs");
    ASSERT_GE(runs.size(), 16u);

    // The sequence's runs in its order, each with the verdict the table now holds or
    // held then; the start-up runs first; seq only grows.
    std::vector<std::string> sequence;
    long long seq = 0;
    for (const json& run : runs) {
        EXPECT_GT(run.at("seq").get<long long>(), seq);
        seq = run.at("seq");
        EXPECT_EQ(run.at("serial"), "VLMR-REC-0001");
        EXPECT_EQ(run.at("boot"), 1);
        EXPECT_LE(run.at("started_ms").get<long long>(), run.at("ended_ms").get<long long>());
        if (run.at("source") == "sequence") sequence.push_back(run.at("test"));
    }
    EXPECT_EQ(sequence,
              (std::vector<std::string>{"TEST_TP", "TEST_KEY", "TEST_FCAMERA", "TEST_BCAMERA",
                                        "TEST_VB_BL", "TEST_GSENSOR", "TEST_PHONE_LOOPBACK",
                                        "TEST_RECEIVER", "TEST_HEADSET", "TEST_FM", "TEST_CHARGE",
                                        "TEST_SDCARD", "TEST_SIMCARD", "TEST_WIFI", "TEST_BT"}));
    const json& retest = runs.back();
    EXPECT_EQ(retest.at("test"), "TEST_VB_BL");
    EXPECT_EQ(retest.at("source"), "single");
    EXPECT_EQ(retest.at("verdict"), 2);
    // The operator's key decided the retest; the touch panel decided by itself.
    const json* choice = measurement(retest, "operator's choice");
    ASSERT_NE(choice, nullptr);
    EXPECT_EQ(choice->at("value"), "passed");
    for (const json& run : runs) {
        if (run.at("test") == "TEST_TP") {
            EXPECT_EQ(measurement(run, "operator's choice"), nullptr);
        }
    }

    for (const json& run : runs) {
        SCOPED_TRACE(run.dump());
        if (run.at("test") == "TEST_FM" && run.at("source") == "sequence") {
            const json* signal = measurement(run, "signal strength");
            ASSERT_NE(signal, nullptr);
            EXPECT_EQ(signal->at("unit"), "dBm");
            EXPECT_EQ(signal->at("low"), -105);
            EXPECT_EQ(signal->at("high"), -1);
            EXPECT_EQ(signal->at("within"), run.at("verdict") == 2);
        }
        if (run.at("test") == "TEST_KEY") {
            const json* seen = measurement(run, "keys seen");
            ASSERT_NE(seen, nullptr);
            EXPECT_EQ(seen->at("value"), 6);
        }
        if (run.at("test") == "TEST_SIMCARD" && run.at("source") == "startup") {
            ASSERT_NE(measurement(run, "sim1 state"), nullptr);
            ASSERT_NE(measurement(run, "modem version"), nullptr);
        }
        if (run.at("test") == "TEST_WIFI" && run.at("source") == "startup") {
            const json* size = measurement(run, "scan result size");
            ASSERT_NE(size, nullptr);
            EXPECT_EQ(size->at("low"), 111);
        }
    }

    // sqlite3 reads the same rows, and the verdict table is as the phone's rule left it.
    const std::string db = db_of(phone);
    std::string want;
    for (const json& run : runs)
        want += run.at("test").get<std::string>() + "|" +
                std::to_string(run.at("verdict").get<int>()) + "\n";
    EXPECT_EQ(sqlite_out(db, "SELECT test, verdict FROM run_records ORDER BY seq"), want);
    EXPECT_EQ(sqlite_out(db, "SELECT value FROM factorytest WHERE name='TEST_VB_BL'"), "2\n");
    EXPECT_EQ(sqlite_out(db, "SELECT count(*) FROM run_records WHERE json_valid(measurements)"),
              std::to_string(runs.size()) + "\n");

    // The summary: the retested vibrator failed its first pass and passed its last.
    Outcome s = run({FT_REPORT_TOOL, "--summary", "--json", phone.root()});
    ASSERT_EQ(s.status, 0) << s.err;
    const json summary = json::parse(s.out).at("summary");
    EXPECT_EQ(summary.at("phones"), 1);
    const json& vb = summary.at("tests").at(kLightsTest);
    EXPECT_EQ(vb.at("test"), "TEST_VB_BL");
    EXPECT_EQ(vb.at("first_pass"), 0);
    EXPECT_EQ(vb.at("final_pass"), 1);

    // The next start is boot 2, and its runs go on from the last seq.
    ASSERT_TRUE(restart(phone));
    ASSERT_TRUE(open_single_test(phone, kFmTest));
    ASSERT_TRUE(test_ended(phone, kFmTest, 2));
    ASSERT_TRUE(wait_logged(phone, R"(\[run_record\] TEST_FM run recorded)", kWait));
    EXPECT_EQ(sqlite_out(db, "SELECT min(seq) > " + std::to_string(seq) +
                                 " FROM run_records WHERE boot = 2"),
              "1\n");
}

// Two phones, one failing the vibrator at first and passing its retest: the summary
// over their two files counts each phone once, by its serial.
TEST(Records, TheSummaryOfTwoPhonesYields) {
    Phone a(with({"product.serialno=VLMR-YIELD-A"}));
    Phone b(with({"product.serialno=VLMR-YIELD-B"}));
    ASSERT_TRUE(boot(a));
    ASSERT_TRUE(boot(b));
    struct Run {
        Phone* phone;
        int answer;
    };
    for (const Run& r : {Run{&a, KEY_HOMEPAGE}, Run{&a, KEY_MENU}, Run{&b, KEY_MENU}}) {
        Phone& phone = *r.phone;
        ASSERT_TRUE(open_single_test(phone, kLightsTest));
        ASSERT_TRUE(phone.wait_text("^成功$", kWait)) << dump(phone);
        ASSERT_TRUE(answer_prompt(phone, r.answer));
        ASSERT_TRUE(verdict_logged(phone, r.answer == KEY_MENU ? 2 : 1));
        ASSERT_TRUE(wait_logged(phone, R"(\[run_record\] TEST_VB_BL run recorded)", kWait));
        ASSERT_TRUE(leave_single_test(phone, kLightsTest));
    }
    Outcome s = run({FT_REPORT_TOOL, "--summary", "--json", a.root(), b.root()});
    ASSERT_EQ(s.status, 0) << s.err;
    const json summary = json::parse(s.out).at("summary");
    EXPECT_EQ(summary.at("phones"), 2);
    const json& vb = summary.at("tests").at(kLightsTest);
    EXPECT_EQ(vb.at("phones"), 2);
    EXPECT_EQ(vb.at("first_pass"), 1);
    EXPECT_EQ(vb.at("final_pass"), 2);
    EXPECT_EQ(vb.at("first_pass_yield"), 0.5);
    EXPECT_EQ(vb.at("final_yield"), 1.0);
    // JUnit keeps the two phones' cases apart by their serials.
    Outcome x = run({FT_REPORT_TOOL, "-f", "junit", a.root(), b.root()});
    EXPECT_NE(x.out.find("name=\"VLMR-YIELD-A.TEST_VB_BL\""), std::string::npos) << x.out;
    EXPECT_NE(x.out.find("name=\"VLMR-YIELD-B.TEST_VB_BL\""), std::string::npos) << x.out;
}

// A record that cannot be written: one log line, and the verdict, the screen and the
// file's earlier records are as they would have been. One phone goes through the cases.
TEST(Records, ARecordThatCannotBeWrittenCostsNoVerdict) {
    Phone phone;
    ASSERT_TRUE(boot(phone));
    const std::string db = db_of(phone);
    struct Case {
        const char* what;
        const char* setup;  // run on the file with sqlite3 before the test
        const char* undo;
        const char* reason;
    };
    const Case cases[] = {
        {"a table of that name with other columns", "CREATE TABLE run_records(x TEXT)",
         "DROP TABLE run_records", "its table is not the records' own"},
        {"the records' own table, written", nullptr, nullptr, nullptr},
    };
    int ok_runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.setup) sqlite_out(db, c.setup);
        const int failures = log_count(phone, R"(\[run_record\] TEST_FM run not recorded)");
        ASSERT_TRUE(open_single_test(phone, kFmTest));
        ASSERT_TRUE(test_ended(phone, kFmTest, 2));
        if (c.reason) {
            ASSERT_TRUE(wait_logged(phone,
                                    std::string(R"(\[run_record\] TEST_FM run not recorded: )") +
                                        regex_escape(c.reason),
                                    kWait));
            EXPECT_EQ(log_count(phone, R"(\[run_record\] TEST_FM run not recorded)"), failures + 1);
        } else {
            ASSERT_TRUE(wait_logged(phone, R"(\[run_record\] TEST_FM run recorded)", kWait));
            ++ok_runs;
        }
        EXPECT_EQ(sqlite_out(db, "SELECT value FROM factorytest WHERE name='TEST_FM'"), "2\n");
        EXPECT_EQ(sqlite_out(db, "PRAGMA integrity_check"), "ok\n");
        ASSERT_TRUE(leave_single_test(phone, kFmTest));
        if (c.undo) sqlite_out(db, c.undo);
    }
    EXPECT_EQ(sqlite_out(db, "SELECT count(*) FROM run_records WHERE test='TEST_FM'"),
              std::to_string(ok_runs) + "\n");
}

// A result folder the phone cannot write: the verdict fails to store as it always has,
// the record says in one line that it could not be written, and the report screen still
// shows the verdict.
TEST(Records, AReadOnlyFolderKeepsTheVerdictOnTheScreen) {
    Phone phone(with({"productinfo=readonly"}));
    ASSERT_TRUE(boot(phone));
    ASSERT_TRUE(open_single_test(phone, kFmTest));
    ASSERT_TRUE(test_ended(phone, kFmTest, 2));
    ASSERT_TRUE(wait_logged(phone, R"(\[run_record\] TEST_FM run not recorded: )", kWait));
    EXPECT_EQ(log_count(phone, R"(\[run_record\] TEST_FM run)"), 1);
    ASSERT_TRUE(leave_single_test(phone, kFmTest));
    ASSERT_TRUE(choose(phone, kRootReport));
    EXPECT_TRUE(row_shows(phone, 2 + kFmTest, "收音机: 成功", kGreen)) << dump(phone);
}

}  // namespace
