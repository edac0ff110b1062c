// What the scenarios of single tests share: booting to the root menu, opening a test
// of the single-test menu, the verdict it stored and the records of the current run.
#pragma once

#include <gtest/gtest.h>
#include <linux/input.h>
#include <stdio.h>

#include <regex>
#include <string>
#include <vector>

#include "phone.h"

namespace single_tests {

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kGreen = 0x00FF00;
constexpr uint32_t kBarText = 0xEBD6E4;
constexpr uint32_t kSelected = 0x11090E;  // text of the highlighted menu item

// Upper bounds for a sanitized build on a loaded machine; waits end as soon as what
// they wait for is there.
constexpr double kBootWait = 60;
constexpr double kWait = 30;

inline std::string screen_text(phonesim::Phone& phone) {
    std::string out;
    for (const auto& run : phone.text()) out += phonesim::format_text_run(run) + "\n";
    return out;
}

// Boots and waits until the root menu takes keys.
inline void boot_to_root_menu(phonesim::Phone& phone) {
    ASSERT_TRUE(phone.boot());
    ASSERT_TRUE(phone.wait_log(R"(^<14>-TEST_WIFI,)", kBootWait)) << screen_text(phone);
    ASSERT_TRUE(phone.wait_text(2, "^- 手机整机测试$", kSelected, kWait)) << screen_text(phone);
}

// Moves the highlight down from the top item and selects.
inline void choose(phonesim::Phone& phone, int index) {
    for (int i = 0; i < index; ++i) ASSERT_TRUE(phone.press(KEY_VOLUMEDOWN));
    ASSERT_TRUE(phone.press(KEY_POWER));
}

inline void wait_test_menu(phonesim::Phone& phone, int highlighted) {
    ASSERT_TRUE(phone.wait_text("手机测试项", kWait)) << screen_text(phone);
    ASSERT_TRUE(phone.wait_text(2 + highlighted, "^- |^< ", kSelected, kWait))
        << screen_text(phone);
}

// From the root menu: the single-test menu, then its item `id`.
inline void open_single_test(phonesim::Phone& phone, int id) {
    choose(phone, 1);
    wait_test_menu(phone, 0);
    choose(phone, id);
}

// The single-test menu logged the test's verdict and is back on its item.
inline void expect_result(phonesim::Phone& phone, int id, int verdict) {
    EXPECT_TRUE(phone.wait_log(
        R"(^\[show_phone_test_menu\] result=)" + std::to_string(verdict) + ",", kWait))
        << screen_text(phone);
    wait_test_menu(phone, id);
}

// The value stored for a test in the phone's database, as sqlite3 prints it.
inline std::string stored(phonesim::Phone& phone, const char* name) {
    const std::string cmd = "sqlite3 -batch '" + phone.root() +
                            "/productinfo/engtest.db' \"SELECT value FROM factorytest WHERE "
                            "name='" +
                            name + "'\" 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Log records of the program's current run whose text matches.
inline int log_count(phonesim::Phone& phone, const std::string& pattern) {
    const std::regex re(pattern);
    int n = 0;
    for (const std::string& record : phone.log_records()) {
        if (record.find("==== factory test start ====") != std::string::npos) n = 0;
        const size_t text = record.find(": ");
        if (text != std::string::npos && std::regex_search(record.substr(text + 2), re)) ++n;
    }
    return n;
}

// Output of a phone-sim command, which must succeed.
inline std::string command(phonesim::Phone& phone, const std::string& line) {
    std::string out, error;
    EXPECT_TRUE(phone.command(line, &out, &error)) << line << ": " << error;
    return out;
}

}  // namespace single_tests
