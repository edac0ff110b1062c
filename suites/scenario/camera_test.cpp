// The front and back camera tests end to end: the camera library's calls with the
// flash light's state as the library logged them, the prompt, the result screen and
// the stored verdict, for every kind of library the phone may have.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "host/phone.h"
#include "scenario.h"

namespace {

using namespace scenario;

constexpr int kFront = kFrontCameraTest;
constexpr int kBack = kBackCameraTest;

const char* const kInitFront = "eng_test_camera_init 1 0 flash=0 open=1";
const char* const kInitBack = "eng_test_camera_init 0 0 flash=0 open=1";
const char* const kFlashOn = "eng_test_flashlight_ctrl 2 0 flash=2 open=1";
const char* const kFlashOff = "eng_test_flashlight_ctrl 0 0 flash=0 open=1";
const char* const kClose = "eng_test_camera_close - 0 flash=0 open=0";

// The library's calls so far, without their times.
std::vector<std::string> camera_calls(Phone& phone) {
    std::vector<std::string> calls;
    for (const std::string& line : command_lines(phone, "camera-log")) {
        size_t space = line.find(' ');
        if (space != std::string::npos) calls.push_back(line.substr(space + 1));
    }
    return calls;
}

const char* test_name(int id) {
    return id == kFront ? "test_fcamera_start" : "test_bcamera_start";
}
const char* title(int id) {
    return id == kFront ? "- 前置摄像头" : "- 后置摄像头";
}

// The verdict prompt's button bar is up.
void wait_prompt(Phone& phone) {
    ASSERT_TRUE(phone.wait_text("^返回$", kWait)) << dump(phone);
    ASSERT_TRUE(phone.wait_text("^成功$", kWait)) << dump(phone);
}

// The result line under the camera's title, read from the test's last frame.
void expect_result(Phone& phone, int id, int verdict) {
    static const char* const texts[3] = {"测试未完成!", "测试失败!", "测试成功!"};
    static const uint32_t pens[3] = {kWhite, kRed, kGreen};
    ASSERT_TRUE(verdict_logged(phone, verdict));
    ASSERT_TRUE(test_menu_on(phone, id));
    const std::vector<TextRun> frame = last_frame(phone);
    EXPECT_TRUE(frame_shows(frame, {{3, texts[verdict], pens[verdict]}}));
    EXPECT_TRUE(any_text(frame, title(id)))
        << "no title " << title(id) << " in the test's last frame";
}

struct Answer {
    int key;
    int verdict;
    const char* stored;  // the database after the answer
};

// Each answer in turn on one phone: passed, failed, then left with back, which keeps
// the failed verdict stored.
const Answer kAnswers[] = {
    {KEY_MENU, 2, "2"},
    {KEY_HOMEPAGE, 1, "1"},
    {KEY_BACK, 0, "1"},
};

TEST(CameraTest, FrontCameraIsJudgedWhileTheCameraIsOpen) {
    Phone phone;
    ASSERT_TRUE(boot(phone));
    std::vector<std::string> expected;
    for (const Answer& a : kAnswers) {
        SCOPED_TRACE(a.verdict);
        size_t mark = phone.log_records().size();
        ASSERT_TRUE(open_single_test(phone, kFront));
        wait_prompt(phone);
        ASSERT_TRUE(
            phone.wait_log(R"(^test_fcamera_start start preview with front camera$)", kWait));
        expected.push_back(kInitFront);
        EXPECT_EQ(camera_calls(phone), expected) << "the camera is open while the prompt waits";
        ASSERT_TRUE(answer_prompt(phone, a.key));
        expect_result(phone, kFront, a.verdict);
        expected.push_back(kClose);
        EXPECT_EQ(camera_calls(phone), expected);
        ASSERT_TRUE(leave_single_test(phone, kFront));
        EXPECT_EQ(stored(phone, "TEST_FCAMERA"), a.stored);
        EXPECT_EQ(log_count(phone, "test_fcamera_start enter", mark), 1);
    }
}

TEST(CameraTest, BackCameraFlashIsOnExactlyWhileThePromptWaits) {
    Phone phone;
    ASSERT_TRUE(boot(phone));
    std::vector<std::string> expected;
    for (const Answer& a : kAnswers) {
        SCOPED_TRACE(a.verdict);
        ASSERT_TRUE(open_single_test(phone, kBack));
        wait_prompt(phone);
        ASSERT_TRUE(
            phone.wait_log(R"(^test_bcamera_start start preview with Back camera$)", kWait));
        expected.insert(expected.end(), {kInitBack, kFlashOn});
        EXPECT_EQ(camera_calls(phone), expected) << "flash on before the prompt";
        ASSERT_TRUE(answer_prompt(phone, a.key));
        expect_result(phone, kBack, a.verdict);
        expected.insert(expected.end(), {kFlashOff, kClose});
        EXPECT_EQ(camera_calls(phone), expected) << "flash off after the prompt, close last";
        ASSERT_TRUE(leave_single_test(phone, kBack));
        EXPECT_EQ(stored(phone, "TEST_BCAMERA"), a.stored);
    }
}

// The level of the camera library's test picture on row y: every channel of every
// pixel 0 or that level, and bars of at least five colours; 0 for a row that shows
// anything else (the program's screens).
int bars_level(const phonesim::Image& image, int y) {
    if (image.width == 0 || y >= image.height) return 0;
    int level = 0;
    std::set<uint32_t> colours;
    for (int x = 0; x < image.width; ++x) {
        const uint32_t p = image.at(x, y);
        for (int shift : {16, 8, 0}) {
            const int channel = static_cast<int>((p >> shift) & 0xFF);
            if (channel == 0) continue;
            if (level != 0 && channel != level) return 0;
            level = channel;
        }
        colours.insert(p);
    }
    return colours.size() >= 5 ? level : 0;
}

// Waits for a frame whose picture shows bars of that level on row y and differs there
// from *before (when given); the frame's pixels go to *shown.
bool wait_preview(Phone& phone, int level, int y, phonesim::Image* shown,
                  const phonesim::Image* before = nullptr) {
    const Deadline end(phone, kWait);
    for (uint64_t seen = phone.frame_serial();;) {
        *shown = phone.screen();
        bool moved = true;
        if (before) {
            moved = false;
            for (int x = 0; x < shown->width && !moved; ++x)
                moved = shown->at(x, y) != before->at(x, y);
        }
        if (bars_level(*shown, y) == level && moved) return true;
        if (end.passed()) return false;
        seen = phone.wait_new_frame(seen, end.left());
    }
}

// While the prompt waits, the screen is the library's moving picture (the front
// camera's bars, the back camera's at full strength with its flash light on) with the
// program's button bar under it, which still reads; the program's own pages never hold
// the picture, and once the camera is closed the result screen and the menu show whole.
TEST(CameraTest, EachCameraShowsItsPreviewUnderTheButtonBarUntilItIsClosed) {
    const struct {
        int id;
        int level;
    } cameras[] = {{kFront, 0xBF}, {kBack, 0xFF}};
    Phone phone;
    ASSERT_TRUE(boot(phone));
    const int y = 100;  // a row of the title bar's and the menu's, under the picture
    for (const auto& c : cameras) {
        SCOPED_TRACE(title(c.id));
        ASSERT_TRUE(open_single_test(phone, c.id));
        phonesim::Image first, later;
        ASSERT_TRUE(wait_preview(phone, c.level, y, &first)) << dump(phone);
        ASSERT_TRUE(wait_preview(phone, c.level, y, &later, &first)) << "the picture stands still";
        // Nothing of the picture reads as text; the button bar reads as the program drew it.
        std::vector<std::string> bar;
        for (const TextRun& run : phone.text()) {
            EXPECT_FALSE(run.on_grid) << run.text;
            if (!run.on_grid && run.y > y) bar.push_back(run.text);
        }
        EXPECT_EQ(bar, (std::vector<std::string>{"成功", "失败", "返回"})) << dump(phone);
        for (int page : {0, 1}) EXPECT_EQ(bars_level(phone.page_image(page), y), 0) << page;

        ASSERT_TRUE(answer_prompt(phone, KEY_MENU));
        expect_result(phone, c.id, 2);
        EXPECT_EQ(bars_level(phone.screen(), y), 0) << "the preview is still up";
        ASSERT_TRUE(leave_single_test(phone, c.id));
    }
}

// The back camera's picture shows its flash light's state: a flash light that does not
// come on leaves it dim while the operator judges it.
TEST(CameraTest, ABackCameraWhoseFlashFailsShowsItsPictureDim) {
    PhoneOptions options;
    options.overrides = {"camera=flash_fails"};
    Phone phone(options);
    ASSERT_TRUE(boot(phone));
    ASSERT_TRUE(open_single_test(phone, kBack));
    ASSERT_TRUE(phone.wait_log(R"(^test_bcamera_start start preview with Back camera$)", kWait));
    phonesim::Image shown;
    ASSERT_TRUE(wait_preview(phone, 0x60, 100, &shown)) << dump(phone);
    ASSERT_TRUE(answer_prompt(phone, KEY_HOMEPAGE));
    expect_result(phone, kBack, 1);
}

// A library that is missing, refused or lacking: how each test ends.
struct LibraryCase {
    const char* variant;  // the profile's "camera"
    int id;
    bool prompt;                      // the operator is asked (and answers "passed")
    std::vector<std::string> calls;   // the library's calls, the answer included
    std::vector<std::string> logged;  // log lines of the test, after its name
};

class CameraLibrary : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(CameraLibrary, EndsAsTheLibraryAllows) {
    const LibraryCase& c = GetParam();
    PhoneOptions options;
    options.overrides = {std::string("camera=") + c.variant};
    Phone phone(options);
    ASSERT_TRUE(boot(phone));
    ASSERT_TRUE(open_single_test(phone, c.id));
    if (c.prompt) {
        wait_prompt(phone);
        ASSERT_TRUE(answer_prompt(phone, KEY_MENU));
        expect_result(phone, c.id, 2);
    } else {
        // No key is pressed: the test ends by itself, with no prompt on the way.
        expect_result(phone, c.id, 1);
        EXPECT_EQ(log_count(phone, "start preview", 0), 0);
    }
    ASSERT_TRUE(leave_single_test(phone, c.id));
    EXPECT_EQ(camera_calls(phone), c.calls);
    for (const std::string& line : c.logged) {
        EXPECT_EQ(log_count(phone,
                            "^" + regex_escape(std::string(test_name(c.id)) + " " + line) + "$", 0),
                  1)
            << line;
    }
    EXPECT_EQ(stored(phone, c.id == kFront ? "TEST_FCAMERA" : "TEST_BCAMERA"),
              c.prompt ? "2" : "1");
}

const char* const kInitFrontFails = "eng_test_camera_init 1 -1 flash=0 open=0";
const char* const kInitBackFails = "eng_test_camera_init 0 -1 flash=0 open=0";
const char* const kFlashOnFails = "eng_test_flashlight_ctrl 2 -1 flash=0 open=1";
const char* const kFlashOffFails = "eng_test_flashlight_ctrl 0 -1 flash=0 open=1";

INSTANTIATE_TEST_SUITE_P(
    Variants, CameraLibrary,
    ::testing::Values(
        LibraryCase{"absent", kFront, false, {}, {"fail dlopen "}},
        LibraryCase{"absent", kBack, false, {}, {"fail dlopen "}},
        LibraryCase{"unloadable", kFront, false, {}, {"fail dlopen "}},
        LibraryCase{"unloadable", kBack, false, {}, {"fail dlopen "}},
        // Without an init entry the front camera is still judged; the back camera is not.
        LibraryCase{"no_init", kFront, true, {kClose}, {"start preview with front camera"}},
        LibraryCase{"no_init", kBack, false, {}, {"fail to find eng_test_camera_init() "}},
        LibraryCase{"init_fails",
                    kFront,
                    false,
                    {kInitFrontFails},
                    {"wdx fail to call eng_test_camera_init "}},
        // The camera did not open, but the operator still judges the picture.
        LibraryCase{"init_fails",
                    kBack,
                    true,
                    {kInitBackFails, "eng_test_flashlight_ctrl 2 0 flash=2 open=0",
                     "eng_test_flashlight_ctrl 0 0 flash=0 open=0", kClose},
                    {"fail to call eng_test_camera_init ", "start preview with Back camera"}},
        LibraryCase{"no_flash", kFront, true, {kInitFront, kClose}, {}},
        LibraryCase{
            "no_flash", kBack, false, {kInitBack}, {"fail to find eng_test_flashlight_ctrl() "}},
        LibraryCase{"flash_fails",
                    kBack,
                    true,
                    {kInitBack, kFlashOnFails, kFlashOffFails, kClose},
                    {"fail to open flash light ", "wdx fail to close flash light "}},
        LibraryCase{"no_close", kFront, true, {kInitFront}, {}},
        LibraryCase{"no_close",
                    kBack,
                    true,
                    {kInitBack, kFlashOn, kFlashOff},
                    {"fail to find eng_test_camera_close "}}),
    [](const ::testing::TestParamInfo<LibraryCase>& info) {
        return std::string(info.param.variant) + (info.param.id == kFront ? "_front" : "_back");
    });

// The board name decides the library's path: unset, it names camera..so; too long for
// the path buffer, the test fails as for a missing library and writes nothing past it.
// The phone has a library under every name it is given, so only the program's own
// refusal keeps an over-long name from loading.
struct BoardCase {
    std::string name;
    std::string board;  // empty: "ro.hardware" is not set
    bool loads;
    std::string logged;  // what the program says about the path (when it does not load)
};

class CameraBoard : public ::testing::TestWithParam<BoardCase> {};

TEST_P(CameraBoard, LoadsOnlyALibraryWhosePathFits) {
    const BoardCase& c = GetParam();
    PhoneOptions options;
    std::string build_prop = "ro.build.version.release=4.4.4\n";
    if (!c.board.empty()) build_prop += "ro.hardware=" + c.board + "\n";
    nlohmann::json files = {{"default.prop", "ro.secure=0\n"}, {"system/build.prop", build_prop}};
    options.overrides = {"files=" + files.dump()};
    Phone phone(options);
    ASSERT_TRUE(boot(phone));
    for (int id : {kFront, kBack}) {
        SCOPED_TRACE(id);
        size_t mark = phone.log_records().size();
        ASSERT_TRUE(open_single_test(phone, id));
        if (c.loads) {
            wait_prompt(phone);
            ASSERT_TRUE(answer_prompt(phone, KEY_MENU));
        }
        expect_result(phone, id, c.loads ? 2 : 1);
        ASSERT_TRUE(leave_single_test(phone, id));
        if (!c.loads) {
            EXPECT_EQ(log_count(phone, std::string("^") + test_name(id) + " fail dlopen $", mark),
                      1);
            EXPECT_EQ(log_count(phone, c.logged, mark), 1) << c.logged;
        }
    }
    EXPECT_EQ(camera_calls(phone).empty(), !c.loads);
}

// "/system/lib/hw/camera." and ".so" leave 34 of the path's 59 characters to the board.
INSTANTIATE_TEST_SUITE_P(
    Boards, CameraBoard,
    ::testing::Values(BoardCase{"Unset", "", false, R"(/system/lib/hw/camera\.\.so: )"},
                      BoardCase{"Longest", "vlmr-" + std::string(29, 'b'), true, ""},
                      BoardCase{"OneTooLong", "vlmr-" + std::string(30, 'b'), false,
                                "ro\\.hardware=vlmr-b{30} makes the camera library path too long"},
                      BoardCase{"LongestProperty", std::string(91, 'v'), false,
                                "ro\\.hardware=v{91} makes the camera library path too long"}),
    [](const ::testing::TestParamInfo<BoardCase>& info) { return info.param.name; });

}  // namespace
