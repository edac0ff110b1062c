// The Wi-Fi test end to end: the supplicant and its client of the emulated phone scan
// the profile's networks; the test shows the results file row by row in turning
// colours, fails when nothing is found in five attempts, always takes the
// supplicant and the module down again, and never runs beside the start-up scan.
#include <algorithm>

#include "scenario.h"

namespace scenario {
namespace {

const std::string kScan = "wpa_cli -iwlan0 -p/data/misc/wifi/sockets scan";
const std::string kResults = "wpa_cli -iwlan0 -p/data/misc/wifi/sockets scan_results";
const std::string kTerminate = "wpa_cli -iwlan0 -p/data/misc/wifi/sockets terminate";
const std::string kSupplicant =
    "wpa_supplicant -iwlan0 -Dnl80211 -c/data/misc/wifi/wpa_supplicant.conf -dd";

// The centre of the 480 x 854 screen in text cells: row 12, column 13.
constexpr int kCentreRow = 12;

// The calls from the last start of the supplicant on: the menu run's, once the
// start-up run has ended.
std::vector<std::string> last_run(const std::vector<std::string>& calls) {
    auto start = std::find(calls.rbegin(), calls.rend(), kSupplicant);
    // The run begins with the removal and the load of the module before the supplicant.
    size_t first = start == calls.rend() ? 0 : calls.size() - 1 - (start - calls.rbegin());
    first = first >= 2 ? first - 2 : 0;
    return {calls.begin() + static_cast<long>(first), calls.end()};
}

class Wifi : public ProfileScenario {};

TEST_F(Wifi, NetworksShownInTurningColours) {
    boot();
    ASSERT_TRUE(startup_scans_done(phone()));
    ASSERT_TRUE(open_single_test(phone(), kWifiTest));
    std::vector<TextRun> screen =
        result_frame(phone(), kWifiTest, 2, kCentreRow, "^WIFI PASS\\.\\.\\.$", kWhite);
    // Table rows 0 (the address line), 1 (the header), 2, 3, 4 (the networks): red,
    // blue, green, red, blue; a network over two rows, the flags not shown. The
    // address line is drawn over the scanning line, one column in.
    std::vector<uint32_t> first = row_colours(screen, 2);
    EXPECT_NE(std::find(first.begin(), first.end(), kRed), first.end()) << dump(phone());
    EXPECT_NE(row_text(screen, 2).find(":76:6c:6d:72:a0"), std::string::npos) << dump(phone());
    const struct {
        int row;
        std::string text;
        uint32_t colour;
    } rows[] = {
        {3, " bssid  freq  signal  ssid", kBlue},
        {4, " 02:76:6c:6d:72:10 2412", kGreen},
        {5, " -42 velmora-lab", kGreen},
        {6, " 02:76:6c:6d:72:11 5180", kRed},
        {7, " -61 velmora-5g", kRed},
        {8, " 02:76:6c:6d:72:12 2437", kBlue},
        {9, " -77 vlmr-guest", kBlue},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(row_text(screen, r.row), r.text) << "row " << r.row << "\n" << dump(phone());
        for (uint32_t c : row_colours(screen, r.row)) EXPECT_EQ(c, r.colour) << "row " << r.row;
    }
    EXPECT_EQ(row_text(screen, kCentreRow), std::string(7, ' ') + "WIFI PASS...");
    EXPECT_FALSE(any_text(screen, "[WPA2"));
    // The results file is gone again, the supplicant told to end, the module removed.
    std::vector<std::string> run = last_run(tool_calls(phone()));
    ASSERT_GE(run.size(), 2u);
    EXPECT_EQ(run[run.size() - 2], kTerminate);
    EXPECT_EQ(run.back(), "rmmod ittiam");
    EXPECT_NE(access((phone().root() + "/data/misc/wifi").c_str(), F_OK), -1);
    EXPECT_EQ(access((phone().root() + "/data/misc/wifi/wifi_test.txt").c_str(), F_OK), -1);
}

TEST_F(Wifi, OddNetworksAndMoreThanTenLines) {
    boot("", "radios-crowded");
    ASSERT_TRUE(startup_scans_done(phone()));
    ASSERT_TRUE(open_single_test(phone(), kWifiTest));
    // "WIFI PASS..." is drawn over the table's row 12 here: the last row says it is done.
    std::vector<TextRun> screen = result_frame(phone(), kWifiTest, 2, 16, "vlmr-ap-03$", kRed);
    // The Selected line takes a table row but no screen row; the SSID with a '/' makes
    // its line a second header; the tab in an SSID makes one field more.
    EXPECT_EQ(row_text(screen, 3), " bssid  freq  signal  ssid");
    EXPECT_EQ(row_colours(screen, 3).front(), kGreen);
    EXPECT_EQ(row_text(screen, 4), " bssid  freq  signal  ssid");
    EXPECT_EQ(row_colours(screen, 4).front(), kRed);
    EXPECT_EQ(row_text(screen, 6), " -43 vlmr guest");
    EXPECT_EQ(row_text(screen, 8), " -46 velmora-%s%n");
    EXPECT_EQ(row_text(screen, 16), " -58 vlmr-ap-03");
    EXPECT_FALSE(any_text(screen, "vlmr-ap-04"));
    EXPECT_EQ(records_matching(phone(), "^i=4 j=5:guest$").size(), 2u);
    EXPECT_TRUE(records_matching(phone(), "vlmr-ap-04$").size() >= 1);  // in the file's log
    EXPECT_TRUE(records_matching(phone(), "^i=1 j=").empty());          // the Selected line
}

TEST_F(Wifi, ANetworkAddedComesIntoTheNextScan) {
    boot("", "radios-silent");
    ASSERT_TRUE(startup_scans_done(phone()));
    std::string error;
    ASSERT_TRUE(phone().command("wifi-add velmora-late -48 2462", nullptr, &error)) << error;
    EXPECT_FALSE(phone().command("wifi-add velmora-bad strong", nullptr, &error));
    ASSERT_TRUE(open_single_test(phone(), kWifiTest));
    std::vector<TextRun> screen =
        result_frame(phone(), kWifiTest, 2, kCentreRow, "^WIFI PASS\\.\\.\\.$", kWhite);
    EXPECT_EQ(row_text(screen, 4), " 02:76:6c:6d:72:00 2462");
    EXPECT_EQ(row_text(screen, 5), " -48 velmora-late");
}

TEST_F(Wifi, NoNetworkFailsAfterFiveAttempts) {
    boot("\"wifi\": {\"networks\": []}");
    ASSERT_TRUE(startup_scans_done(phone()));
    ASSERT_TRUE(open_single_test(phone(), kWifiTest));
    ASSERT_TRUE(phone().wait_log(R"(^\[show_phone_test_menu\] result=1, value=)", 3 * kWait));
    ASSERT_TRUE(test_menu_on(phone(), kWifiTest));
    std::vector<TextRun> screen = last_frame(phone());
    EXPECT_EQ(row_text(screen, kCentreRow), std::string(5, ' ') + "WIFI Test Error!!");
    std::vector<std::string> run = last_run(tool_calls(phone()));
    EXPECT_EQ(std::count(run.begin(), run.end(), kScan), 5);
    EXPECT_EQ(std::count(run.begin(), run.end(), kResults), 5);
    EXPECT_EQ(run.back(), "rmmod ittiam");
    EXPECT_EQ(records_matching(phone(), "^MMI wifi error: no result!$").size(), 2u);
}

TEST_F(Wifi, AFailingClientIsLoggedAndTheScanKeepsItsAttempts) {
    boot("\"wifi\": {\"fail\": [\"scan_results\"]}");
    ASSERT_TRUE(startup_scans_done(phone()));
    ASSERT_TRUE(open_single_test(phone(), kWifiTest));
    ASSERT_TRUE(phone().wait_log(R"(^\[show_phone_test_menu\] result=1, value=)", 3 * kWait));
    ASSERT_TRUE(test_menu_on(phone(), kWifiTest));
    std::vector<TextRun> screen = last_frame(phone());
    EXPECT_EQ(row_text(screen, kCentreRow), std::string(5, ' ') + "WIFI Test Error!!");
    std::vector<std::string> run = last_run(tool_calls(phone()));
    std::vector<std::string> expected = {"rmmod ittiam", "insmod /system/lib/modules/ittiam.ko",
                                         kSupplicant};
    for (int i = 0; i < 5; ++i) expected.insert(expected.end(), {kScan, kResults});
    expected.insert(expected.end(), {kTerminate, "rmmod ittiam"});
    EXPECT_EQ(run, expected);
    // Only a shell that cannot run the client is an error; its exit status is logged.
    EXPECT_TRUE(records_matching(phone(), "^MMI wifi error: wpa_cli").empty());
    EXPECT_EQ(
        records_matching(phone(), "^MMI wifi: \"" + kResults + " >> .*\" exited with 255$").size(),
        10u);  // five attempts in each of the two runs
    EXPECT_EQ(records_matching(phone(), "^MMI wifi error: no result!$").size(), 2u);
}

TEST_F(Wifi, ASupplicantSlowToServeItsSocketIsScannedByALaterAttempt) {
    // Still starting when the first scan is asked for, up by the second.
    boot("\"wifi\": {\"ready_ms\": 2500}");
    ASSERT_TRUE(startup_scans_done(phone()));
    ASSERT_TRUE(open_single_test(phone(), kWifiTest));
    result_frame(phone(), kWifiTest, 2, kCentreRow, "^WIFI PASS\\.\\.\\.$", kWhite, 3 * kWait);
    EXPECT_EQ(records_matching(phone(), "^MMI wifi: \"" + kScan + "\" exited with 255$").size(),
              2u);
    EXPECT_TRUE(records_matching(phone(), "^MMI wifi error: wpa_cli scan!$").empty());
}

TEST_F(Wifi, ADriverThatDoesNotLoadFailsTheScanAfterItsAttempts) {
    boot("\"insmod_fails\": [\"ittiam\"]");
    ASSERT_TRUE(startup_scans_done(phone()));
    // No driver, no supplicant, so the client reaches nothing, five times.
    std::vector<std::string> calls = tool_calls(phone());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), kScan), 5);
    EXPECT_EQ(records_matching(phone(), "^MMI wifi error: no result!$").size(), 1u);
    EXPECT_EQ(calls.back(), "rmmod ittiam");
    EXPECT_FALSE(records_matching(phone(), "^MMI wifi error: rmmod ittiam!$").empty());
}

