// The vibrator and backlight test end to end: what the program stores into the
// vibrator's and the backlights' attributes, and the phones that lack one of them.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/phone.h"
#include "scenario.h"

namespace {

using namespace scenario;
constexpr const char* kVibrator = "/sys/class/timed_output/vibrator/enable";
constexpr const char* kLcd = "/sys/class/backlight/vlmr_backlight/brightness";
constexpr const char* kKeyLight = "/sys/class/leds/keyboard-backlight/brightness";

struct Store {
    double seconds;
    std::string text;
};

// `writes PATH`: one "SECONDS TEXT" line a store.
std::vector<Store> writes(Phone& phone, const char* path) {
    std::vector<Store> out;
    for (const std::string& line : command_lines(phone, std::string("writes ") + path)) {
        const size_t blank = line.find(' ');
        out.push_back({atof(line.substr(0, blank).c_str()), line.substr(blank + 1)});
    }
    return out;
}

// The stores into an attribute once there are `count` of them: each open is a
// connection of its own, so the device may take a store a moment after the program
// has gone on.
std::vector<Store> writes(Phone& phone, const char* path, size_t count) {
    std::vector<Store> out;
    for (int i = 0; i < kWait * 50; ++i) {
        out = writes(phone, path);
        if (out.size() >= count) break;
        usleep(20000);
    }
    return out;
}

std::vector<std::string> texts(const std::vector<Store>& stores) {
    std::vector<std::string> out;
    for (const Store& s : stores) out.push_back(s.text);
    return out;
}

// Runs the test up to its prompt: the vibration and the steps are over by then.
void run_to_prompt(Phone& phone) {
    ASSERT_TRUE(boot(phone));
    ASSERT_TRUE(open_single_test(phone, kLightsTest));
    ASSERT_TRUE(phone.wait_text(3, "请观察背光亮度是否变化！", kBarText, kWait)) << dump(phone);
    ASSERT_TRUE(phone.wait_text("^成功$", kWait)) << dump(phone);
    EXPECT_TRUE(phone.wait_text(5, "^震动结束$", kBarText, kWait)) << dump(phone);
}

TEST(VibratorBacklight, FiveHalvingStepsThenTheDisplayRestoredAndTheKeyLightOff) {
    const struct {
        const char* profile;
        std::vector<std::string> lcd, key;
    } cases[] = {
        {"default", {"255", "127", "63", "31", "15", "255"}, {"1", "0", "0", "0", "0", "0"}},
        {"backlight-100-7", {"100", "50", "25", "12", "6", "100"}, {"7", "3", "1", "0", "0", "0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        Phone phone(c.profile);
        run_to_prompt(phone);
        const std::vector<Store> lcd = writes(phone, kLcd, 6);
        EXPECT_EQ(texts(lcd), c.lcd);
        EXPECT_EQ(texts(writes(phone, kKeyLight, 6)), c.key);
        EXPECT_EQ(texts(writes(phone, kVibrator, 1)), std::vector<std::string>{"2500"});
        // Half a second between the steps, at the least.
        for (size_t i = 1; i + 1 < lcd.size(); ++i)
            EXPECT_GE(lcd[i].seconds - lcd[i - 1].seconds, 0.45) << "step " << i;

        ASSERT_TRUE(phone.press(KEY_MENU));
        ASSERT_TRUE(test_ended(phone, kLightsTest, 2));
        EXPECT_EQ(stored(phone, "TEST_VB_BL"), "2");
    }
}

// A display maximum that cannot be read leaves the display at its level instead of
// stepping it to 0 and keeping it dark under the prompt; the key light steps as usual.
// A phone without a key light runs the display's steps alone.
TEST(VibratorBacklight, AMissingMaximumOrKeyLightLeavesItsAttributeAlone) {
    {
        Phone phone("lcd-max-unreadable");
        run_to_prompt(phone);
        EXPECT_EQ(texts(writes(phone, kKeyLight, 6)),
                  (std::vector<std::string>{"1", "0", "0", "0", "0", "0"}));
        EXPECT_EQ(texts(writes(phone, kVibrator, 1)), std::vector<std::string>{"2500"});
        EXPECT_TRUE(writes(phone, kLcd).empty());
        EXPECT_EQ(log_count(phone, R"(^\[max_lcd_backlight\]: read fail, ret=0$)", 0), 1);
        ASSERT_TRUE(phone.press(KEY_HOMEPAGE));
        ASSERT_TRUE(test_ended(phone, kLightsTest, 1));
    }
    {
        Phone phone("no-key-light");
        run_to_prompt(phone);
        EXPECT_EQ(texts(writes(phone, kLcd, 6)),
                  (std::vector<std::string>{"255", "127", "63", "31", "15", "255"}));
        // The maximum once, then the five steps and the final switch-off.
        EXPECT_EQ(log_count(phone, R"(^\[max_key_backlight\]: open .* fail$)", 0), 1);
        EXPECT_EQ(log_count(phone, R"(^\[en_key_backlight\]: open .* fail$)", 0), 6);
        ASSERT_TRUE(phone.press(KEY_BACK));
        ASSERT_TRUE(test_ended(phone, kLightsTest, 0));
    }
}

}  // namespace
