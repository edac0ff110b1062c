// Menus and the verdict prompt end to end: keys and touches go in through the
// emulated devices, the screen is read back as text.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver_path.h"
#include "host/phone.h"
#include "scenario.h"

namespace {

using namespace scenario;

constexpr uint32_t kHighlightBand = 0xC98FB6;
constexpr uint32_t kBackground = 0x21101C;

const char* const kRootItems[] = {"- 手机整机测试", "- 手机单项测试", "- 测试报告",
                                  "- 软件版本信息", "- 手机校准信息", "< 关闭手机"};

struct Point {
    int x = -1, y = -1;
};

// Centre of the board's virtual key of this code, as the profile's key file has it.
Point virtual_key(const Phone& phone, int code) {
    for (const phonesim::InputDeviceProfile& dev : phone.profile().input) {
        if (!dev.has_virtual_keys) continue;
        std::vector<std::string> f;
        std::string field;
        for (char c : dev.virtual_keys + ":") {
            if (c != ':' && c != '\n') {
                field += c;
            } else if (!field.empty()) {
                f.push_back(field);
                field.clear();
            }
        }
        for (size_t i = 0; i + 5 < f.size(); ++i) {
            if (f[i] == "0x01" && atoi(f[i + 1].c_str()) == code) {
                return {atoi(f[i + 2].c_str()), atoi(f[i + 3].c_str())};
            }
        }
    }
    return {};
}

std::string quote(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

class RootMenu : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(boot(phone_));
        ASSERT_TRUE(highlight_is(0));
    }

    // Item i on its row in the selected text colour, on the band.
    bool highlight_is(int item, double seconds = kWait) {
        return phone_.wait_text(2 + item, "^" + quote(kRootItems[item]) + "$", kSelected, seconds);
    }

    Phone phone_;
};

TEST_F(RootMenu, ShowsTitleSixItemsTheBandAndTheSeparator) {
    std::vector<phonesim::TextRun> runs = phone_.text();
    // 26 columns: the title keeps its first 25 bytes, which ends inside "式".
    bool title = false;
    for (const phonesim::TextRun& r : runs) title |= !r.on_grid && r.text == "Velmora工厂测试模";
    EXPECT_TRUE(title);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(kRootItems[i]);
        bool found = false;
        for (const phonesim::TextRun& r : runs) {
            if (r.on_grid && r.row == 2 + i && r.text == kRootItems[i]) {
                found = true;
                EXPECT_EQ(r.color, i == 0 ? kSelected : kWhite);
            }
        }
        EXPECT_TRUE(found);
    }
    phonesim::Image screen = phone_.screen();
    // Band behind row 2 only; separator two pixels high below the last item (row 7).
    EXPECT_EQ(screen.at(screen.width - 1, 2 * 35 + 17), kHighlightBand);
    EXPECT_EQ(screen.at(screen.width - 1, 3 * 35 + 17), kBackground);
    EXPECT_EQ(screen.at(screen.width - 1, 8 * 35 + 16), kWhite);
    EXPECT_EQ(screen.at(screen.width - 1, 8 * 35 + 17), kWhite);
    EXPECT_EQ(screen.at(screen.width - 1, 8 * 35 + 18), kBackground);
}

TEST_F(RootMenu, VolumeKeysMoveTheHighlightRoundTheList) {
    ASSERT_TRUE(phone_.press(KEY_VOLUMEUP));
    EXPECT_TRUE(highlight_is(5)) << "up from the first item goes to the last";
    ASSERT_TRUE(phone_.press(KEY_VOLUMEDOWN));
    EXPECT_TRUE(highlight_is(0)) << "down from the last item goes to the first";
    ASSERT_TRUE(phone_.press(KEY_VOLUMEDOWN));
    EXPECT_TRUE(highlight_is(1));
}

