// The Bluetooth test end to end: the module of the emulated phone finds the devices
// of the air on a thread of its own; the test lists them under the phone's address and
// passes once one is known. Every fault of the module ends the test with the failure
// screen within a bounded time.
#include <chrono>

#include "scenario.h"

namespace scenario {
namespace {

const char* const kOwnAddress = "02:76:6C:6D:72:B7";

std::string device(const std::string& name, const std::string& addr, int at_ms, int repeats = 1) {
    return "{\"name\": \"" + name + "\", \"address\": \"" + addr +
           "\", \"at_ms\": " + std::to_string(at_ms) + ", \"repeats\": " + std::to_string(repeats) +
           "}";
}

class Bluetooth : public ProfileScenario {};

TEST_F(Bluetooth, ThreeDevicesListedUnderTheOwnAddressAndPass) {
    // One of them answers three times; the menu run finds all three again.
    boot("\"bluetooth\": {\"devices\": [" + device("velmora-pad", "06:76:6C:6D:72:01", 100) + ", " +
         device("vlmr-watch", "06:76:6C:6D:72:02", 130, 3) + ", " +
         device("velmora-speaker", "06:76:6C:6D:72:03", 160) + "]}");
    ASSERT_TRUE(startup_scans_done(phone()));
    ASSERT_TRUE(open_single_test(phone(), kBtTest));
    std::vector<TextRun> screen = result_frame(phone(), kBtTest, 2, 10, "^测试成功!$", kGreen);
    const struct {
        int row;
        std::string text;
        uint32_t colour;
    } rows[] = {
        {2, "本机蓝牙地址:", kWhite},       {3, kOwnAddress, kWhite},
        {4, "06:76:6C:6D:72:01 :", kGreen}, {5, "velmora-pad", kWhite},
        {6, "06:76:6C:6D:72:02 :", kGreen}, {7, "vlmr-watch", kWhite},
        {8, "06:76:6C:6D:72:03 :", kGreen}, {9, "velmora-speaker", kWhite},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(row_text(screen, r.row), r.text) << "row " << r.row;
        EXPECT_EQ(row_colours(screen, r.row), std::vector<uint32_t>{r.colour}) << "row " << r.row;
    }
    // Stored by the start-up run; the menu run finds the same three and adds none.
    EXPECT_EQ(records_matching(phone(), "^mmi_bt: Insert the new bt mac").size(), 3u);
}

TEST_F(Bluetooth, SixDevicesListFiveAndDots) {
    std::string devices;
    for (int i = 1; i <= 6; ++i) {
        char addr[18];
        snprintf(addr, sizeof addr, "06:76:6C:6D:72:%02X", i);
        devices += (i > 1 ? ", " : "") + device("vlmr-dev-" + std::to_string(i), addr, 70 + 20 * i);
    }
    boot("\"bluetooth\": {\"devices\": [" + devices + "]}");
    ASSERT_TRUE(startup_scans_done(phone()));
    ASSERT_TRUE(open_single_test(phone(), kBtTest));
    std::vector<TextRun> screen = result_frame(phone(), kBtTest, 2, 15, "^测试成功!$", kGreen);
    EXPECT_EQ(row_text(screen, 12), "06:76:6C:6D:72:05 :");
    EXPECT_EQ(row_text(screen, 13), "vlmr-dev-5");
    EXPECT_EQ(row_text(screen, 14), "... ...");
    EXPECT_FALSE(any_text(screen, "vlmr-dev-6"));
    EXPECT_EQ(
        records_matching(phone(), "^Number:05  MAC: 06:76:6C:6D:72:06 Name: vlmr-dev-6 $").size(),
        1u);  // the menu test logs the whole list
}

TEST_F(Bluetooth, CrowdedAirKeepsTenDevicesAndEveryNameInItsBuffer) {
    boot("", "radios-crowded");
    ASSERT_TRUE(startup_scans_done(phone()));
    ASSERT_TRUE(open_single_test(phone(), kBtTest));
    // Two rows for each of the first two, one for the device without a name, the
    // 248-byte name over ten rows, the name with format characters as it is.
    std::vector<TextRun> screen = result_frame(phone(), kBtTest, 2, 23, "^测试成功!$", kGreen);
    EXPECT_EQ(row_text(screen, 6), "06:76:6C:6D:72:21 :");
    EXPECT_EQ(row_text(screen, 8), "06:76:6C:6D:72:22 :");
    EXPECT_EQ(row_text(screen, 9), "06:76:6C:6D:72:23 :");
    EXPECT_EQ(row_text(screen, 10), "velmora-" + std::string(18, 'x'));
    EXPECT_EQ(row_text(screen, 19), std::string(248 - 9 * 26, 'x'));
    EXPECT_EQ(row_text(screen, 20), "06:76:6C:6D:72:24 :");
    EXPECT_EQ(row_text(screen, 21), "vlmr-%s%n%x");
    EXPECT_EQ(row_text(screen, 22), "... ...");
    EXPECT_EQ(records_matching(phone(), "^mmi_bt: Insert the new bt mac").size(), 10u);
    EXPECT_FALSE(records_matching(phone(), "^mmi_bt: device list full").empty());
    EXPECT_TRUE(records_matching(phone(), "velmora-tv").empty());  // the twelfth device
}

TEST_F(Bluetooth, NoDeviceAndNoAddressFileShowsARandomAddressAndFails) {
    boot("", "radios-silent");
    ASSERT_TRUE(startup_scans_done(phone()));
    ASSERT_TRUE(open_single_test(phone(), kBtTest));
    std::vector<TextRun> screen = result_frame(phone(), kBtTest, 1, 4, "^测试失败!$", kRed);
    EXPECT_TRUE(std::regex_match(row_text(screen, 3), std::regex("00(:[0-9a-f]{2}){5}")))
        << row_text(screen, 3);
    EXPECT_EQ(
        records_matching(phone(), "^Randomly generated MAC address:00(:[0-9a-f]{2}){5}$").size(),
        1u);
}

// What the whole-phone sequence shows and stores for Bluetooth, once every prompt of
// it is left without a verdict.
std::vector<TextRun> whole_phone_from_the_test_menu(Phone& phone) {
    EXPECT_TRUE(phone.wait_text("手机测试项", kWait)) << dump(phone);
    EXPECT_TRUE(phone.press(KEY_BACK));
    EXPECT_TRUE(root_menu_on(phone, 1));
    EXPECT_TRUE(phone.press(KEY_VOLUMEUP));
    EXPECT_TRUE(root_menu_on(phone, 0));
    return whole_phone_result(phone, KEY_BACK);
}

TEST_F(Bluetooth, ADeviceFoundOnlyAtStartupPassesTheMenuTestAndTheWholePhoneLine) {
    boot();
    ASSERT_TRUE(startup_scans_done(phone()));
    ASSERT_TRUE(phone().command("bt-clear"));
    ASSERT_TRUE(open_single_test(phone(), kBtTest));
    // The menu run finds nothing; the start-up run's three are still in the list.
    std::vector<TextRun> screen = result_frame(phone(), kBtTest, 2, 10, "^测试成功!$", kGreen);
    EXPECT_EQ(row_text(screen, 5), "velmora-pad");
    EXPECT_EQ(row_text(screen, 9), "velmora-speaker");
    std::vector<std::string> log = command_lines(phone(), "bt-log");
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(),
                      [](const std::string& l) { return l.find(" found ") != std::string::npos; }),
        3);

