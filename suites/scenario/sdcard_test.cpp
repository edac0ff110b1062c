// The SD card test end to end: the card's state from the profile and the `sdcard`
// command, the lines on the screen, the test file on the card, the mount and unmount
// calls, and the whole-phone sequence's card line.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/phone.h"
#include "scenario.h"
#include "host/screen.h"

namespace {

using namespace scenario;
const char* const kMount = "mount -t vfat /dev/block/mmcblk1p1 /sdcard";

using Line = RowText;

// The test's screen stays up for 50 ms only: it is read from the test's last frame once
// the single-test menu is back, each line at the start of its row and none below them.
void expect_test_screen(Phone& phone, const std::vector<Line>& lines) {
    ASSERT_TRUE(phone.wait_log(R"(^\[show_phone_test_menu\] result=)", kWait)) << dump(phone);
    ASSERT_TRUE(test_menu_on(phone, kSdcardTest));
    const std::vector<TextRun> runs = last_frame(phone);
    ASSERT_TRUE(any_text(runs, "- 存储卡")) << dump(runs);
    EXPECT_TRUE(frame_shows(runs, lines));
    int last_row = 0;
    for (const auto& run : runs) {
        if (!run.on_grid) continue;
        last_row = std::max(last_row, run.row);
        for (const Line& l : lines) {
            if (run.row == l.row && run.text == l.text) {
                EXPECT_EQ(run.col, 0) << run.text;
            }
        }
    }
    EXPECT_EQ(last_row, lines.back().row) << dump(runs);
}

std::string card_file(Phone& phone, const std::string& name) {
    std::ifstream in(phone.root() + "/card/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string pattern() {
    std::string p(512, '\0');
    for (int i = 0; i < 512; ++i) p[i] = static_cast<char>(i % 256);
    return p;
}

const Line kStart = {2, "存储卡测试开始：", kWhite};
const Line kFound = {3, "检测到存储卡", kGreen};
const Line kCapacity = {4, "存储卡容量:", kGreen};
const Line kPassed = {7, "测试成功!", kGreen};

// The lines of a card that passes, of this size.
std::vector<Line> passing(const std::string& size) {
    return {kStart, kFound, kCapacity, {5, size, kGreen}, {6, "读写测试成功!", kGreen}, kPassed};
}

// Runs the test from the root menu and back.
void run_sdcard_test(Phone& phone, const std::vector<Line>& lines) {
    ASSERT_TRUE(open_single_test(phone, kSdcardTest));
    expect_test_screen(phone, lines);
    ASSERT_TRUE(leave_single_test(phone, kSdcardTest));
}

TEST(SdcardTest, InsertedCardPassesWithItsCapacityAndLeavesThePattern) {
    PhoneOptions options;
    options.overrides = {"sdcard_mb=256"};
    Phone phone(options);
    ASSERT_TRUE(boot(phone));
    // An earlier, longer test file: only its first 512 bytes are written.
    const std::string old(1000, 'x');
    std::ofstream(phone.root() + "/card/test.txt", std::ios::binary) << old;
    run_sdcard_test(phone, passing("256 MB"));
    EXPECT_EQ(stored(phone, "TEST_SDCARD"), "2");
    EXPECT_EQ(card_file(phone, "test.txt"), pattern() + old.substr(512));
    EXPECT_EQ(tool_calls(phone, "mount"), std::vector<std::string>{kMount});
    EXPECT_EQ(tool_calls(phone, "unmount"), std::vector<std::string>{"unmount /sdcard"});
}

// Each faulty card fails at its step, with the card unmounted again on every path.
struct FaultCase {
    const char* name;
    const char* command;  // the `sdcard` command that makes the fault
    std::vector<Line> lines;
    const char* logged;  // the read/write step's log line, if it gets that far
};

class SdcardFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SdcardFault, FailsAtItsStep) {
    const FaultCase& c = GetParam();
    Phone phone;
    ASSERT_TRUE(boot(phone));
    command_lines(phone, std::string("sdcard ") + c.command);
    size_t mark = phone.log_records().size();
    std::vector<Line> lines = {kStart};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    lines.push_back({lines.back().row + 1, "测试失败!", kRed});
    run_sdcard_test(phone, lines);
    EXPECT_EQ(stored(phone, "TEST_SDCARD"), "1");
    if (*c.logged) {
        EXPECT_EQ(log_count(phone, c.logged, mark), 1) << c.logged;
    }
    EXPECT_EQ(tool_calls(phone, "unmount"), std::vector<std::string>{"unmount /sdcard"});
    // On a corrupt card the data is written well and only read back changed.
    EXPECT_EQ(card_file(phone, "test.txt") == pattern(), std::string(c.name) == "Corrupt");
}

const Line kSize = {5, "1024 MB", kGreen};
const Line kRwFailed = {6, "读写测试失败!", kRed};

INSTANTIATE_TEST_SUITE_P(
    Cards, SdcardFault,
    ::testing::Values(FaultCase{"NoCard", "remove", {{3, "未检测到存储卡", kRed}}, ""},
                      // Nothing mounts: /sdcard is the empty read-only mount point, of no size.
                      FaultCase{"Unmountable",
                                "unmountable",
                                {kFound, kCapacity, {5, "0 MB", kGreen}, kRwFailed},
                                R"(^\[sdcard_rw\]: create /sdcard/test\.txt fail$)"},
                      FaultCase{"WriteProtected",
                                "readonly",
                                {kFound, kCapacity, kSize, kRwFailed},
                                R"(^\[sdcard_rw\]: create /sdcard/test\.txt fail$)"},
                      FaultCase{"Full",
                                "full",
                                {kFound, kCapacity, kSize, kRwFailed},
                                R"(^\[sdcard_rw\]: write data error$)"},
                      FaultCase{"Corrupt",
                                "corrupt",
                                {kFound, kCapacity, kSize, kRwFailed},
                                R"(^\[sdcard_rw\]: read data error$)"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(SdcardTest, ProfileWithoutACardAndACardInsertedLater) {
    PhoneOptions options;
    options.overrides = {"sdcard=none"};
    Phone phone(options);
    ASSERT_TRUE(boot(phone));
    run_sdcard_test(phone, {kStart, {3, "未检测到存储卡", kRed}, {4, "测试失败!", kRed}});
    EXPECT_EQ(stored(phone, "TEST_SDCARD"), "1");
    EXPECT_EQ(command_lines(phone, "sdcard insert 64"),
              std::vector<std::string>{"inserted 64 MB ok"});
    run_sdcard_test(phone, passing("64 MB"));
    EXPECT_EQ(stored(phone, "TEST_SDCARD"), "2");
    EXPECT_EQ(card_file(phone, "test.txt"), pattern());
}

// The whole-phone sequence runs the foreground tests of this build (every prompt
// passed), then checks the card without unmounting it; a phone with a card and one
// without, each a case of its own, as the sequence is long.
class SdcardWholePhone : public ::testing::TestWithParam<bool> {};

TEST_P(SdcardWholePhone, ShowsTheCardLine) {
    const bool inserted = GetParam();
    Phone phone(inserted ? with({}) : with({"sdcard=none"}));
    ASSERT_TRUE(boot(phone));
    // Every prompt passed; the label without its "-": the line starts with a blank, the
    // text at column 1.
    const std::vector<TextRun> results = whole_phone_result(phone, KEY_MENU);
    EXPECT_TRUE(frame_shows(
        results, {{3, inserted ? "存储卡: 成功" : "存储卡: 失败", inserted ? kGreen : kRed}}));
    EXPECT_EQ(stored(phone, "TEST_SDCARD"), inserted ? "2" : "1");
    EXPECT_EQ(stored(phone, "TEST_FCAMERA"), "2");
    EXPECT_EQ(stored(phone, "TEST_BCAMERA"), "2");
    EXPECT_EQ(log_count(phone, "^test_bcamera_start start preview with Back camera$", 0), 1);
    EXPECT_EQ(tool_calls(phone, "mount"), std::vector<std::string>{kMount});
    EXPECT_TRUE(tool_calls(phone, "unmount").empty());
    if (inserted) {
        // The card the check left mounted: mounting again fails, the test passes.
        run_sdcard_test(phone, passing("1024 MB"));
        EXPECT_EQ(tool_calls(phone, "mount"), (std::vector<std::string>{kMount, kMount}));
        EXPECT_EQ(tool_calls(phone, "unmount"), std::vector<std::string>{"unmount /sdcard"});
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, SdcardWholePhone, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Inserted" : "None"; });

}  // namespace