TEST_F(RootMenu, RedrawsOnlyWhenTheHighlightMoves) {
    unsigned before = phone_.pan_count();
    ASSERT_TRUE(phone_.press(KEY_BACK));
    ASSERT_TRUE(phone_.wait_log("^GO_BACK", kWait));
    ASSERT_TRUE(phone_.press(KEY_MENU));
    ASSERT_TRUE(phone_.wait_log("^NO_ACTION", kWait));
    EXPECT_EQ(phone_.pan_count(), before) << "the back key in the root menu redrew the screen";
    EXPECT_TRUE(highlight_is(0));

    ASSERT_TRUE(phone_.press(KEY_VOLUMEDOWN));
    ASSERT_TRUE(highlight_is(1));
    EXPECT_EQ(phone_.pan_count(), before + 1) << "one move, one flip";
}

TEST_F(RootMenu, AVirtualKeyActsLikeTheHardwareKey) {
    ASSERT_TRUE(phone_.press(KEY_VOLUMEDOWN));
    ASSERT_TRUE(highlight_is(1));
    ASSERT_TRUE(phone_.press(KEY_POWER));
    ASSERT_TRUE(phone_.wait_text("手机测试项", kWait)) << "the single-test menu did not open";

    Point back = virtual_key(phone_, KEY_BACK);
    ASSERT_GE(back.x, 0) << "the board has no virtual back key";
    ASSERT_TRUE(phone_.touch(back.x, back.y));
    EXPECT_TRUE(phone_.wait_text("Velmora工厂测试", kWait)) << "the touched back key did not leave";
    EXPECT_TRUE(highlight_is(1)) << "the root menu comes back on the item that was chosen";
}

TEST_F(RootMenu, JogballMovementBecomesArrowKeys) {
    // Arrow keys are no menu keys: they reach the queue and leave the highlight alone.
    for (int step : {2, 2}) ASSERT_TRUE(phone_.input().rel_y(step));
    EXPECT_TRUE(phone_.wait_log("^\\[ui_wait_key\\]: key=108$", kWait));
    for (int step : {-1, -1, -1, -1}) ASSERT_TRUE(phone_.input().rel_y(step));
    EXPECT_TRUE(phone_.wait_log("^\\[ui_wait_key\\]: key=103$", kWait));
    EXPECT_TRUE(highlight_is(0));
}

// ---------------------------------------------------------------- verdict prompt

// Runs the verdict driver in the phone and gives its answers one by one.
class VerdictPrompt : public ::testing::Test {
  protected:
    static constexpr int kRounds = 4;

