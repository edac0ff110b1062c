// The emulated event devices as the program meets them: the identity ioctls through
// the shim, two descriptors on one node, and taps on the board's virtual keys
// turning into keys in the unchanged program under both multi-touch protocols.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_path.h"
#include "host/phone.h"

namespace phonesim {
namespace {

const std::string kProbe = driver_path("driver_input_probe");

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
        "event0 name 10 vlmr-keys",
        "event0 name4 4 vlmr####",   // cut to the buffer, without a terminator, as evdev does
        "event0 abs 0x35 errno=22",  // a keypad has no axes
        "event1 name 13 focaltech_ts",
        "event1 abs 0x35 0 479",
        "event1 abs 0x36 0 853",
        "event1 version 0x10001",
        "event1 grab errno=25",  // requests the devices do not know
        "event2 name 17 headset-keyboard",
        "event3 name 10 vlmr-ball",
    };
    for (const char* line : expected)
        EXPECT_TRUE(contains_line(report, line)) << line << "\n" << report;
}

TEST(EventNodes, TwoOpensOfOneNodeBothSeeAKeyPress) {
    Phone phone("default");
    ASSERT_EQ(phone.exec({"/usr/bin/true"}), 0);  // the phone root exists from here on
    int status = -1;
    std::thread run([&] { status = phone.exec({kProbe, "/data/probe.txt", "event0"}); });
    const std::string ready = phone.root() + "/data/probe.txt.ready";
    struct stat st;
    for (int i = 0; i < 3000 && stat(ready.c_str(), &st) != 0; ++i) usleep(20000);
    EXPECT_EQ(stat(ready.c_str(), &st), 0) << "the probe did not get ready";
    EXPECT_TRUE(phone.press(KEY_POWER));
    run.join();
    ASSERT_EQ(status, 0);
    const std::string report = read_text(phone.root() + "/data/probe.txt");
    const std::string size =
        std::to_string(driver_arm32() ? kInputEventSize32 : sizeof(input_event));
    for (const char* fd : {"a", "b"}) {
        EXPECT_TRUE(contains_line(report, std::string(fd) + " read " + size + " 1 116 1"))
            << report;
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

// Upper bounds only: a sanitized build on a loaded machine is many times slower.
constexpr double kBootSeconds = 60;
constexpr double kStepSeconds = 30;

class VirtualKeys : public ::testing::TestWithParam<const char*> {};

TEST_P(VirtualKeys, TapsBelowTheDisplayAreTheBoardKeys) {
    Phone phone(GetParam());
    ASSERT_TRUE(phone.boot());
    // The root menu empties the queue before it is drawn: from here on every key counts.
    ASSERT_TRUE(phone.wait_text("Velmora", kBootSeconds));
    ASSERT_TRUE(phone.touch(80, 900));
    ASSERT_TRUE(phone.wait_log(R"(\[ui_wait_key\]: key=139)", kStepSeconds));
    ASSERT_TRUE(phone.touch(240, 900));
    ASSERT_TRUE(phone.wait_log(R"(\[ui_wait_key\]: key=172)", kStepSeconds));
    // Inside the display a tap is no key; a stroke ends on the key it is lifted over.
    ASSERT_TRUE(phone.touch(240, 400));
    ASSERT_TRUE(phone.input().swipe(80, 900, 400, 900, 100));
    ASSERT_TRUE(phone.wait_log(R"(\[ui_wait_key\]: key=158)", kStepSeconds));
    ASSERT_TRUE(phone.press(KEY_VOLUMEDOWN));
    ASSERT_TRUE(phone.wait_log(R"(\[ui_wait_key\]: key=114)", kStepSeconds));

    EXPECT_EQ(keys_taken(phone),
              (std::vector<int>{KEY_MENU, KEY_HOMEPAGE, KEY_BACK, KEY_VOLUMEDOWN}));
    // The key file was read once, when the panel's first event came, and said so at
    // information priority.
    int loads = 0;
    for (const std::string& line : phone.log_records()) {
        if (line.find("[Touch] Loading virtual keys file: "
                      "/sys/board_properties/virtualkeys.focaltech_ts") == std::string::npos)
            continue;
        ++loads;
        EXPECT_NE(line.find(" I FACTORY"), std::string::npos) << line;
    }
    EXPECT_EQ(loads, 1);
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, VirtualKeys, ::testing::Values("default", "touch-b"));

// The default phone with its touch panel changed by edit.
PhoneOptions panel_changed(const std::function<void(nlohmann::json&)>& edit) {
    Profile profile;
    std::string error;
    EXPECT_TRUE(load_profile("default", &profile, &error)) << error;
    nlohmann::json input = profile.raw["input"];
    for (nlohmann::json& device : input)
        if (device["kind"] == "touch") edit(device);
    PhoneOptions options;
    options.overrides = {"input=" + input.dump()};
    return options;
}

TEST(VirtualKeysMissing, APanelWithoutNameOrKeyFileGivesNoKeys) {
    const struct {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        const char* log;  // a regex
    } cases[] = {
        {"no key file", [](nlohmann::json& d) { d.erase("virtual_keys"); },
         R"(^\[Touch\] Could not open virtual keys file$)"},
        {"no name",
         [](nlohmann::json& d) {
             d.erase("virtual_keys");
             d["name"] = "";
         },
         R"(^\[Touch\] Could not find virtual keys device name$)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Phone phone(panel_changed(c.edit));
        ASSERT_TRUE(phone.boot());
        ASSERT_TRUE(phone.wait_text("Velmora", kBootSeconds));
        ASSERT_TRUE(phone.touch(80, 900));  // where the menu key would be
        EXPECT_TRUE(phone.wait_log(c.log, kStepSeconds));
        // The end of that touch empties the queue and may come after a key press on
        // the keypad, so press until one is taken.
        bool taken = false;
        for (int i = 0; i < 10 && !taken; ++i) {
            ASSERT_TRUE(phone.press(KEY_VOLUMEDOWN));
            taken = phone.wait_log(R"(\[ui_wait_key\]: key=114)", kStepSeconds / 10);
        }
        ASSERT_TRUE(taken);
        for (int key : keys_taken(phone)) EXPECT_EQ(key, KEY_VOLUMEDOWN);
    }
}

}  // namespace
}  // namespace phonesim