TEST_F(Wifi, ADriverThatStaysLoadedIsReportedAndTheNextScanStillWorks) {
    boot("\"rmmod_fails\": [\"ittiam\"]");
    ASSERT_TRUE(startup_scans_done(phone()));
    EXPECT_EQ(records_matching(phone(), "^MMI wifi error: rmmod ittiam!$").size(), 1u);
    ASSERT_TRUE(open_single_test(phone(), kWifiTest));
    result_frame(phone(), kWifiTest, 2, kCentreRow, "^WIFI PASS\\.\\.\\.$", kWhite);
    EXPECT_EQ(command_lines(phone(), "modules"), std::vector<std::string>{"ittiam"});
}

TEST_F(Wifi, MenuTestDuringTheStartupScanWaitsForIt) {
    // No results in the start-up scan's five attempts, so that a slow machine reaches
    // the test while it runs; the shortest way into the test, and any frame from the
    // menu on, as the wait may be over before it is read.
    boot("\"wifi\": {\"scan_ms\": 60000}");
    uint64_t from = phone().frame_serial();
    ASSERT_TRUE(open_test_menu(phone()));
    ASSERT_TRUE(highlight_test(phone(), kWifiTest));
    ASSERT_TRUE(phone().press(KEY_POWER));
    ASSERT_TRUE(phone().wait_log(
        R"(^\[test_wifi_start\]: the start-up scan is still running, waiting for it$)", kWait));
    // Results come late for the test's own scan, which takes three attempts.
    edit_profile(phone(), "wifi", {{"scan_ms", 2500}});
    ASSERT_TRUE(phone().wait_text(3, "^等待开机扫描结束\\.\\.\\.$", kWhite, kWait, nullptr, &from))
        << dump(phone());
    result_frame(phone(), kWifiTest, 2, kCentreRow, "^WIFI PASS\\.\\.\\.$", kWhite, 3 * kWait);
    // Two whole runs one after the other: each supplicant told to end before the next
    // starts, and the module removed in between.
    std::vector<std::string> calls = tool_calls(phone());
    int running = 0, runs = 0;
    for (const std::string& c : calls) {
        if (c == kSupplicant) {
            EXPECT_EQ(running, 0) << "a second supplicant while one runs";
            running = 1;
            ++runs;
        } else if (c == kTerminate) {
            running = 0;
        }
    }
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(
        records_matching(phone(), R"(^\[test_wifi_start\]: the start-up scan has ended$)").size(),
        1u);
}

TEST_F(Wifi, WholePhoneShowsTheFailedStartupRunsOfBothRadios) {
    boot("", "radios-silent");
    ASSERT_TRUE(startup_scans_done(phone()));
    const std::vector<TextRun> results = whole_phone_result(phone(), KEY_BACK);
    EXPECT_TRUE(has_line(results, "WIFI无线网络: 失败", kRed)) << dump(results);
    EXPECT_TRUE(has_line(results, "蓝牙: 失败", kRed)) << dump(results);
    // Stored while the sequence's later waits went on: anywhere in the log.
    ASSERT_TRUE(
        wait_logged(phone(), R"(^eng_sql_factorytest_set: name=TEST_BT; value=1$)", kWait));
}

}  // namespace
}  // namespace scenario