    void SetUp() override {
        // Prepare the phone on this thread before the driver's thread shares it.
        ASSERT_EQ(phone_.exec({"true"}), 0);
        driver_ = std::thread([this] {
            status_ = phone_.exec({driver_path("driver_verdict"), std::to_string(kRounds)});
            done_ = true;
        });
    }
    void TearDown() override {
        // Answer whatever rounds are left so the driver ends.
        for (int i = 0; i < 600 && !done_; ++i) {
            phone_.press(KEY_BACK);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (driver_.joinable()) driver_.join();
    }

    static void nap() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

    // wait_text follows the booted program only; the driver is a command of exec.
    bool bar_shown() {
        for (auto end = deadline(kBootWait); clock::now() < end && !done_; nap()) {
            int labels = 0;
            for (const phonesim::TextRun& r : phone_.text()) {
                if (!r.on_grid && (r.text == "成功" || r.text == "失败" || r.text == "返回"))
                    ++labels;
            }
            if (labels == 3) return true;
        }
        return false;
    }

    std::vector<int> answers() {
        std::vector<int> out;
        std::ifstream in(phone_.root() + "/data/verdicts");
        int v;
        while (in >> v) out.push_back(v);
        return out;
    }

    // The prompt empties the queue when it starts, so a key given before that is lost.
    // KEY_UP, which the prompt ignores, is given until the driver's log shows that the
    // prompt of this round has taken one: from then on every key reaches it.
    bool prompt_waiting(int round) {
        const std::string asking = "verdict prompt round " + std::to_string(round) + ": asking";
        for (auto end = deadline(kBootWait); clock::now() < end && !done_;) {
            if (!phone_.press(KEY_UP)) return false;
            for (auto next = deadline(1); clock::now() < next; nap()) {
                std::ifstream in(phone_.root() + "/data/verdict.log");
                bool asked = false;
                for (std::string line; std::getline(in, line);) {
                    if (line.find(asking) != std::string::npos) asked = true;
                    if (asked && line.find("[ui_wait_key]: key=103") != std::string::npos)
                        return true;
                }
            }
        }
        return false;
    }

    // Gives one answer once the prompt of that round waits; returns what it recorded.
    int answer(int round, const std::function<bool()>& give) {
        if (!prompt_waiting(round)) return -100;
        if (!give()) return -101;
        for (auto end = deadline(kWait); clock::now() < end; nap()) {
            std::vector<int> now = answers();
            if (static_cast<int>(now.size()) >= round) return now[static_cast<size_t>(round) - 1];
        }
        return -1;
    }

    using clock = std::chrono::steady_clock;
    static clock::time_point deadline(double seconds) {
        return clock::now() + std::chrono::milliseconds(static_cast<long>(paced(seconds) * 1000));
    }

    Phone phone_;
    std::thread driver_;
    std::atomic<bool> done_{false};
    std::atomic<int> status_{-1};
};

TEST_F(VerdictPrompt, AnsweredByMenuHomeAndBackKeysOrTheirVirtualKeys) {
    ASSERT_TRUE(bar_shown()) << "no button bar";
    EXPECT_EQ(answer(1, [&] { return phone_.press(KEY_MENU); }), 2);
    EXPECT_EQ(answer(2, [&] { return phone_.press(KEY_HOMEPAGE); }), 1);
    Point home = virtual_key(phone_, KEY_HOMEPAGE);
    ASSERT_GE(home.x, 0) << "the board has no virtual home key";
    EXPECT_EQ(answer(3, [&] { return phone_.touch(home.x, home.y); }), 1);
    EXPECT_EQ(answer(4, [&] { return phone_.press(KEY_BACK); }), 0);
    driver_.join();
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(answers(), (std::vector<int>{2, 1, 1, 0}));
}

// ---------------------------------------------------------------- devices

std::string keypads(int count) {
    std::string list = "[";
    for (int i = 0; i < count; ++i) {
        if (i) list += ",";
        list += "{\"node\":\"event" + std::to_string(i) + "\",\"name\":\"keypad" +
                std::to_string(i) + "\",\"kind\":\"keypad\"}";
    }
    return list + "]";
}

TEST(InputDevices, OpensEventNodesOnlyAndNoMoreThanSixteen) {
    const struct { int devices, opened; } cases[] = {{3, 3}, {16, 16}, {18, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.devices);
        PhoneOptions options;
        options.overrides = {"input=" + keypads(c.devices), "input_other=[\"mice\",\"mouse0\"]"};
        Phone phone(options);
        EXPECT_EQ(phone.exec({driver_path("driver_input_devices"), "count", "/data/listing"}),
                  c.opened);
        // Every entry is listed, up to the one that fills the poll set.
        std::vector<std::string> listed;
        std::ifstream in(phone.root() + "/data/listing");
        for (std::string line; std::getline(in, line);) {
            ASSERT_EQ(line.rfind("/dev/input/kqv ", 0), 0u) << line;
            listed.push_back(line.substr(15));
        }
        ASSERT_FALSE(listed.empty());
        EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                                [](const std::string& n) { return n.rfind("event", 0) == 0; }),
                  c.opened);
        if (c.devices < 16) {
            EXPECT_EQ(listed.size(), static_cast<size_t>(c.devices) + 4);
            for (const char* other : {".", "..", "mice", "mouse0"})
                EXPECT_NE(std::find(listed.begin(), listed.end(), other), listed.end()) << other;
        } else {
            EXPECT_EQ(listed.back().rfind("event", 0), 0u) << "listed on after the set was full";
        }
    }
}

TEST(InputDevices, OpenByNameFindsTheDeviceOfThatDriverName) {
    Phone phone;
    const struct {
        const char* name;
        int status;
    } cases[] = {{"headset-keyboard", 0},
                 {"focaltech_ts", 0},
                 {"vlmr-keys", 0},
                 {"focaltech", 1},
                 {"AW5x0x_ts", 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(phone.exec({driver_path("driver_input_devices"), "by-name", c.name}), c.status)
            << c.name;
    }
}

}  // namespace
