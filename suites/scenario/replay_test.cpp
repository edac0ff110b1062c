// Recordings of real input devices played into the emulated phone (recordings/: one
// loop over the four edges in each format a phone engineer captures with, written as
// the tools print them), and the operator's session kept as a script that replays to
// the same stored verdicts.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_path.h"
#include "access/recordings/replay.h"
#include "host/phone.h"
#include "scenario.h"

namespace {

using phonesim::Phone;
using namespace scenario;

std::string recording(const std::string& name) {
    return std::string(FT_SOURCE_DIR) + "/suites/scenario/recordings/" + name;
}

// A directory of the test's own for the files it writes.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/ft-replay-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        if (!path.empty()) (void)system(("rm -rf '" + path + "'").c_str());
    }
    std::string file(const std::string& name, const std::string& text) const {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

// From the single-test menu, on the touch-panel item: the test runs and reads its
// controller.
void start_touch_test(Phone& phone) {
    ASSERT_TRUE(phone.press(KEY_POWER));
    ASSERT_TRUE(phone.wait_log(R"(^\[tp_thread\]tp width=\d+, height=\d+)", kWait)) << dump(phone);
}

// Each format, in its own axis range and protocol, traced over the frame of cells
// completes it: the positions reach the panel rescaled and in its own protocol (A).
TEST(Replay, EachFormatTracedOverTheEdgesPassesTheTouchPanelTest) {
    const struct {
        const char* file;
        const char* args;
        const char* format;
    } cases[] = {
        // Slots, a 1080 x 1920 panel by its A: lines, a second finger resting a while.
        {"edges-evemu-slots-1080x1920.txt", "", "evemu-record"},
        // The panel's own range, anonymous contacts, four devices listed.
        {"edges-getevent-t.txt", "", "getevent"},
        // No times: a frame every 10 ms.
        {"edges-getevent.txt", "", "getevent"},
        // Slots with -l labels, a 720 x 1280 panel by its -lp lines.
        {"edges-getevent-lt-slots-720x1280.txt", "", "getevent -l"},
        // Single touch by BTN_TOUCH, 0..4095 on both axes by the header's Min and Max.
        {"edges-evtest-single-touch-4096.txt", " event1", "evtest"},
    };
    Phone phone;
    ASSERT_TRUE(boot(phone));
    ASSERT_TRUE(open_test_menu(phone));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        start_touch_test(phone);
        const size_t before = phone.log_records().size();
        // A reader slowed down by a loaded machine may lose events of a recording played
        // at its own pace, as a real one that falls behind does: the finger goes round
        // again until every cell is taken.
        bool taken = false;
        for (int round = 0; round < 4 && !taken; ++round) {
            std::vector<std::string> out =
                command_lines(phone, "replay " + recording(c.file) + c.args);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].rfind(std::string("replayed ") + c.format + ":", 0), 0u) << out[0];
            EXPECT_NE(out[0].find("into event1 (touch)"), std::string::npos) << out[0];
            taken = wait_logged(phone, R"(^rect_cnt=66$)", kWait / 3);
        }
        ASSERT_TRUE(taken) << dump(phone);
        ASSERT_TRUE(test_ended(phone, kTouchTest, 2));
        EXPECT_EQ(log_count(phone, R"(^rect_cnt=)", before), 62) << "each cell counts once";
    }
    EXPECT_EQ(stored(phone, "TEST_TP"), "2");
}