    const std::vector<TextRun> results = whole_phone_from_the_test_menu(phone());
    EXPECT_TRUE(has_line(results, "蓝牙: 成功", kGreen)) << dump(results);
    EXPECT_TRUE(has_line(results, "WIFI无线网络: 成功", kGreen)) << dump(results);
    EXPECT_EQ(stored(phone(), "TEST_BT"), "2");
}

TEST_F(Bluetooth, ADeviceAddedAfterStartupIsFoundByTheMenuRunAndKeptForTheWholePhoneTest) {
    boot("", "radios-silent");
    ASSERT_TRUE(startup_scans_done(phone()));
    std::string error;
    EXPECT_FALSE(phone().command("bt-add vlmr-bad 06:76:6C", nullptr, &error));
    EXPECT_NE(error.find("06:76:6C"), std::string::npos) << error;
    ASSERT_TRUE(phone().command("bt-add 'vlmr late tag' 06:76:6C:6D:72:7E", nullptr, &error))
        << error;
    ASSERT_TRUE(open_single_test(phone(), kBtTest));
    std::vector<TextRun> screen = result_frame(phone(), kBtTest, 2, 6, "^测试成功!$", kGreen);
    EXPECT_EQ(row_text(screen, 4), "06:76:6C:6D:72:7E :");
    EXPECT_EQ(row_text(screen, 5), "vlmr late tag");
    EXPECT_EQ(stored(phone(), "TEST_BT"), "2");

    // The start-up run found nothing, the menu run's device counts from now on.
    const std::vector<TextRun> results = whole_phone_from_the_test_menu(phone());
    EXPECT_TRUE(has_line(results, "蓝牙: 成功", kGreen)) << dump(results);
    EXPECT_EQ(stored(phone(), "TEST_BT"), "2");
}

