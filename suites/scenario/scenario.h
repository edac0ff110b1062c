// What every scenario shares: the program's colours and the bounds of its waits, the
// ways into its menus and tests, the verdict the single-test menu logs, the test's last
// frame once the menu is back, and the phone's log, commands and stored verdicts.
//
// A screen that is up only for a moment (a result shown for a second before the menu
// returns) is never caught on the screen: read it from the test's last frame once the
// menu is back (last_frame), or from the log.
#pragma once

#include <gtest/gtest.h>
#include <linux/input.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "phone.h"
#include "verdict_file.h"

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
constexpr double kBootWait = 60;
constexpr double kWait = 30;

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

// Start-up has loaded every verdict and the rows a fresh file lacked are in it: they are
// committed once the last verdict is reported, so the file is read until it has a row
// for every test (a slow processor, qemu-arm's, is still committing at kStarted).
inline bool wait_loaded(Phone& phone, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    if (!phone.wait_log(kStarted, seconds)) return false;
    const std::string path = phonesim::verdict_file_path(phone.root());
    for (;;) {
        phonesim::VerdictFile file;
        std::string error;
        if (phonesim::read_verdict_file(path, &file, &error) && file.complete()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline PhoneOptions with(const std::vector<std::string>& overrides,
                         const std::string& profile = "default") {
    PhoneOptions options;
    options.profile = profile;
    options.overrides = overrides;
    return options;
}

// A profile file of the scenario's own: a base profile and the keys given (JSON members).
class ProfileFile {
  public:
    ProfileFile(const std::string& base, const std::string& keys) {
        char path[] = "/tmp/scenario-profileXXXXXX.json";
        const int fd = mkstemps(path, 5);
        path_ = path;
        if (fd >= 0) close(fd);
        std::ofstream(path_) << "{\"base\": \"" << base << "\"" << (keys.empty() ? "" : ", ")
                             << keys << "}\n";
    }
    ~ProfileFile() { unlink(path_.c_str()); }
    ProfileFile(const ProfileFile&) = delete;
    ProfileFile& operator=(const ProfileFile&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

inline std::string dump(const std::vector<TextRun>& runs) {
    std::string out;
    for (const TextRun& run : runs) out += phonesim::format_text_run(run) + "\n";
    return out;
}

inline std::string dump(Phone& phone) {
    return dump(phone.text());
}

inline std::string regex_escape(const std::string& s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

// ---- The log ----

// The texts (after "TAG : ") of the log records from record `first` on that match.
inline std::vector<std::string> records_matching(Phone& phone, const std::string& pattern,
                                                 size_t first = 0) {
    const std::regex re(pattern);
    const std::vector<std::string> records = phone.log_records();
    std::vector<std::string> out;
    for (size_t i = first; i < records.size(); ++i) {
        const size_t sep = records[i].find(" : ");
        std::string text = sep == std::string::npos ? records[i] : records[i].substr(sep + 3);
        if (std::regex_search(text, re)) out.push_back(std::move(text));
    }
    return out;
}

inline int log_count(Phone& phone, const std::string& pattern, size_t first = 0) {
    return static_cast<int>(records_matching(phone, pattern, first).size());
}

inline bool logged(Phone& phone, const std::string& pattern) {
    return log_count(phone, pattern) > 0;
}

// Waits until a record anywhere in the log matches, wherever the log waits have got to
// (the log is read on a thread of its own, so a record may come after the screen).
inline bool wait_logged(Phone& phone, const std::string& pattern, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (size_t seen = 0;;) {
        if (log_count(phone, pattern, seen) > 0) return true;
        seen = phone.log_records().size();
        const double left =
            std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !phone.running()) return log_count(phone, pattern, seen) > 0;
        phone.log_records_from(seen, left);
    }
}

// ---- The menus ----

// A menu titled `title` is up with item `highlighted` marked, and takes keys.
[[nodiscard]] inline AssertionResult menu_on(Phone& phone, const char* title, int highlighted) {
    if (!phone.wait_text(title, kBootWait))
        return AssertionFailure() << "no menu " << title << "\n" << dump(phone);
    if (!phone.wait_text(2 + highlighted, "^- |^< ", kSelected, kWait))
        return AssertionFailure() << "item " << highlighted << " of " << title
                                  << " not highlighted\n"
                                  << dump(phone);
    return AssertionSuccess();
}

[[nodiscard]] inline AssertionResult root_menu_on(Phone& phone, int highlighted) {
    return menu_on(phone, kRootTitle, highlighted);
}

[[nodiscard]] inline AssertionResult test_menu_on(Phone& phone, int highlighted) {
    return menu_on(phone, kTestMenuTitle, highlighted);
}

// Boots and waits for start-up's record `started` and the root menu on its first item.
[[nodiscard]] inline AssertionResult boot(Phone& phone, const std::string& started = kStarted) {
    if (!phone.boot()) return AssertionFailure() << "the phone did not boot";
    if (!phone.wait_log(started, kBootWait))
        return AssertionFailure() << "start-up logged no " << started << "\n" << dump(phone);
    return root_menu_on(phone, 0);
}

// Moves the highlight down `steps` items and selects.
[[nodiscard]] inline AssertionResult choose(Phone& phone, int steps) {
    for (int i = 0; i < steps; ++i)
        if (!phone.press(KEY_VOLUMEDOWN)) return AssertionFailure() << "key not sent";
    if (!phone.press(KEY_POWER)) return AssertionFailure() << "key not sent";
    return AssertionSuccess();
}

// From the root menu on its first item into the single-test menu.
[[nodiscard]] inline AssertionResult open_test_menu(Phone& phone) {
    AssertionResult chosen = choose(phone, kRootSingle);
    if (!chosen) return chosen;
    return test_menu_on(phone, 0);
}

// Runs test `id` from the single-test menu, whose highlight is on `from`.
[[nodiscard]] inline AssertionResult start_test(Phone& phone, int id, int from = 0) {
    return choose(phone, id - from);
}

// In the single-test menu on its first item: the highlight to item `id`, the shorter way
// round the list (the tests, then its back item).
[[nodiscard]] inline AssertionResult highlight_test(Phone& phone, int id) {
    constexpr int kItems = kWifiTest + 2;
    const bool up = id > kItems / 2;
    for (int i = 0; i < (up ? kItems - id : id); ++i)
        if (!phone.press(up ? KEY_VOLUMEUP : KEY_VOLUMEDOWN))
            return AssertionFailure() << "key not sent";
    return test_menu_on(phone, id);
}

// From the root menu on its first item into test `id`.
[[nodiscard]] inline AssertionResult open_single_test(Phone& phone, int id) {
    AssertionResult menu = open_test_menu(phone);
    if (!menu) return menu;
    return start_test(phone, id);
}

// After a test: the single-test menu is back on the test's item; back to the root menu,
// with its highlight put back on the first item.
[[nodiscard]] inline AssertionResult leave_single_test(Phone& phone, int id) {
    AssertionResult step = test_menu_on(phone, id);
    if (!step) return step;
    if (!phone.press(KEY_BACK)) return AssertionFailure() << "key not sent";
    if (!(step = root_menu_on(phone, kRootSingle))) return step;
    if (!phone.press(KEY_VOLUMEUP)) return AssertionFailure() << "key not sent";
    return root_menu_on(phone, 0);
}

// The verdict the single-test menu logged for the run that just ended.
[[nodiscard]] inline AssertionResult verdict_logged(Phone& phone, int verdict) {
    if (phone.wait_log(
            R"(^\[show_phone_test_menu\] result=)" + std::to_string(verdict) + ", value=", kWait))
        return AssertionSuccess();
    return AssertionFailure() << "no result=" << verdict << " logged\n" << dump(phone);
}

// Test `id` ended with `verdict` and the single-test menu is back on it.
[[nodiscard]] inline AssertionResult test_ended(Phone& phone, int id, int verdict) {
    AssertionResult logged = verdict_logged(phone, verdict);
    if (!logged) return logged;
    return test_menu_on(phone, id);
}

// Answers the verdict prompt once it waits. The prompt empties the key queue when it
// starts, so a key given before that is lost: KEY_UP, which the prompt ignores, is given
// until the prompt has taken one, and from then on every key reaches it.
inline bool answer_prompt(Phone& phone, int key) {
    for (int i = 0; i < 2 * static_cast<int>(kWait); ++i) {
        if (!phone.press(KEY_UP)) return false;
        if (phone.wait_log(R"(^\[ui_wait_key\]: key=103$)", 0.5)) return phone.press(key);
    }
    return false;
}

// ---- Frames ----

struct RowText {
    int row;
    std::string text;
    uint32_t color;
};

// Whether a frame holds each of these texts alone on its row, in its colour.
[[nodiscard]] inline AssertionResult frame_shows(const std::vector<TextRun>& runs,
                                                 const std::vector<RowText>& rows) {
    std::string missing;
    for (const RowText& want : rows) {
        const bool found = std::any_of(runs.begin(), runs.end(), [&](const TextRun& r) {
            return r.on_grid && r.row == want.row && r.text == want.text && r.color == want.color;
        });
        if (!found) missing += "  row " + std::to_string(want.row) + " \"" + want.text + "\"\n";
    }
    if (missing.empty()) return AssertionSuccess();
    return AssertionFailure() << "not in the frame:\n" << missing << "the frame:\n" << dump(runs);
}

// The frame the program showed last before the menu titled `menu` came back: the
// test's last screen, however briefly it was up. Call it once the menu is seen.
inline std::vector<TextRun> last_frame(Phone& phone, const char* menu = kTestMenuTitle) {
    std::vector<TextRun> runs;
    bool menu_seen = false;
    for (uint64_t n = phone.frame_serial(); n > 0 && phone.frame_text(n, &runs); --n) {
        const bool is_menu = std::any_of(runs.begin(), runs.end(), [&](const TextRun& r) {
            return r.text.find(menu) != std::string::npos;
        });
        if (menu_seen && !is_menu) return runs;
        menu_seen = menu_seen || is_menu;
    }
    ADD_FAILURE() << "no frame kept from before the menu " << menu << " came back";
    return {};
}

// A test that ends by itself: its verdict is logged, the single-test menu is back on it,
// and these rows were in its last frame.
[[nodiscard]] inline AssertionResult last_frame_shows(Phone& phone, int id, int verdict,
                                                      const std::vector<RowText>& rows) {
    AssertionResult ended = test_ended(phone, id, verdict);
    if (!ended) return ended;
    return frame_shows(last_frame(phone), rows);
}

// Whether a frame holds this text as a run of the grid, in this colour, on any row.
inline bool has_line(const std::vector<TextRun>& runs, const std::string& text, uint32_t color) {
    return std::any_of(runs.begin(), runs.end(), [&](const TextRun& r) {
        return r.on_grid && r.text == text && r.color == color;
    });
}

// The last frame of test `id`, which ends by itself within `seconds`: `verdict` logged,
// the single-test menu back, and a run on `row` matching `regex` in `color` in that
// frame (a failure of the test otherwise).
inline std::vector<TextRun> result_frame(Phone& phone, int id, int verdict, int row,
                                         const std::string& regex, uint32_t color,
                                         double seconds = kWait) {
    const std::string logged =
        R"(^\[show_phone_test_menu\] result=)" + std::to_string(verdict) + ", value=";
    if (!phone.wait_log(logged, seconds)) {
        ADD_FAILURE() << "no result=" << verdict << " logged\n" << dump(phone);
        return {};
    }
    const AssertionResult back = test_menu_on(phone, id);
    if (!back) {
        ADD_FAILURE() << back.message();
        return {};
    }
    std::vector<TextRun> frame = last_frame(phone);
    const std::regex re(regex);
    if (!std::any_of(frame.begin(), frame.end(), [&](const TextRun& r) {
            return r.on_grid && r.row == row && r.color == color && std::regex_search(r.text, re);
        }))
        ADD_FAILURE() << "no \"" << regex << "\" at row " << row << " of the test's last frame\n"
                      << dump(frame);
    return frame;
}

// Waits for a frame (the one on display or any after it) that shows all these rows.
[[nodiscard]] inline AssertionResult screen_shows(Phone& phone, const std::vector<RowText>& rows,
                                                  double seconds = kWait) {
    std::vector<TextRun> frame;
    const auto all_rows = [&](const std::vector<TextRun>& runs) {
        return static_cast<bool>(frame_shows(runs, rows));
    };
    if (phone.wait_frame(all_rows, seconds, &frame)) return AssertionSuccess();
    return AssertionFailure() << "no frame showed " << frame_shows(phone.text(), rows).message();
}

// Text `text` alone on `row`, in `color`, in a frame from the one on display on.
[[nodiscard]] inline AssertionResult row_shows(Phone& phone, int row, const std::string& text,
                                               uint32_t color, double seconds = kWait) {
    return screen_shows(phone, {{row, text, color}}, seconds);
}

// A grid row as text: each run placed at its column (the rows read so are ASCII, one
// column a character), blanks between.
inline std::string row_text(const std::vector<TextRun>& runs, int row) {
    std::vector<TextRun> on_row;
    for (const TextRun& r : runs)
        if (r.on_grid && r.row == row) on_row.push_back(r);
    std::sort(on_row.begin(), on_row.end(),
              [](const TextRun& a, const TextRun& b) { return a.col < b.col; });
    std::string line;
    for (const TextRun& r : on_row) {
        if (static_cast<int>(line.size()) < r.col) line.resize(static_cast<size_t>(r.col), ' ');
        line += r.text;
    }
    return line;
}

inline std::vector<uint32_t> row_colours(const std::vector<TextRun>& runs, int row) {
    std::vector<uint32_t> out;
    for (const TextRun& r : runs)
        if (r.on_grid && r.row == row) out.push_back(r.color);
    return out;
}

inline bool any_text(const std::vector<TextRun>& runs, const std::string& needle) {
    return std::any_of(runs.begin(), runs.end(),
                       [&](const TextRun& r) { return r.text.find(needle) != std::string::npos; });
}

// A finger along the four edges of the 480 x 854 screen, through every cell of the
// touch test's frame.
constexpr const char* kAroundTheEdges = "trace 10 5 10 845 470 845 470 5 10 5";

// Draws a finger stroke (a `trace` command) until the log says the touch test has taken
// it (a record matching `taken`, anywhere in the log). A stroke comes faster than a real
// panel reports, so a reader slowed down by a loaded machine may lose events, as a real
// one that falls behind does; a finger that goes round again fills the cells it missed.
[[nodiscard]] inline AssertionResult trace_until(Phone& phone, const std::string& stroke,
                                                 const std::string& taken) {
    for (int i = 0; i < 4; ++i) {
        std::string error;
        if (!phone.command(stroke, nullptr, &error))
            return AssertionFailure() << stroke << ": " << error;
        if (wait_logged(phone, taken, kWait / 3)) return AssertionSuccess();
    }
    return AssertionFailure() << "the touch test never logged " << taken << "\n" << dump(phone);
}

// The title of a frame (the bar's text) and whether its button bar offers a verdict.
inline std::string frame_title(const std::vector<TextRun>& runs, bool* prompt = nullptr) {
    std::string title;
    if (prompt) *prompt = false;
    for (const TextRun& run : runs) {
        if (run.on_grid) continue;
        if (run.y < 70)
            title = run.text;
        else if (run.text == "返回" && prompt)
            *prompt = true;
    }
    return title;
}

// Answers each verdict prompt of the whole-phone sequence with `answer`, one test after
// the other, until a frame titled `until` has shown (however briefly), looking at frames
// from *from on. Only a prompt on display is answered: one that is gone ended by itself.
[[nodiscard]] inline AssertionResult answer_prompts_until(Phone& phone, int answer,
                                                          const std::string& until,
                                                          uint64_t* from) {
    const auto titled = [&](const std::vector<TextRun>& runs) {
        return frame_title(runs) == until;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(4 * kWait);
    std::string answered;
    while (std::chrono::steady_clock::now() < end) {
        if (phone.wait_frame(titled, 0.05, nullptr, from)) return AssertionSuccess();
        bool prompt = false;
        const std::string title = frame_title(phone.text(), &prompt);
        if (prompt && title != answered) {
            if (!answer_prompt(phone, answer))
                return AssertionFailure() << "the prompt of " << title << " took no key";
            answered = title;
        }
    }
    return AssertionFailure() << "no screen " << until << "\n" << dump(phone);
}

// The whole-phone sequence from the root menu on its first item: the touch panel traced
// along its edges, the key test, every later test's verdict prompt answered with
// `answer`, then the result screen of the background tests, read from its last frame
// once the root menu is back.
inline std::vector<TextRun> whole_phone_result(Phone& phone, int answer) {
    if (!choose(phone, kRootAll) || !phone.wait_log(R"(^\[tp_thread\]tp width=)", kWait)) {
        ADD_FAILURE() << "no touch-panel test\n" << dump(phone);
        return {};
    }
    EXPECT_TRUE(trace_until(phone, kAroundTheEdges, "^rect_cnt=66$"));
    if (!phone.wait_text(2, "请分别点击如下按键：", kWhite, kWait)) {
        ADD_FAILURE() << "no key test\n" << dump(phone);
        return {};
    }
    for (int code : {KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_POWER, KEY_MENU, KEY_BACK, KEY_HOMEPAGE})
        EXPECT_TRUE(phone.press(code));
    uint64_t from = 0;
    AssertionResult step = answer_prompts_until(phone, answer, "- 多项测试结果", &from);
    if (step) step = root_menu_on(phone, kRootAll);
    if (!step) {
        ADD_FAILURE() << step.message();
        return {};
    }
    return last_frame(phone, kRootTitle);
}

// ---- The phone's commands and files ----

inline std::string command_out(Phone& phone, const std::string& line) {
    std::string out, error;
    EXPECT_TRUE(phone.command(line, &out, &error)) << line << ": " << error;
    return out;
}

inline std::vector<std::string> command_lines(Phone& phone, const std::string& line) {
    std::vector<std::string> lines;
    std::istringstream in(command_out(phone, line));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// One call of a phone tool: when it started (milliseconds) and its words, the name first.
struct ToolCallRecord {
    long ms = 0;
    std::string line;  // "tinymix -D 0 89 1"
};

// Start-up's background threads run tools of their own beside every test (the Wi-Fi
// scan's driver module, supplicant and client, the GPS vendor tool); those calls are
// not the test's.
inline bool startup_call(const std::string& line) {
    return line.rfind("wpa_", 0) == 0 || line.rfind("glgps ", 0) == 0 ||
           line.find("ittiam") != std::string::npos;
}

// The calls of the phone's tools (or of one tool) but start-up's.
inline std::vector<ToolCallRecord> tool_log(Phone& phone, const std::string& name = "") {
    std::vector<ToolCallRecord> calls;
    for (const std::string& line :
         command_lines(phone, name.empty() ? "tool-log" : "tool-log " + name)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos || startup_call(line.substr(space + 1))) continue;
        calls.push_back({atol(line.substr(0, space).c_str()), line.substr(space + 1)});
    }
    return calls;
}

// Every call of the phone's tools (or of one tool), start-up's too, without its time.
inline std::vector<std::string> tool_calls(Phone& phone, const std::string& name = "") {
    std::vector<std::string> calls;
    for (const std::string& line :
         command_lines(phone, name.empty() ? "tool-log" : "tool-log " + name)) {
        const size_t space = line.find(' ');
        if (space != std::string::npos) calls.push_back(line.substr(space + 1));
    }
    return calls;
}

inline std::vector<std::string> lines_of(const std::vector<ToolCallRecord>& calls) {
    std::vector<std::string> lines;
    for (const ToolCallRecord& c : calls) lines.push_back(c.line);
    return lines;
}

// One line of the modem's transcript.
struct ModemLine {
    long long ms = 0;
    std::string channel;  // "stty_w1", "stty_w4"
    std::string dir;      // ">>" the program wrote, "<<" the modem answered, "--" an event
    std::string text;
};

inline std::vector<ModemLine> modem_log(Phone& phone) {
    std::vector<ModemLine> lines;
    for (const std::string& line : command_lines(phone, "modem-log")) {
        std::istringstream words(line);
        ModemLine l;
        words >> l.ms >> l.channel >> l.dir;
        std::getline(words, l.text);
        if (!l.text.empty() && l.text[0] == ' ') l.text.erase(0, 1);
        lines.push_back(l);
    }
    return lines;
}

// The commands the program sent to the modem on a channel, in order ("": on every one).
inline std::vector<std::string> modem_commands(Phone& phone, const std::string& channel = "") {
    std::vector<std::string> out;
    for (const ModemLine& l : modem_log(phone))
        if (l.dir == ">>" && (channel.empty() || l.channel == channel)) out.push_back(l.text);
    return out;
}

// Sets keys of a section of the running phone's profile, for the pieces that read it
// at each use (the hardware modules at their start, the phone's tools at each call).
inline void edit_profile(Phone& phone, const std::string& section, const nlohmann::json& keys) {
    const std::string path = phone.root() + "/dev/.phonesim/profile.json";
    nlohmann::json doc;
    std::ifstream(path) >> doc;
    for (const auto& [key, value] : keys.items()) doc[section][key] = value;
    std::ofstream(path) << doc.dump(2);
}

// The stored verdict of a test as sqlite3 on the host reads it, "" when it has no row.
inline std::string stored(Phone& phone, const std::string& name) {
    const std::string cmd = "sqlite3 -batch '" + phone.root() + "/productinfo/engtest.db' " +
                            "\"SELECT value FROM factorytest WHERE name='" + name + "'\" 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The longest a Bluetooth run may take when no event of the module ever comes (the
// waits for the adapter, the discovery and its end), and what a loaded machine adds.
constexpr double kBtRunBound = 10 + 20 + 10 + 15;

// The start-up thread has scanned Wi-Fi and then Bluetooth.
[[nodiscard]] inline AssertionResult startup_scans_done(Phone& phone) {
    if (phone.wait_log("^==== eng_bt_wifi_end ====$", kBootWait + 2 * kBtRunBound))
        return AssertionSuccess();
    return AssertionFailure() << "start-up's scans did not end\n" << dump(phone);
}

// ---- A phone on a profile of the scenario's own ----

class ProfileScenario : public ::testing::Test {
  protected:
    // Boots on the base profile with these keys and waits for the root menu.
    void boot(const std::string& keys = "", const std::string& base = "default") {
        profile_ = std::make_unique<ProfileFile>(base, keys);
        PhoneOptions options;
        options.profile = profile_->path();
        phone_ = std::make_unique<Phone>(options);
        ASSERT_TRUE(scenario::boot(*phone_));
    }

    Phone& phone() { return *phone_; }

    std::unique_ptr<ProfileFile> profile_;
    std::unique_ptr<Phone> phone_;
};

}  // namespace scenario
