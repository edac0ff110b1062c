// What the modem's scenarios share: a phone brought up to its root menu with the
// start-up worker's result in the log, the way into a single test, the commands the
// modem received, and a stored verdict.
#pragma once

#include <gtest/gtest.h>
#include <linux/input.h>
#include <stdio.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "phone.h"

namespace modem_scenario {

using phonesim::Phone;
using phonesim::PhoneOptions;

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kGreen = 0x00FF00;
constexpr uint32_t kSelected = 0x11090E;

// Upper bounds for a sanitized build on a loaded machine; waits end when their
// condition holds.
constexpr double kBootWait = 60;
constexpr double kWait = 30;

inline std::string screen_dump(Phone& phone) {
    std::string out;
    for (const auto& run : phone.text()) out += phonesim::format_text_run(run) + "\n";
    return out;
}

// A phone with these "modem" keys (a JSON object; empty: the default modem) and
// further top-level overrides.
inline PhoneOptions modem_options(const std::string& modem_json,
                                  std::vector<std::string> more = {}) {
    PhoneOptions options;
    if (!modem_json.empty()) options.overrides.push_back("modem=" + modem_json);
    for (const std::string& o : more) options.overrides.push_back(o);
    return options;
}

inline void wait_root_menu(Phone& phone, int highlighted) {
    ASSERT_TRUE(phone.wait_text("Velmora工厂测试", kBootWait)) << screen_dump(phone);
    ASSERT_TRUE(phone.wait_text(2 + highlighted, "^- |^< ", kSelected, kWait))
        << screen_dump(phone);
}

inline void wait_test_menu(Phone& phone, int highlighted) {
    ASSERT_TRUE(phone.wait_text("手机测试项", kWait)) << screen_dump(phone);
    ASSERT_TRUE(phone.wait_text(2 + highlighted, "^- |^< ", kSelected, kWait))
        << screen_dump(phone);
}

// Boots and waits for the root menu and for the start-up worker's last word, a
// line of the log matching worker_done.
inline void boot_phone(Phone& phone, const std::string& worker_done = "^s_sim_state = ") {
    ASSERT_TRUE(phone.boot());
    ASSERT_TRUE(phone.wait_log(worker_done, kBootWait)) << "the start-up worker did not end";
    wait_root_menu(phone, 0);
}

inline void choose(Phone& phone, int index) {
    for (int i = 0; i < index; ++i) ASSERT_TRUE(phone.press(KEY_VOLUMEDOWN));
    ASSERT_TRUE(phone.press(KEY_POWER));
}

// From the root menu with the first item highlighted into the single test of that id.
inline void open_single_test(Phone& phone, int id) {
    choose(phone, 1);
    wait_test_menu(phone, 0);
    choose(phone, id);
}

struct ModemLine {
    long long ms;
    std::string channel;  // "stty_w1", "stty_w4"
    std::string dir;      // ">>" the program wrote, "<<" the modem answered, "--" an event
    std::string text;
};

inline std::vector<ModemLine> modem_log(Phone& phone) {
    std::string out, error;
    EXPECT_TRUE(phone.command("modem-log", &out, &error)) << error;
    std::vector<ModemLine> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        ModemLine l;
        words >> l.ms >> l.channel >> l.dir;
        std::getline(words, l.text);
        if (!l.text.empty() && l.text[0] == ' ') l.text.erase(0, 1);
        lines.push_back(l);
    }
    return lines;
}

// The commands the program sent on a channel, in order ("" for every channel).
inline std::vector<std::string> modem_commands(Phone& phone, const std::string& channel = "") {
    std::vector<std::string> out;
    for (const ModemLine& l : modem_log(phone)) {
        if (l.dir == ">>" && (channel.empty() || l.channel == channel)) out.push_back(l.text);
    }
    return out;
}

inline int count_of(const std::vector<std::string>& list, const std::string& item) {
    int n = 0;
    for (const std::string& s : list) n += s == item;
    return n;
}

// The stored verdict of a test, as sqlite3 on the host reads it ("" when no row).
inline std::string stored_verdict(Phone& phone, const std::string& name) {
    std::string cmd = "sqlite3 -batch '" + phone.root() +
                      "/productinfo/engtest.db' \"SELECT value FROM factorytest WHERE name='" +
                      name + "'\" 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Log records whose text matches the regex.
inline int log_count(Phone& phone, const std::string& regex) {
    std::regex re(regex);
    int n = 0;
    for (const std::string& line : phone.log_records()) n += std::regex_search(line, re);
    return n;
}

}  // namespace modem_scenario
