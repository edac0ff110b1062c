// The receiver test end to end: the card found through /proc/asound, the mixer and
// player lines the worker runs over and over, the verdict, and the route switched off
// once the playback that was running has ended.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/phone.h"
#include "scenario.h"

namespace {

using namespace scenario;

constexpr int kReceiver = kReceiverTest;
constexpr const char* kSample = "/system/media/engtest_sample.wav";

// The phone's /proc is the kernel's own; its sound-card links come from the phone
// root's overlay, which the preload shim hands over.
#define REQUIRE_CARD_LINK(phone)                                                               \
    do {                                                                                       \
        ASSERT_EQ((phone).exec({"readlink", "/proc/asound/vlmrphone"}), 0) << "no card link"; \
    } while (0)

// Waits until the tool log holds at least `count` calls of `name`.
bool wait_tool_calls(Phone& phone, const std::string& name, size_t count, double seconds = kWait) {
    for (const Deadline end(phone, seconds); !end.passed();) {
        if (tool_log(phone, name).size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return tool_log(phone, name).size() >= count;
}

// Whole playback rounds of the three lines, then the stop line once, and nothing else.
void expect_rounds_then_stop(const std::vector<std::string>& calls, const std::string& card) {
    const std::vector<std::string> round = {"tinymix -D " + card + " 0 2",
                                            "tinymix -D " + card + " 89 1",
                                            std::string("tinyplay ") + kSample + " -D " + card};
    ASSERT_GE(calls.size(), 4u);
    ASSERT_EQ((calls.size() - 1) % 3, 0u) << "a round was cut short";
    for (size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i], round[i % 3]) << "call " << i;
    EXPECT_EQ(calls.back(), "tinymix -D " + card + " 89 0");
}

struct CardCase {
    const char* name;
    const char* audio_card;  // the profile override
    const char* card;        // as the commands name it
};

void PrintTo(const CardCase& c, std::ostream* os) {
    *os << c.name;
}

class ReceiverCards : public ::testing::TestWithParam<CardCase> {};

// The link names the card every command uses; the sample plays round after round
// until the verdict, and the route is off after it.
TEST_P(ReceiverCards, PlaysOnTheLinkedCardUntilTheVerdict) {
    Phone phone(with({std::string("audio_card=") + GetParam().audio_card, "audio_sample_ms=200"}));
    ASSERT_TRUE(boot(phone));
    REQUIRE_CARD_LINK(phone);
    ASSERT_TRUE(open_single_test(phone, kReceiver));
    ASSERT_TRUE(row_shows(phone, 3, "听筒中正在播放...", kWhite));
    ASSERT_TRUE(wait_tool_calls(phone, "tinyplay", 2)) << "the sample did not play again";
    EXPECT_TRUE(phone.wait_log("^playback_thread: OK$", kWait));

    ASSERT_TRUE(phone.press(KEY_MENU));
    ASSERT_TRUE(test_ended(phone, kReceiver, 2));
    expect_rounds_then_stop(lines_of(tool_log(phone)), GetParam().card);
    EXPECT_EQ(command_out(phone, "mixer"), "0 2\n89 0\n") << "control 0 stays, the route is off";
    EXPECT_TRUE(logged(
        phone, std::string("^get_card_num_by_name: open card") + GetParam().card + " len 5$"));
}

INSTANTIATE_TEST_SUITE_P(Cards, ReceiverCards,
                         ::testing::Values(CardCase{"card0", "0", "0"},
                                           CardCase{"card1", "1", "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

class ReceiverNoCard : public ::testing::TestWithParam<CardCase> {};

// Without a link of the form card and one digit the card is -1: every tool fails at
// once, the worker runs the line again and again, and the operator still ends it.
TEST_P(ReceiverNoCard, RunsWithCardMinusOneUntilTheOperatorAnswers) {
    Phone phone(with({std::string("audio_card=") + GetParam().audio_card}));
    ASSERT_TRUE(boot(phone));
    if (GetParam().audio_card != std::string("none")) REQUIRE_CARD_LINK(phone);
    ASSERT_TRUE(open_single_test(phone, kReceiver));
    ASSERT_TRUE(wait_tool_calls(phone, "tinyplay", 2));
    ASSERT_TRUE(phone.press(KEY_BACK));
    ASSERT_TRUE(verdict_logged(phone, 0));
    expect_rounds_then_stop(lines_of(tool_log(phone)), "-1");
    // A tool's own failure is no shell failure.
    EXPECT_TRUE(logged(phone, "^playback_thread: OK$"));
}

INSTANTIATE_TEST_SUITE_P(Links, ReceiverNoCard,
                         ::testing::Values(CardCase{"absent", "none", "-1"},
                                           CardCase{"card10", "10", "-1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The stop flag is read between playbacks: a verdict given while the sample plays
// ends the test only after that playback, and the route goes off after it.
TEST(Receiver, AVerdictDuringAPlaybackWaitsForItsEnd) {
    constexpr long kSampleMs = 2500;
    Phone phone(with({"audio_sample_ms=" + std::to_string(kSampleMs)}));
    ASSERT_TRUE(boot(phone));
    REQUIRE_CARD_LINK(phone);
    ASSERT_TRUE(open_single_test(phone, kReceiver));
    ASSERT_TRUE(wait_tool_calls(phone, "tinyplay", 1));
    ASSERT_TRUE(phone.press(KEY_HOMEPAGE));
    ASSERT_TRUE(verdict_logged(phone, 1));

    std::vector<ToolCallRecord> calls = tool_log(phone);
    ASSERT_GE(calls.size(), 4u);
    const ToolCallRecord& play = calls[calls.size() - 2];
    const ToolCallRecord& stop = calls.back();
    EXPECT_EQ(play.line, std::string("tinyplay ") + kSample + " -D 0");
    EXPECT_EQ(stop.line, "tinymix -D 0 89 0");
    EXPECT_GE(stop.ms - play.ms, kSampleMs) << "the route went off before the playback ended";
}

}  // namespace
