// The FM radio test end to end: the driver loaded by insmod, the headset switch, the
// receiver's requests in order, the strength's pass band, and the receiver left off
// and closed on every way out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/phone.h"
#include "scenario.h"

namespace {

using namespace scenario;

constexpr int kFm = kFmTest;

// The receiver's state line and its requests of this run, as the `fm` command lists them.
std::vector<std::string> fm_lines(Phone& phone) {
    std::vector<std::string> lines;
    std::string out = command_out(phone, "fm");
    for (size_t start = 0, end; start < out.size(); start = end + 1) {
        end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        lines.push_back(out.substr(start, end - start));
    }
    return lines;
}

// The same once the device has seen the program's close: the end of a stream's
// connection reaches the device a moment after the program's close returns.
std::vector<std::string> fm_lines_closed(Phone& phone) {
    std::vector<std::string> lines = fm_lines(phone);
    for (int i = 0; i < 500 && (lines.empty() || lines.back() != "close" ||
                                lines[0].find(", opens 0,") == std::string::npos);
         ++i) {
        usleep(10 * 1000);
        lines = fm_lines(phone);
    }
    return lines;
}

// Boots (with the bench's headset plugged in, as the default phone has it) and runs
// the test once.
void run_fm(Phone& phone) {
    ASSERT_TRUE(boot(phone));
    ASSERT_TRUE(open_single_test(phone, kFm));
}

struct StrengthCase {
    const char* name;
    int dbm;
    bool passes;
};

void PrintTo(const StrengthCase& c, std::ostream* os) {
    *os << c.name;
}

class FmStrength : public ::testing::TestWithParam<StrengthCase> {};

// -105 to -1 dBm passes; every line is green, a weak station's too: its judgement
// line says that it failed.
TEST_P(FmStrength, SeekTuneMeasureAndJudge) {
    const StrengthCase& c = GetParam();
    Phone phone(with({"fm_stations=[{\"freq\": 1017, \"dbm\": " + std::to_string(c.dbm) + "}]"}));
    ASSERT_NO_FATAL_FAILURE(run_fm(phone));
    std::vector<RowText> rows = {{3, "耳机已插入!", kGreen},
                                 {4, "设置接收频率:101.7MHz", kGreen},
                                 {5, "当前信号强度:" + std::to_string(c.dbm) + "(dBm)", kGreen}};
    if (c.passes) {
        // 17 characters, one more than a row of the 480-pixel screen takes of a text
        // with Chinese in it: the bracket wraps onto a row of its own.
        rows.insert(rows.end(), {{6, "当前信号强度>=-105(dBm", kGreen},
                                 {7, ")", kGreen},
                                 {8, "收音机测试通过", kGreen}});
    } else {
        rows.insert(rows.end(),
                    {{6, "当前信号强度<-105(dBm)", kGreen}, {7, "收音机测试失败", kGreen}});
    }
    EXPECT_TRUE(last_frame_shows(phone, kFm, c.passes ? 2 : 1, rows));

    EXPECT_EQ(lines_of(tool_log(phone, "insmod")),
              std::vector<std::string>{"insmod /system/lib/modules/brisel_fm.ko"});
    EXPECT_EQ(fm_lines_closed(phone), (std::vector<std::string>{
                                   "power off, opens 0, tuned 1017, muted",
                                   "open",
                                   "ENABLE 1",
                                   "SET_MUTE 0",
                                   "SEEK 878 up timeout 6000 = 1017",
                                   "SET_TUNE 1017",
                                   "SET_MUTE 1",
                                   "GET_RSSI = " + std::to_string(c.dbm),
                                   "ENABLE 0",
                                   "close",
                               }));
    EXPECT_TRUE(logged(phone, "^FM get freq = 1017, rssi = " + std::to_string(c.dbm) + "$"));
}

INSTANTIATE_TEST_SUITE_P(Band, FmStrength,
                         ::testing::Values(StrengthCase{"minus80", -80, true},
                                           StrengthCase{"minus105", -105, true},
                                           StrengthCase{"minus106", -106, false},
                                           StrengthCase{"zero", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a headset there is no antenna: the test fails before the receiver is opened.
TEST(Fm, NoHeadsetFailsWithoutOpeningTheReceiver) {
    Phone phone(with({"headset=none"}));
    ASSERT_NO_FATAL_FAILURE(run_fm(phone));
    EXPECT_TRUE(last_frame_shows(phone, kFm, 1, {{3, "请插入耳机!", kRed}}));
    EXPECT_TRUE(logged(phone, R"(^test_fm_start:\d+ headset out$)"));
    EXPECT_EQ(fm_lines(phone), (std::vector<std::string>{"power off, opens 0, tuned 0, muted"}));
}

struct FailureCase {
    const char* name;
    const char* request;  // of fm_fails
    const char* message;  // the test's log line
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class FmSearchFailure : public ::testing::TestWithParam<FailureCase> {};

// A step from muting to measuring that fails counts as a search that timed out, in
// red, and the receiver is switched off and closed.
TEST_P(FmSearchFailure, FailsAndLeavesTheReceiverOffAndClosed) {
    Phone phone(with({std::string("fm_fails=[\"") + GetParam().request + "\"]"}));
    ASSERT_NO_FATAL_FAILURE(run_fm(phone));
    EXPECT_TRUE(last_frame_shows(
        phone, kFm, 1,
        {{3, "耳机已插入!", kGreen}, {6, "弱信号，搜台超时", kRed}, {7, "收音机测试失败", kRed}}));
    EXPECT_TRUE(logged(phone, std::string("^") + GetParam().message + "$"));
    std::vector<std::string> lines = fm_lines_closed(phone);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].substr(0, 18), "power off, opens 0");
    EXPECT_EQ(lines[lines.size() - 2], "ENABLE 0");
    EXPECT_EQ(lines.back(), "close");
    EXPECT_TRUE(logged(phone, "^FM close success !$"));
}

INSTANTIATE_TEST_SUITE_P(Requests, FmSearchFailure,
                         ::testing::Values(FailureCase{"seek", "seek", "FM seek timeout!"},
                                           FailureCase{"mute", "mute", "FM set mute faile!"},
                                           FailureCase{"rssi", "rssi", "FM get rssi faile!"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The receiver that will not switch on, or off: the test fails with the search line
// still on screen, and the device is closed either way.
TEST(Fm, EnableOrDisableRefusedFailsAndClosesTheDevice) {
    for (const char* request : {"enable", "disable"}) {
        SCOPED_TRACE(request);
        Phone phone(with({std::string("fm_fails=[\"") + request + "\"]"}));
        ASSERT_NO_FATAL_FAILURE(run_fm(phone));
        ASSERT_TRUE(phone.wait_log(
            request == std::string("enable") ? "^FM enable faile!$" : "^FM disable faile!$",
            kWait));
        // Nothing new: the search line stays, and no result is drawn.
        EXPECT_TRUE(last_frame_shows(phone, kFm, 1,
                                     {{3, "耳机已插入!", kGreen}, {4, "正在搜台...", kGreen}}));
        std::vector<std::string> lines = fm_lines_closed(phone);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), "close");
        EXPECT_EQ(lines[0].substr(0, 18), "power off, opens 0");
    }
}

// The air changes between two runs: the second run's insmod finds the module loaded
// and fails, which the test shrugs off, and the weaker station fails.
TEST(Fm, TheAirChangesBetweenRuns) {
    Phone phone;
    ASSERT_NO_FATAL_FAILURE(run_fm(phone));
    ASSERT_TRUE(test_ended(phone, kFm, 2));
    ASSERT_TRUE(phone.command("fm-station 1017 off"));
    ASSERT_TRUE(phone.command("fm-station 958 -110"));
    ASSERT_TRUE(start_test(phone, kFm, kFm));
    EXPECT_TRUE(last_frame_shows(
        phone, kFm, 1,
        {{4, "设置接收频率:95.8MHz", kGreen}, {5, "当前信号强度:-110(dBm)", kGreen}}));
    EXPECT_EQ(lines_of(tool_log(phone, "insmod")).size(), 2u);
    std::string modules;  // but the start-up Wi-Fi scan's driver
    std::istringstream list(command_out(phone, "modules"));
    for (std::string line; std::getline(list, line);)
        if (line != "ittiam") modules += line + "\n";
    EXPECT_EQ(modules, "brisel_fm\n");
}

// Without the module file the device never appears.
TEST(Fm, NoDriverModuleNoDevice) {
    Phone phone(with({"fm_module=false"}));
    ASSERT_NO_FATAL_FAILURE(run_fm(phone));
    ASSERT_TRUE(
        phone.wait_log(R"(^FM open faile! errno\[2\] = No such file or directory$)", kWait));
    EXPECT_TRUE(last_frame_shows(phone, kFm, 1, {{4, "正在搜台...", kGreen}}));
}

}  // namespace