// A keypad's recording presses its keys in the key test, each as the keypad reported
// it; the repeated volume-down counts once.
TEST(Replay, AKeypadRecordingPressesEveryKeyOfTheKeyTest) {
    Phone phone;
    ASSERT_TRUE(boot(phone));
    ASSERT_TRUE(open_single_test(phone, kKeyTest));
    ASSERT_TRUE(phone.wait_text(2, "^请分别点击如下按键：$", kWhite, kWait)) << dump(phone);
    std::vector<std::string> out =
        command_lines(phone, "replay " + recording("keys-getevent-lt.txt"));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "replayed getevent -l: 14 frames, 28 events into event0 (keypad)");
    EXPECT_TRUE(last_frame_shows(
        phone, kKeyTest, 2,
        {{3, "音量下键", kGreen}, {8, "主页键", kGreen}, {11, "测试成功!", kGreen}}));
    EXPECT_EQ(log_count(phone, R"(^\[test_key_start\]:key = 114$)", 0), 2);
    EXPECT_EQ(stored(phone, "TEST_KEY"), "2");
}

// On a panel of slots (protocol B) a recording's tap, sent as the web page's upload
// would, lands on the board's virtual home key below the display, in the raw range
// beyond the panel's maximum where the board puts its keys.
TEST(Replay, ATapRecordedOnTheKeyAreaPressesTheVirtualKeyOfAProtocolBPanel) {
    Phone phone("touch-b");
    ASSERT_TRUE(boot(phone));
    ASSERT_TRUE(open_single_test(phone, kKeyTest));
    ASSERT_TRUE(phone.wait_text(2, "^请分别点击如下按键：$", kWhite, kWait)) << dump(phone);
    const std::string tap =
        "[   90.000100] /dev/input/event1: EV_ABS       ABS_MT_TRACKING_ID   00000007\n"
        "[   90.000100] /dev/input/event1: EV_ABS       ABS_MT_POSITION_X    000000f0\n"
        "[   90.000100] /dev/input/event1: EV_ABS       ABS_MT_POSITION_Y    00000384\n"
        "[   90.000100] /dev/input/event1: EV_SYN       SYN_REPORT           00000000\n"
        "[   90.080100] /dev/input/event1: EV_ABS       ABS_MT_TRACKING_ID   ffffffff\n"
        "[   90.080100] /dev/input/event1: EV_SYN       SYN_REPORT           00000000\n";
    // Sent whole, in base64, as the web page sends an upload (coreutils' base64 here).
    TempDir dir;
    std::string b64;
    if (FILE* p = popen(("base64 -w0 '" + dir.file("tap.txt", tap) + "'").c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) b64 += buf;
        pclose(p);
    }
    ASSERT_FALSE(b64.empty());
    command_lines(phone, "replay-data " + b64);
    EXPECT_TRUE(phone.wait_text(8, "^主页键$", kGreen, kWait)) << dump(phone);
    EXPECT_EQ(log_count(phone, R"(^\[test_key_start\]:key = 172$)", 0), 1);
}

// What a reader of the panel gets while `command` runs, read by a program in the phone
// (driver_event_log), as "TYPE CODE VALUE". It stops after `count` events or half a
// second without one.
std::vector<std::string> capture(Phone& phone, const std::string& command, size_t count = 100000) {
    const std::string log = "/data/events.txt";
    unlink((phone.root() + log + ".ready").c_str());
    int status = -1;
    std::thread reader([&] {
        status = phone.exec({driver_path("driver_event_log"), "event1", log,
                             std::to_string(count), "500"});
    });
    const std::string ready = phone.root() + log + ".ready";
    for (int i = 0; i < 1500 && access(ready.c_str(), F_OK) != 0; ++i) usleep(20000);
    EXPECT_EQ(access(ready.c_str(), F_OK), 0) << "the reader did not open the panel";
    command_lines(phone, command);
    reader.join();
    EXPECT_EQ(status, 0);
    std::vector<std::string> events;
    std::ifstream in(phone.root() + log);
    for (std::string l; std::getline(in, l);) {
        unsigned type, code, value;
        if (sscanf(l.c_str(), "[%*[^]]] %*s %x %x %x", &type, &code, &value) == 3)
            events.push_back(std::to_string(type) + " " + std::to_string(code) + " " +
                             std::to_string(static_cast<int>(value)));
    }
    return events;
}

