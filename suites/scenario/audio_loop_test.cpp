// The loopback and headset tests end to end: the loop commands in the modem's
// transcript, and the headset test following plugs, unplugs, the microphone kind and
// the headset's keys.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "scenario.h"

namespace {

using namespace scenario;

const std::string kLoopOff = "AT+SPVLOOP=0,0,0,0,0,0";

std::vector<std::string> loop_commands(Phone& phone) {
    std::vector<std::string> out;
    for (const std::string& c : modem_commands(phone, "stty_w1"))
        if (c.rfind("AT+SPVLOOP=", 0) == 0) out.push_back(c);
    return out;
}

// Waits until the transcript holds this many loop commands.
bool wait_loop_commands(Phone& phone, size_t n) {
    for (const Deadline end(phone, kWait); !end.passed();) {
        if (loop_commands(phone).size() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return loop_commands(phone).size() >= n;
}

bool run(Phone& phone, const std::string& command) {
    std::string error;
    bool ok = phone.command(command, nullptr, &error);
    EXPECT_TRUE(ok) << command << ": " << error;
    return ok;
}

int headset_input(Phone& phone) {
    const auto& input = phone.profile().input;
    for (size_t i = 0; i < input.size(); ++i)
        if (input[i].kind == "headset") return static_cast<int>(i);
    return -1;
}

TEST(PhoneLoopback, OffThenOnWhileTheOperatorListensAndOffAfterTheVerdict) {
    Phone phone;
    ASSERT_TRUE(boot(phone, "^s_sim_state = "));
    ASSERT_TRUE(open_single_test(phone, kLoopbackTest));
    ASSERT_TRUE(phone.wait_text(3, "^麦克风与扬声器回路测试中\\.\\.\\.$", kWhite, kWait))
        << dump(phone);
    ASSERT_TRUE(wait_loop_commands(phone, 2));
    ASSERT_TRUE(phone.wait_text("^返回$", kWait)) << "the prompt comes after the loop is on";
    ASSERT_TRUE(phone.press(KEY_MENU));
    ASSERT_TRUE(test_menu_on(phone, kLoopbackTest));
    EXPECT_EQ(loop_commands(phone),
              (std::vector<std::string>{kLoopOff, "AT+SPVLOOP=1,1,8,2,3,0", kLoopOff}));
    EXPECT_EQ(stored(phone, "TEST_PHONE_LOOPBACK"), "2");
}

TEST(HeadsetTest, FollowsThePlugTheMicrophoneAndTheKeys) {
    // The default phone has a headset with a microphone plugged in.
    Phone phone;
    ASSERT_TRUE(boot(phone, "^s_sim_state = "));
    ASSERT_TRUE(open_single_test(phone, kHeadsetTest));
    const char* const plugged[] = {"^耳机已插入!$", "^耳机带有麦克风$",
                                   R"(^麦克风与耳机回路测试中\.\.\.\.$)", "^耳机按键状态:释放$"};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(phone.wait_text(3 + i, plugged[i], kWhite, kWait)) << dump(phone);
    }
    ASSERT_TRUE(wait_loop_commands(phone, 1));
    EXPECT_EQ(loop_commands(phone).back(), "AT+SPVLOOP=1,2,8,2,3,0");

    // The hook key: pressed, held (repeats change nothing), released.
    ASSERT_TRUE(run(phone, "key hook down"));
    EXPECT_TRUE(phone.wait_text(6, "^耳机按键状态:按下$", kWhite, kWait)) << dump(phone);
    ASSERT_TRUE(run(phone, "key hook repeat"));
    ASSERT_TRUE(phone.wait_log(R"(^\[headset_keypressed\]: ret=2$)", kWait));
    EXPECT_TRUE(phone.wait_text(6, "^耳机按键状态:按下$", kWhite, kWait));
    ASSERT_TRUE(run(phone, "key hook up"));
    EXPECT_TRUE(phone.wait_text(6, "^耳机按键状态:释放$", kWhite, kWait)) << dump(phone);

    // Volume up on the headset's own device is no headset key.
    const int headset = headset_input(phone);
    ASSERT_GE(headset, 0);
    ASSERT_TRUE(phone.input().send(headset, EV_KEY, KEY_VOLUMEUP, 1));
    ASSERT_TRUE(phone.input().send(headset, EV_SYN, SYN_REPORT, 0));
    ASSERT_TRUE(phone.wait_log(R"(^\[headset_keypressed\]: type=1; value=1; code=115$)", kWait));
    ASSERT_TRUE(phone.wait_log(R"(^\[headset_keypressed\]: ret=-1$)", kWait));
    EXPECT_TRUE(phone.wait_text(6, "^耳机按键状态:释放$", kWhite, kWait));
    // The end-call key is the headset's other key.
    ASSERT_TRUE(run(phone, "key end down"));
    EXPECT_TRUE(phone.wait_text(6, "^耳机按键状态:按下$", kWhite, kWait)) << dump(phone);
    ASSERT_TRUE(run(phone, "key end up"));
    EXPECT_TRUE(phone.wait_text(6, "^耳机按键状态:释放$", kWhite, kWait));

    // Unplugged: the four lines go, the prompt to plug in comes, the loop goes off.
    const size_t before = loop_commands(phone).size();
    ASSERT_TRUE(run(phone, "headset none"));
    ASSERT_TRUE(phone.wait_text(3, "^请插入耳机!$", kWhite, kWait)) << dump(phone);
    ASSERT_TRUE(wait_loop_commands(phone, before + 1));
    EXPECT_EQ(loop_commands(phone).back(), kLoopOff);
    for (const auto& r : phone.text()) {
        EXPECT_FALSE(r.on_grid && r.row >= 4 && r.row <= 6) << phonesim::format_text_run(r);
    }

    // A headset without a microphone; the jack reports it on the headset's device.
    ASSERT_TRUE(run(phone, "headset nomic"));
    ASSERT_TRUE(phone.wait_text(4, "^耳机不带麦克风$", kWhite, kWait)) << dump(phone);
    ASSERT_TRUE(wait_loop_commands(phone, before + 2));
    EXPECT_EQ(loop_commands(phone).back(), "AT+SPVLOOP=1,4,8,2,3,0");
    EXPECT_TRUE(phone.wait_log(R"(^\[headset_keypressed\]: type=5; value=1; code=2$)", kWait))
        << "the headphone switch event";

    // Back: no verdict, and the worker switches the loop off as it ends.
    ASSERT_TRUE(phone.press(KEY_BACK));
    ASSERT_TRUE(test_menu_on(phone, kHeadsetTest));
    EXPECT_EQ(loop_commands(phone).back(), kLoopOff);
    EXPECT_EQ(stored(phone, "TEST_HEADSET"), "0");
}

}  // namespace
