// What the suites of single tests share: the way from the root menu to a test of the
// single-test menu, the verdict the menu logs for it, and the phone's tool log.
#pragma once

#include <gtest/gtest.h>
#include <linux/input.h>
#include <stdlib.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "phone.h"

namespace single_test {

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kGreen = 0x00FF00;
constexpr uint32_t kSelected = 0x11090E;  // text of the highlighted menu item

// Upper bounds for a sanitized build on a loaded machine; waits end as soon as they can.
constexpr double kBootWait = 60;
constexpr double kWait = 30;

inline phonesim::PhoneOptions with(const std::vector<std::string>& overrides) {
    phonesim::PhoneOptions options;
    options.overrides = overrides;
    return options;
}

inline std::string dump(phonesim::Phone& phone) {
    std::string out;
    for (const auto& run : phone.text()) out += phonesim::format_text_run(run) + "\n";
    return out;
}

// The single-test menu is up with item `id` highlighted and takes keys.
inline ::testing::AssertionResult test_menu_on(phonesim::Phone& phone, int id) {
    if (!phone.wait_text("手机测试项", kWait))
        return ::testing::AssertionFailure() << "no single-test menu\n" << dump(phone);
    if (!phone.wait_text(2 + id, "^- |^< ", kSelected, kWait))
        return ::testing::AssertionFailure() << "item " << id << " not highlighted\n"
                                             << dump(phone);
    return ::testing::AssertionSuccess();
}

// From a freshly booted phone's root menu into the single-test menu.
inline ::testing::AssertionResult open_test_menu(phonesim::Phone& phone) {
    // Start-up has loaded every verdict once the report's last line is logged.
    if (!phone.wait_log(R"(^<14>-TEST_WIFI,)", kBootWait) ||
        !phone.wait_text(2, "^- 手机整机测试$", kSelected, kBootWait))
        return ::testing::AssertionFailure() << "no root menu\n" << dump(phone);
    if (!phone.press(KEY_VOLUMEDOWN) || !phone.press(KEY_POWER))
        return ::testing::AssertionFailure() << "keys not sent";
    return test_menu_on(phone, 0);
}

// Runs test `id` from the single-test menu, whose highlight is on `from`.
inline ::testing::AssertionResult start_test(phonesim::Phone& phone, int id, int from = 0) {
    for (int i = from; i < id; ++i) {
        if (!phone.press(KEY_VOLUMEDOWN)) return ::testing::AssertionFailure() << "key not sent";
    }
    if (!phone.press(KEY_POWER)) return ::testing::AssertionFailure() << "key not sent";
    return ::testing::AssertionSuccess();
}

// The verdict the single-test menu logged for the run that just ended.
inline ::testing::AssertionResult verdict_logged(phonesim::Phone& phone, int verdict) {
    if (phone.wait_log(
            R"(^\[show_phone_test_menu\] result=)" + std::to_string(verdict) + ", value=", kWait))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no result=" << verdict << " logged\n" << dump(phone);
}

// Whether any log record of the phone so far has a text (after "TAG : ") that matches.
inline bool logged(phonesim::Phone& phone, const std::string& pattern) {
    const std::regex re(pattern);
    for (const std::string& record : phone.log_records()) {
        const size_t colon = record.find(" : ");
        if (colon != std::string::npos && std::regex_search(record.substr(colon + 3), re))
            return true;
    }
    return false;
}

// One call of a phone tool: when it started (milliseconds since boot) and its words,
// the name first.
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

inline std::vector<ToolCallRecord> tool_log(phonesim::Phone& phone, const std::string& name = "") {
    std::string out, error;
    std::vector<ToolCallRecord> calls;
    if (!phone.command(name.empty() ? "tool-log" : "tool-log " + name, &out, &error)) {
        ADD_FAILURE() << "tool-log: " << error;
        return calls;
    }
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        if (startup_call(line.substr(space + 1))) continue;
        calls.push_back({atol(line.substr(0, space).c_str()), line.substr(space + 1)});
    }
    return calls;
}

inline std::vector<std::string> lines_of(const std::vector<ToolCallRecord>& calls) {
    std::vector<std::string> lines;
    for (const ToolCallRecord& c : calls) lines.push_back(c.line);
    return lines;
}

inline std::string command_out(phonesim::Phone& phone, const std::string& line) {
    std::string out, error;
    EXPECT_TRUE(phone.command(line, &out, &error)) << line << ": " << error;
    return out;
}

inline std::string regex_escape(const std::string& s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

// Text `text` alone on `row`, in `color`.
inline ::testing::AssertionResult row_shows(phonesim::Phone& phone, int row,
                                            const std::string& text, uint32_t color,
                                            double seconds = kWait) {
    if (phone.wait_text(row, "^" + regex_escape(text) + "$", color, seconds))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "row " << row << " never showed \"" << text << "\"\n"
                                         << dump(phone);
}

struct RowText {
    int row;
    std::string text;
    uint32_t color;
};

// All of these rows at once on one screen: each text alone on its row, in its colour.
inline ::testing::AssertionResult screen_shows(phonesim::Phone& phone,
                                               const std::vector<RowText>& rows,
                                               double seconds = kWait) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<phonesim::TextRun> runs;
    for (;;) {
        runs = phone.text();
        size_t matched = 0;
        for (const RowText& want : rows) {
            for (const phonesim::TextRun& r : runs) {
                if (r.on_grid && r.row == want.row && r.text == want.text &&
                    r.color == want.color) {
                    ++matched;
                    break;
                }
            }
        }
        if (matched == rows.size()) return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "the screen never showed together:\n";
    for (const RowText& want : rows)
        failure << "  row " << want.row << " \"" << want.text << "\"\n";
    failure << "last screen:\n";
    for (const auto& run : runs) failure << phonesim::format_text_run(run) << "\n";
    return failure;
}

}  // namespace single_test
