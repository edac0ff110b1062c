// The pace of the scenarios' waits: a slow boot lengthens every wait of the phone and
// of the scenario, within a floor and a ceiling.
#include <linux/input.h>

#include <chrono>
#include <thread>

#include "scenario.h"

namespace scenario {
namespace {

TEST(Pace, FollowsTheBootBetweenAFloorAndACeiling) {
    Phone phone;
    const double nominal = nominal_boot(phone);
    struct Case {
        double boot;  // in nominal boots
        double pace;
    };
    // In rising order: the scenario's own waits follow the slowest boot of the test.
    for (const Case& c : {Case{0.2, 1}, Case{1, 1}, Case{3, 3}, Case{100, kMaxPace}}) {
        EXPECT_DOUBLE_EQ(pace_from_boot(phone, c.boot * nominal), c.pace) << c.boot;
        EXPECT_DOUBLE_EQ(phone.wait_pace(), c.pace) << c.boot;
        EXPECT_DOUBLE_EQ(phone.paced(2), 2 * c.pace) << c.boot;
        EXPECT_DOUBLE_EQ(paced(2), 2 * c.pace) << c.boot;
    }
    // A quicker boot after a slow one paces the phone again; the scenario keeps the slowest.
    pace_from_boot(phone, nominal);
    EXPECT_DOUBLE_EQ(phone.wait_pace(), 1);
    EXPECT_DOUBLE_EQ(paced(2), 2 * kMaxPace);
}

// A wait on the screen whose limit alone is shorter than what the phone needs: at the
// ceiling's pace it holds until the highlight has moved.
TEST(Pace, AWaitThatWouldRunOutHoldsAtASlowPace) {
    Phone phone;
    ASSERT_TRUE(boot(phone));
    pace_from_boot(phone, 100 * nominal_boot(phone));
    constexpr double kLimit = 0.5;
    std::thread operator_hand([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(2 * kLimit));
        EXPECT_TRUE(phone.press(KEY_VOLUMEDOWN));
    });
    EXPECT_TRUE(phone.wait_text(3, "^- ", kSelected, kLimit)) << dump(phone);
    operator_hand.join();
}

}  // namespace
}  // namespace scenario
