// What the radio scenarios share: a phone on a profile made for the scenario (the
// default phone with a few keys of its own), the start-up runs waited for, the single
// tests opened from the root menu, and the screen read row by row.
#pragma once

#include <gtest/gtest.h>
#include <linux/input.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "phone.h"

namespace radios {

using phonesim::Phone;
using phonesim::PhoneOptions;
using phonesim::TextRun;

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kBlue = 0x0000FF;
constexpr uint32_t kGreen = 0x00FF00;
constexpr uint32_t kSelected = 0x11090E;

// Upper bounds only: a sanitized build on a loaded machine is many times slower.
constexpr double kBootWait = 60;
constexpr double kWait = 30;
// The longest a Bluetooth run may take when no event of the module ever comes, and
// what a loaded machine adds.
constexpr double kBtRunBound = 10 + 20 + 10 + 15;

constexpr int TEST_BT_ITEM = 13;
constexpr int TEST_WIFI_ITEM = 14;

// A profile file of its own for each scenario: a base profile and the keys given.
class ScenarioProfile {
  public:
    ScenarioProfile(const std::string& base, const std::string& keys) {
        char path[] = "/tmp/radio-profileXXXXXX.json";
        int fd = mkstemps(path, 5);
        path_ = path;
        if (fd >= 0) close(fd);
        std::ofstream(path_) << "{\"base\": \"" << base << "\"" << (keys.empty() ? "" : ", ")
                             << keys << "}\n";
    }
    ~ScenarioProfile() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

inline std::string dump(Phone& phone) {
    std::string out;
    for (const TextRun& run : phone.text()) out += phonesim::format_text_run(run) + "\n";
    return out;
}

inline std::string regex_escape(const std::string& s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

// A grid row as text: each run placed at its column (the rows read here are ASCII, one
// column a character), blanks between.
inline std::string row_text(const std::vector<TextRun>& runs, int row) {
    std::string line;
    std::vector<TextRun> on_row;
    for (const TextRun& r : runs)
        if (r.on_grid && r.row == row) on_row.push_back(r);
    std::sort(on_row.begin(), on_row.end(),
              [](const TextRun& a, const TextRun& b) { return a.col < b.col; });
    for (const TextRun& r : on_row) {
        if (static_cast<int>(line.size()) < r.col) line.resize(static_cast<size_t>(r.col), ' ');
        line += r.text;
    }
    return line;
}

// The colours of a row's runs.
inline std::vector<uint32_t> row_colours(const std::vector<TextRun>& runs, int row) {
    std::vector<uint32_t> out;
    for (const TextRun& r : runs)
        if (r.on_grid && r.row == row) out.push_back(r.color);
    return out;
}

inline bool any_text(const std::vector<TextRun>& runs, const std::string& needle) {
    for (const TextRun& r : runs)
        if (r.text.find(needle) != std::string::npos) return true;
    return false;
}

// The records' texts (after "TAG : ") of the whole log that match, in order.
inline std::vector<std::string> records_matching(Phone& phone, const std::string& pattern) {
    std::regex re(pattern);
    std::vector<std::string> out;
    for (const std::string& line : phone.log_records()) {
        size_t sep = line.find(" : ");
        std::string text = sep == std::string::npos ? line : line.substr(sep + 3);
        if (std::regex_search(text, re)) out.push_back(text);
    }
    return out;
}

// The lines a phone-sim command prints.
inline std::vector<std::string> command_lines(Phone& phone, const std::string& command) {
    std::string out, error;
    EXPECT_TRUE(phone.command(command, &out, &error)) << command << ": " << error;
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < out.size();) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        lines.push_back(out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// The tool calls of the log without their time stamps ("wpa_cli -iwlan0 ... scan").
inline std::vector<std::string> tool_calls(Phone& phone) {
    std::vector<std::string> calls;
    for (const std::string& line : command_lines(phone, "tool-log")) {
        size_t sp = line.find(' ');
        if (sp != std::string::npos) calls.push_back(line.substr(sp + 1));
    }
    return calls;
}

class RadioScenario : public ::testing::Test {
  protected:
    // Boots on the scenario's profile and waits for the root menu.
    void boot(const std::string& keys = "", const std::string& base = "default") {
        profile_ = std::make_unique<ScenarioProfile>(base, keys);
        PhoneOptions options;
        options.profile = profile_->path();
        phone_ = std::make_unique<Phone>(options);
        ASSERT_TRUE(phone_->boot());
        wait_root_menu(0);
    }

    // The start-up thread has scanned Wi-Fi and then Bluetooth.
    void wait_startup_scans() {
        ASSERT_TRUE(phone_->wait_log("^==== eng_bt_wifi_end ====$", kBootWait + 2 * kBtRunBound))
            << dump(*phone_);
    }

    void wait_root_menu(int highlighted) {
        ASSERT_TRUE(phone_->wait_text("Velmora工厂测试", kBootWait)) << dump(*phone_);
        ASSERT_TRUE(phone_->wait_text(2 + highlighted, "^- |^< ", kSelected, kWait))
            << dump(*phone_);
    }

    // From the root menu with its first item highlighted: the single-test menu, then
    // up from its first item to the test (the list wraps round).
    void open_single_test(int item) {
        ASSERT_TRUE(phone_->press(KEY_VOLUMEDOWN));
        ASSERT_TRUE(phone_->press(KEY_POWER));
        ASSERT_TRUE(phone_->wait_text("手机测试项", kWait)) << dump(*phone_);
        ASSERT_TRUE(phone_->wait_text(2, "^- ", kSelected, kWait)) << dump(*phone_);
        for (int i = 16; i > item; --i) ASSERT_TRUE(phone_->press(KEY_VOLUMEUP));
        ASSERT_TRUE(phone_->wait_text(2 + item, "^- ", kSelected, kWait)) << dump(*phone_);
        ASSERT_TRUE(phone_->press(KEY_POWER));
    }

    // Waits for a line of the test's result screen and reads the whole screen at once:
    // the screen stays about a second before the menu returns.
    std::vector<TextRun> result_screen(int row, const std::string& regex, uint32_t colour,
                                       double seconds = kWait) {
        if (!phone_->wait_text(row, regex, colour, seconds)) {
            ADD_FAILURE() << "no \"" << regex << "\" at row " << row << "\n" << dump(*phone_);
            return {};
        }
        return phone_->text();
    }

    // A screen the program leaves at once, without a pause: the single-test menu that
    // follows is drawn with one flip, which leaves that screen on the other page.
    std::vector<TextRun> screen_left_for_the_menu(int item) {
        if (!phone_->wait_text(2 + item, "^- ", kSelected, kWait)) {
            ADD_FAILURE() << "the menu is not back\n" << dump(*phone_);
            return {};
        }
        return phonesim::read_screen_text(phone_->page_image(phone_->pan_page() == 0 ? 1 : 0));
    }

    // The whole-phone sequence from the root menu (its first item highlighted): the
    // touch panel traced along its edges, the key test, every later test's verdict
    // prompt left with the back key, then the
    // result screen of the background tests, read once the root menu is back. Returns
    // the result screen's lines with their colours.
    std::map<std::string, uint32_t> whole_phone_lines() {
        std::map<std::string, uint32_t> lines;
        EXPECT_TRUE(phone_->press(KEY_POWER));
        if (!phone_->wait_log(R"(^\[tp_thread\]tp width=)", kWait)) {
            ADD_FAILURE() << "no touch-panel test\n" << dump(*phone_);
            return lines;
        }
        EXPECT_TRUE(phone_->command("trace 10 5 10 845 470 845 470 5 10 5"));
        if (!phone_->wait_text(2, "请分别点击如下按键：", kWhite, kWait)) {
            ADD_FAILURE() << "no key test\n" << dump(*phone_);
            return lines;
        }
        for (int code : {KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_POWER, KEY_MENU, KEY_BACK, KEY_HOMEPAGE})
            EXPECT_TRUE(phone_->press(code));
        std::string answered;
        bool results = false;
        for (int i = 0; i < kWait * 20 && !results; ++i) {
            std::string title;
            bool prompt = false;
            for (const TextRun& run : phone_->text()) {
                if (run.on_grid) continue;
                if (run.y < 70) {
                    title = run.text;
                } else if (run.text == "返回") {
                    prompt = true;
                }
            }
            results = title == "- 多项测试结果";
            if (prompt && title != answered) {
                EXPECT_TRUE(phone_->press(KEY_BACK));
                answered = title;
            }
            usleep(50000);
        }
        if (!results) {
            ADD_FAILURE() << "no result screen\n" << dump(*phone_);
            return lines;
        }
        // The result screen stays a second; the root menu's one flip leaves it on the
        // other page.
        wait_root_menu(0);
        for (const TextRun& r :
             phonesim::read_screen_text(phone_->page_image(phone_->pan_page() == 0 ? 1 : 0))) {
            if (r.on_grid && r.row >= 3) lines[r.text] = r.color;
        }
        return lines;
    }

    Phone& phone() { return *phone_; }

    std::unique_ptr<ScenarioProfile> profile_;
    std::unique_ptr<Phone> phone_;
};

}  // namespace radios
