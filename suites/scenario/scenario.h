// What every scenario shares: the program's colours and the bounds of its waits, the
// ways into its menus and tests, the verdict the single-test menu logs, the test's last
// frame once the menu is back, and the phone's log, commands and stored verdicts.
//
// A screen that is up only for a moment (a result shown for a second before the menu
// returns) is never caught on the screen: read it from the test's last frame once the
// menu is back (last_frame), or from the log.
//
// The bodies are in scenario.cpp, built once for every suite.
#pragma once

#include <gtest/gtest.h>
#include <linux/input.h>
#include <stdint.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/phone.h"

namespace scenario {

using phonesim::Phone;
using phonesim::PhoneOptions;
using phonesim::TextRun;
using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kGreen = 0x00FF00;
constexpr uint32_t kBlue = 0x0000FF;
constexpr uint32_t kSelected = 0x11090E;  // text of the highlighted menu item
constexpr uint32_t kBarText = 0xEBD6E4;   // the title's text colour, which some lines keep

// Upper bounds for a sanitized build on a loaded machine; waits end as soon as they can.
// A phone's waits take them at its pace (below), which a slow boot raises.
constexpr double kBootWait = 60;
constexpr double kWait = 30;

// ---- The pace of waiting ----
//
// A machine busy with other work runs the phone slower, and the same scenario then needs
// longer to see the same screens. Each boot to the root menu (boot, restart,
// power_cycle below) is timed against what it takes for this kind of build on a quiet
// core, and the phone's waits are paced by the ratio, never below 1 nor above kMaxPace.
constexpr double kMaxPace = 8;

// What a boot to the root menu takes this phone on a quiet core: the host program,
// sanitized or not, or the ARM program under qemu-arm.
double nominal_boot(const Phone& phone);

// Paces the phone from a boot to the root menu that took `seconds`, and the scenario's
// own waits (paced) with it; says so in the test's output when the pace is above 1.
// Returns the pace.
double pace_from_boot(Phone& phone, double seconds);

// A limit of the scenario's own waiting (a poll of its own, a tool's or a socket's
// time-out) at the pace of the slowest boot this test has seen.
double paced(double seconds);

// For a scenario whose phones run in phone-sim's own processes: boots a phone of its
// own to the root menu, which paces the scenario's waits, and ends it. Returns the pace.
double measure_pace();

// The end of a loop of the scenario's own around the phone's waits: `seconds` from now
// at the phone's pace.
class Deadline {
  public:
    Deadline(Phone& phone, double seconds);
    bool passed() const;
    // What is left, as a limit to give the phone's waits (which pace it again); never
    // below 0.
    double left() const;

