// The emulated event devices as the program meets them: the identity ioctls through
// the shim, two descriptors on one node, and taps on the board's virtual keys
// turning into keys in the unchanged program under both multi-touch protocols.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "phone.h"

namespace phonesim {
namespace {

const std::string kProbe = std::string(FT_DRIVER_DIR) + "/driver_input_probe";

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool contains_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(EventNodes, AnswerNameAndAxisRequestsFromTheProfile) {
    Phone phone("default");
    ASSERT_EQ(phone.exec({kProbe, "/data/probe.txt"}), 0);
    const std::string report = read_text(phone.root() + "/data/probe.txt");
    const char* expected[] = {
        "event0 name 12 sprd-keypad",
        "event0 name4 4 sprd####",  // cut to the buffer, without a terminator, as evdev does
        "event0 abs 0x35 errno=22",  // a keypad has no axes
        "event1 name 13 focaltech_ts",
        "event1 abs 0x35 0 479",
        "event1 abs 0x36 0 853",
        "event1 version 0x10001",
        "event1 grab errno=25",  // requests the devices do not know
        "event2 name 17 headset-keyboard",
        "event3 name 13 sprd-jogball",
    };
    for (const char* line : expected) EXPECT_TRUE(contains_line(report, line)) << line << "\n" << report;
}

TEST(EventNodes, TwoOpensOfOneNodeBothSeeAKeyPress) {
    Phone phone("default");
    ASSERT_EQ(phone.exec({"/usr/bin/true"}), 0);  // the phone root exists from here on
    int status = -1;
    std::thread run([&] { status = phone.exec({kProbe, "/data/probe.txt", "event0"}); });
    const std::string ready = phone.root() + "/data/probe.txt.ready";
    struct stat st;
    for (int i = 0; i < 500 && stat(ready.c_str(), &st) != 0; ++i) usleep(20000);
    EXPECT_TRUE(phone.press(KEY_POWER));
    run.join();
    ASSERT_EQ(status, 0);
    const std::string report = read_text(phone.root() + "/data/probe.txt");
    const std::string size = std::to_string(sizeof(input_event));
    for (const char* fd : {"a", "b"}) {
        EXPECT_TRUE(contains_line(report, std::string(fd) + " read " + size + " 1 116 1")) << report;
        EXPECT_TRUE(contains_line(report, std::string(fd) + " read " + size + " 0 0 0")) << report;
    }
    EXPECT_TRUE(contains_line(report, "nonblocking errno=11")) << report;
}

// The keys the program takes, in order, from its own log.
std::vector<int> keys_taken(Phone& phone) {
    std::vector<int> keys;
    const std::regex key_line(R"(\[ui_wait_key\]: key=(\d+))");
    for (const std::string& line : phone.log_records()) {
        std::smatch m;
        if (std::regex_search(line, m, key_line)) keys.push_back(std::stoi(m[1]));
    }
    return keys;
}

class VirtualKeys : public ::testing::TestWithParam<const char*> {};

TEST_P(VirtualKeys, TapsBelowTheDisplayAreTheBoardKeys) {
    Phone phone(GetParam());
    ASSERT_TRUE(phone.boot());
    ASSERT_TRUE(phone.wait_log("=== show test result ===", 10));
    // The event thread opens the devices during start-up; tap the menu key until the
    // program takes it.
    bool taken = false;
    for (int i = 0; i < 40 && !taken; ++i) {
        ASSERT_TRUE(phone.touch(80, 900));
        taken = phone.wait_log(R"(\[ui_wait_key\]: key=139)", 0.25);
    }
    ASSERT_TRUE(taken);
    ASSERT_TRUE(phone.touch(240, 900));
    ASSERT_TRUE(phone.wait_log(R"(\[ui_wait_key\]: key=172)", 5));
    // Inside the display a tap is no key; a stroke ends on the key it is lifted over.
    ASSERT_TRUE(phone.touch(240, 400));
    ASSERT_TRUE(phone.input().swipe(80, 900, 400, 900, 100));
    ASSERT_TRUE(phone.wait_log(R"(\[ui_wait_key\]: key=158)", 5));
    ASSERT_TRUE(phone.press(KEY_VOLUMEDOWN));
    ASSERT_TRUE(phone.wait_log(R"(\[ui_wait_key\]: key=114)", 5));

    std::vector<int> keys = keys_taken(phone);
    // After the last of the menu-key taps of the start.
    auto after_menu = std::find(keys.rbegin(), keys.rend(), KEY_MENU).base();
    ASSERT_NE(after_menu, keys.begin());
    EXPECT_EQ(std::vector<int>(after_menu, keys.end()),
              (std::vector<int>{KEY_HOMEPAGE, KEY_BACK, KEY_VOLUMEDOWN}));
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, VirtualKeys, ::testing::Values("default", "touch-b"));

}  // namespace
}  // namespace phonesim
