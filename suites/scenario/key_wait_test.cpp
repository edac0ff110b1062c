// Keys given once the program waits for one. The verdict prompt draws its buttons,
// flips, and only then empties the key queue, so a key given the moment the buttons
// show could be dropped; the phone gives it once the program's main thread sleeps on
// the key queue, and the prompt takes every one.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <string>

#include "host/phone.h"
#include "scenario.h"

namespace {

using namespace scenario;

// Each round opens the vibrator and backlight test and answers its prompt as soon as
// the buttons are on the screen, alternately passed and failed, through the Phone and
// through the prompt's key command.
TEST(KeyWait, AKeyGivenAsThePromptsButtonsShowIsTakenEveryTime) {
    Phone phone;
    ASSERT_TRUE(boot(phone));
    ASSERT_TRUE(open_test_menu(phone));
    ASSERT_TRUE(highlight_test(phone, kLightsTest));
    const struct {
        int key;
        const char* command;
        int verdict;
    } rounds[] = {
        {KEY_MENU, nullptr, 2}, {KEY_HOMEPAGE, nullptr, 1}, {0, "key menu", 2},
        {0, "key home", 1},     {KEY_MENU, nullptr, 2},     {0, "key home", 1},
    };
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.command ? r.command : std::to_string(r.key));
        ASSERT_TRUE(phone.press(KEY_POWER));
        // The frame that shows the buttons; the key goes with no other wait.
        ASSERT_TRUE(phone.wait_text("^失败$", kWait)) << dump(phone);
        if (r.command) {
            std::string error;
            ASSERT_TRUE(phone.command(r.command, nullptr, &error)) << error;
        } else {
            ASSERT_TRUE(phone.press(r.key));
        }
        ASSERT_TRUE(test_ended(phone, kLightsTest, r.verdict));
    }
    EXPECT_EQ(stored(phone, "TEST_VB_BL"), "1");
}

// wait-key passes once the menu that a key opened waits for the next one.
TEST(KeyWait, WaitKeyPassesWhereTheProgramWaitsForAKey) {
    Phone phone;
    ASSERT_TRUE(boot(phone));
    std::string error;
    EXPECT_TRUE(phone.command("wait-key 5", nullptr, &error)) << error;
    EXPECT_FALSE(phone.command("wait-key soon", nullptr, &error));
    EXPECT_EQ(error, "usage: wait-key [SECONDS]");
    // Into the single-test menu and back, with only wait-key between the keys.
    for (const char* line : {"key voldown", "key power", "wait-key 30"}) {
        ASSERT_TRUE(phone.command(line, nullptr, &error)) << line << ": " << error;
    }
    EXPECT_TRUE(test_menu_on(phone, 0));
    ASSERT_TRUE(phone.command("key back", nullptr, &error)) << error;
    EXPECT_TRUE(root_menu_on(phone, kRootSingle));
}

}  // namespace
