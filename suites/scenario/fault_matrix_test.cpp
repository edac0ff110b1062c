// The fault matrix: every fault an emulated device can show, one row each. For a row
// the phone boots with the fault, the operator meets it where the program uses the
// device, and the row's screen and log must come within its bound; afterwards the
// root menu still answers keys and the database is sound, with the row's verdict
// stored and every other one as it was. The README's matrix is this table
// (scenario_fault_matrix_test --print-matrix prints it; a case below compares them).
#include <gtest/gtest.h>
#include <linux/input.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/phone.h"
#include "scenario.h"
#include "host/verdict_file.h"

namespace {

using namespace scenario;
using Clock = std::chrono::steady_clock;

// Where the operator meets the device: start-up alone, start-up of a phone whose screen
// shows nothing (the menu's answers are read from the log), a test of the single-test
// menu (by its id), such a test whose result is up only for a moment (it is read from
// its last frame once the menu is back), or an item of the root menu.
enum class Where { START_UP, START_UP_BLIND, SINGLE_TEST, SINGLE_TEST_BRIEF, ROOT_ITEM };

// shows() and the last-frame check in the test read a Text by the same rule: with a row of 0 or
// more, the row, the regex and the colour must all agree; with -1 the colour is not looked at,
// which is why the table puts 0 there.
struct Text {
    int row;  // -1: any row
    // The last-frame check searches for this anywhere in a run of text, so a pattern that has to
    // cover the whole run needs both ^ and $. Dots and brackets meant literally need a backslash.
    const char* regex;
    uint32_t color;  // with row -1: any colour
};

// The table fills this struct by position in nested braces, so the order of the fields is part of
// the table's format: a field put in the middle shifts the values of each row after it. A new
// field belongs at the end with a default, as base has, so that the rows already there still
// compile and mean the same.
struct FaultRow {
    const char* device;
    const char* fault;
    // Handed to the phone's options as they stand, and printed in the README too. They apply on
    // top of base when the row names one, and are empty when the base profile alone makes the
    // fault.
    std::vector<std::string> profile;  // KEY=VALUE overrides that make the fault
    const char* sees;                  // what the operator sees, for the README
    Where where;
    // The number of volume-down presses from the first item before the power key, so it follows
    // the order of the menu. In a brief test it is also the item that must be highlighted once the
    // menu is back. The start-up rows press nothing here and hold 0.
    int item;  // test id or root item
    // Regexes of log records, each after the one before; "stderr: " before one names a
    // standard-error line instead, "command: " a phone-sim command run at that point
    // (the hardware changing under the test), "no log: " a record that must not have
    // come by the end of the row; "before: " in front of a record or command has it
    // waited for or run before the operator goes to the device.
    std::vector<std::string> log;
    // May be empty: the phones with a dark display and the touch tests have no text to wait for,
    // and their rows rest on the log, the keys and the stored verdict.
    std::vector<Text> screen;                     // all on one screen
    // Looked for once, in what the screen holds right after the texts of screen were found. A row
    // that uses this needs at least one text in screen, or the check could look at the menu before
    // the item has drawn anything.
    std::vector<std::string> none;                // texts that must not be on that screen
    // In the tests of the single-test menu KEY_HOMEPAGE stores a failure and KEY_MENU a pass; the
    // version and calibration rows use KEY_BACK to leave their screen. Empty where the test ends
    // by itself.
    std::vector<int> keys;                        // what the operator presses then (a verdict)
    // From a test's name in the database to its value as text: "1" for failed, "2" for passed. A
    // test not named here must still hold its before_value() at the end, so an empty map says that
    // the row stores nothing.
    std::map<std::string, std::string> verdicts;  // what the row stores
    // One budget for the row, not one for each wait: the log records and the screen texts draw on
    // it in turn through remaining(). It counts in the phone's paced seconds, so a slow host does
    // not need larger numbers here.
    double bound;                                 // seconds from reaching the device to the screen
    // Null leaves the profile that PhoneOptions starts with.
    const char* base = nullptr;  // a profile of sim/profiles the overrides apply to
};

// A string shorter than the prefix compares as different, so short log patterns need no length
// check first.
bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// The modem's whole setting is one JSON object under one key, so faults, sim, nodes, answers and
// echo for a row go into the same object and not into overrides of their own.
std::string modem(const std::string& json) {
    return "modem=" + json;
}

// The stored verdicts before a row runs: alternately 2 and 1, so that a row's
// verdict, whichever it is, can be told from "unchanged" for half the tests and
// a stray store shows.
std::string before_value(int id) {
    // Id 0 gives 2 - 0 = 2, id 1 gives 2 - 1 = 1, id 14 gives 2 again. The SQL statement in the
    // test computes the same formula inside the database; the two must change together, or the
    // tests a row leaves alone would look altered.
    return std::to_string(2 - id % 2);
}

// The table is built at the first call and stays in place until the program ends, so references to
// its rows remain valid. The tests, their names and the README table all go through here; a test
// knows its row only by its index.
const std::vector<FaultRow>& rows() {
    // One row a fault, its fields in the order of FaultRow.
    // clang-format off
    static const std::vector<FaultRow> kRows = {
        {"display", "absent", {"has_framebuffer=false"},
         "nothing on the screen; start-up goes on, the menus take keys, every verdict is kept",
         Where::START_UP_BLIND, 0, {"stderr: cannot open fb0: No such file or directory"},
         {}, {}, {}, {}, 30},
        {"display", "its information requests fail", {"framebuffer_ioctls_fail=true"},
         "nothing on the screen; start-up goes on, the menus take keys, every verdict is kept",
         Where::START_UP_BLIND, 0, {"stderr: failed to get fb0 info"}, {}, {}, {}, {}, 30},
        {"display", "less memory than one page", {"smem_len=100000"},
         "no frame shows (every pan refused); the menus take keys, every verdict is kept",
         Where::START_UP_BLIND, 0, {"stderr: active fb swap failed"}, {}, {}, {}, {}, 30},
        {"console", "no /dev/tty0", {"has_tty0=false"},
         "the root menu as usual",
         Where::START_UP, 0, {"stderr: can't open /dev/tty0: No such file or directory"},
         {{-1, "手机单项测试", 0}}, {}, {}, {}, 30},
        {"console", "refuses graphics mode", {"kdsetmode_fails=true"},
         "nothing on the screen; start-up goes on, the menus take keys, every verdict is kept",
         Where::START_UP_BLIND, 0, {"stderr: failed KDSETMODE to KD_GRAPHICS on tty0"},
         {}, {}, {}, {}, 30},
        {"power", "refuses to power off", {"reboot_refused=true"},
         "关闭手机 leaves the root menu up and the phone on",
         Where::ROOT_ITEM, 5, {R"(^\[phone_power_off\]: power off refused)"},
         {{-1, "^- 手机整机测试$", 0}}, {}, {}, {}, 20},
        {"modem", "never answers", {modem(R"({"faults": [{"kind": "silent"}]})")},
         "SIM test: both cards 失败 and 测试失败! after the waits of 5 s a card",
         Where::SINGLE_TEST, kSimTest, {R"(^\[modem_send_at\], select time out)"},
         {{5, "^失败$", kRed}, {8, "^失败$", kRed}, {10, "^测试失败!$", kRed}}, {}, {},
         {{"TEST_SIMCARD", "1"}}, 45},
        {"modem", "refuses the request (ERROR)",
         {modem(R"({"faults": [{"command": "AT+EUICC?", "kind": "error"}]})")},
         "SIM test: both cards 失败, 测试失败!",
         Where::SINGLE_TEST, kSimTest, {R"(<<<< at_rsp: ERROR$)"},
         {{5, "^失败$", kRed}, {8, "^失败$", kRed}, {10, "^测试失败!$", kRed}}, {}, {},
         {{"TEST_SIMCARD", "1"}}, 20},
        {"modem", "refuses one card (+CME ERROR)",
         {modem(R"({"faults": [{"command": "AT+EUICC?", "channel": 1, "kind": "cme"}]})")},
         "SIM test: card 1 成功, card 2 失败, 测试失败!",
         Where::SINGLE_TEST, kSimTest, {R"(<<<< at_rsp: \+CME ERROR: 10$)"},
         {{5, "^成功$", kGreen}, {8, "^失败$", kRed}, {10, "^测试失败!$", kRed}}, {}, {},
         {{"TEST_SIMCARD", "1"}}, 20},
        {"modem", "reports a card missing",
         {modem(R"({"sim": ["+EUICC: 0,0,1", "+EUICC: 2,0,255"]})")},
         "SIM test: card 2 失败, 测试失败!",
         Where::SINGLE_TEST, kSimTest, {},
         {{5, "^成功$", kGreen}, {8, "^失败$", kRed}, {10, "^测试失败!$", kRed}}, {}, {},
         {{"TEST_SIMCARD", "1"}}, 20},
        {"modem", "second channel absent", {modem(R"({"nodes": ["stty_w1"]})")},
         "SIM test: card 2 失败 without a query, 测试失败!",
         Where::SINGLE_TEST, kSimTest, {R"(^open /dev/stty_w4 fd=-1$)"},
         {{5, "^成功$", kGreen}, {8, "^失败$", kRed}, {10, "^测试失败!$", kRed}}, {}, {},
         {{"TEST_SIMCARD", "1"}}, 20},
        {"modem", "answers slowly (3 s)",
         {modem(R"({"faults": [{"command": "AT+EUICC?", "delay_ms": 3000}]})")},
         "SIM test: both cards 成功, 测试成功!, 3 s a card later",
         Where::SINGLE_TEST, kSimTest, {},
         {{5, "^成功$", kGreen}, {8, "^成功$", kGreen}, {10, "^测试成功!$", kGreen}}, {}, {},
         {{"TEST_SIMCARD", "2"}}, 45},
        {"modem", "stops in mid-line",
         {modem(R"({"faults": [{"command": "AT+CGMR", "kind": "mid_line"}]})")},
         "version screen without the modem line; the SIM test after it passes",
         Where::SINGLE_TEST, kSimTest, {R"(^\[modem_send_at\], read time out)"},
         {{10, "^测试成功!$", kGreen}}, {}, {}, {{"TEST_SIMCARD", "2"}}, 30},
        {"modem", "hangs up", {modem(R"({"faults": [{"command": "AT+CGMR", "kind": "eof"}]})")},
         "SIM test: card 1 (its channel closed) 失败, card 2 成功, 测试失败!",
         Where::SINGLE_TEST, kSimTest, {R"(read err, channel closed)"},
         {{5, "^失败$", kRed}, {8, "^成功$", kGreen}, {10, "^测试失败!$", kRed}}, {}, {},
         {{"TEST_SIMCARD", "1"}}, 20},
        {"modem", "garbage before the answer",
         {modem(R"({"faults": [{"command": "AT+CGMR", "kind": "garbage", "text": "#~"}]})")},
         "version screen: the garbage in front of the modem version",
         Where::ROOT_ITEM, kRootVersion, {R"(^get modem version\[\d+\]: #~vlmr-w-modem)"},
         {{-1, "^#~vlmr-w-modem", 0}}, {}, {KEY_BACK}, {}, 20},
        {"modem", "a line longer than its buffer",
         {modem(R"({"faults": [{"command": "AT+CGMR", "kind": "long_line"}]})")},
         "version screen: the line's last bytes run into the modem version",
         Where::ROOT_ITEM, kRootVersion, {R"(^get modem version\[\d+\]: x+vlmr-w-modem)"},
         {{-1, "vlmr-w-modem", 0}}, {}, {KEY_BACK}, {}, 20},
        {"modem", "answers more than the buffer holds",
         {modem(R"({"faults": [{"command": "AT+CGMR", "kind": "too_long"}]})")},
         "version screen without the modem line",
         Where::ROOT_ITEM, kRootVersion, {R"(recv too many word)"},
         {{3, "^Android 4\\.4\\.4$", kWhite}}, {"vlmr-w-modem"}, {KEY_BACK}, {}, 20},
        {"modem", "the input prompt for an answer",
         {modem(R"({"faults": [{"command": "AT+CGMR", "kind": "prompt"}]})")},
         "version screen without the modem line, 5 s after start-up",
         Where::ROOT_ITEM, kRootVersion, {R"(<<<< at_rsp: > $)", R"(read time out)"},
         {{3, "^Android 4\\.4\\.4$", kWhite}}, {"vlmr-w-modem"}, {KEY_BACK}, {}, 20},
        {"modem", "lines after the final OK",
         {modem(R"({"faults": [{"command": "AT+CGMR", "kind": "after_ok", "lines": ["+SIND: 4"]}]})")},
         "calibration screen as usual: the stray line is dropped before the next command",
         Where::ROOT_ITEM, kRootCalibration,
         {R"(<<<< dropped before AT\+SGMR=0,0,3: \+SIND: 4$)"},
         {{2, "^GSM calibrated ?$", kWhite}}, {"^ ?4 ?$"}, {KEY_BACK}, {}, 20},
        {"modem", "answers twice",
         {modem(R"({"sim": ["+EUICC: 0,0,1", "+EUICC: 2,0,255"], )"
                R"("faults": [{"command": "AT+EUICC?", "channel": 0, "kind": "twice"}]})")},
         "SIM test: card 1 成功, card 2 (its own answer, not card 1's copy) 失败, 测试失败!",
         Where::SINGLE_TEST, kSimTest, {R"(<<<< dropped before AT\+EUICC\?: \+EUICC: 0,0,1$)"},
         {{5, "^成功$", kGreen}, {8, "^失败$", kRed}, {10, "^测试失败!$", kRed}}, {}, {},
         {{"TEST_SIMCARD", "1"}}, 20},
        {"modem", "an answer's tail after the wait",
         {modem(R"({"faults": [{"command": "AT+CGMR", "kind": "late", "tail_ms": 6000}]})")},
         "SIM test after the tail came: the tail is dropped, both cards 成功, 测试成功!",
         Where::SINGLE_TEST, kSimTest,
         {R"(before: ^\[modem_send_at\], read time out)", "before: command: sleep 2",
          R"(<<<< dropped before AT\+EUICC\?: OK$)"},
         {{5, "^成功$", kGreen}, {8, "^成功$", kGreen}, {10, "^测试成功!$", kGreen}}, {}, {},
         {{"TEST_SIMCARD", "2"}}, 40},
        {"modem", "unsolicited lines in every answer", {modem(R"({"faults": [{"kind": "unsolicited"}]})")},
         "version screen as usual: RING, +CREG: 0 and +CSQ: 20,99 are passed over",
         Where::ROOT_ITEM, kRootVersion, {R"(<<<< unsolicited: RING$)"},
         {{-1, "^vlmr-w-modem V1\\.0\\.3 build$", 0}}, {"RING", "CREG", "CSQ"}, {KEY_BACK},
         {}, 20},
        {"modem", "OK inside an information line",
         {modem(R"({"answers": {"AT+SGMR": "BIT0:GSM Cali OK BIT1:WCDMA Cali OK"}})")},
         "calibration screen: both items (GSM Cali OK, WCDMA Cali OK); only a line OK ends an answer",
         Where::ROOT_ITEM, kRootCalibration, {},
         {{2, "^GSM Cali OK ?$", kWhite}, {3, "^WCDMA Cali OK$", kWhite}}, {}, {KEY_BACK}, {}, 20},
        {"modem", "a card state after +CPIN: READY",
         {modem(R"({"sim": ["+CPIN: READY\n+EUICC: 2,0,255", "+EUICC: 0,0,1"]})")},
         "SIM test: card 1 (state from its +EUICC: line, no card) 失败, card 2 成功, 测试失败!",
         Where::SINGLE_TEST, kSimTest, {},
         {{5, "^失败$", kRed}, {8, "^成功$", kGreen}, {10, "^测试失败!$", kRed}}, {}, {},
         {{"TEST_SIMCARD", "1"}}, 20},
        {"modem", "echoes every command", {modem(R"({"echo": true})")},
         "version screen as usual: the echo is passed over",
         Where::ROOT_ITEM, kRootVersion, {R"(<<<< echo: AT\+CGMR$)"},
         {{-1, "^vlmr-w-modem V1\\.0\\.3 build$", 0}}, {"AT\\+CGMR"}, {KEY_BACK}, {}, 20},
        {"audio", "no sound card", {"audio_card=\"none\""},
         "receiver test: 听筒中正在播放... and silence (every tool fails on card -1); the " "operator fails it",
         Where::SINGLE_TEST, kReceiverTest, {R"(^get_card_num_by_name)"},
         {{3, "^听筒中正在播放...$", kWhite}}, {}, {KEY_HOMEPAGE}, {{"TEST_RECEIVER", "1"}}, 20},
        {"fm", "no headset for an antenna", {"headset=\"none\""},
         "FM test: 请插入耳机! in red, failed at once",
         Where::SINGLE_TEST, kFmTest, {R"(headset out$)"},
         {{3, "^请插入耳机!$", kRed}}, {}, {}, {{"TEST_FM", "1"}}, 20},
        {"fm", "nothing on the air", {"fm_stations=[]"},
         "FM test: 弱信号，搜台超时 and 收音机测试失败 in red",
         Where::SINGLE_TEST, kFmTest, {},
         {{6, "^弱信号，搜台超时$", kRed}, {7, "^收音机测试失败$", kRed}}, {}, {}, {{"TEST_FM", "1"}}, 30},
        {"fm", "a weak station", {"fm_stations=[{\"freq\": 1017, \"dbm\": -110}]"},
         "FM test: 当前信号强度:-110(dBm), 当前信号强度<-105(dBm) and 收音机测试失败, in green as every "
         "measurement",
         Where::SINGLE_TEST, kFmTest, {},
         {{5, R"(^当前信号强度:-110\(dBm\)$)", kGreen}, {6, R"(^当前信号强度<-105\(dBm\)$)", kGreen},
          {7, "^收音机测试失败$", kGreen}}, {}, {}, {{"TEST_FM", "1"}},
         20},
        {"fm", "the seek fails", {"fm_fails=[\"seek\"]"},
         "FM test: 弱信号，搜台超时 and 收音机测试失败 in red",
         Where::SINGLE_TEST, kFmTest, {R"(^FM seek timeout!$)"},
         {{6, "^弱信号，搜台超时$", kRed}, {7, "^收音机测试失败$", kRed}}, {}, {}, {{"TEST_FM", "1"}}, 20},
        {"fm", "the strength cannot be read", {"fm_fails=[\"rssi\"]"},
         "FM test: 弱信号，搜台超时 and 收音机测试失败 in red",
         Where::SINGLE_TEST, kFmTest, {R"(^FM get rssi faile!$)"},
         {{6, "^弱信号，搜台超时$", kRed}, {7, "^收音机测试失败$", kRed}}, {}, {}, {{"TEST_FM", "1"}}, 20},
        {"fm", "refuses to switch on", {"fm_fails=[\"enable\"]"},
         "FM test: 正在搜台... stays and the test fails",
         Where::SINGLE_TEST, kFmTest, {R"(^FM enable faile!$)"},
         {{4, "^正在搜台...$", kGreen}}, {}, {}, {{"TEST_FM", "1"}}, 20},
        {"fm", "no driver module", {"fm_module=false"},
         "FM test: 正在搜台... stays and the test fails (the device never appears)",
         Where::SINGLE_TEST, kFmTest, {R"(^FM open faile!)"},
         {{4, "^正在搜台...$", kGreen}}, {}, {}, {{"TEST_FM", "1"}}, 20},
        {"charger", "unplugged", {"charger=\"none\""},
         "charger test: 当前未在充电 in red every second; the operator fails it",
         Where::SINGLE_TEST, kChargeTest, {},
         {{4, "^当前未在充电$", kRed}}, {}, {KEY_HOMEPAGE}, {{"TEST_CHARGE", "1"}}, 20},
        {"power supply", "battery voltage unreadable",
         {"power_supply_missing=[\"real_time_voltage\"]"},
         "charger test: 电池电压:0.00 V, and it still passes on the charger",
         Where::SINGLE_TEST, kChargeTest, {},
         {{3, "^电池电压:0.00 V$", kWhite}}, {}, {}, {{"TEST_CHARGE", "2"}}, 30},
        {"camera", "no camera library", {"camera=\"absent\""},
         "front camera test: 测试失败! in red at once, no prompt",
         Where::SINGLE_TEST, kFrontCameraTest, {R"(^test_fcamera_start fail dlopen )"},
         {{3, "^测试失败!$", kRed}}, {}, {}, {{"TEST_FCAMERA", "1"}}, 20},
        {"camera", "a library that does not load", {"camera=\"unloadable\""},
         "back camera test: 测试失败! in red at once, no prompt",
         Where::SINGLE_TEST, kBackCameraTest, {R"(^test_bcamera_start fail dlopen )"},
         {{3, "^测试失败!$", kRed}}, {}, {}, {{"TEST_BCAMERA", "1"}}, 20},
        {"camera", "the camera does not open", {"camera=\"init_fails\""},
         "front camera test: 测试失败! in red at once, no prompt",
         Where::SINGLE_TEST, kFrontCameraTest,
         {R"(^test_fcamera_start wdx fail to call eng_test_camera_init )"},
         {{3, "^测试失败!$", kRed}}, {}, {}, {{"TEST_FCAMERA", "1"}}, 20},
        {"camera", "no flash light entry", {"camera=\"no_flash\""},
         "back camera test: 测试失败! in red at once, no prompt",
         Where::SINGLE_TEST, kBackCameraTest,
         {R"(^test_bcamera_start fail to find eng_test_flashlight_ctrl\(\) )"},
         {{3, "^测试失败!$", kRed}}, {}, {}, {{"TEST_BCAMERA", "1"}}, 20},
        {"camera", "the flash light fails", {"camera=\"flash_fails\""},
         "back camera test: the prompt all the same, over the preview left dim; the operator "
         "judges the picture",
         Where::SINGLE_TEST, kBackCameraTest, {R"(^test_bcamera_start fail to open flash light )"},
         {{-1, "^返回$", 0}}, {}, {KEY_MENU}, {{"TEST_BCAMERA", "2"}}, 20},
        {"sd card", "no card", {"sdcard=\"none\""},
         "SD card test, for a moment: 未检测到存储卡 and 测试失败! in red",
         Where::SINGLE_TEST_BRIEF, kSdcardTest, {},
         {{3, "^未检测到存储卡$", kRed}, {4, "^测试失败!$", kRed}}, {}, {}, {{"TEST_SDCARD", "1"}}, 20},
        {"sd card", "does not mount", {"sdcard=\"unmountable\""},
         "SD card test, for a moment: 0 MB, 读写测试失败! and 测试失败! in red",
         Where::SINGLE_TEST_BRIEF, kSdcardTest,
         {R"(^\[sdcard_rw\]: create /sdcard/test\.txt fail$)"},
         {{5, "^0 MB$", kGreen}, {6, "^读写测试失败!$", kRed}, {7, "^测试失败!$", kRed}}, {}, {},
         {{"TEST_SDCARD", "1"}}, 20},
        {"sd card", "write-protected", {"sdcard=\"readonly\""},
         "SD card test, for a moment: 读写测试失败! and 测试失败! in red",
         Where::SINGLE_TEST_BRIEF, kSdcardTest,
         {R"(^\[sdcard_rw\]: create /sdcard/test\.txt fail$)"},
         {{6, "^读写测试失败!$", kRed}, {7, "^测试失败!$", kRed}}, {}, {}, {{"TEST_SDCARD", "1"}}, 20},
        {"sd card", "full", {"sdcard=\"full\""},
         "SD card test, for a moment: 读写测试失败! and 测试失败! in red",
         Where::SINGLE_TEST_BRIEF, kSdcardTest, {R"(^\[sdcard_rw\]: write data error$)"},
         {{6, "^读写测试失败!$", kRed}, {7, "^测试失败!$", kRed}}, {}, {}, {{"TEST_SDCARD", "1"}}, 20},
        {"sd card", "reads back changed", {"sdcard=\"corrupt\""},
         "SD card test, for a moment: 读写测试失败! and 测试失败! in red",
         Where::SINGLE_TEST_BRIEF, kSdcardTest, {R"(^\[sdcard_rw\]: read data error$)"},
         {{6, "^读写测试失败!$", kRed}, {7, "^测试失败!$", kRed}}, {}, {}, {{"TEST_SDCARD", "1"}}, 20},
        {"acceleration sensor", "absent", {R"(accel={"node": "absent"})"},
         "sensor test: 打开传感器失败!!! and 测试失败! in red at once",
         Where::SINGLE_TEST, kSensorTest, {},
         {{2, "^打开传感器失败!!!$", kRed}, {15, "^测试失败!$", kRed}}, {}, {}, {{"TEST_GSENSOR", "1"}}, 20},
        {"acceleration sensor", "cannot be opened", {R"(accel={"node": "open-fails"})"},
         "sensor test: 打开传感器失败!!! and 测试失败! in red at once",
         Where::SINGLE_TEST, kSensorTest, {},
         {{2, "^打开传感器失败!!!$", kRed}, {15, "^测试失败!$", kRed}}, {}, {}, {{"TEST_GSENSOR", "1"}}, 20},
        {"acceleration sensor", "will not switch on", {R"(accel={"enable": "fails"})"},
         "sensor test: 打开传感器失败!!! and 测试失败! in red at once",
         Where::SINGLE_TEST, kSensorTest, {},
         {{2, "^打开传感器失败!!!$", kRed}, {15, "^测试失败!$", kRed}}, {}, {}, {{"TEST_GSENSOR", "1"}}, 20},
        {"acceleration sensor", "readings fail", {R"(accel={"read": "fails"})"},
         "sensor test: 测试失败! in red after its six readings",
         Where::SINGLE_TEST, kSensorTest, {},
         {{15, "^测试失败!$", kRed}}, {}, {}, {{"TEST_GSENSOR", "1"}}, 20},
        {"acceleration sensor", "reads garbage", {R"(accel={"read": "garbage"})"},
         "sensor test: 测试失败! in red after its six readings",
         Where::SINGLE_TEST, kSensorTest, {},
         {{15, "^测试失败!$", kRed}}, {}, {}, {{"TEST_GSENSOR", "1"}}, 20},
        {"headset", "unplugged", {"headset=\"none\""},
         "headset test: 请插入耳机!; the operator fails it",
         Where::SINGLE_TEST, kHeadsetTest, {},
         {{3, "^请插入耳机!$", kWhite}}, {}, {KEY_HOMEPAGE}, {{"TEST_HEADSET", "1"}}, 20},
        {"headset", "without a microphone", {"headset=\"nomic\""},
         "headset test: 耳机已插入! 耳机不带麦克风; the operator fails it",
         Where::SINGLE_TEST, kHeadsetTest, {},
         {{4, "^耳机不带麦克风$", kWhite}}, {}, {KEY_HOMEPAGE}, {{"TEST_HEADSET", "1"}}, 20},
        {"touch panel", "no controller", {},
         "touch test: the red frame, failed by itself at once",
         Where::SINGLE_TEST, kTouchTest,
         {R"(^\[tp_thread\]: open all ts devfail$)", R"(^\[show_phone_test_menu\] result=1,)"},
         {}, {}, {}, {{"TEST_TP", "1"}}, 20, "touch-none"},
        {"touch panel", "its ranges cannot be read", {},
         "touch test: the red frame, failed by itself at once",
         Where::SINGLE_TEST, kTouchTest,
         {R"(^can not get absinfo$)", R"(^\[show_phone_test_menu\] result=1,)"},
         {}, {}, {}, {{"TEST_TP", "1"}}, 20, "touch-no-range"},
        {"touch panel", "no virtual-key file", {},
         "touch test as usual: the frame traced passes it; the board's touch keys give no key",
         Where::SINGLE_TEST, kTouchTest,
         {R"(^\[tp_thread\]tp width=479, height=853$)",
          "command: trace 10 5 10 845 470 845 470 5 10 5",
          R"(^\[Touch\] Could not open virtual keys file$)", R"(^rect_cnt=66$)",
          R"(^\[show_phone_test_menu\] result=2,)"},
         {}, {}, {}, {{"TEST_TP", "2"}}, 20, "touch-no-keys"},
        {"touch panel", "the controller goes away", {},
         "touch test: the frame stays and nothing more is drawn; the operator fails it with the "
         "home key",
         Where::SINGLE_TEST, kTouchTest,
         {R"(^\[tp_thread\]tp width=)", "command: unplug event1",
          R"(^\[tp_thread\]: read event too small 0$)"},
         {}, {}, {KEY_HOMEPAGE}, {{"TEST_TP", "1"}}, 20},
        {"vibrator", "absent", {"sysfs./sys/class/timed_output/vibrator/enable=null"},
         "vibration test as usual, without the vibration; the operator fails it",
         Where::SINGLE_TEST, kLightsTest,
         {R"(^\[enable_vibrator\]: open /sys/class/timed_output/vibrator/enable fail$)"},
         {{5, "^震动结束$", kBarText}, {-1, "^失败$", 0}}, {}, {KEY_HOMEPAGE}, {{"TEST_VB_BL", "1"}},
         20},
        {"vibrator", "read-only",
         {R"(sysfs./sys/class/timed_output/vibrator/enable={"text": "0\n", "readonly": true})"},
         "vibration test as usual, without the vibration; the operator fails it",
         Where::SINGLE_TEST, kLightsTest,
         {R"(^\[enable_vibrator\]: open /sys/class/timed_output/vibrator/enable fail$)"},
         {{5, "^震动结束$", kBarText}, {-1, "^失败$", 0}}, {}, {KEY_HOMEPAGE}, {{"TEST_VB_BL", "1"}},
         20},
        {"display backlight", "its level read-only",
         {R"(sysfs./sys/class/backlight/vlmr_backlight/brightness=)"
          R"({"text": "255\n", "readonly": true})"},
         "vibration test as usual; the display stays as bright as it was; the operator fails it",
         Where::SINGLE_TEST, kLightsTest,
         {R"(^\[test_vb_bl_start\]: key_max=1, lcd_max=255$)",
          R"(^\[en_lcd_backlight\]: open /sys/class/backlight/vlmr_backlight/brightness fail$)"},
         {{5, "^震动结束$", kBarText}, {-1, "^失败$", 0}}, {}, {KEY_HOMEPAGE}, {{"TEST_VB_BL", "1"}},
         20},
        {"display backlight", "no maximum",
         {"sysfs./sys/class/backlight/vlmr_backlight/max_brightness=null"},
         "vibration test as usual; the display is left at its level, not stepped; the operator "
         "fails it",
         Where::SINGLE_TEST, kLightsTest,
         {R"(^\[max_lcd_backlight\]: open /sys/class/backlight/vlmr_backlight/max_brightness fail$)",
          R"(^\[test_vb_bl_start\]: no display maximum, its backlight is left as it is$)",
          "no log: ^\\[en_lcd_backlight\\]"},
         {{5, "^震动结束$", kBarText}, {-1, "^失败$", 0}}, {}, {KEY_HOMEPAGE}, {{"TEST_VB_BL", "1"}},
         20},
        {"display backlight", "its maximum reads nothing", {},
         "vibration test as usual; the display is left at its level, not stepped; the operator "
         "fails it",
         Where::SINGLE_TEST, kLightsTest,
         {R"(^\[max_lcd_backlight\]: read fail, ret=0$)",
          R"(^\[test_vb_bl_start\]: no display maximum, its backlight is left as it is$)"},
         {{5, "^震动结束$", kBarText}, {-1, "^失败$", 0}}, {}, {KEY_HOMEPAGE}, {{"TEST_VB_BL", "1"}},
         20, "lcd-max-unreadable"},
        {"key backlight", "absent", {},
         "vibration test as usual with the display's steps alone; the operator passes it",
         Where::SINGLE_TEST, kLightsTest,
         {R"(^\[max_key_backlight\]: open /sys/class/leds/keyboard-backlight/max_brightness fail$)",
          R"(^\[test_vb_bl_start\]: key_max=-1, lcd_max=255$)",
          R"(^\[en_key_backlight\]: open /sys/class/leds/keyboard-backlight/brightness fail$)"},
         {{5, "^震动结束$", kBarText}, {-1, "^成功$", 0}}, {}, {KEY_MENU}, {{"TEST_VB_BL", "2"}},
         20, "no-key-light"},
        {"bluetooth", "no module", {"bluetooth.module=false"},
         "Bluetooth test: the own address and 测试失败! in red",
         Where::SINGLE_TEST, kBtTest, {R"(^BT MMI:HAL failed to initialize, exit$)"},
         {{3, "^02:76:6C:6D:72:B7$", kWhite}, {4, "^测试失败!$", kRed}}, {}, {}, {{"TEST_BT", "1"}},
         20},
        {"bluetooth", "a module that does not load", {"bluetooth.unloadable=true"},
         "Bluetooth test: the own address and 测试失败! in red",
         Where::SINGLE_TEST, kBtTest,
         {R"(^no module bluetooth: )", R"(^HAL library loaded \(No such file or directory\)$)",
          R"(^BT MMI:HAL failed to initialize, exit$)"},
         {{3, "^02:76:6C:6D:72:B7$", kWhite}, {4, "^测试失败!$", kRed}}, {}, {}, {{"TEST_BT", "1"}},
         20},
        {"bluetooth", "the module does not open", {"bluetooth.open_fails=true"},
         "Bluetooth test: the own address and 测试失败! in red",
         Where::SINGLE_TEST, kBtTest,
         {R"(^HAL library loaded \(Input/output error\)$)",
          R"(^BT MMI:HAL failed to initialize, exit$)"},
         {{3, "^02:76:6C:6D:72:B7$", kWhite}, {4, "^测试失败!$", kRed}}, {}, {}, {{"TEST_BT", "1"}},
         20},
        {"bluetooth", "enable refused", {"bluetooth.enable_refused=true"},
         "Bluetooth test: the own address and 测试失败! in red",
         Where::SINGLE_TEST, kBtTest, {R"(^HAL REQUEST FAILED status : 1 \(BT_STATUS_FAIL\)$)"},
         {{3, "^02:76:6C:6D:72:B7$", kWhite}, {4, "^测试失败!$", kRed}}, {}, {}, {{"TEST_BT", "1"}},
         20},
        {"bluetooth", "the adapter never comes on", {"bluetooth.never_on=true"},
         "Bluetooth test: 扫描中... for the 10 s of its wait, then 测试失败! in red",
         Where::SINGLE_TEST, kBtTest,
         {R"(^no adapter-on event reported within 10 s)",
          R"(^Bluetooth must be enabled for bt scan to work\.$)"},
         {{4, "^测试失败!$", kRed}}, {}, {}, {{"TEST_BT", "1"}}, 60},
        {"bluetooth", "discovery finds nothing", {"bluetooth.devices=[]"},
         "Bluetooth test: the own address and 测试失败! in red",
         Where::SINGLE_TEST, kBtTest, {R"(^The Discoveryed Bluetooth Device List:$)"},
         {{3, "^02:76:6C:6D:72:B7$", kWhite}, {4, "^测试失败!$", kRed}}, {}, {}, {{"TEST_BT", "1"}},
         20},
        {"bluetooth", "discovery never ends", {"bluetooth.discovery_never_ends=true"},
         "Bluetooth test: 扫描中... for the 20 s of its wait, then the devices found and 测试成功!",
         Where::SINGLE_TEST, kBtTest, {R"(^no discovery-stopped event reported within 20 s)"},
         {{5, "^velmora-pad$", kWhite}, {10, "^测试成功!$", kGreen}}, {}, {}, {{"TEST_BT", "2"}}, 90},
        {"bluetooth", "a name that is no UTF-8",
         {R"(bluetooth.devices=[{"name_hex": "76 6c 6d 72 2d ff fe 80 2d 74 61 67", )"
          R"("address": "06:76:6C:6D:72:41"}])"},
         "Bluetooth test: the device's address and its name up to the first byte that is no "
         "UTF-8 (vlmr-), 测试成功!",
         Where::SINGLE_TEST, kBtTest,
         {R"(^mmi_bt: Insert the new bt mac : 06:76:6C:6D:72:41 name: vlmr-...-tag$)"},
         {{4, "^06:76:6C:6D:72:41 :$", kGreen}, {5, "^vlmr-$", kWhite}, {6, "^测试成功!$", kGreen}},
         {}, {}, {{"TEST_BT", "2"}}, 20},
        {"bluetooth", "a name longer than 248 bytes",
         {R"(bluetooth.devices=[{"name": "velmora-long-", "name_repeat": 25, )"
          R"("address": "06:76:6C:6D:72:42"}])"},
         "Bluetooth test: the name's first 248 bytes over ten rows, 测试成功!",
         Where::SINGLE_TEST, kBtTest,
         {R"(^mmi_bt: Insert the new bt mac : 06:76:6C:6D:72:42 name: (velmora-long-){19}v$)"},
         {{5, "^velmora-long-velmora-long-$", kWhite}, {14, "^velmora-long-v$", kWhite},
          {15, "^测试成功!$", kGreen}},
         {}, {}, {{"TEST_BT", "2"}}, 20},
        {"bluetooth", "an address of three bytes",
         {R"(bluetooth.devices=[{"name": "vlmr-short", "address": "06:76:6C"}])"},
         "Bluetooth test: the device listed with an empty address ( :) and its name, 测试成功!",
         Where::SINGLE_TEST, kBtTest,
         {R"(^mmi_bt: Insert the new bt mac :  name: vlmr-short$)"},
         {{4, "^:$", kGreen}, {5, "^vlmr-short$", kWhite}, {6, "^测试成功!$", kGreen}},
         {}, {}, {{"TEST_BT", "2"}}, 20},
        {"wifi", "no configuration", {"wifi.config=false"},
         "Wi-Fi test, for a moment: WIFI Test Error!!",
         Where::SINGLE_TEST_BRIEF, kWifiTest,
         {R"(^Wifi cfg file err$)", R"(^MMI wifi: system fun error!$)"},
         {{12, "^WIFI Test Error!!$", kWhite}}, {}, {}, {{"TEST_WIFI", "1"}}, 30},
        {"wifi", "the supplicant does not start", {R"(wifi.fail=["wpa_supplicant"])"},
         "Wi-Fi test, for a moment after its five attempts (8 s): WIFI Test Error!!",
         Where::SINGLE_TEST_BRIEF, kWifiTest,
         {R"(^MMI wifi: "wpa_cli -iwlan0 -p/data/misc/wifi/sockets scan" exited with 255$)",
          R"(^MMI wifi error: no result!$)", R"(^MMI wifi: system fun error!$)"},
         {{12, "^WIFI Test Error!!$", kWhite}}, {}, {}, {{"TEST_WIFI", "1"}}, 60},
        {"wifi", "the client fails (scan_results)", {R"(wifi.fail=["scan_results"])"},
         "Wi-Fi test, for a moment after its five attempts (8 s): WIFI Test Error!!",
         Where::SINGLE_TEST_BRIEF, kWifiTest,
         {R"(^MMI wifi: "wpa_cli -iwlan0 -p/data/misc/wifi/sockets scan_results >> )"
          R"(/data/misc/wifi/wifi_test.txt" exited with 255$)",
          R"(^MMI wifi error: no result!$)", R"(^MMI wifi: system fun error!$)"},
         {{12, "^WIFI Test Error!!$", kWhite}}, {}, {}, {{"TEST_WIFI", "1"}}, 60},
        {"wifi", "the client fails (terminate)", {R"(wifi.fail=["terminate"])"},
         "Wi-Fi test: the networks and WIFI PASS... (the supplicant left running serves the next "
         "scan)",
         Where::SINGLE_TEST, kWifiTest,
         {R"(^MMI wifi: "wpa_cli -iwlan0 -p/data/misc/wifi/sockets terminate" exited with 255$)",
          R"(^MMI wifi in eng_wifi_show$)", "no log: ^MMI wifi error: wpa_cli"},
         {{5, "velmora-lab$", kGreen}, {12, "^WIFI PASS\\.\\.\\.$", kWhite}}, {}, {},
         {{"TEST_WIFI", "2"}}, 30},
        {"wifi", "no network found", {"wifi.networks=[]"},
         "Wi-Fi test, for a moment after its five attempts (8 s): WIFI Test Error!!",
         Where::SINGLE_TEST_BRIEF, kWifiTest,
         {R"(^MMI wifi error: no result!$)", R"(^MMI wifi: system fun error!$)"},
         {{12, "^WIFI Test Error!!$", kWhite}}, {}, {}, {{"TEST_WIFI", "1"}}, 60},
        {"wifi", "garbage for results",
         {R"(wifi.results=#~vlmr\x01\x02 noise from a broken driver ~~~~~~~~~~ \xff\xfe\x80 )"
          R"(more noise that goes on and on and on ~~~~~~~~~~ end)"},
         "Wi-Fi test: the garbage as one line in blue, and WIFI PASS... (the pass rule is the "
         "size of the results)",
         Where::SINGLE_TEST, kWifiTest, {R"(^MMI wifi wifitest filedata: MAC: )"},
         {{3, "^#~vlmr noise f$", kBlue}, {12, "^WIFI PASS\\.\\.\\.$", kWhite}}, {}, {},
         {{"TEST_WIFI", "2"}}, 30},
        {"wifi", "more results than the table holds", {},
         "Wi-Fi test: the first ten lines of the results (to vlmr-ap-03), WIFI PASS... under them",
         Where::SINGLE_TEST, kWifiTest, {R"(^i=9 j=4:vlmr-ap-03$)"},
         {{16, "vlmr-ap-03$", kRed}}, {"vlmr-ap-04"}, {}, {{"TEST_WIFI", "2"}}, 30,
         "radios-crowded"},
        {"gps", "no module", {"gps.module=false"},
         "nothing: start-up goes on to the root menu; the log says why",
         Where::START_UP, 0,
         {R"(^gpsOpencall get_gps_interface\(\) failed $)",
          R"(^test_gps_open gps open error = -1 $)"},
         {{-1, "^- 手机单项测试$", 0}}, {}, {}, {}, 30},
        {"gps", "start refused", {"gps.start_fails=true"},
         "nothing: start-up goes on to the root menu; the receiver counts as started",
         Where::START_UP, 0,
         {R"(^sGpsIntrfc->start\(\) failed ret = -1 $)", R"(^test_gps_open gps open success $)",
          // A receiver that ran would have reported by now (its first fix is due at 0.5 s).
          "command: sleep 1", "no log: ^acquire_wakelock_callback"},
         {{-1, "^- 手机单项测试$", 0}}, {}, {}, {}, 30},
        {"gps", "no reports", {"gps.silent=true"},
         "nothing: start-up goes on to the root menu; no report, no wake lock",
         Where::START_UP, 0,
         {R"(^sGpsIntrfc->start\(\)  success $)", R"(^test_gps_open gps open success $)",
          "command: sleep 1",
          "no log: ^(acquire_wakelock_callback|sv_status_callback|location_callback)"},
         {{-1, "^- 手机单项测试$", 0}}, {}, {}, {}, 30},
        {"wake locks", "absent",
         {"sysfs./sys/power/wake_lock=null", "sysfs./sys/power/wake_unlock=null"},
         "nothing: the receiver's reports are logged as usual, the locks it asks for fail unseen",
         Where::START_UP, 0,
         {R"(^acquire_wakelock_callback exit $)", R"(^location_callback exit $)",
          R"(^release_wakelock_callback exit $)"},
         {{-1, "^- 手机单项测试$", 0}}, {}, {}, {}, 30},
    };
    // clang-format on
    return kRows;
}

// What is left of a bound (in the phone's paced seconds, as its waits take them) since start.
double remaining(Phone& phone, Clock::time_point start, double bound) {
    // Host time is divided by the phone's pace before it counts against the bound. With a bound of
    // 20, a pace of 2 and 10 s gone on the clock, 20 - 10 / 2 = 15 paced seconds are left.
    const double left =
        bound - std::chrono::duration<double>(Clock::now() - start).count() / phone.wait_pace();
    // A spent bound gives 0 and not a negative time, so the checks that come after a late one
    // still run and report, each with no time added.
    return left > 0 ? left : 0;
}

// In any frame from frame `from` on.
bool shows(Phone& phone, const Text& t, double seconds, uint64_t from) {
    // The address of from makes the search begin at that frame instead of at the present one, so a
    // text that came and went while an earlier wait was running is still found.
    if (t.row >= 0) return phone.wait_text(t.row, t.regex, t.color, seconds, nullptr, &from);
    return phone.wait_text(t.regex, seconds, nullptr, &from);
}

// Chooses the item at index in a menu whose highlight is on its first item: index 0 is the power
// key alone, index 5 five steps down and then power. The caller has to make sure that the menu is
// up. A failed press ends this helper but not the test that called it, as a gtest ASSERT returns
// only from the function it stands in.
void press_down_from_top(Phone& phone, int index) {
    for (int i = 0; i < index; ++i) ASSERT_TRUE(phone.press(KEY_VOLUMEDOWN));
    ASSERT_TRUE(phone.press(KEY_POWER));
}

// The highlighted row of a menu screen, or -1.
int highlighted_row(Phone& phone) {
    // The first item of a menu is on row 2, so a run in the highlight colour above that is no
    // item. The result is a screen row and not an item's index: item 0 gives 2.
    for (const auto& run : phone.text())
        if (run.on_grid && run.color == kSelected && run.row >= 2) return run.row;
    // The loop that goes back to the root menu takes this as "not there yet" and presses the back
    // key once more.
    return -1;
}

// Makes a test name that gtest accepts, of letters, digits and underscores. A run of other
// characters becomes one underscore, with none at either end: "modem refuses one card (+CME
// ERROR)" becomes "modem_refuses_one_card_CME_ERROR", where " (+" shrinks to one and the one for
// the closing bracket is taken off at the end.
std::string slug(const std::string& s) {
    std::string out;
    for (char c : s) {
        // isalnum is undefined for a negative value other than EOF, which a byte of UTF-8 text is
        // where char is signed; the cast keeps it in range.
        if (isalnum(static_cast<unsigned char>(c)))
            out += c;
        else if (!out.empty() && out.back() != '_')
            out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

// The parameter is an index into rows(), from 0 to its size less one.
class FaultMatrixTest : public ::testing::TestWithParam<size_t> {};

// One row from start to end, in two boots. The first measures the phone's pace and leaves a
// database to edit; the second is the run that is judged. After it the test goes to the device,
// follows the row's log, reads its screen and presses its keys, then goes back to the root menu,
// stops the program and reads the verdicts from the file. Waits for the row's own signs are
// EXPECTs, so one missing record does not hide the others; steps that the rest depends on are
// ASSERTs.
TEST_P(FaultMatrixTest, ShowsTheDocumentedScreenAndKeepsTheRest) {
    const FaultRow& row = rows()[GetParam()];
    PhoneOptions options;
    // The overrides are part of the phone from its construction, so the fault is already there in
    // the first boot as well as in the second.
    options.overrides = row.profile;
    if (row.base) options.profile = row.base;
    Phone phone(options);

    // The verdicts before: set while the program is down, read back by the next start.
    // The first boot paces the phone (the row's fault may keep its menu from the screen,
    // so the boot is timed to start-up's report of the verdicts).
    const auto first = Clock::now();
    // Timed from just before the boot until the log shows the verdicts loaded, which works on a
    // phone with a dark screen too.
    ASSERT_TRUE(phone.boot());
    ASSERT_TRUE(wait_loaded(phone, kBootWait));
    // The pace has to be settled before the second boot, because remaining() divides by it from
    // there on.
    pace_from_boot(phone, std::chrono::duration<double>(Clock::now() - first).count());
    // Stops the program but leaves the phone's files: the database under its root is edited next,
    // read by the second boot and read again at the end of the test.
    phone.kill();
    const std::string db = phonesim::verdict_file_path(phone.root());
    // Has no WHERE, so it sets each test's row, by the formula of before_value(). The single
    // quotes keep the shell from splitting the path or the statement.
    const std::string set = "sqlite3 '" + db + "' 'UPDATE factorytest SET value = 2 - id % 2'";
    // Zero means that the shell found sqlite3 on the host and that the statement ran. Without this
    // check a database left as it was would show up much later, as wrong verdicts.
    ASSERT_EQ(system(set.c_str()), 0);
    // The bound is counted from here, before the second boot, so the time the phone takes to start
    // and the way through the menus come out of it as well. A row's bound has to leave room for
    // them.
    const auto start = Clock::now();
    const bool blind = row.where == Where::START_UP_BLIND;
    ASSERT_TRUE(phone.boot());
    // Waited for in the log and not on the screen, so that the same step serves the blind rows. It
    // has the boot's own limit and not the row's.
    ASSERT_TRUE(phone.wait_log(kStarted, kBootWait));
    if (!blind) {
        // The root menu is ready for keys when its first item is highlighted. The key presses
        // below count from that item, and the menu throws away keys that came before it started.
        ASSERT_TRUE(phone.wait_text(2, "^- ", kSelected, kBootWait)) << dump(phone);
    }

    // One log entry, waited for or run; the "no log: " ones are looked at only at the end.
    auto follow = [&](const std::string& re) {
        // The prefix picks the source and is cut off by its length, 8 characters for "stderr: "
        // and 9 for "command: ". A new prefix needs its branch ahead of the last one, which would
        // take it for a log pattern.
        if (starts_with(re, "stderr: ")) {
            EXPECT_TRUE(phone.wait_other_line(re.substr(8), remaining(phone, start, row.bound)))
                << "no line " << re << " within " << row.bound << " s";
        } else if (starts_with(re, "command: ")) {
            std::string error;
            // Runs as soon as the entry before it is done, which makes the order in the list a
            // script. In the row where the controller goes away, "command: unplug event1" follows
            // the record with the panel's width, so the touch thread has the device open when it
            // vanishes.
            EXPECT_TRUE(phone.command(re.substr(9), nullptr, &error)) << re << ": " << error;
        } else if (!starts_with(re, "no log: ")) {
            // A plain entry is waited for with what the earlier entries have left of the row's
            // bound.
            EXPECT_TRUE(phone.wait_log(re, remaining(phone, start, row.bound)))
                << "no log record " << re << " within " << row.bound << " s";
        }
    };
    // Cut off before the entry goes to follow(), so it can stand in front of the other prefixes:
    // "before: command: sleep 2" arrives there as "command: sleep 2" and runs "sleep 2".
    const char kBefore[] = "before: ";
    // These run while the root menu is still up. The row with the late tail needs that: the
    // modem's wait has to time out and the tail has to arrive before the SIM test sends its first
    // command.
    for (const std::string& re : row.log)
        if (starts_with(re, kBefore)) follow(re.substr(strlen(kBefore)));

    // The row's screen is looked for in every frame from here on, however briefly up.
    uint64_t from = phone.frame_serial();
    if (row.where == Where::SINGLE_TEST || row.where == Where::SINGLE_TEST_BRIEF) {
        // Item 1 of the root menu is the single-test menu, the same item that the blind rows
        // choose further down.
        press_down_from_top(phone, 1);
        // The new menu must be up with its first item highlighted before more keys are sent: it
        // empties the key queue when it starts, and the presses are counted from the top.
        ASSERT_TRUE(test_menu_on(phone, 0));
        // Taken again between the menu and the test. Frames of the root menu can no longer satisfy
        // the row, while the test's first frame still counts, even if it is gone before the wait
        // for it begins.
        from = phone.frame_serial();
        press_down_from_top(phone, row.item);
    } else if (row.where == Where::ROOT_ITEM) {
        // Here from keeps its value from just before the key presses, since no other menu lies
        // between.
        press_down_from_top(phone, row.item);
    }
    // The "no log: " entries pass through follow() without effect here and have their own loop at
    // the end.
    for (const std::string& re : row.log)
        if (!starts_with(re, kBefore)) follow(re);
    // Such a test leaves its result on the screen too briefly to be met there, so the test waits
    // for the menu's record of the result and reads the frame afterwards.
    if (row.where == Where::SINGLE_TEST_BRIEF) {
        // Back in the menu: the test's last frame is read.
        ASSERT_TRUE(phone.wait_log(R"(^\[show_phone_test_menu\] result=)",
                                   remaining(phone, start, row.bound)))
            << "the test did not end within " << row.bound << " s";
        // The menu comes back with its highlight on the test that has just run, not on its first
        // item.
        ASSERT_TRUE(test_menu_on(phone, row.item));
        const auto runs = last_frame(phone);
        // Kept as text once, so that each missing line below can be reported with the same frame
        // beside it.
        const std::string seen = dump(runs);
        for (const Text& t : row.screen) {
            std::regex re(t.regex);
            bool found = false;
            // The rule of shows(), applied by hand to the runs of a single frame: a row of -1
            // accepts any row and colour, and otherwise both must agree. Text drawn off the grid
            // has no row to compare and is passed over.
            for (const auto& run : runs)
                found = found ||
                        (run.on_grid && (t.row < 0 || (run.row == t.row && run.color == t.color)) &&
                         std::regex_search(run.text, re));
            EXPECT_TRUE(found) << "row " << t.row << " " << t.regex << " not in the last frame\n"
                               << seen;
        }
    } else {
        // The texts may appear in any order, as each search starts from the same frame. For a
        // start-up row the root menu is already up and nothing new may be drawn, so the search has
        // to include the frame that was there when from was taken.
        for (const Text& t : row.screen)
            EXPECT_TRUE(shows(phone, t, remaining(phone, start, row.bound), from))
                << "row " << t.row << " " << t.regex << " not shown within " << row.bound << " s\n"
                << dump(phone);
    }
    // Comes after the wanted texts, which show that the screen has been drawn: the version screen,
    // for one, has its Android line before the modem's line is looked for and must not be found.
    for (const std::string& re : row.none) {
        std::regex absent(re);
        for (const auto& run : phone.text())
            EXPECT_FALSE(std::regex_search(run.text, absent)) << run.text << "\n" << dump(phone);
    }
    // Pressed last, because the key stores the verdict or leaves the screen, and with it would go
    // the texts checked above.
    for (int key : row.keys) ASSERT_TRUE(phone.press(key));

    // With no screen to read, the menus are followed by the records they log for the item chosen.
    if (blind) {
        // Nothing to read on the screen: the root menu takes the single-test item and
        // gives it back.
        EXPECT_EQ(phone.pan_count(), 0u) << "a frame on a phone whose display is out";
        // The root menu comes right after start-up's last record and empties the key
        // queue as it starts; nothing on the screen says when, so give it a moment.
        std::this_thread::sleep_for(std::chrono::duration<double>(paced(1)));
        // One step down and the power key choose item 1, which the record awaited next names.
        ASSERT_TRUE(phone.press(KEY_VOLUMEDOWN));
        ASSERT_TRUE(phone.press(KEY_POWER));
        EXPECT_TRUE(phone.wait_log(R"(^\[show_root_menu\] chosen_item = 1$)", 10));
        // The menu empties the key queue when it starts: back until it has taken one.
        bool left = false;
        // A back key pressed too early is thrown away and leaves no trace, so it is repeated, up
        // to ten times with a wait of 1 s after each. The loop stops at the first one taken, so
        // that no further back key reaches the root menu.
        for (int i = 0; i < 10 && !left; ++i) {
            ASSERT_TRUE(phone.press(KEY_BACK));
            // The menu logs -1 as the chosen item when it is left with the back key.
            left = phone.wait_log(R"(^\[show_phone_test_menu\] chosen_item = -1$)", 1);
        }
        EXPECT_TRUE(left) << "the single-test menu took no back key";
    }

    // Back to the root menu, which still moves its highlight.
    bool root = blind;
    // A blind phone counts as being at the root already, since the record of the back key was its
    // proof. For the others the number of screens to leave depends on the row, so the loop looks
    // first and presses back only when the root menu is not there.
    for (int i = 0; i < 12 && !root; ++i) {
        // Both are needed: the title tells the root menu from the single-test menu, and a
        // highlighted row shows that its items have been drawn.
        root = phone.wait_text(kRootTitle, 1.5) && highlighted_row(phone) >= 0;
        if (!root) {
            ASSERT_TRUE(phone.press(KEY_BACK));
        }
    }
    // Stops here on failure, as the row numbers below mean nothing on another screen.
    ASSERT_TRUE(root) << dump(phone);
    if (!blind) {
        // This from is a screen row and hides the frame number of the same name outside the block.
        const int from = highlighted_row(phone);
        // Moves down, except from row 7, where it moves up: after a version row the highlight may
        // go from 3 to 4, while after the power-off row, item 5 on row 2 + 5 = 7, it goes to 6.
        const int to = from < 7 ? from + 1 : from - 1;
        // Tests the same condition as the row expected above, so that the key and the row agree;
        // change both together.
        ASSERT_TRUE(phone.press(from < 7 ? KEY_VOLUMEDOWN : KEY_VOLUMEUP));
        // The item moved to may begin with either mark, so both are accepted. The highlight colour
        // on the new row is what proves that the key was taken.
        EXPECT_TRUE(phone.wait_text(to, "^- |^< ", kSelected, 10)) << dump(phone);
    }
    // Looked at only now, when the test has run to its end and the menu has answered again: an
    // absence proves little while the program may still log the record.
    for (const std::string& re : row.log) {
        if (!starts_with(re, "no log: ")) continue;
        const std::regex absent(re.substr(8));
        for (const std::string& line : phone.log_records()) {
            // The record's text, after its "TAG : ".
            const size_t sep = line.find(" : ");
            // The patterns begin with ^ and are meant for the message, so the tag in front has to
            // go: without this, "^acquire_wakelock_callback" could not match and the check would
            // pass whatever was logged. The first " : " is the one cut at, and a record without
            // one is taken whole.
            const std::string text = sep == std::string::npos ? line : line.substr(sep + 3);
            EXPECT_FALSE(std::regex_search(text, absent)) << re << ": " << line;
        }
    }
    // The program is stopped before its database is read, so that nothing writes to the file
    // during the checks.
    phone.kill();

    phonesim::VerdictFile file;
    std::string error;
    ASSERT_TRUE(phonesim::read_verdict_file(db, &file, &error)) << error;
    // Checks the file as a whole before the single values; its description is printed when
    // something is wrong with it.
    EXPECT_TRUE(file.complete()) << file.describe();
    // Counts along with the names below, so the names must stand in the order of the database's
    // ids, from TEST_TP at 0 to TEST_WIFI at 14. Two names exchanged across an odd and an even
    // place would be given each other's old value.
    int id = 0;
    for (const char* name :
         {"TEST_TP", "TEST_KEY", "TEST_FCAMERA", "TEST_BCAMERA", "TEST_VB_BL", "TEST_GSENSOR",
          "TEST_PHONE_LOOPBACK", "TEST_RECEIVER", "TEST_HEADSET", "TEST_FM", "TEST_CHARGE",
          "TEST_SDCARD", "TEST_SIMCARD", "TEST_BT", "TEST_WIFI"}) {
        // A test that the row names must hold the row's value, and any other its old one.
        // TEST_SIMCARD is id 12 and starts at 2, so a stored "1" shows at once; where a row stores
        // "2" for it the value looks unchanged, and the row's screen and log have to show that the
        // test ran.
        auto it = row.verdicts.find(name);
        EXPECT_EQ(file.values[name], it != row.verdicts.end() ? it->second : before_value(id))
            << name;
        ++id;
    }
}

// One test for each row. Range leaves out its upper end, so the last index is the size less one,
// and a row added to the table gets its test without a change here.
INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrixTest, ::testing::Range<size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             const FaultRow& r = rows()[info.param];
                             // Tests are named after their row and not numbered, so a filter keeps
                             // working when rows are added or moved. gtest refuses two tests of
                             // one name, so device and fault together must stay distinct even
                             // after slug() has dropped the punctuation.
                             return slug(std::string(r.device) + " " + r.fault);
                         });

// The README's table: device, fault, the profile keys that make it, what the operator
// sees.
std::string matrix_table() {
    std::string out = "| device | fault | profile | what the operator sees |\n|---|---|---|---|\n";
    for (const FaultRow& r : rows()) {
        // The base profile comes first and the overrides after it, parted by blanks. The row
        // "touch panel, no controller" has no overrides and gives just "profile `touch-none`".
        std::string keys = r.base ? std::string("profile `") + r.base + "`" : "";
        for (const std::string& p : r.profile) keys += (keys.empty() ? "" : " ") + ("`" + p + "`");
        std::string cell;
        // A bare | would end the table cell even between backquotes, so it is written with a
        // backslash. Only this cell is treated so: a device, fault or sees text goes out as it
        // stands and must hold no | of its own.
        for (char c : keys) cell += c == '|' ? std::string("\\|") : std::string(1, c);
        out +=
            std::string("| ") + r.device + " | " + r.fault + " | " + cell + " | " + r.sees + " |\n";
    }
    return out;
}

// Keeps the README in step with the table by comparing it byte for byte with what --print-matrix
// writes, so a changed row, even a changed word in sees, means printing the table again and
// pasting it between the markers.
TEST(FaultMatrix, TheReadmeShowsThisTable) {
    // FT_SOURCE_DIR has to be a string literal, since it is joined to the file name by the
    // compiler. If the file cannot be opened, the text stays empty and the test fails at the
    // search for the markers.
    std::ifstream in(FT_SOURCE_DIR "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    // The line break belongs to the marker, so the text compared begins with the table's heading
    // row.
    const std::string begin =
        "<!-- fault matrix: generated by scenario_fault_matrix_test --print-matrix -->\n";
    const std::string end = "<!-- end of fault matrix -->";
    const size_t a = readme.find(begin), b = readme.find(end);
    // Also guards the lengths below: with the end marker ahead of the first, the subtraction of
    // unsigned numbers would wrap to a huge count.
    ASSERT_TRUE(a != std::string::npos && b != std::string::npos && a < b)
        << "README.md has no fault matrix between its markers";
    // What lies strictly between the markers: with a at 100, a first marker of 80 bytes and b at
    // 500, it is the 320 bytes from 180 on. The table ends in a line break, so the end marker must
    // start the line right after the last row.
    EXPECT_EQ(readme.substr(a + begin.size(), b - a - begin.size()), matrix_table())
        << "README.md's fault matrix differs from the suite's table; print it with "
           "scenario_fault_matrix_test --print-matrix";
}

}  // namespace

// A main of its own, in place of gtest's, for the sake of --print-matrix. The option is looked for
// before gtest sees the arguments, and printing ends the program without booting a phone.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--print-matrix") == 0) {
            // fputs adds no line break, so the output is exactly the text that the README test
            // compares.
            fputs(matrix_table().c_str(), stdout);
            return 0;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    // The result has to be returned: it is how the caller learns that a row has failed.
    return RUN_ALL_TESTS();
}
