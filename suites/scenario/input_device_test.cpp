// The event devices behind the device server on their own: opens connect as the shim
// does, and the frames of the input commands are checked against how the program
// reads them.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/device_server.h"
#include "devices/devices.h"
#include "devices/wire.h"

namespace phonesim {
namespace {

// The remaining profile fields keep their defaults; test_profile adds the touch-specific ones
// afterwards.
InputDeviceProfile device(const char* node, const char* name, const char* kind) {
    InputDeviceProfile d;
    d.node = node;
    d.name = name;
    d.kind = kind;
    return d;
}

// One device of each kind. The order in p.input matters: open_node sends a node's index here as
// its route, and the send checks in BadCommandsAreRefused count on exactly four entries, indexes 0
// to 3. x_max and y_max are the panel's raw ranges, which need not match the screen size.
Profile test_profile(const std::string& protocol, int xres, int yres, int x_max, int y_max) {
    Profile p;
    p.xres = xres;
    p.yres = yres;
    p.input.push_back(device("event0", "vlmr-keys", "keypad"));
    InputDeviceProfile touch = device("event1", "focaltech_ts", "touch");
    touch.protocol = protocol;
    touch.abs = {{ABS_MT_POSITION_X, 0, x_max, 0}, {ABS_MT_POSITION_Y, 0, y_max, 0}};
    touch.has_virtual_keys = true;
    // A key in the Android virtual key format, centred on x 80, y 900. That is below an 854-row
    // display, so such a touch lies outside the picture but still on the panel.
    touch.virtual_keys = "0x01:139:80:900:120:80\n";
    p.input.push_back(touch);
    p.input.push_back(device("event2", "headset-keyboard", "headset"));
    p.input.push_back(device("event3", "jogball", "rel"));
    p.input_other = {"mice", "mouse0"};
    return p;
}

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// text also checks that the file exists.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class InputServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/phonesim-input-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        input_ = make_input_device();
    }
    void TearDown() override {
        stop();
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    bool populate(const Profile& profile, std::string* error) {
        DeviceContext ctx;
        ctx.root = root_;
        ctx.profile = &profile;
        return input_->populate(ctx, error);
    }
    void start(const Profile& profile) {
        stop();
        profile_ = profile;
        std::string error;
        ASSERT_TRUE(populate(profile_, &error)) << error;
        ASSERT_TRUE(server_.start(root_, {input_.get()}, &error)) << error;
        DeviceContext ctx;
        ctx.root = root_;
        ctx.profile = &profile_;
        ctx.server = &server_;
        ASSERT_TRUE(input_->start(ctx, &error)) << error;
    }
    void stop() {
        for (int fd : fds_) close(fd);
        fds_.clear();
        server_.stop();
        input_->stop();
    }
    // Opens a node as the shim does; returns the descriptor, or -errno from the reply.
    int open_node(const std::string& node) {
        uint32_t route = 0;
        while (route < profile_.input.size() && profile_.input[route].node != node) ++route;
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The server's state directory is the test's root.
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s", root_.c_str(), DEVICE_SOCKET_NAME);
        WireHeader h{};
        h.op = WIRE_OPEN;
        h.route = route;
        h.flags = O_RDONLY;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::send(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
            close(fd);
            return -EIO;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 30000) != 1 || recv(fd, &h, sizeof h, 0) != sizeof h || h.result != 0) {
            close(fd);
            return h.result != 0 && h.error > 0 ? -h.error : -EIO;
        }
        fds_.push_back(fd);
        return fd;
    }
    // Every event already queued on fd.
    static std::vector<input_event> drain(int fd) {
        std::vector<input_event> out;
        pollfd pfd{fd, POLLIN, 0};
        while (poll(&pfd, 1, 100) == 1) {
            input_event ev;
            if (recv(fd, &ev, sizeof ev, 0) != sizeof ev) break;
            out.push_back(ev);
        }
        return out;
    }

    std::string root_;
    Profile profile_;
    std::unique_ptr<InputDevice> input_;
    DeviceServer server_;
    std::vector<int> fds_;
};

