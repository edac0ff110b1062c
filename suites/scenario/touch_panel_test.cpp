// The touch-panel test end to end: a finger traced over the frame of cells, and the
// phones whose controllers the test cannot use.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <string>

#include "host/phone.h"
#include "scenario.h"

namespace {

using namespace scenario;

// On the 480 x 854 screen the cells are 48 x 37: the columns' cells hold x 0..48 and
// 432..479, the rows' cells y 0..37 and 814..851. The loop runs through all of them.
constexpr const char* kFourEdges = kAroundTheEdges;
// The same loop with the left column's eleventh cell (y 370..407) left out: the
// finger goes inward at y 365 and comes back at y 410.
constexpr const char* kAllButOne =
    "trace 10 5 10 365 200 365 200 410 10 410 10 845 470 845 470 5 10 5";

void open_touch_test(Phone& phone, const char* controller) {
    ASSERT_TRUE(boot(phone));
    ASSERT_TRUE(open_single_test(phone, kTouchTest));
    ASSERT_TRUE(
        phone.wait_log(std::string(R"(^\[tp_thread\]: got )") + controller + " pass", kWait))
        << dump(phone);
    ASSERT_TRUE(phone.wait_log(R"(^\[tp_thread\]tp width=\d+, height=\d+)", kWait));
}

class Controllers : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

// The first controller that opens is read, focaltech_ts before AW5x0x_ts, whatever its
// range; the frame completed, the test passes by itself and stores 2.
TEST_P(Controllers, AFingerAlongTheFourEdgesPassesTheTest) {
    Phone phone(GetParam().first);
    open_touch_test(phone, GetParam().second);
    ASSERT_TRUE(trace_until(phone, kFourEdges, "^rect_cnt=66$"));
    ASSERT_TRUE(test_ended(phone, kTouchTest, 2));
    EXPECT_EQ(stored(phone, "TEST_TP"), "2");
    EXPECT_EQ(log_count(phone, R"(^rect_cnt=)", 0), 62) << "each cell counts once";
}

INSTANTIATE_TEST_SUITE_P(TouchPanel, Controllers,
                         ::testing::Values(std::make_pair("default", "focaltech_ts"),
                                           std::make_pair("touch-aw5x0x", "AW5x0x_ts"),
                                           std::make_pair("touch-both", "focaltech_ts")),
                         [](const auto& info) {
                             std::string name = info.param.first;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// One cell missed: the test waits for it, and the back key leaves without a verdict.
TEST(TouchPanel, AMissedCellLeavesTheTestWaiting) {
    Phone phone;
    open_touch_test(phone, "focaltech_ts");
    ASSERT_TRUE(trace_until(phone, kAllButOne, "^rect_cnt=65$"));
    ASSERT_TRUE(phone.wait_log(R"(^rect_cnt=65$)", kWait));
    // A second without events after the last cell: the worker is idle, no pass came.
    ASSERT_TRUE(phone.wait_log(R"(^\[tp_thread\]: timeout, 0$)", kWait));
    EXPECT_EQ(log_count(phone, R"(^\[show_phone_test_menu\] result=)", 0), 0);
    EXPECT_FALSE(phone.wait_text("手机测试项", 0.5)) << "the test ended with a cell left";

    ASSERT_TRUE(phone.press(KEY_BACK));
    ASSERT_TRUE(test_ended(phone, kTouchTest, 0));
    EXPECT_EQ(stored(phone, "TEST_TP"), "0");
}

// Without a controller to read the test fails at once, posted before the prompt has
// started waiting; a controller whose ranges cannot be read fails the same way.
TEST(TouchPanel, AControllerTheTestCannotUseFailsAtOnce) {
    const struct {
        const char* profile;
        const char* line;
    } cases[] = {
        {"touch-none", R"(^\[tp_thread\]: open all ts devfail)"},
        {"touch-no-range", R"(^can not get absinfo)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        Phone phone(c.profile);
        ASSERT_TRUE(boot(phone));
        ASSERT_TRUE(open_single_test(phone, kTouchTest));
        ASSERT_TRUE(phone.wait_log(c.line, kWait)) << dump(phone);
        ASSERT_TRUE(test_ended(phone, kTouchTest, 1));
        EXPECT_EQ(stored(phone, "TEST_TP"), "1");
    }
}

}  // namespace
