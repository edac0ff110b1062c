// The program of preset liblog on the emulated phone: its log records go through the
// platform's liblog (on this host, liblog's standard-error sink at its default of
// information and above) and its properties through libcutils' property_get, which
// the host's own reader answers from the phone's property files.
#include "host/phone.h"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

namespace {

using phonesim::Phone;

constexpr double kWait = 30;
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kSelected = 0x11090E;
constexpr int kRootVersion = 3;

std::string stderr_dump(Phone& phone) {
    std::string out;
    for (const std::string& line : phone.other_lines()) out += line + "\n";
    return out;
}

std::string screen_dump(Phone& phone) {
    std::string out;
    for (const auto& run : phone.text()) out += phonesim::format_text_run(run) + "\n";
    return out;
}

// Waits for a line of the program's standard error that matches.
bool wait_stderr(Phone& phone, const std::regex& re, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        for (const std::string& line : phone.other_lines())
            if (std::regex_search(line, re)) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(LiblogPhone, BootsLogsThroughLiblogAndReadsItsProperties) {
    Phone phone;
    ASSERT_TRUE(phone.boot());
    ASSERT_TRUE(phone.wait_text("Velmora工厂测试", kWait)) << screen_dump(phone);
    ASSERT_TRUE(phone.wait_text(2, "^- ", kSelected, kWait)) << screen_dump(phone);

    // liblog's own layout: tag, priority letter, date, time, process and thread. The
    // virtual-key file is read at the panel's first event and said so at information
    // priority, one of the program's few records above debug. The start-up's commands
    // share the program's standard error and may write half a line of their own before
    // the record, so the record is looked for anywhere in a line.
    ASSERT_TRUE(phone.touch(240, 400));
    EXPECT_TRUE(wait_stderr(
        phone,
        std::regex(
            R"((^|: )FACTORY I \d\d-\d\d \d\d:\d\d:\d\d +\d+ +\d+ \[Touch\] Loading virtual keys file: /sys/board_properties/virtualkeys\.)"),
        kWait))
        << stderr_dump(phone);
    // Nothing reaches the phone's log device: the host's own sink is not in this build.
    EXPECT_TRUE(phone.log_records().empty());

    // The release and the build description come through property_get.
    for (int i = 0; i < kRootVersion; ++i) ASSERT_TRUE(phone.press(KEY_VOLUMEDOWN));
    ASSERT_TRUE(phone.press(KEY_POWER));
    EXPECT_TRUE(phone.wait_text(3, "^Android 4\\.4\\.4$", kWhite, kWait)) << screen_dump(phone);
    EXPECT_TRUE(phone.wait_text("^velmora-user", kWait)) << screen_dump(phone);
}

}  // namespace