// An event without its timestamp, so that a whole sequence can be compared with fixed expected
// values.
struct Ev {
    int type, code, value;
    bool operator==(const Ev& o) const {
        return type == o.type && code == o.code && value == o.value;
    }
};
std::vector<Ev> plain(const std::vector<input_event>& events) {
    std::vector<Ev> out;
    for (const input_event& e : events) out.push_back({e.type, e.code, e.value});
    return out;
}

TEST_F(InputServerTest, EveryOpenOfANodeSeesTheSameEventsInOrder) {
    start(test_profile("A", 480, 854, 479, 853));
    int a = open_node("event0");
    int b = open_node("event0");
    int headset = open_node("event2");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(headset, 0);
    // key_press sends four events: press, SYN_REPORT, release, SYN_REPORT. key sends one value and
    // its SYN_REPORT, here the autorepeat value 2.
    ASSERT_TRUE(input_->key_press(KEY_POWER));
    ASSERT_TRUE(input_->key(KEY_VOLUMEUP, 2));
    const std::vector<Ev> expected = {
        {EV_KEY, KEY_POWER, 1},    {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_POWER, 0},
        {EV_SYN, SYN_REPORT, 0},   {EV_KEY, KEY_VOLUMEUP, 2}, {EV_SYN, SYN_REPORT, 0}};
    EXPECT_EQ(plain(drain(a)), expected);
    EXPECT_EQ(plain(drain(b)), expected);
    EXPECT_TRUE(drain(headset).empty());

    // The headset's hook key goes to the headset device alone.
    ASSERT_TRUE(input_->key_press(KEY_MEDIA));
    EXPECT_TRUE(drain(a).empty());
    EXPECT_EQ(drain(headset).size(), 4u);

    // Sent while no one has event3 open: the command still succeeds, and the event isn't kept for
    // the open that follows.
    ASSERT_TRUE(input_->rel_y(-5));
    int jog = open_node("event3");
    ASSERT_TRUE(input_->rel_y(4));
    // An open sees what comes after it, not what came before.
    EXPECT_EQ(plain(drain(jog)), (std::vector<Ev>{{EV_REL, REL_Y, 4}, {EV_SYN, SYN_REPORT, 0}}));
}

TEST_F(InputServerTest, UnknownNodeIsRefusedAndShortReadsTruncateOneEvent) {
    start(test_profile("A", 480, 854, 479, 853));
    EXPECT_EQ(open_node("event9"), -ENODEV);
    int fd = open_node("event0");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(input_->key_press(KEY_BACK));
    char half[8];
    // A packet socket discards what doesn't fit the buffer, so the next recv starts at the
    // following event, the SYN_REPORT, and not in the middle of the key event.
    EXPECT_EQ(recv(fd, half, sizeof half, 0), 8);  // the rest of that event is gone
    input_event ev;
    ASSERT_EQ(recv(fd, &ev, sizeof ev, 0), static_cast<ssize_t>(sizeof ev));
    EXPECT_EQ(ev.type, EV_SYN);
}

