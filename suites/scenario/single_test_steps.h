// What the scenarios of single tests share: a phone booted to its root menu, the way
// into an item of the single-test menu, the stored verdicts and the phone's commands.
#pragma once

#include <gtest/gtest.h>
#include <linux/input.h>
#include <stdio.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "phone.h"

namespace single_test {

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kGreen = 0x00FF00;
constexpr uint32_t kSelected = 0x11090E;

// Upper bounds for a sanitized build on a loaded machine; waits end as soon as they can.
constexpr double kBootWait = 30;
constexpr double kWait = 20;

constexpr int kRootAll = 0;
constexpr int kRootSingle = 1;

inline std::string dump(phonesim::Phone& phone) {
    std::string out;
    for (const auto& run : phone.text()) out += phonesim::format_text_run(run) + "\n";
    return out;
}

inline std::string escape(const std::string& s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

// The root menu is up, with every verdict loaded, and takes keys.
inline void wait_root_menu(phonesim::Phone& phone, int highlighted) {
    ASSERT_TRUE(phone.wait_text("Velmora工厂测试", kBootWait)) << dump(phone);
    ASSERT_TRUE(phone.wait_text(2 + highlighted, "^- |^< ", kSelected, kWait)) << dump(phone);
}

inline void boot(phonesim::Phone& phone) {
    ASSERT_TRUE(phone.boot());
    ASSERT_TRUE(phone.wait_log(R"(^<14>-TEST_WIFI,)", kBootWait)) << dump(phone);
    wait_root_menu(phone, 0);
}

inline void wait_test_menu(phonesim::Phone& phone, int highlighted) {
    ASSERT_TRUE(phone.wait_text("手机测试项", kWait)) << dump(phone);
    ASSERT_TRUE(phone.wait_text(2 + highlighted, "^- |^< ", kSelected, kWait)) << dump(phone);
}

// Moves the highlight down `steps` items and selects.
inline void choose(phonesim::Phone& phone, int steps) {
    for (int i = 0; i < steps; ++i) ASSERT_TRUE(phone.press(KEY_VOLUMEDOWN));
    ASSERT_TRUE(phone.press(KEY_POWER));
}

// From the root menu into the single-test menu's item `id`.
inline void open_single_test(phonesim::Phone& phone, int id) {
    choose(phone, kRootSingle);
    wait_test_menu(phone, 0);
    choose(phone, id);
}

// After a test: the single-test menu is back with the test highlighted; back to the root.
inline void leave_single_test(phonesim::Phone& phone, int id) {
    wait_test_menu(phone, id);
    ASSERT_TRUE(phone.press(KEY_BACK));
    wait_root_menu(phone, kRootSingle);
    // The root menu keeps its highlight; put it back on the first item.
    ASSERT_TRUE(phone.press(KEY_VOLUMEUP));
    wait_root_menu(phone, 0);
}

// The single-test menu logged the test's verdict and is back, on the test's item.
inline void expect_result(phonesim::Phone& phone, int id, int verdict) {
    EXPECT_TRUE(phone.wait_log(
        R"(^\[show_phone_test_menu\] result=)" + std::to_string(verdict) + ",", kWait))
        << dump(phone);
    wait_test_menu(phone, id);
}

struct FrameRow {
    int row;
    std::string text;
    uint32_t color;
};

// A test that ends by itself shows its last frame for about a second before the menu
// returns: once the single-test menu is back (one flip), that frame is on the other
// page and is read from there, so a slow machine cannot miss it.
inline void expect_last_frame(phonesim::Phone& phone, int id, int verdict,
                              const std::vector<FrameRow>& rows) {
    expect_result(phone, id, verdict);
    const std::vector<phonesim::TextRun> runs = phone.hidden_text();
    std::string seen;
    for (const phonesim::TextRun& run : runs) seen += phonesim::format_text_run(run) + "\n";
    for (const FrameRow& want : rows) {
        bool found = false;
        for (const phonesim::TextRun& run : runs)
            found = found || (run.on_grid && run.row == want.row && run.text == want.text &&
                              run.color == want.color);
        EXPECT_TRUE(found) << "row " << want.row << " \"" << want.text
                           << "\" not in the test's last frame\n"
                           << seen;
    }
}

// Answers the verdict prompt once it waits. The prompt empties the key queue when it
// starts, so a key given before that is lost: KEY_UP, which the prompt ignores, is given
// until the prompt has taken one, and from then on every key reaches it.
inline bool answer_prompt(phonesim::Phone& phone, int key) {
    for (int i = 0; i < 2 * static_cast<int>(kWait); ++i) {
        if (!phone.press(KEY_UP)) return false;
        if (phone.wait_log(R"(^\[ui_wait_key\]: key=103$)", 0.5)) return phone.press(key);
    }
    return false;
}

// Passes every verdict prompt that comes until the screen shows `text` (the whole-phone
// sequence's result screen, say). Keys given between prompts wait for the next prompt,
// which drops them.
inline bool pass_prompts_until(phonesim::Phone& phone, const std::string& text) {
    for (int i = 0; i < 10 * static_cast<int>(kWait); ++i) {
        if (phone.wait_text(text, 0)) return true;
        if (!phone.press(KEY_UP)) return false;
        if (phone.wait_log(R"(^\[ui_wait_key\]: key=103$)", 0.3) && !phone.press(KEY_MENU))
            return false;
    }
    return false;
}

// The stored verdict of a test, "" when it has no row.
inline std::string stored(phonesim::Phone& phone, const std::string& name) {
    std::string cmd = "sqlite3 -batch '" + phone.root() + "/productinfo/engtest.db' " +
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

// A phone-sim command's output lines; a failed command fails the test.
inline std::vector<std::string> command_lines(phonesim::Phone& phone, const std::string& line) {
    std::string out, error;
    EXPECT_TRUE(phone.command(line, &out, &error)) << line << ": " << error;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Log records from record `first` on whose text (after "TAG : ") matches.
inline int log_count(phonesim::Phone& phone, const std::string& pattern, size_t first) {
    std::regex re(pattern);
    std::vector<std::string> records = phone.log_records();
    int n = 0;
    for (size_t i = first; i < records.size(); ++i) {
        size_t text = records[i].find(" : ");
        text = text == std::string::npos ? 0 : text + 3;
        n += std::regex_search(records[i].begin() + static_cast<long>(text), records[i].end(), re)
                 ? 1
                 : 0;
    }
    return n;
}

}  // namespace single_test
