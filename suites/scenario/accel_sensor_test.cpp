// The acceleration-sensor test end to end: readings that pass at once, a flat phone
// that passes on its last reading, and sensors that are missing, dead or garbage.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <ostream>
#include <string>
#include <vector>

#include "host/phone.h"
#include "scenario.h"

namespace {

using namespace scenario;

// Rows of a sensor that switched on with a one-row self-description.
constexpr int kXRow = 7, kYRow = 8, kZRow = 9, kVerdictRow = 15;

PhoneOptions with_accel(const std::string& accel) {
    PhoneOptions o;
    o.overrides = {"accel=" + accel};
    return o;
}

void open_sensor_test(Phone& phone) {
    ASSERT_TRUE(boot(phone));
    ASSERT_TRUE(open_single_test(phone, kSensorTest));
    ASSERT_TRUE(phone.wait_log(R"(^gsensor_thread \+\+ 222$)", kWait)) << dump(phone);
}

TEST(AccelSensor, XInItsBandPassesAfterOneReading) {
    Phone phone(with_accel(R"({"info": "vlmr-accel test", "readings": [[64, 0, 0]]})"));
    open_sensor_test(phone);
    EXPECT_TRUE(last_frame_shows(phone, kSensorTest, 2,
                                 {{3, "vlmr-accel test", kWhite},
                                  {kXRow, "X轴:  PASS = 64", kGreen},
                                  {kVerdictRow, "测试成功!", kGreen}}));
    EXPECT_EQ(log_count(phone, R"(^x=64,y=0,z=0$)", 0), 1);
    EXPECT_EQ(stored(phone, "TEST_GSENSOR"), "2");
    EXPECT_EQ(command_lines(phone, "accel"),
              std::vector<std::string>{"reading 64 0 0, off, 1 reads"})
        << "the sensor is switched off at the end";
}

// Z passes in the first reading but does not end the test; the sixth reading does.
TEST(AccelSensor, AFlatPhonePassesAfterTheSixthReading) {
    Phone phone(with_accel(R"({"readings": [[0, 0, 1024]]})"));
    open_sensor_test(phone);
    ASSERT_TRUE(phone.wait_log(R"(^\[gsensor_thread\] z_pass$)", kWait));
    EXPECT_TRUE(last_frame_shows(phone, kSensorTest, 2,
                                 {{kVerdictRow, "测试成功!", kGreen},
                                  {kZRow, "Z轴:  1024", kGreen},
                                  {kXRow, "X轴:  0", kGreen}}));
    EXPECT_EQ(log_count(phone, R"(^x=0,y=0,z=1024$)", 0), 6);
    EXPECT_EQ(log_count(phone, R"(^\[gsensor_thread\] z_pass$)", 0), 1);
}

// The readings follow `accel X Y Z` while the test runs: Y coming into its band ends it.
TEST(AccelSensor, ReadingsSetLiveAreTheNextOnesRead) {
    Phone phone(with_accel(R"({"readings": [[0, 0, 0]]})"));
    open_sensor_test(phone);
    ASSERT_TRUE(phone.wait_log(R"(^x=0,y=0,z=0$)", kWait));
    // A line of more than 16 characters would wrap onto the next row: 1000, not -1000.
    command_lines(phone, "accel 0 1000 3");
    EXPECT_TRUE(last_frame_shows(phone, kSensorTest, 2, {{kYRow, "Y轴:  PASS = 1000", kGreen}}));
}

struct Fault {
    const char* name;
    const char* accel;
    bool switched_on;
};

void PrintTo(const Fault& f, std::ostream* os) {
    *os << f.name;
}

class Faults : public ::testing::TestWithParam<Fault> {};

// A sensor that cannot be switched on fails at once; one whose readings never reach a
// band fails after the sixth. Either way the red line says so and 1 is stored.
TEST_P(Faults, TheSensorFailsTheTest) {
    const Fault& f = GetParam();
    Phone phone(with_accel(f.accel));
    open_sensor_test(phone);
    EXPECT_TRUE(last_frame_shows(phone, kSensorTest, 1, {{kVerdictRow, "测试失败!", kRed}}));
    // Drawn before the verdict line, so in the last frame with it.
    bool open_failed_shown = false;
    for (const TextRun& run : last_frame(phone))
        open_failed_shown =
            open_failed_shown ||
            (run.on_grid && run.row == 2 && run.text == "打开传感器失败!!!" && run.color == kRed);
    EXPECT_EQ(open_failed_shown, !f.switched_on);
    EXPECT_EQ(stored(phone, "TEST_GSENSOR"), "1");
    EXPECT_EQ(log_count(phone, R"(^x=-?\d+,y=-?\d+,z=-?\d+$)", 0), f.switched_on ? 6 : 0);
}

INSTANTIATE_TEST_SUITE_P(AccelSensor, Faults,
                         ::testing::Values(Fault{"absent", R"({"node": "absent"})", false},
                                           Fault{"open_fails", R"({"node": "open-fails"})", false},
                                           Fault{"enable_fails", R"({"enable": "fails"})", false},
                                           Fault{"all_zero", R"({"readings": [[0, 0, 0]]})", true},
                                           Fault{"dead", R"({"read": "fails"})", true},
                                           Fault{"garbage", R"({"read": "garbage"})", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