TEST_F(InputServerTest, AReaderThatStopsReadingNeitherBlocksNorStarvesTheOthers) {
    start(test_profile("A", 480, 854, 479, 853));
    int stalled = open_node("event0");
    int gone = open_node("event0");
    int reader = open_node("event0");
    ASSERT_GE(stalled, 0);
    ASSERT_GE(gone, 0);
    ASSERT_GE(reader, 0);
    close(gone);
    // The descriptor is already closed, and its number may be reused by a later open, so stop()
    // must not see it.
    fds_.erase(std::find(fds_.begin(), fds_.end(), gone));

    // Sent in bursts the live reader can keep up with; the stalled one overflows.
    constexpr int kPresses = 3000;
    constexpr int kBurst = 25;
    std::atomic<size_t> received{0};
    // The live reader runs on its own thread while the main thread sends. It stops at 4 * 3000 =
    // 12000 events, or after 30 seconds of silence, so that join() cannot hang when events are
    // lost.
    std::thread drain_thread([&] {
        input_event ev;
        pollfd pfd{reader, POLLIN, 0};
        while (received < 4u * kPresses && poll(&pfd, 1, 30000) == 1 &&
               recv(reader, &ev, sizeof ev, 0) == sizeof ev)
            ++received;
    });
    for (int i = 0; i < kPresses; ++i) {
        ASSERT_TRUE(input_->key_press(KEY_VOLUMEDOWN));
        if ((i + 1) % kBurst) continue;
        // After every 25th press the sender waits for the reader to catch up, for instance to 100
        // events when i is 24. Without the pause the live reader could overflow as well, and the
        // exact count below would not hold.
        for (int wait = 0; received < 4u * (i + 1) && wait < 30000; ++wait) usleep(1000);
    }
    drain_thread.join();
    EXPECT_EQ(received, 4u * kPresses);
    // The stalled reader gets only what its queue could hold; the events beyond that were dropped
    // for it alone.
    EXPECT_LT(drain(stalled).size(), 4u * kPresses);
    // The server still takes new readers.
    EXPECT_GE(open_node("event0"), 0);
}

// A reader kept off the processor for a moment (a loaded machine) finds every frame
// sent meanwhile once it reads again, in order, though they were more than its socket
// holds.
TEST_F(InputServerTest, AReaderBackFromAMomentAwayHasLostNothing) {
    start(test_profile("A", 480, 854, 479, 853));
    int reader = open_node("event0");
    ASSERT_GE(reader, 0);
    constexpr int kPresses = 4000;
    std::vector<input_event> got;
    std::thread late([&] {
        usleep(300 * 1000);
        input_event ev;
        pollfd pfd{reader, POLLIN, 0};
        while (got.size() < 4u * kPresses && poll(&pfd, 1, 30000) == 1 &&
               recv(reader, &ev, sizeof ev, 0) == sizeof ev)
            got.push_back(ev);
    });
    for (int i = 0; i < kPresses; ++i)
        ASSERT_TRUE(input_->key_press(i % 2 ? KEY_VOLUMEUP : KEY_BACK));
    late.join();
    ASSERT_EQ(got.size(), 4u * kPresses);
    for (size_t i = 0; i < got.size(); i += 4)
        ASSERT_EQ(got[i].code, (i / 4) % 2 ? KEY_VOLUMEUP : KEY_BACK) << "event " << i;
}

// The program's reading of a touch frame stream: pixel = raw * size / range, and the
// two ways a SYN_REPORT ends a touch (an empty SYN_MT_REPORT frame, or slot 0 with
// tracking id -1 and no MT report).
struct Tap {
    int x = -1, y = -1;
    int ends = 0;
};
// slot and last_id carry over from frame to frame, while the seen flags start afresh after each
// SYN_REPORT. A tracking id also sets the slot back to 0. With integer division a raw 240 on a 0
// to 479 range and a 480-pixel width gives 240 * 480 / 479 = 240.
Tap read_touch(const std::vector<input_event>& events, int w, int h, int range_x, int range_y) {
    Tap tap;
    bool x_seen = false, y_seen = false, mt = false, tracking = false;
    int slot = 0, last_id = -1;
    for (const input_event& e : events) {
        if (e.type == EV_ABS && e.code == ABS_MT_POSITION_X) {
            x_seen = true;
            tap.x = e.value * w / range_x;
        } else if (e.type == EV_ABS && e.code == ABS_MT_POSITION_Y) {
            y_seen = true;
            tap.y = e.value * h / range_y;
        } else if (e.type == EV_ABS && e.code == ABS_MT_SLOT) {
            slot = e.value;
        } else if (e.type == EV_ABS && e.code == ABS_MT_TRACKING_ID) {
            tracking = true;
            slot = 0;
            last_id = e.value;
        } else if (e.type == EV_SYN && e.code == SYN_MT_REPORT) {
            mt = true;
        } else if (e.type == EV_SYN && e.code == SYN_REPORT) {
            // The first half is the protocol A release, an MT report without a position; the
            // second is the protocol B release. A frame with a position and an MT report matches
            // neither, so a finger that is down isn't counted as an end.
            if ((mt && !x_seen && !y_seen) || (!mt && tracking && slot == 0 && last_id == -1))
                ++tap.ends;
            x_seen = y_seen = mt = tracking = false;
        }
    }
    return tap;
}

