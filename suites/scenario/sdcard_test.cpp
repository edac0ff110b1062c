// The SD card test end to end: the card's state from the profile and the `sdcard`
// command, the lines on the screen, the test file on the card, the mount and unmount
// calls, and the whole-phone sequence's card line.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "phone.h"
#include "screen.h"
#include "single_test_steps.h"

namespace {

using phonesim::Phone;
using phonesim::PhoneOptions;
using namespace single_test;

constexpr int kSdcard = 11;
const char* const kMount = "mount -t vfat /dev/block/mmcblk1p1 /sdcard";

struct Line {
    int row;
    std::string text;
    uint32_t color;
};

// The test's screen stays up for 50 ms only, so it is read once the single-test menu is
// back: that took one flip, and the page not on display still holds the test's last frame.
void expect_test_screen(Phone& phone, const std::vector<Line>& lines) {
    // The menu is known to be back only once the test has returned: before the test
    // starts, it looks just the same.
    ASSERT_TRUE(phone.wait_log(R"(^\[show_phone_test_menu\] result=)", kWait)) << dump(phone);
    wait_test_menu(phone, kSdcard);
    std::vector<phonesim::TextRun> runs = phone.hidden_text();
    std::string seen;
    for (const auto& run : runs) seen += phonesim::format_text_run(run) + "\n";
    ASSERT_NE(seen.find("- 存储卡"), std::string::npos) << seen;
    int last_row = 0;
    for (const auto& run : runs) last_row = run.on_grid && run.row > last_row ? run.row : last_row;
    EXPECT_EQ(last_row, lines.back().row) << seen;
    for (const Line& l : lines) {
        bool found = false;
        for (const auto& run : runs)
            found |= run.on_grid && run.row == l.row && run.col == 0 && run.text == l.text &&
                     run.color == l.color;
        EXPECT_TRUE(found) << "row " << l.row << " " << l.text << "\n" << seen;
    }
}

std::string card_file(Phone& phone, const std::string& name) {
    std::ifstream in(phone.root() + "/dev/.phonesim/card/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string pattern() {
    std::string p(512, '\0');
    for (int i = 0; i < 512; ++i) p[i] = static_cast<char>(i % 256);
    return p;
}

// The tool log's calls of one tool, without their times.
std::vector<std::string> tool_calls(Phone& phone, const std::string& tool) {
    std::vector<std::string> calls;
    for (const std::string& line : command_lines(phone, "tool-log " + tool)) {
        size_t space = line.find(' ');
        if (space != std::string::npos) calls.push_back(line.substr(space + 1));
    }
    return calls;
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
    open_single_test(phone, kSdcard);
    expect_test_screen(phone, lines);
    ASSERT_TRUE(phone.press(KEY_BACK));
    wait_root_menu(phone, kRootSingle);
    ASSERT_TRUE(phone.press(KEY_VOLUMEUP));
    wait_root_menu(phone, 0);
}

TEST(SdcardTest, InsertedCardPassesWithItsCapacityAndLeavesThePattern) {
    PhoneOptions options;
    options.overrides = {"sdcard_mb=256"};
    Phone phone(options);
    boot(phone);
    // An earlier, longer test file: only its first 512 bytes are written.
    const std::string old(1000, 'x');
    std::ofstream(phone.root() + "/dev/.phonesim/card/test.txt", std::ios::binary) << old;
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
    boot(phone);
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
    boot(phone);
    run_sdcard_test(phone, {kStart, {3, "未检测到存储卡", kRed}, {4, "测试失败!", kRed}});
    EXPECT_EQ(stored(phone, "TEST_SDCARD"), "1");
    EXPECT_EQ(command_lines(phone, "sdcard insert 64"),
              std::vector<std::string>{"inserted 64 MB ok"});
    run_sdcard_test(phone, passing("64 MB"));
    EXPECT_EQ(stored(phone, "TEST_SDCARD"), "2");
    EXPECT_EQ(card_file(phone, "test.txt"), pattern());
}

// The whole-phone sequence runs the foreground tests of this build (every prompt
// passed), then checks the card without unmounting it.
TEST(SdcardTest, WholePhoneSequenceShowsTheCardLine) {
    for (bool inserted : {true, false}) {
        SCOPED_TRACE(inserted);
        PhoneOptions options;
        if (!inserted) options.overrides = {"sdcard=none"};
        Phone phone(options);
        boot(phone);
        choose(phone, kRootAll);
        // The touch panel first: a finger along the four edges passes it.
        ASSERT_TRUE(phone.wait_log(R"(^\[tp_thread\]tp width=)", kWait)) << dump(phone);
        ASSERT_TRUE(phone.command("trace 10 5 10 845 470 845 470 5 10 5"));
        ASSERT_TRUE(phone.wait_text(2, "请分别点击如下按键：", kWhite, kWait)) << dump(phone);
        for (int code : {KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_POWER, KEY_MENU, KEY_BACK, KEY_HOMEPAGE})
            ASSERT_TRUE(phone.press(code));
        ASSERT_TRUE(pass_prompts_until(phone, "- 多项测试结果")) << dump(phone);
        ASSERT_TRUE(phone.wait_text("- 多项测试结果", kWait)) << dump(phone);
        // The label without its "-": the line starts with a blank, the text at column 1.
        EXPECT_TRUE(phone.wait_text(3, inserted ? "^存储卡: 成功$" : "^存储卡: 失败$",
                                    inserted ? kGreen : kRed, kWait))
            << dump(phone);
        wait_root_menu(phone, kRootAll);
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
}

}  // namespace