TEST_F(Bluetooth, MenuTestDuringTheStartupScanWaitsForIt) {
    // The start-up run's discovery lasts long enough for a slow machine to reach the
    // test while it runs; the only device answers late in it.
    boot("\"bluetooth\": {\"inquiry_ms\": 15000, \"devices\": [" +
         device("velmora-slow", "06:76:6C:6D:72:5A", 2500) + "]}");
    ASSERT_TRUE(open_test_menu(phone()));
    ASSERT_TRUE(highlight_test(phone(), kBtTest));
    ASSERT_TRUE(phone().wait_log("^v17 kqv  Bluedroid test app starting$", kBootWait));
    // Any frame from here on: the wait may be over before the screen is read.
    uint64_t from = phone().frame_serial();
    ASSERT_TRUE(phone().press(KEY_POWER));
    ASSERT_TRUE(phone().wait_log(
        R"(^\[test_bt_start\]: the start-up scan is still running, waiting for it$)", kWait));
    // The test's own run, which reads the module's keys anew, discovers for less long.
    edit_profile(phone(), "bluetooth", {{"inquiry_ms", 4000}});
    ASSERT_TRUE(phone().wait_text(3, "^等待开机扫描结束\\.\\.\\.$", kWhite, kWait, nullptr, &from))
        << dump(phone());
    std::vector<TextRun> screen =
        result_frame(phone(), kBtTest, 2, 6, "^测试成功!$", kGreen, kBtRunBound);
    EXPECT_EQ(row_text(screen, 5), "velmora-slow");
    // Two whole runs, the second opened only after the first cleaned up.
    bool initialised = false;
    int runs = 0;
    for (const std::string& line : command_lines(phone(), "bt-log")) {
        const std::string event = line.substr(line.find(' ') + 1);
        if (event == "init") {
            EXPECT_FALSE(initialised) << "a second run while one is under way";
            initialised = true;
            ++runs;
        } else if (event == "cleanup") {
            initialised = false;
        }
    }
    EXPECT_EQ(runs, 2);
}

TEST_F(Bluetooth, AModuleThatCannotBeOpenedAfterARefusedEnableIsNotUsed) {
    boot("\"bluetooth\": {\"enable_refused\": true}");
    ASSERT_TRUE(startup_scans_done(phone()));
    // The module changes between the runs: now its open fails.
    edit_profile(phone(), "bluetooth", {{"enable_refused", false}, {"open_fails", true}});
    ASSERT_TRUE(open_single_test(phone(), kBtTest));
    result_frame(phone(), kBtTest, 1, 4, "^测试失败!$", kRed);
    EXPECT_EQ(records_matching(phone(), "^BT MMI:HAL failed to initialize, exit$").size(), 1u);
    std::vector<std::string> log = command_lines(phone(), "bt-log");
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("open refused"), std::string::npos) << log.back();
}

// Each fault of the module, with no device in the air: the menu test ends with the
// failure screen, the run has logged why, and nothing waited without a bound.
struct ModuleFault {
    const char* name;
    const char* keys;         // of the profile's "bluetooth" section
    const char* log_pattern;  // a record the menu run must have left
};
void PrintTo(const ModuleFault& f, std::ostream* os) {
    *os << f.name;
}

class BluetoothFault : public ProfileScenario, public ::testing::WithParamInterface<ModuleFault> {};

TEST_P(BluetoothFault, EndsWithTheFailureScreenInBoundedTime) {
    const ModuleFault& f = GetParam();
    boot(std::string("\"bluetooth\": {\"devices\": []") + (*f.keys ? ", " : "") + f.keys + "}");
    ASSERT_TRUE(startup_scans_done(phone()));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(open_single_test(phone(), kBtTest));
    std::vector<TextRun> screen =
        result_frame(phone(), kBtTest, 1, 4, "^测试失败!$", kRed, kBtRunBound);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, kBtRunBound);
    EXPECT_EQ(row_text(screen, 3), kOwnAddress);
    std::vector<std::string> runs = records_matching(phone(), f.log_pattern);
    EXPECT_GE(runs.size(), 1u) << f.log_pattern;
}

INSTANTIATE_TEST_SUITE_P(
    Modules, BluetoothFault,
    ::testing::Values(ModuleFault{"absent", "\"module\": false",
                                  R"(^BT MMI:HAL failed to initialize, exit$)"},
                      ModuleFault{"open_fails", "\"open_fails\": true",
                                  R"(^HAL library loaded \(Input/output error\)$)"},
                      ModuleFault{"enable_refused", "\"enable_refused\": true",
                                  R"(^HAL REQUEST FAILED status : 1 \(BT_STATUS_FAIL\)$)"},
                      ModuleFault{"never_on", "\"never_on\": true",
                                  R"(^no adapter-on event reported within 10 s)"},
                      ModuleFault{"discovery_never_ends", "\"discovery_never_ends\": true",
                                  R"(^no discovery-stopped event reported within 20 s)"},
                      ModuleFault{"off_never_reported", "\"off_never_reported\": true",
                                  R"(^Bluetooth is already enabled$)"}),
    [](const ::testing::TestParamInfo<ModuleFault>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace scenario
