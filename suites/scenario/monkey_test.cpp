// The monkey's arguments: made from each command's synopsis, they are words the
// command takes, so the soak reaches what a device does and not only its refusals.
#include "access/monkey/monkey.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/phone.h"

namespace {

using phonesim::Phone;
using phonesim::Profile;

std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

// Draws until every expected line has come up; nothing else may.
TEST(MonkeyTest, ArgumentsFollowTheSynopsis) {
    Profile profile;
    const struct {
        const char* synopsis;
        std::set<std::string> lines;  // "#" stands for any number
    } cases[] = {
        {"", {""}},
        {"none|usb|ac|both", {"none", "usb", "ac", "both"}},
        {"[insert [MB]|remove|readonly]", {"", "insert", "insert #", "remove", "readonly"}},
        {"[down|up|repeat]", {"", "down", "up", "repeat"}},
        {"FREQ DBM|off", {"# #", "# off"}},
        {"X1 Y1 X2 Y2 [MS]", {"# # # #", "# # # # #"}},
        {"X1 Y1 X2 Y2 ...", {"# # # #", "# # # # # #", "# # # # # # # #", "# # # # # # # # # #"}},
        {"[X Y Z]", {"", "# # #"}},
    };
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.synopsis);
        std::set<std::string> seen;
        for (int i = 0; i < 400; ++i) {
            std::vector<std::string> words =
                phonesim::random_arguments(c.synopsis, profile, rng, 0);
            // Placeholders read as "#".
            for (std::string& w : words)
                if (w != "none" && w != "usb" && w != "ac" && w != "both" && w != "insert" &&
                    w != "remove" && w != "readonly" && w != "down" && w != "up" && w != "repeat" &&
                    w != "off")
                    w = "#";
            seen.insert(joined(words));
        }
        EXPECT_EQ(seen, c.lines);
    }
}

TEST(MonkeyTest, CoordinatesAndTimesFitThePhone) {
    Profile profile;
    profile.xres = 320;
    profile.yres = 240;
    std::mt19937 rng(11);
    for (int i = 0; i < 400; ++i) {
        const std::vector<std::string> w =
            phonesim::random_arguments("X1 Y1 X2 Y2 MS", profile, rng, 0);
        ASSERT_EQ(w.size(), 5u);
        int v[5];
        for (int k = 0; k < 5; ++k) ASSERT_TRUE(phonesim::parse_int_arg(w[k], &v[k])) << joined(w);
        // The key area below the display is half its height.
        EXPECT_TRUE(v[0] >= 0 && v[0] <= 320 && v[2] >= 0 && v[2] <= 320) << joined(w);
        EXPECT_TRUE(v[1] >= 0 && v[1] <= 360 && v[3] >= 0 && v[3] <= 360) << joined(w);
        EXPECT_TRUE(v[4] >= 0 && v[4] <= 300) << joined(w);
    }
}

// Every command of the phone, the devices' as they join, gets a number of words it
// takes.
TEST(MonkeyTest, EveryCommandGetsAsManyWordsAsItTakes) {
    Phone phone;
    ASSERT_TRUE(phone.boot());
    std::mt19937 rng(3);
    for (const phonesim::Command& c : phone.commands().commands()) {
        SCOPED_TRACE(c.name + " " + c.args);
        for (int i = 0; i < 100; ++i) {
            const size_t n = phonesim::random_arguments(c.args, phone.profile(), rng).size();
            EXPECT_GE(n, c.min_args);
            EXPECT_LE(n, c.max_args);
        }
    }
}

}  // namespace