TEST_F(InputServerTest, TapsLandOnTheirPixelAndTheReleaseEndsTheTouch) {
    struct Case {
        const char* protocol;
        int w, h, x_max, y_max;
        int x, y;          // tapped
        int want_x, want_y;  // as the program maps it back
    } cases[] = {
        {"A", 480, 854, 479, 853, 240, 427, 240, 427},
        {"B", 480, 854, 479, 853, 0, 852, 0, 852},
        {"A", 480, 854, 479, 853, 400, 900, 400, 900},  // key area below the display
        {"B", 720, 1280, 1023, 2047, 719, 1279, 719, 1279},
        // A range one short of the screen cannot reach the last pixel: the nearest is taken.
        {"A", 720, 1280, 719, 1279, 719, 5, 718, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " " + std::to_string(c.x) + "," +
                     std::to_string(c.y));
        start(test_profile(c.protocol, c.w, c.h, c.x_max, c.y_max));
        int fd = open_node("event1");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(input_->touch(c.x, c.y));
        std::vector<input_event> events = drain(fd);
        Tap tap = read_touch(events, c.w, c.h, c.x_max, c.y_max);
        EXPECT_EQ(tap.x, c.want_x);
        EXPECT_EQ(tap.y, c.want_y);
        EXPECT_EQ(tap.ends, 1);
        EXPECT_EQ(events.back().type, EV_SYN);
        EXPECT_EQ(events.back().code, SYN_REPORT);
        close(fd);
        // The descriptor just closed is the only entry, so popping the last one leaves fds_ empty
        // for stop().
        fds_.pop_back();
        stop();
    }
}

TEST_F(InputServerTest, SwipeMovesThroughIntermediatePointsAndEndsOnce) {
    for (const char* protocol : {"A", "B"}) {
        SCOPED_TRACE(protocol);
        start(test_profile(protocol, 480, 854, 479, 853));
        int fd = open_node("event1");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(input_->swipe(10, 100, 400, 100, 50));
        std::vector<input_event> events = drain(fd);
        std::vector<int> xs;
        for (const input_event& e : events)
            if (e.type == EV_ABS && e.code == ABS_MT_POSITION_X) xs.push_back(e.value * 480 / 479);
        // Start, end and at least one point between them.
        ASSERT_GE(xs.size(), 3u);
        EXPECT_EQ(xs.front(), 10);
        EXPECT_EQ(xs.back(), 400);
        EXPECT_TRUE(std::is_sorted(xs.begin(), xs.end()));
        EXPECT_EQ(read_touch(events, 480, 854, 479, 853).ends, 1);
        close(fd);
        fds_.pop_back();
        stop();
    }
}

TEST_F(InputServerTest, BadCommandsAreRefused) {
    EXPECT_FALSE(input_->key_press(KEY_POWER));  // not started
    start(test_profile("A", 480, 854, 479, 853));
    EXPECT_FALSE(input_->key(0, 1));
    EXPECT_FALSE(input_->key(KEY_MAX + 1, 1));
    EXPECT_FALSE(input_->key(KEY_POWER, 3));
    EXPECT_FALSE(input_->key(KEY_POWER, -1));
    EXPECT_FALSE(input_->touch(-1, 10));
    // The upper limits depend on the 480x854 screen: y 900 is accepted in the tap test above for
    // the key area, but twice the height is not.
    EXPECT_FALSE(input_->touch(481, 10));
    EXPECT_FALSE(input_->touch(10, 854 * 2));
    EXPECT_FALSE(input_->swipe(0, 0, 10, 10, -5));
    EXPECT_FALSE(input_->send(4, EV_KEY, KEY_POWER, 1));
    EXPECT_FALSE(input_->send(-1, EV_KEY, KEY_POWER, 1));
    EXPECT_FALSE(input_->send(0, EV_MAX + 1, 0, 0));

    Profile keypad_only;
    keypad_only.input.push_back(device("event0", "vlmr-keys", "keypad"));
    start(keypad_only);
    EXPECT_FALSE(input_->touch(10, 10));  // no touch panel
    EXPECT_FALSE(input_->rel_y(4));       // no relative device
    EXPECT_TRUE(input_->key_press(KEY_MEDIA));  // no headset: the keypad reports it
}