// Two fingers, the first lifted before the second: recorded in one protocol, sent in the
// other. Protocol A names no finger, so each contact is its place in the frame.
TEST(Replay, TwoFingersAreSentInTheTargetPanelsOwnProtocol) {
    TempDir dir;
    const struct {
        const char* profile;
        std::string recording;
        std::vector<std::string> events;
    } cases[] = {
        {"touch-b",
         "0003 0035 00000064\n0003 0036 000000c8\n0000 0002 00000000\n0000 0000 00000000\n"
         "0003 0035 0000006e\n0003 0036 000000c8\n0000 0002 00000000\n"
         "0003 0035 0000012c\n0003 0036 00000190\n0000 0002 00000000\n0000 0000 00000000\n"
         "0003 0035 0000012c\n0003 0036 00000190\n0000 0002 00000000\n0000 0000 00000000\n"
         "0000 0002 00000000\n0000 0000 00000000\n",
         {"3 47 0", "3 57 40001", "3 53 100", "3 54 200", "0 0 0",              //
          "3 53 110", "3 47 1", "3 57 40002", "3 53 300", "3 54 400", "0 0 0",  //
          "3 57 -1", "3 47 0", "3 53 300", "3 54 400", "0 0 0",                 //
          "3 57 -1", "0 0 0"}},
        {"default",
         "E: 0.000 0003 0039 0007\nE: 0.000 0003 0035 0050\nE: 0.000 0003 0036 0060\n"
         "E: 0.000 0000 0000 0000\n"
         "E: 0.010 0003 002f 0001\nE: 0.010 0003 0039 0008\nE: 0.010 0003 0035 0200\n"
         "E: 0.010 0003 0036 0300\nE: 0.010 0000 0000 0000\n"
         "E: 0.020 0003 002f 0000\nE: 0.020 0003 0035 0055\nE: 0.020 0000 0000 0000\n"
         "E: 0.030 0003 0039 -001\nE: 0.030 0000 0000 0000\n"
         "E: 0.040 0003 002f 0001\nE: 0.040 0003 0039 -001\nE: 0.040 0000 0000 0000\n",
         {"3 53 50",  "3 54 60",  "0 2 0", "0 0 0",                                   //
          "3 53 50",  "3 54 60",  "0 2 0", "3 53 200", "3 54 300", "0 2 0", "0 0 0",  //
          "3 53 55",  "3 54 60",  "0 2 0", "3 53 200", "3 54 300", "0 2 0", "0 0 0",  //
          "3 53 200", "3 54 300", "0 2 0", "0 0 0",                                   //
          "0 2 0",    "0 0 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        Phone phone(c.profile);
        ASSERT_TRUE(boot(phone));
        const std::string file = dir.file(std::string(c.profile) + ".txt", c.recording);
        EXPECT_EQ(capture(phone, "replay " + file, c.events.size()), c.events);
    }
}

// A stroke recorded by the phone's own getevent (as the line records a real panel, with
// and without -l) replays to the same events.
TEST(Replay, AStrokeRecordedByThePhonesGeteventReplaysToTheSameEvents) {
    // The phone's tools are host programs, and an ARM phone's event devices answer every
    // reader in the 32-bit layout.
    if (driver_arm32()) GTEST_SKIP() << "getevent is a host tool, the ARM phone's events 32-bit";
    TempDir dir;
    Phone phone;
    ASSERT_TRUE(boot(phone));
    const std::string stroke = "trace 10 5 10 845 470 845 470 5 10 5";
    const std::vector<std::string> traced = capture(phone, stroke);
    ASSERT_GT(traced.size(), 100u);
    for (const char* flags : {"-t", "-lt"}) {
        SCOPED_TRACE(flags);
        const std::string out = "/data/getevent.txt";
        unlink((phone.root() + out).c_str());
        int status = -1;
        std::thread getevent([&] {
            status =
                phone.exec({"/system/bin/sh", "-c",
                            std::string("getevent ") + flags + " -c " +
                                std::to_string(traced.size()) + " /dev/input/event1 > " + out});
        });
        // getevent lists the device once it has opened it.
        auto listed = [&] {
            std::ifstream in(phone.root() + out);
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            return text.find("add device") != std::string::npos;
        };
        for (int i = 0; i < 1500 && !listed(); ++i) usleep(20000);
        EXPECT_TRUE(listed()) << "getevent did not open the panel";
        command_lines(phone, stroke);
        getevent.join();
        ASSERT_EQ(status, 0);
        const std::string recording = dir.path + "/stroke" + flags + ".txt";
        ASSERT_EQ(system(("cp '" + phone.root() + out + "' '" + recording + "'").c_str()), 0);
        EXPECT_EQ(capture(phone, "replay " + recording), traced);
    }
}

// What is no recording, or cannot be played on this phone, is refused with its reason
// before any event goes out.
TEST(Replay, WhatCannotBePlayedIsRefusedSayingWhyAndSendsNothing) {
    TempDir dir;
    const std::string touches = recording("edges-getevent-t.txt");
    const std::string big =
        dir.file("big.txt",
                 "/dev/input/event1: 0003 0035 00000400\n/dev/input/event1: 0003 0036 00000010\n"
                 "/dev/input/event1: 0000 0002 00000000\n/dev/input/event1: 0000 0000 00000000\n");
    const struct {
        std::string line;
        std::string error;
    } cases[] = {
        {"replay " + dir.file("empty.txt", ""), "replay: the recording is empty"},
        {"replay " + dir.file("garbage.txt", "login: root\nPassword:\n# nothing here\n"),
         "replay: no input event in the recording (3 lines of no known format"},
        {"replay " + dir.path + "/missing.txt", "replay: cannot open " + dir.path + "/missing.txt"},
        {"replay " + touches + " event9", "the phone has no event device event9"},
        {"replay " + touches + " event0",
         "the recording holds touches, and event0 reports no positions"},
        {"replay " + touches + " --speed 0", "--speed takes a factor from 0.001 to 1000"},
        // So slow a factor would put the gaps past what the clock counts.
        {"replay " + touches + " --speed 1e-320", "--speed takes a factor from 0.001 to 1000"},
        {"replay " + touches + " --range 0 100 50", "--range takes X0 X1 Y0 Y1"},
        {"replay " + touches + " --range 0 100 90 50", "--range takes X0 X1 Y0 Y1"},
        {"replay " + big,
         "the recording's X value 1024 is beyond the panel's 0..479 and the recording gives no "
         "range"},
        {"replay-data not*base64", "replay-data: the recording is not base64"},
    };
    Phone phone;
    ASSERT_TRUE(boot(phone));
    const size_t before = phone.log_records().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string out, error;
        EXPECT_FALSE(phone.command(c.line, &out, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(out, "");
    }
    // A recording that does fit the panel once given its range plays.
    EXPECT_TRUE(phone.command("replay " + big + " event1 --speed 2 --range 0 2047 0 4095"));
    // The root menu took no key from any of them.
    EXPECT_EQ(log_count(phone, R"(^\[ui_wait_key\]: key=)", before), 0);
}

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// A session at the prompt: the touch panel traced, the key test passed with a virtual
// key among the keys, the headset test failed at its prompt. Its script, run on a
// fresh root, ends with the same fifteen stored verdicts.
TEST(SessionRecording, AScriptRecordedAtThePromptReplaysToTheSameVerdictsOnAFreshRoot) {
    TempDir dir;
    const std::string script = dir.path + "/session.txt";
    // No GPS receiver: its thread, started late on a slow machine (qemu-arm's), would
    // begin logging beside the panel test's worker.
    Phone phone(with({"gps.module=false"}));
    ASSERT_TRUE(boot(phone));
    command_lines(phone, "record " + script);
    std::string error;
    EXPECT_FALSE(phone.command("record " + dir.path + "/other.txt", nullptr, &error));
    EXPECT_NE(error.find("a recording is already on"), std::string::npos) << error;

    command_lines(phone, "key voldown");
    command_lines(phone, "key power");
    ASSERT_TRUE(test_menu_on(phone, kTouchTest));
    command_lines(phone, "key power");
    ASSERT_TRUE(phone.wait_log(R"(^\[tp_thread\]tp width=\d+, height=\d+)", kWait));
    // As the operator sees it: the panel's screen, which has no text, is up.
    for (int i = 0; i < 1500 && !phone.text().empty(); ++i) usleep(20000);
    ASSERT_TRUE(phone.text().empty()) << dump(phone);
    command_lines(phone, "trace 10 5 10 845 470 845 470 5 10 5");
    ASSERT_TRUE(test_ended(phone, kTouchTest, 2));

    command_lines(phone, "key voldown");
    command_lines(phone, "key power");
    ASSERT_TRUE(phone.wait_text(2, "^请分别点击如下按键：$", kWhite, kWait));
    for (const char* k : {"voldown", "volup", "power", "menu", "back"})
        command_lines(phone, std::string("key ") + k);
    // A touch's end empties the key queue: the keys are taken first, as an operator's are.
    ASSERT_TRUE(phone.wait_log(R"(^\[test_key_start\]:key = 158$)", kWait));
    command_lines(phone, "touch 240 900");  // the board's virtual home key
    ASSERT_TRUE(test_ended(phone, kKeyTest, 2));

    for (int i = kKeyTest; i < kHeadsetTest; ++i) command_lines(phone, "key voldown");
    command_lines(phone, "key power");
    ASSERT_TRUE(phone.wait_text("^失败$", kWait)) << dump(phone);
    command_lines(phone, "text");  // a query: not in the script
    command_lines(phone, "key home");
    ASSERT_TRUE(test_ended(phone, kHeadsetTest, 1));
    EXPECT_EQ(command_lines(phone, "record stop"),
              std::vector<std::string>{"recorded 21 actions to " + script});

    const std::vector<std::string> lines = lines_of(script);
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("wait-text ^手机测试项$ 30"));
    // A record of the panel test's worker (its controller's size, or a later one of its
    // own when the screen was up long enough), never one of start-up's scan.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("wait-log \"^\\\\[tp_thread\\\\]", 0) == 0;
    }))
        << "the touch panel's screen has no text: the script waits for its controller's log\n"
        << [&] {
               std::string all;
               for (const std::string& l : lines) all += l + "\n";
               return all;
           }();
    EXPECT_TRUE(has("touch 240 900"));
    EXPECT_FALSE(has("text"));
    // Before each action, a wait for the screen it was taken on; the script ends with
    // the menu that came back after the last.
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].rfind("key ", 0) == 0 && lines[i - 1].rfind("key ", 0) != 0) {
            EXPECT_EQ(lines[i - 1].rfind("wait-", 0), 0u) << lines[i - 1];
        }
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "wait-text \"^- 耳机$\" 30");

    Phone fresh;
    ASSERT_TRUE(fresh.boot());
    for (const std::string& line : lines) {
        if (line.empty() || line[0] == '#') continue;
        std::string out;
        ASSERT_TRUE(fresh.command(line, &out, &error)) << line << ": " << error << "\n"
                                                       << dump(fresh);
    }
    for (const char* name :
         {"TEST_TP", "TEST_KEY", "TEST_FCAMERA", "TEST_BCAMERA", "TEST_VB_BL", "TEST_GSENSOR",
          "TEST_PHONE_LOOPBACK", "TEST_RECEIVER", "TEST_HEADSET", "TEST_FM", "TEST_CHARGE",
          "TEST_SDCARD", "TEST_SIMCARD", "TEST_BT", "TEST_WIFI"})
        EXPECT_EQ(stored(fresh, name), stored(phone, name)) << name;
    EXPECT_EQ(stored(fresh, "TEST_HEADSET"), "1");

    // The script is someone's file now: a second recording does not overwrite it.
    EXPECT_FALSE(phone.command("record " + script, nullptr, &error));
    EXPECT_NE(error.find("it exists"), std::string::npos) << error;
    EXPECT_FALSE(phone.command("record stop", nullptr, &error));
    EXPECT_EQ(error, "record: no recording is on");
}

