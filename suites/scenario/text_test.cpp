// Text on the emulated phone: a screen of Chinese and ASCII lines in several colours,
// drawn inside the phone by the program's own drawing code into the framebuffer, reads
// back line for line with its row, column and colour, at every depth and resolution.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "driver_path.h"
#include "host/phone.h"

using namespace phonesim;

namespace {

struct Drawn {
    bool on_grid;
    int a, b;  // row and column, or x and glyph top
    uint32_t rgb;
    std::string text;
};

// What a colour becomes on a 16-bit framebuffer read back as 8-bit channels.
uint32_t through_565(uint32_t rgb) {
    const uint32_t r = rgb >> 19 & 0x1F, g = rgb >> 10 & 0x3F, b = rgb >> 3 & 0x1F;
    return ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (b << 3 | b >> 2);
}

std::string draw_item(const Drawn& d, uint32_t rgb) {
    char head[48];
    if (d.on_grid)
        snprintf(head, sizeof head, "%d %d #%06X ", d.a, d.b, rgb);
    else
        snprintf(head, sizeof head, "@%d,%d #%06X ", d.a, d.b, rgb);
    return head + d.text;
}

std::string fill(int x1, int y1, int x2, int y2, uint32_t rgb) {
    char s[64];
    snprintf(s, sizeof s, "fill %d %d %d %d #%06X", x1, y1, x2, y2, rgb);
    return s;
}

struct TextCase {
    const char* profile;
    int width;
    int height;
    bool rgb565;
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.profile;
}

class TextOnThePhone : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextOnThePhone, MixedLinesReadBackWithRowColumnAndColour) {
    const TextCase& c = GetParam();
    const int w = c.width, h = c.height;
    const uint32_t bar = 0x3E1E33, bar_text = 0xEBD6E4;
    const std::vector<Drawn> lines = {
        {false, 0, 19, bar_text, "文字显示测试 Text"},
        {true, 2, 0, 0xFFFFFF, "手机单项测试 Single"},
        {true, 3, 0, 0x00FF00, "测试成功! PASS"},
        {true, 4, 0, 0xFF0000, "失败: TEST_FM 87.5MHz"},
        {true, 5, 2, 0x0000FF, "信号强度: -72 dBm"},
        {true, 6, 0, 0xFFFFFF, "蓝牙 BT, WiFi 无线"},
        {true, 6, 22, 0x00FF00, "ok"},
        {true, 7, 0, 0x11090E, "- 收音机 (FM)"},
        {true, 8, 1, 0xFFFF00, "~!@#$%^&*()_+{}|:\"<>?"},
        {true, 9, 0, 0xFFFFFF, "【返回】《版本》“校准”，。"},
        {false, 0, h - 50, bar_text, "成功"},
        {false, w / 2 - 36, h - 50, bar_text, "失败"},
        {false, w - 72, h - 50, bar_text, "返回"},
    };
    std::vector<std::string> argv = {driver_path("driver_text_screen"), fill(0, 0, w, 70, bar),
                                     fill(0, 7 * 35, w, 8 * 35 + 1, 0xC98FB6),
                                     fill(0, h - 70, w, h, bar)};
    std::vector<std::string> want;
    for (const Drawn& d : lines) {
        argv.push_back(draw_item(d, d.rgb));
        want.push_back(draw_item(d, c.rgb565 ? through_565(d.rgb) : d.rgb));
    }

    Phone phone(c.profile);
    ASSERT_EQ(phone.exec(argv), 0);
    std::vector<std::string> got;
    for (const TextRun& run : phone.text()) got.push_back(format_text_run(run));
    EXPECT_EQ(got, want);

    const std::string png = ::testing::TempDir() + "text_" + c.profile + ".png";
    EXPECT_TRUE(phone.shot(png)) << png;
}

INSTANTIATE_TEST_SUITE_P(Screens, TextOnThePhone,
                         ::testing::Values(TextCase{"default", 480, 854, false},
                                           TextCase{"fb16", 480, 854, true},
                                           TextCase{"fhd1080", 1080, 1920, false}),
                         [](const auto& info) { return std::string(info.param.profile); });

std::string slurp(const std::string& path) {
    std::string out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        fclose(f);
    }
    return out;
}

struct ScriptRun {
    int status = -1;  // phone-sim's exit status
    std::string out, err;
};