// Names match regardless of case, and decimal codes count only from 1 to 767, which is KEY_MAX.
// Trailing letters, a sign or a number too large for an int give -1.
TEST(KeyCodeByName, NamesAndCodes) {
    const struct {
        const char* name;
        int code;
    } cases[] = {
        {"power", KEY_POWER},   {"volup", KEY_VOLUMEUP},     {"VolumeUp", KEY_VOLUMEUP},
        {"voldown", KEY_VOLUMEDOWN}, {"menu", KEY_MENU},     {"home", KEY_HOMEPAGE},
        {"back", KEY_BACK},     {"up", KEY_UP},              {"down", KEY_DOWN},
        {"hook", KEY_MEDIA},    {"116", 116},                {"767", 767},
        {"768", -1},            {"0", -1},                   {"", -1},
        {"-5", -1},             {"11a", -1},                 {"camera", -1},
        {"99999999999", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(key_code_by_name(c.name), c.code) << c.name;
}

// Each device goes in as an override of the default profile's input list. The error text must
// contain the offending field or value, so that whoever wrote the profile can find it.
TEST(InputProfile, BadDevicesAreRefusedNamingTheField) {
    const struct {
        const char* device;
        const char* message;
    } cases[] = {
        {R"({"node": "event1", "kind": "touch", "protocol": "C"})", "protocol"},
        {R"({"node": "../event1", "kind": "keypad"})", "node"},
        {R"({"node": "event1", "kind": "touch", "abs": [{"code": "ABS_MT_POSITION_Q"}]})",
         "ABS_MT_POSITION_Q"},
        {R"({"node": "event1", "kind": "touch", "virtual_keys": 5})", "virtual_keys"},
        {R"({"node": "event1", "kind": "joystick"})", R"(unknown "kind" "joystick")"},
        {R"({"node": "event1", "name": "focaltech_ts"})", R"(unknown "kind" "")"},
        // 2^64 - 1 once wrapped to -1, inside the axis range.
        {R"({"node": "event1", "kind": "touch", "abs": [{"code": 53, "min": 18446744073709551615}]})",
         R"("min" must be between)"},
    };
    for (const auto& c : cases) {
        Profile p;
        std::string error;
        EXPECT_FALSE(load_profile("default", {std::string("input=[") + c.device + "]"}, &p, &error))
            << c.device;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST_F(InputServerTest, PopulateRootWritesNodesAndVirtualKeyFiles) {
    Profile p = test_profile("A", 480, 854, 479, 853);
    std::string error;
    ASSERT_TRUE(populate(p, &error)) << error;
    struct stat st;
    for (const char* node : {"event0", "event1", "event2", "event3", "mice", "mouse0"})
        EXPECT_EQ(stat((root_ + "/dev/input/" + node).c_str(), &st), 0) << node;
    EXPECT_EQ(read_text(root_ + "/sys/board_properties/virtualkeys.focaltech_ts"),
              "0x01:139:80:900:120:80\n");
    // Only a device with virtual keys gets such a file; the keypad has none.
    EXPECT_NE(stat((root_ + "/sys/board_properties/virtualkeys.vlmr-keys").c_str(), &st), 0);

    // Names from a profile must not reach outside their directories.
    Profile bad = p;
    bad.input[0].node = "../escape";
    EXPECT_FALSE(populate(bad, &error));
    EXPECT_NE(error.find("escape"), std::string::npos);
    bad = p;
    bad.input[1].name = "../../etc/x";
    EXPECT_FALSE(populate(bad, &error));
}

}  // namespace
}  // namespace phonesim
