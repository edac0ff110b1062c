// The charger test end to end: the power-supply readings drawn once a second, the
// pass after three charging cycles in a row, the count starting again when the
// charger goes away, and the operator's verdict while nothing charges.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <regex>
#include <string>
#include <vector>

#include "host/phone.h"
#include "scenario.h"

namespace {

using namespace scenario;

void run_charge(Phone& phone) {
    ASSERT_TRUE(boot(phone));
    ASSERT_TRUE(open_single_test(phone, kChargeTest));
}

// The USB online readings of this run, one a cycle, in order.
std::vector<int> usb_readings(Phone& phone) {
    // The attribute's line feed ends the record after the buffer.
    static const std::regex re(R"(FACTORY +: \[charge_get_usbin\]: buffer=(\d+)$)");
    std::vector<int> values;
    for (const std::string& record : phone.log_records()) {
        std::smatch m;
        if (std::regex_search(record, m, re)) values.push_back(std::stoi(m[1]));
    }
    return values;
}

// The pass comes by itself after the third cycle, with every line of a USB charge.
TEST(Charge, PassesAfterThreeChargingCycles) {
    Phone phone;
    ASSERT_NO_FATAL_FAILURE(run_charge(phone));
    EXPECT_TRUE(last_frame_shows(phone, kChargeTest, 2,
                                 {{3, "电池电压:3.85 V", kWhite},
                                  {4, "当前正在充电...", kGreen},
                                  {5, "充电器类型:USB", kWhite},
                                  {6, "充电电压:5.00 V", kWhite},
                                  {7, "充电电流:450mA", kWhite},
                                  {8, "测试成功!", kGreen}}));
    EXPECT_EQ(usb_readings(phone), (std::vector<int>{1, 1, 1}));
    EXPECT_TRUE(logged(phone, "^test_charge_start end$"));
}

// Unplugged after two cycles: "not charging" and the count starts again, so three
// more charging cycles are needed.
TEST(Charge, AnUnplugStartsTheCountAgain) {
    Phone phone;
    ASSERT_NO_FATAL_FAILURE(run_charge(phone));
    ASSERT_TRUE(phone.wait_log(R"(^\[charge_get_usbin\]: buffer=1)", kWait));
    ASSERT_TRUE(phone.wait_log(R"(^\[charge_get_usbin\]: buffer=1)", kWait));
    ASSERT_TRUE(phone.command("charger none"));
    EXPECT_TRUE(screen_shows(phone, {{3, "电池电压:3.85 V", kWhite}, {4, "当前未在充电", kRed}}));
    ASSERT_TRUE(phone.command("charger usb"));
    ASSERT_TRUE(verdict_logged(phone, 2));

    std::vector<int> readings = usb_readings(phone);
    ASSERT_GE(readings.size(), 6u);
    EXPECT_EQ(std::vector<int>(readings.begin(), readings.begin() + 2), (std::vector<int>{1, 1}))
        << "the charger went away before the second cycle";
    EXPECT_EQ(std::vector<int>(readings.end() - 4, readings.end()), (std::vector<int>{0, 1, 1, 1}))
        << "the pass did not take three new cycles";
}

struct SupplyCase {
    const char* name;
    std::vector<std::string> overrides;
    std::vector<RowText> rows;
};

void PrintTo(const SupplyCase& c, std::ostream* os) { *os << c.name; }

class ChargeLines : public ::testing::TestWithParam<SupplyCase> {};

// What each kind of supply shows; every one of them charges, so each run passes.
TEST_P(ChargeLines, ShowTheSupply) {
    Phone phone(with(GetParam().overrides));
    ASSERT_NO_FATAL_FAILURE(run_charge(phone));
    EXPECT_TRUE(last_frame_shows(phone, kChargeTest, 2, GetParam().rows));
}

INSTANTIATE_TEST_SUITE_P(
    Supplies, ChargeLines,
    ::testing::Values(
        // The English type line for mains; a current that is no number has no unit.
        SupplyCase{"ac",
                   {"charger=ac", "charge_current=-120", "charger_mv=5250"},
                   {{4, "当前正在充电...", kGreen},
                    {5, "Charger Type: AC", kWhite},
                    {6, "充电电压:5.25 V", kWhite},
                    {7, "充电电流:-120", kWhite}}},
        // USB wins when both are online.
        SupplyCase{"both", {"charger=both"}, {{5, "充电器类型:USB", kWhite}}},
        // A missing attribute reads as nothing.
        SupplyCase{"no_battery_voltage",
                   {"power_supply_missing=[\"real_time_voltage\", \"real_time_current\"]"},
                   {{3, "电池电压:0.00 V", kWhite}, {7, "充电电流:", kWhite}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing charges: the lines come every second and the operator decides; a new battery
// voltage shows at the next cycle.
TEST(Charge, WithoutAChargerTheOperatorDecides) {
    Phone phone(with({"charger=none"}));
    ASSERT_NO_FATAL_FAILURE(run_charge(phone));
    EXPECT_TRUE(screen_shows(phone, {{3, "电池电压:3.85 V", kWhite}, {4, "当前未在充电", kRed}}));
    ASSERT_TRUE(phone.command("battery 4100"));
    EXPECT_TRUE(screen_shows(phone, {{3, "电池电压:4.10 V", kWhite}, {4, "当前未在充电", kRed}}));
    for (const phonesim::TextRun& r : phone.text())
        EXPECT_FALSE(r.on_grid && r.row == 5) << "a line below the charging state: " << r.text;
    ASSERT_TRUE(phone.press(KEY_HOMEPAGE));
    ASSERT_TRUE(verdict_logged(phone, 1));
    EXPECT_TRUE(logged(phone, "^test_charge_start end$"));
}

}  // namespace