  private:
    Phone& phone_;
    std::chrono::steady_clock::time_point end_;
};

// The tests by id, which is also their place in the single-test menu.
enum TestId : int {
    kTouchTest,
    kKeyTest,
    kFrontCameraTest,
    kBackCameraTest,
    kLightsTest,
    kSensorTest,
    kLoopbackTest,
    kReceiverTest,
    kHeadsetTest,
    kFmTest,
    kChargeTest,
    kSdcardTest,
    kSimTest,
    kBtTest,
    kWifiTest,
};
constexpr int kTestCount = kWifiTest + 1;

// Each test's label: its item in the single-test menu, and the title of its screens.
constexpr const char* kTestLabels[kTestCount] = {
    "- 触摸屏",  "- 按键",  "- 前置摄像头", "- 后置摄像头", "- 震动和背光",
    "- 加速度传感器", "- 手机回路", "- 听筒",      "- 耳机",      "- 收音机",
    "- 充电",    "- 存储卡", "- SIM卡",      "- 蓝牙",      "- WIFI无线网络"};

// The root menu's items.
enum RootItem : int {
    kRootAll,
    kRootSingle,
    kRootReport,
    kRootVersion,
    kRootCalibration,
    kRootPowerOff,
};

constexpr const char* kRootTitle = "Velmora工厂测试";
constexpr const char* kTestMenuTitle = "手机测试项";
// Start-up's report of the stored verdicts ends with this record: every verdict is loaded.
constexpr const char* kStarted = R"(^<14>-TEST_WIFI,)";

// Start-up has loaded every verdict and the rows a fresh file lacked are in it: the
// file is read until it has a row for every test.
bool wait_loaded(Phone& phone, double seconds);

PhoneOptions with(const std::vector<std::string>& overrides,
                  const std::string& profile = "default");

// A profile file of the scenario's own: a base profile and the keys given (JSON members).
class ProfileFile {
  public:
    ProfileFile(const std::string& base, const std::string& keys);
    ~ProfileFile();
    ProfileFile(const ProfileFile&) = delete;
    ProfileFile& operator=(const ProfileFile&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

std::string dump(const std::vector<TextRun>& runs);

std::string dump(Phone& phone);

std::string regex_escape(const std::string& s);

// ---- The log ----

// The texts (after "TAG : ") of the log records from record `first` on that match.
std::vector<std::string> records_matching(Phone& phone, const std::string& pattern,
                                          size_t first = 0);

int log_count(Phone& phone, const std::string& pattern, size_t first = 0);

bool logged(Phone& phone, const std::string& pattern);

// Waits until a record anywhere in the log (from record `first` on) matches, wherever
// the log waits have got to (the log is read on a thread of its own, so a record may
// come after the screen).
bool wait_logged(Phone& phone, const std::string& pattern, double seconds, size_t first = 0);

// ---- The menus ----

// A menu titled `title` is up with item `highlighted` marked, and takes keys.
[[nodiscard]] AssertionResult menu_on(Phone& phone, const char* title, int highlighted);

[[nodiscard]] AssertionResult root_menu_on(Phone& phone, int highlighted);

[[nodiscard]] AssertionResult test_menu_on(Phone& phone, int highlighted);

// Boots and waits for start-up's record `started` and the root menu on its first item;
// the phone is paced from how long it took to start-up's report of the verdicts
// (kStarted) and the root menu: a later record of start-up's workers may wait on the
// program's own time-outs, which say nothing of this machine.
[[nodiscard]] AssertionResult boot(Phone& phone, const std::string& started = kStarted);
// The same after a restart (the program killed and started again) or a power cycle.
[[nodiscard]] AssertionResult restart(Phone& phone, const std::string& started = kStarted);
[[nodiscard]] AssertionResult power_cycle(Phone& phone, const std::string& started = kStarted);

// Moves the highlight down `steps` items and selects.
[[nodiscard]] AssertionResult choose(Phone& phone, int steps);

// From the root menu on its first item into the single-test menu.
[[nodiscard]] AssertionResult open_test_menu(Phone& phone);

// Runs test `id` from the single-test menu, whose highlight is on `from`.
[[nodiscard]] AssertionResult start_test(Phone& phone, int id, int from = 0);

// In the single-test menu on its first item: the highlight to item `id`, the shorter way
// round the list (the tests, then its back item).
[[nodiscard]] AssertionResult highlight_test(Phone& phone, int id);

// From the root menu on its first item into test `id`.
[[nodiscard]] AssertionResult open_single_test(Phone& phone, int id);

// After a test: the single-test menu is back on the test's item; back to the root menu,
// with its highlight put back on the first item.
[[nodiscard]] AssertionResult leave_single_test(Phone& phone, int id);

// The verdict the single-test menu logged for the run that just ended.
[[nodiscard]] AssertionResult verdict_logged(Phone& phone, int verdict);

// Test `id` ended with `verdict` and the single-test menu is back on it.
[[nodiscard]] AssertionResult test_ended(Phone& phone, int id, int verdict);

// Answers the verdict prompt once it waits for a key (it empties the key queue when it
// starts, so a key given before that would be lost); false when it never waited.
bool answer_prompt(Phone& phone, int key);

// ---- Frames ----

struct RowText {
    int row;
    std::string text;
    uint32_t color;
};

// Whether a frame holds each of these texts alone on its row, in its colour.
[[nodiscard]] AssertionResult frame_shows(const std::vector<TextRun>& runs,
                                          const std::vector<RowText>& rows);

// The frame the program showed last before the menu titled `menu` came back: the
// test's last screen, however briefly it was up. Call it once the menu is seen.
std::vector<TextRun> last_frame(Phone& phone, const char* menu = kTestMenuTitle);

// A test that ends by itself: its verdict is logged, the single-test menu is back on it,
// and these rows were in its last frame.
[[nodiscard]] AssertionResult last_frame_shows(Phone& phone, int id, int verdict,
                                               const std::vector<RowText>& rows);

// Whether a frame holds this text as a run of the grid, in this colour, on any row.
bool has_line(const std::vector<TextRun>& runs, const std::string& text, uint32_t color);

// The last frame of test `id`, which ends by itself within `seconds`: `verdict` logged,
// the single-test menu back, and a run on `row` matching `regex` in `color` in that
// frame (a failure of the test otherwise).
std::vector<TextRun> result_frame(Phone& phone, int id, int verdict, int row,
                                  const std::string& regex, uint32_t color, double seconds = kWait);

// Waits for a frame (the one on display or any after it) that shows all these rows.
[[nodiscard]] AssertionResult screen_shows(Phone& phone, const std::vector<RowText>& rows,
                                           double seconds = kWait);

// Text `text` alone on `row`, in `color`, in a frame from the one on display on.
[[nodiscard]] AssertionResult row_shows(Phone& phone, int row, const std::string& text,
                                        uint32_t color, double seconds = kWait);

// A grid row as text: each run placed at its column (the rows read so are ASCII, one
// column a character), blanks between.
std::string row_text(const std::vector<TextRun>& runs, int row);

std::vector<uint32_t> row_colours(const std::vector<TextRun>& runs, int row);

bool any_text(const std::vector<TextRun>& runs, const std::string& needle);

// A finger along the four edges of the 480 x 854 screen, through every cell of the
// touch test's frame.
constexpr const char* kAroundTheEdges = "trace 10 5 10 845 470 845 470 5 10 5";

// Draws a finger stroke (a `trace` command) until the log says the touch test has taken
// it (a record matching `taken`, anywhere in the log). A stroke comes faster than a real
// panel reports, so a reader slowed down by a loaded machine may lose events, as a real
// one that falls behind does; a finger that goes round again fills the cells it missed.
[[nodiscard]] AssertionResult trace_until(Phone& phone, const std::string& stroke,
                                          const std::string& taken);

// The title of a frame (the bar's text) and whether its button bar offers a verdict.
std::string frame_title(const std::vector<TextRun>& runs, bool* prompt = nullptr);

// Answers each verdict prompt of the whole-phone sequence with `answer`, one test after
// the other, until a frame titled `until` has shown (however briefly), looking at frames
// from *from on. Only a prompt on display is answered: one that is gone ended by itself.
[[nodiscard]] AssertionResult answer_prompts_until(Phone& phone, int answer,
                                                   const std::string& until, uint64_t* from);

// The whole-phone sequence from the root menu on its first item: the touch panel traced
// along its edges, the key test, every later test's verdict prompt answered with
// `answer`, then the result screen of the background tests, read from its last frame
// once the root menu is back.
std::vector<TextRun> whole_phone_result(Phone& phone, int answer);

// ---- The phone's commands and files ----

std::string command_out(Phone& phone, const std::string& line);

std::vector<std::string> command_lines(Phone& phone, const std::string& line);

// One call of a phone tool: when it started (milliseconds) and its words, the name first.
struct ToolCallRecord {
    long ms = 0;
    std::string line;  // "tinymix -D 0 89 1"
};

// Start-up's background threads run tools of their own beside every test (the Wi-Fi
// scan's driver module, supplicant and client, the GPS vendor tool); those calls are
// not the test's.
bool startup_call(const std::string& line);

// The calls of the phone's tools (or of one tool) but start-up's.
std::vector<ToolCallRecord> tool_log(Phone& phone, const std::string& name = "");

// Every call of the phone's tools (or of one tool), start-up's too, without its time.
std::vector<std::string> tool_calls(Phone& phone, const std::string& name = "");

std::vector<std::string> lines_of(const std::vector<ToolCallRecord>& calls);

// One line of the modem's transcript.
struct ModemLine {
    long long ms = 0;
    std::string channel;  // "stty_w1", "stty_w4"
    std::string dir;      // ">>" the program wrote, "<<" the modem answered, "--" an event
    std::string text;
};

std::vector<ModemLine> modem_log(Phone& phone);

// The commands the program sent to the modem on a channel, in order ("": on every one).
std::vector<std::string> modem_commands(Phone& phone, const std::string& channel = "");

// Sets keys of a section of the running phone's profile, for the pieces that read it
// at each use (the hardware modules at their start, the phone's tools at each call).
void edit_profile(Phone& phone, const std::string& section, const nlohmann::json& keys);

// The stored verdict of a test as sqlite3 on the host reads it, "" when it has no row.
std::string stored(Phone& phone, const std::string& name);

// The longest a Bluetooth run may take when no event of the module ever comes (the
// waits for the adapter, the discovery and its end), and what a loaded machine adds.
constexpr double kBtRunBound = 10 + 20 + 10 + 15;

// The start-up thread has scanned Wi-Fi and then Bluetooth.
[[nodiscard]] AssertionResult startup_scans_done(Phone& phone);

// ---- A phone on a profile of the scenario's own ----

class ProfileScenario : public ::testing::Test {
  protected:
    // Boots on the base profile with these keys and waits for the root menu.
    void boot(const std::string& keys = "", const std::string& base = "default");

    Phone& phone() { return *phone_; }

    std::unique_ptr<ProfileFile> profile_;
    std::unique_ptr<Phone> phone_;
};

}  // namespace scenario