// A replayed file goes into the script whole, as one word: a panel's 20 KB loop over
// its edges is a word of 27 KB in base64, whether it was replayed from a file at the
// prompt or uploaded by the page. Such a word once overflowed phone-sim's stack.
TEST(SessionRecording, ATwentyKilobyteRecordingReplayedGoesIntoTheScriptWhole) {
    TempDir dir;
    const std::string file = recording("edges-evemu-slots-1080x1920.txt");
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 19000u);
    const std::string base64 = phonesim::encode_base64(bytes);
    Phone phone;
    ASSERT_TRUE(boot(phone));
    const struct {
        const char* start;
        std::string replay;
        const char* stop;
    } routes[] = {
        {"record", "replay " + file, "record stop"},
        {"session start", "replay-data " + base64, "session stop"},
    };
    for (const auto& r : routes) {
        SCOPED_TRACE(r.start);
        const std::string script = dir.path + "/session-" + std::to_string(&r - routes) + ".txt";
        command_lines(phone, r.start == std::string("record") ? "record " + script : r.start);
        EXPECT_EQ(command_out(phone, r.replay).rfind("replayed evemu-record", 0), 0u);
        std::string text = command_out(phone, r.stop);
        if (r.start == std::string("record")) {
            std::ifstream saved(script);
            text.assign((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
        }
        EXPECT_NE(text.find("\nreplay-data " + base64 + "\n"), std::string::npos);
        ASSERT_TRUE(root_menu_on(phone, 0));
    }
}

// A session starts where a fresh boot does, and a replay that goes another way stops
// at once where it does, naming the screen it met and the one the session had.
TEST(SessionRecording, AReplayThatGoesAnotherWayStopsWhereItDoes) {
    Phone phone;
    ASSERT_TRUE(boot(phone));
    command_lines(phone, "session start");
    command_lines(phone, "key voldown");
    command_lines(phone, "key power");
    ASSERT_TRUE(test_menu_on(phone, 0));
    const std::vector<std::string> script = command_lines(phone, "session stop");
    ASSERT_FALSE(script.empty());
    EXPECT_NE(script[1].find("It starts where a fresh boot does"), std::string::npos) << script[1];
    std::string error;
    EXPECT_FALSE(phone.command("session start", nullptr, &error));
    EXPECT_NE(error.find("a session starts where a fresh boot does"), std::string::npos) << error;
    EXPECT_NE(error.find("手机测试项"), std::string::npos) << error;

    // The other phone's highlight was moved to the last item before the replay.
    Phone other;
    ASSERT_TRUE(boot(other));
    ASSERT_TRUE(other.press(KEY_VOLUMEUP));
    ASSERT_TRUE(root_menu_on(other, kRootPowerOff));
    bool stopped = false;
    for (const std::string& line : script) {
        if (line.empty() || line[0] == '#') continue;
        if (other.command(line, nullptr, &error)) continue;
        stopped = true;
        EXPECT_EQ(line.rfind("wait-screen ", 0), 0u) << line;
        EXPECT_NE(error.find("the replay went another way"), std::string::npos) << error;
        EXPECT_NE(error.find("\"< 关闭手机\" highlighted, button \"\" where the session had"),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find("\"- 手机整机测试\""), std::string::npos) << error;
        EXPECT_EQ(error.find("(after"), std::string::npos) << "it waited out its limit: " << error;
        break;
    }
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(root_menu_on(other, kRootPowerOff)) << "the replay gave a key on the wrong screen";
}

}  // namespace
