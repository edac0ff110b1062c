// engtest-report on the root of a phone that has run some tests: every format says
// what the phone's own report screen says, read back by the common reader of each, and
// the phone's file is left as it was. A copy pulled off the phone reads the same.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

const char* const kVerdictWords[3] = {"untested", "failed", "passed"};

// The verdicts the phone's report screen shows, rows 2 to 16, by their text and colour.
std::vector<std::string> report_screen(Phone& phone) {
    static const struct {
        const char* text;
        uint32_t color;
        const char* verdict;
    } kShown[] = {
        {"未测试", kWhite, "untested"}, {"失败", kRed, "failed"}, {"成功", kGreen, "passed"}};
    std::vector<std::string> out(15);
    for (const auto& run : phone.text()) {
        if (!run.on_grid || run.row < 2 || run.row > 16) continue;
        const size_t sep = run.text.rfind(": ");
        if (sep == std::string::npos) continue;
        for (const auto& shown : kShown) {
            if (run.text.substr(sep + 2) == shown.text && run.color == shown.color)
                out[run.row - 2] = shown.verdict;
        }
    }
    return out;
}

TEST(ReportTool, ThePhonesOwnVerdictsInEveryFormat) {
    Phone phone;
    ASSERT_TRUE(boot(phone));
    ASSERT_TRUE(open_test_menu(phone));
    // The key test passes once every key is pressed.
    ASSERT_TRUE(start_test(phone, kKeyTest));
    ASSERT_TRUE(phone.wait_text(2, "请分别点击如下按键：", kWhite, kWait)) << dump(phone);
    for (int code : {KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_POWER, KEY_MENU, KEY_BACK, KEY_HOMEPAGE})
        ASSERT_TRUE(phone.press(code));
    ASSERT_TRUE(verdict_logged(phone, 2));
    ASSERT_TRUE(test_menu_on(phone, kKeyTest));
    // The operator fails the vibrator and backlight at its prompt.
    ASSERT_TRUE(start_test(phone, kLightsTest, kKeyTest));
    ASSERT_TRUE(phone.wait_text("^成功$", kWait)) << dump(phone);
    ASSERT_TRUE(phone.press(KEY_HOMEPAGE));
    ASSERT_TRUE(verdict_logged(phone, 1));
    ASSERT_TRUE(test_menu_on(phone, kLightsTest));
    // The phone's own report.
    ASSERT_TRUE(phone.press(KEY_BACK));
    ASSERT_TRUE(phone.wait_text(3, "^- 手机单项测试$", kSelected, kWait)) << dump(phone);
    ASSERT_TRUE(phone.press(KEY_VOLUMEDOWN));
    ASSERT_TRUE(phone.press(KEY_POWER));
    ASSERT_TRUE(phone.wait_text("- 测试报告", kWait)) << dump(phone);
    ASSERT_TRUE(phone.wait_text(16, "^WIFI无线网络: ", kWhite, kWait)) << dump(phone);
    const std::vector<std::string> shown = report_screen(phone);
    std::vector<std::string> expected(15, "untested");
    expected[kKeyTest] = "passed";
    expected[kLightsTest] = "failed";
    ASSERT_EQ(shown, expected) << dump(phone);

    const std::string root = phone.root();
    const std::string db = root + "/productinfo/engtest.db";
    const std::string before = read_all(db);
    struct stat st_before;
    ASSERT_EQ(stat(db.c_str(), &st_before), 0);

    Outcome j = run({FT_REPORT_TOOL, "--format", "json", root});
    ASSERT_EQ(j.status, 0);
    const json phones = json::parse(j.out).at("phones");
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(phones[0]["source"], root);
    std::vector<std::string> read;
    for (const json& v : phones[0]["verdicts"]) {
        read.push_back(v["verdict"]);
        EXPECT_EQ(v["verdict"], kVerdictWords[v["value"].get<int>()]);
    }
    EXPECT_EQ(read, shown);
    EXPECT_EQ(phones[0]["passed"], 1);
    EXPECT_EQ(phones[0]["failed"], 1);
    EXPECT_EQ(phones[0]["untested"], 13);

    // CSV through Python's csv reader and JUnit XML through its XML parser, each boiled
    // down to "name verdict" lines in id order.
    const char* const csv_script =
        "import csv, sys\n"
        "rows = list(csv.DictReader(sys.stdin))\n"
        "for r in rows: print(r['name'], r['verdict'])\n";
    const char* const junit_script =
        "import sys, xml.etree.ElementTree as ET\n"
        "for t in ET.parse(sys.stdin).getroot().iter('testcase'):\n"
        "    print(t.get('name'), 'failed' if t.find('failure') is not None else\n"
        "          'untested' if t.find('skipped') is not None else 'passed')\n";
    // JUnit names each test case by the phone's serial too, so phones stay apart.
    const std::string serial = phones[0]["serial"];
    EXPECT_EQ(serial, "VLMR0A1B2C3D");
    const json names = phones[0]["verdicts"];
    for (const auto& [format, script] :
         {std::pair{"csv", csv_script}, std::pair{"junit", junit_script}}) {
        SCOPED_TRACE(format);
        std::string want;
        for (int i = 0; i < 15; ++i)
            want += (format == std::string("junit") ? serial + "." : "") +
                    names[i]["name"].get<std::string>() + " " + shown[i] + "\n";
        const std::string cmd = std::string("'") + FT_REPORT_TOOL + "' --format " + format + " '" +
                                root + "' | '" + FT_PYTHON3 + "' -c \"$0\"";
        Outcome parsed = run({"sh", "-c", cmd, script});
        EXPECT_EQ(parsed.status, 0);
        EXPECT_EQ(parsed.out, want);
    }
    EXPECT_EQ(run({FT_REPORT_TOOL, "--require-pass", root}).status, 1);

    // The phone's file is as the phone left it, and the phone goes on storing into it.
    EXPECT_EQ(read_all(db), before);
    struct stat st;
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, st_before.st_mode);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    EXPECT_NE(access((db + "-journal").c_str(), F_OK), 0);

    // A copy pulled off the phone reads the same, under the name it is given.
    char pulled_path[] = "/tmp/pulled_engtestXXXXXX";
    close(mkstemp(pulled_path));
    const std::string pulled = pulled_path;
    ASSERT_EQ(run({"cp", db, pulled}).status, 0);
    Outcome p = run({FT_REPORT_TOOL, "--format", "json", "--name", "phone-7", pulled});
    unlink(pulled.c_str());
    ASSERT_EQ(p.status, 0);
    json copy = json::parse(p.out);
    EXPECT_EQ(copy["phones"][0]["source"], "phone-7");
    copy["phones"][0]["source"] = root;
    EXPECT_EQ(copy["phones"], phones);
}

}  // namespace