// Runs phone-sim on a script, as a person would from a file.
ScriptRun run_script(const std::string& lines) {
    ScriptRun run;
    char dir[] = "/tmp/phonesim-script-XXXXXX";
    if (!mkdtemp(dir)) return run;
    const std::string script = std::string(dir) + "/script", out = std::string(dir) + "/out",
                      err = std::string(dir) + "/err";
    if (FILE* f = fopen(script.c_str(), "w")) {
        fputs(lines.c_str(), f);
        fclose(f);
    }
    const std::string phone_sim = FT_DRIVER_DIR "/../sim/phone-sim";
    EXPECT_EQ(access(phone_sim.c_str(), X_OK), 0) << "build phone-sim first: " << phone_sim;
    const std::string cmd =
        "'" + phone_sim + "' --quiet --script '" + script + "' >'" + out + "' 2>'" + err + "'";
    const int status = system(cmd.c_str());
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = slurp(out);
    run.err = slurp(err);
    for (const std::string& f : {script, out, err}) unlink(f.c_str());
    rmdir(dir);
    return run;
}

// The script waits for the root menu and prints the text on the screen, then gives a
// pattern that does not compile, which must end the script at once with one complaint
// rather than being retried for the whole wait.
TEST(PhoneSimText, TextListsTheRootMenuAndABadPatternFailsOnce) {
    const ScriptRun run =
        run_script("wait-text \"关闭手机\" 60\ntext\nwait-text \"([\" 60\ntext\nquit\n");
    EXPECT_EQ(run.status, 1) << "a failed script command is exit status 1";
    const std::string want =
        "2 0 #11090E - 手机整机测试\n"
        "3 0 #FFFFFF - 手机单项测试\n"
        "4 0 #FFFFFF - 测试报告\n"
        "5 0 #FFFFFF - 软件版本信息\n"
        "6 0 #FFFFFF - 手机校准信息\n"
        "7 0 #FFFFFF < 关闭手机\n";
    // The frame the wait matched, then `text`'s, and nothing after the bad pattern.
    const size_t first = run.out.find(want);
    ASSERT_NE(first, std::string::npos) << run.out;
    EXPECT_NE(first, run.out.rfind(want)) << "the wait printed no frame\n" << run.out;
    EXPECT_EQ(run.out.find(want, first + 1), run.out.rfind(want)) << run.out;
    EXPECT_EQ(run.out.compare(run.out.size() - want.size(), want.size(), want), 0)
        << "the script went on after the bad pattern\n"
        << run.out;
    size_t n = 0;
    for (size_t at = 0; (at = run.err.find("bad regular expression", at)) != std::string::npos;
         ++at)
        ++n;
    EXPECT_EQ(n, 1u) << run.err.substr(0, 2000);
}

// The SD card test's result is up for 50 ms: a wait that is under way sees it and prints
// it, and once the menu is back `last-text` prints it again.
TEST(PhoneSimText, AScreenUpForAMomentIsWaitedForAndReadAfterwards) {
    std::string script =
        "wait-log \"<14>-TEST_WIFI,\" 60\nwait-text \"^- 手机整机测试$\" 60\n"
        "key voldown\nkey power\nwait-text \"手机测试项\" 30\n";
    for (int i = 0; i < 11; ++i) script += "key voldown\n";
    script +=
        "wait-text \"^- 存储卡$\" 30\n# the result\nkey power\n"
        "wait-text \"^测试成功!$\" 30\n"
        "wait-log \"show_phone_test_menu. result=2, value=\" 30\n"
        "wait-text \"手机测试项\" 30\nlast-text\nquit\n";
    const ScriptRun run = run_script(script);
    ASSERT_EQ(run.status, 0) << run.err.substr(0, 2000);
    const std::string result = "7 0 #00FF00 测试成功!\n";
    const size_t first = run.out.find(result), last = run.out.rfind(result);
    ASSERT_NE(first, std::string::npos) << run.out;
    EXPECT_NE(first, last) << "printed once only\n" << run.out;
    // Both are the test's whole last frame, title and lines alike.
    const size_t frame = run.out.rfind("- 存储卡", first);
    ASSERT_NE(frame, std::string::npos) << run.out;
    const size_t start = run.out.rfind('\n', frame) + 1;
    const std::string printed = run.out.substr(start, first + result.size() - start);
    EXPECT_EQ(run.out.substr(run.out.size() - printed.size()), printed) << run.out;
}

}  // namespace
