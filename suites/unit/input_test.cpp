// Virtual key files, touch translation fed with recorded event frames of both
// multi-touch protocols, and the poll loop over pipes standing in for devices.
#include "input/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "event_record.h"
#include "graphics/surface.h"
#include "ui/key_queue.h"
#include "ui/menu.h"

namespace {

using Frames = std::vector<InputEventRecord>;

// more must not be the same vector as *to, since a vector cannot insert a range of its own
// elements.
void append(Frames* to, const Frames& more) {
    to->insert(to->end(), more.begin(), more.end());
}

// Protocol A: one SYN_MT_REPORT per finger, an empty report when the last is lifted.
Frames a_contact(int x, int y) {
    return {ev(EV_ABS, ABS_MT_POSITION_X, x), ev(EV_ABS, ABS_MT_POSITION_Y, y),
            ev(EV_SYN, SYN_MT_REPORT, 0), ev(EV_SYN, SYN_REPORT, 0)};
}
Frames a_lift() {
    // No position comes before the SYN_MT_REPORT, and that absence is what marks the lift.
    return {ev(EV_SYN, SYN_MT_REPORT, 0), ev(EV_SYN, SYN_REPORT, 0)};
}

// Protocol B: slots and tracking ids, id -1 when the finger is lifted.
Frames b_down(int id, int x, int y) {
    return {ev(EV_ABS, ABS_MT_SLOT, 0), ev(EV_ABS, ABS_MT_TRACKING_ID, id),
            ev(EV_ABS, ABS_MT_POSITION_X, x), ev(EV_ABS, ABS_MT_POSITION_Y, y),
            ev(EV_SYN, SYN_REPORT, 0)};
}
Frames b_move_x(int x) {
    // Sends x alone, so y must be remembered from an earlier frame.
    return {ev(EV_ABS, ABS_MT_POSITION_X, x), ev(EV_SYN, SYN_REPORT, 0)};
}
Frames b_lift() {
    return {ev(EV_ABS, ABS_MT_TRACKING_ID, -1), ev(EV_SYN, SYN_REPORT, 0)};
}

FILE* text_file(const std::string& text) {
    // fmemopen on an empty buffer is refused; an empty file is a zero-length one.
    static std::string keep;
    // fmemopen reads from the buffer it is given, so the text has to outlive this call. The next
    // call overwrites it, which allows one open stream at a time.
    keep = text;
    return keep.empty() ? fopen("/dev/null", "r") : fmemopen(&keep[0], keep.size(), "r");
}

TouchDevice parse(const std::string& text) {
    TouchDevice d;
    // Everything is zeroed, fd and last_tracking_id included. 0 is a valid descriptor, so a caller
    // that puts the result into the table has to set both afterwards.
    memset(&d, 0, sizeof d);
    FILE* f = text_file(text);
    input_parse_virtual_keys(f, &d);
    fclose(f);
    return d;
}

// Each group has six fields: 0x01, key code, centre x, centre y, width and height. The first key
// reaches 60 pixels to either side of x = 60 and 50 above and below y = 1330.
const char kBoardKeys[] =
    "0x01:139:60:1330:120:100:0x01:172:240:1330:120:100:0x01:158:420:1330:120:100\n";

void free_all_devices() {
    for (TouchDevice& d : touch_devices) {
        memset(&d, 0, sizeof d);
        // Zeroing is not enough to free an entry, since 0 is a real descriptor; -1 matches none.
        d.fd = -1;
        d.last_tracking_id = -1;
    }
}

// ---------------------------------------------------------------- key files

struct KeyFileCase {
    const char* name;
    std::string text;
    std::vector<VirtualKey> keys;
};

TEST(VirtualKeyFile, ParsesGroupsAsTheBoardWritesThem) {
    const VirtualKey menu{139, 60, 1330, 120, 100};
    const VirtualKey home{172, 240, 1330, 120, 100};
    const VirtualKey back{158, 420, 1330, 120, 100};
    // Both over-long lines are cut exactly where a whole group would begin.
    std::string long_comment = "#" + std::string(318, 'c') + "0x01:158:420:1330:120:100\n";
    // The first group has 24 characters and the blanks add 295, so 319 stand before the second
    // group, just as many as the "#" and 318 letters of the comment above. If the remainder were
    // read as a new line, it would give a valid key.
    std::string long_line =
        "0x01:139:60:1330:120:100" + std::string(295, ' ') + "0x01:172:240:1330:120:100\n";
    std::string nine_groups;
    // The codes run from 100 to 108, so the expected list shows that the ninth group is dropped
    // and not an earlier one.
    for (int i = 0; i < 9; ++i) nine_groups += "0x01:" + std::to_string(100 + i) + ":1:2:3:4:";
    // Fields are counted across line ends, so a group may spread over lines, but a skipped group
    // is given up at the end of its line. Inside a skipped group a 0x01 is an ordinary field: in
    // 0x02:0x01:2:3:4:5 it starts no key. Numbers end at the first character that is no digit, so
    // 60px gives 60.
    const std::vector<KeyFileCase> cases = {
        {"three groups on one line", kBoardKeys, {menu, home, back}},
        {"groups spread over lines",
         "0x01:139:60\n:1330:120\n:100:0x01\n:172:240:1330:120:100",
         {menu, home}},
        {"comments are skipped",
         "# board keys\n0x01:139:60:1330:120:100\n#0x01:1:2:3:4:5\n",
         {menu}},
        {"empty fields vanish", "0x01::139:60::1330:120:100:", {menu}},
        {"blanks before and text after numbers", "0x01: 139:60px:1330 :120:100\r\n", {menu}},
        {"a group not starting 0x01 is skipped whole",
         "0x02:0x01:2:3:4:5:0x01:172:240:1330:120:100",
         {home}},
        {"a skipped group ends with its line", "0x02:1:2\n0x01:172:240:1330:120:100\n", {home}},
        {"an incomplete last group is no key",
         "0x01:139:60:1330:120:100:0x01:172:240:1330:120",
         {menu}},
        {"no more than eight keys",
         nine_groups,
         {{100, 1, 2, 3, 4},
          {101, 1, 2, 3, 4},
          {102, 1, 2, 3, 4},
          {103, 1, 2, 3, 4},
          {104, 1, 2, 3, 4},
          {105, 1, 2, 3, 4},
          {106, 1, 2, 3, 4},
          {107, 1, 2, 3, 4}}},
        {"lines after the eighth are not read", std::string(8, '\n') + kBoardKeys, {}},
        {"comments do not count as lines",
         std::string(7, '\n') + "#\n#\n" + kBoardKeys,
         {menu, home, back}},
        {"the rest of an over-long comment is no line of its own", long_comment, {}},
        {"the rest of an over-long line is dropped", long_line, {menu}},
        {"empty file", "", {}},
    };
    for (const KeyFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        TouchDevice d = parse(c.text);
        // Has to stop here on a mismatch, because the loop below indexes the keys by the expected
        // count.
        ASSERT_EQ(d.key_count, static_cast<int>(c.keys.size()));
        for (size_t i = 0; i < c.keys.size(); ++i) {
            EXPECT_EQ(d.keys[i].code, c.keys[i].code) << "key " << i;
            EXPECT_EQ(d.keys[i].center_x, c.keys[i].center_x) << "key " << i;
            EXPECT_EQ(d.keys[i].center_y, c.keys[i].center_y) << "key " << i;
            EXPECT_EQ(d.keys[i].width, c.keys[i].width) << "key " << i;
            EXPECT_EQ(d.keys[i].height, c.keys[i].height) << "key " << i;
        }
    }
}

// ---------------------------------------------------------------- touch translation

// A 720 x 1440 screen whose panel reports 0..719 and 0..1439, with the board's three
// keys along the bottom.
class TouchTranslation : public ::testing::Test {
  protected:
    // Just a number to find the table entry by; the device is entered by hand and nothing is
    // opened.
    static constexpr int kFd = 1000;

    void SetUp() override {
        saved_page_ = fb_pages[0];
        reset();
    }
    // Also called between the cases of a test, so that no position, tracking id or queued key is
    // carried from one into the next.
    void reset() {
        free_all_devices();
        fb_pages[0].width = 720;
        fb_pages[0].height = 1440;
        ui_flush_keys();
        device_ = &touch_devices[0];
        *device_ = parse(kBoardKeys);
        // These fields are set after the parsed device has been copied in, as the copy replaces
        // the whole entry.
        device_->fd = kFd;
        device_->is_touch = 1;
        device_->last_tracking_id = -1;
        device_->x_max = 719;
        device_->y_max = 1439;
    }
    void TearDown() override {
        fb_pages[0] = saved_page_;
        free_all_devices();
        ui_flush_keys();
    }

    // Feeds every record through the translation and returns the last one as it
    // leaves it; every record before the last must come out unchanged.
    InputEventRecord feed(const Frames& frames, int fd = kFd) {
        // Works on a copy, so frames keeps the records as sent for the comparison below. Without
        // any frames a zeroed record is returned.
        InputEventRecord e{};
        for (size_t i = 0; i < frames.size(); ++i) {
            e = frames[i];
            input_translate_event(fd, &e);
            if (i + 1 < frames.size()) {
                EXPECT_EQ(0, memcmp(&e, &frames[i], sizeof e))
                    << "record " << i << " was rewritten";
            }
        }
        return e;
    }

    TouchDevice* device_ = nullptr;
    SurfaceDesc saved_page_{};
};

struct TouchCase {
    const char* name;
    Frames frames;
    int key;  // 0: the last record stays as it was
};

TEST_F(TouchTranslation, LiftingOnAVirtualKeyBecomesThatKey) {
    // Starts beside the keys at x = 600 and ends on the home key, which covers x from 180 to 300:
    // the last position decides, not the first.
    Frames a_moved_on = a_contact(600, 1300);
    append(&a_moved_on, a_contact(250, 1300));
    append(&a_moved_on, a_lift());
    // The first finger is on the menu key and the second on the back key, so the expected KEY_MENU
    // shows which of the two is kept.
    Frames a_two_fingers = {ev(EV_ABS, ABS_MT_POSITION_X, 60),
                            ev(EV_ABS, ABS_MT_POSITION_Y, 1330),
                            ev(EV_SYN, SYN_MT_REPORT, 0),
                            ev(EV_ABS, ABS_MT_POSITION_X, 420),
                            ev(EV_ABS, ABS_MT_POSITION_Y, 1330),
                            ev(EV_SYN, SYN_MT_REPORT, 0),
                            ev(EV_SYN, SYN_REPORT, 0)};
    append(&a_two_fingers, a_lift());
    Frames a_tap_home = a_contact(250, 1300);
    append(&a_tap_home, a_lift());
    Frames a_tap_outside = a_contact(600, 1300);
    append(&a_tap_outside, a_lift());
    Frames a_still_down = a_contact(250, 1300);
    Frames b_tap_back = b_down(7, 420, 1340);
    append(&b_tap_back, b_lift());
    Frames b_moved_off = b_down(8, 250, 1300);
    // Just x changes here. y stays at 1300, level with the keys, so it is x = 600 alone that takes
    // the finger off the home key.
    append(&b_moved_off, b_move_x(600));
    append(&b_moved_off, b_lift());
    Frames b_still_down = b_down(9, 60, 1330);
    append(&b_still_down, b_move_x(61));

    const std::vector<TouchCase> cases = {
        {"A: lifted on the home key", a_tap_home, KEY_HOMEPAGE},
        {"A: lifted outside every key", a_tap_outside, 0},
        {"A: moved onto a key, then lifted", a_moved_on, KEY_HOMEPAGE},
        {"A: the first finger of a frame counts", a_two_fingers, KEY_MENU},
        {"A: a frame with a finger is no release", a_still_down, 0},
        {"B: lifted on the back key", b_tap_back, KEY_BACK},
        {"B: moved off the key, then lifted", b_moved_off, 0},
        {"B: a frame with a finger is no release", b_still_down, 0},
    };
    for (const TouchCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        InputEventRecord last = feed(c.frames);
        if (c.key) {
            EXPECT_EQ(last.type, EV_KEY);
            EXPECT_EQ(last.code, c.key);
            // Neither 1 for a press nor 0 for a release, so the made-up key can be told from both.
            EXPECT_EQ(last.value, 2);
        } else {
            EXPECT_EQ(0, memcmp(&last, &c.frames.back(), sizeof last));
        }
    }
}

TEST_F(TouchTranslation, EveryLiftEmptiesTheKeyQueueEvenOffTheKeys) {
    Frames tap = a_contact(600, 1300);
    for (int k : {KEY_VOLUMEUP, KEY_POWER}) ASSERT_EQ(0, ui_queue_key(k));
    // The verdict sits in the same queue as the keys, as KEY_MENU, so flushing by key code would
    // not tell it from a pressed menu key.
    ui_post_verdict(VERDICT_PASS);  // a worker's verdict just before the finger lifts
    feed(tap);
    EXPECT_EQ(key_queue_len, 3) << "only the end of a touch empties the queue";
    feed(a_lift());
    ASSERT_EQ(key_queue_len, 1) << "the posted verdict stays";
    EXPECT_EQ(key_queue[0], KEY_MENU);
    ui_drop_posted_verdicts();
    EXPECT_EQ(key_queue_len, 0);
}

TEST_F(TouchTranslation, ScalesRawPositionsWithoutSubtractingTheMinimum) {
    // The expected pixel is raw * 720 / (x_max - x_min), rounded down: 360 * 720 / 719 gives 360,
    // and 719 gives 720, one past the last column. With 100 to 460 the range is 360, so raw 180
    // gives 360.
    const struct {
        int x_min, x_max, raw, pixels;
    } cases[] = {
        {0, 719, 0, 0},
        {0, 719, 360, 360},
        {0, 719, 719, 720},
        {100, 460, 180, 360},            // range 360: the minimum stays in the value
        {0, 1, 2147483647, 2147483647},  // huge raw values clamp instead of overflowing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        reset();
        device_->x_min = c.x_min;
        device_->x_max = c.x_max;
        feed({ev(EV_ABS, ABS_MT_POSITION_X, c.raw)});
        EXPECT_EQ(device_->x, c.pixels);
        EXPECT_EQ(device_->x_seen, 1);
    }

    // A range of nothing cannot be scaled: the position is dropped, not divided by 0.
    reset();
    // A value the scaling would not produce, so it shows that the old position was kept.
    device_->x = 7;
    device_->x_min = device_->x_max = 300;
    feed({ev(EV_ABS, ABS_MT_POSITION_X, 300)});
    EXPECT_EQ(device_->x, 7);
    EXPECT_EQ(device_->x_seen, 0);
}

TEST_F(TouchTranslation, OverlappingKeysGiveTheLaterOne) {
    // The first key covers 0 to 200 and the second 100 to 200 in both directions, so (150, 150)
    // lies in both and (20, 20) in the first alone.
    TouchDevice d = parse("0x01:139:100:100:200:200:0x01:172:150:150:100:100\n");
    d.x = 150;
    d.y = 150;
    InputEventRecord e = ev(EV_SYN, SYN_REPORT, 0);
    input_touch_release(&d, &e);
    EXPECT_EQ(e.code, KEY_HOMEPAGE);
    d.x = 20;  // inside the first key only
    d.y = 20;
    e = ev(EV_SYN, SYN_REPORT, 0);
    input_touch_release(&d, &e);
    EXPECT_EQ(e.code, KEY_MENU);
}

TEST_F(TouchTranslation, AKeyCodeBeyondTheRecordNeverWrapsIntoAKey) {
    // 65652 would wrap round to 116 (power) in the record's 16-bit code, -65420 too.
    // Each still wins over the earlier key it overlaps, and the event thread then
    // drops the record as it drops every code from 768 up.
    for (const char* code : {"65652", "-65420", "800"}) {
        SCOPED_TRACE(code);
        TouchDevice d =
            parse(std::string("0x01:139:100:100:50:50:0x01:") + code + ":100:100:50:50\n");
        ASSERT_EQ(d.key_count, 2);
        d.x = 100;
        d.y = 100;
        InputEventRecord e = ev(EV_SYN, SYN_REPORT, 0);
        input_touch_release(&d, &e);
        EXPECT_EQ(e.type, EV_KEY);
        EXPECT_GE(e.code, KEY_CODE_LIMIT);
        int rel_sum = 0;
        // The record goes on to the event handler, which must neither report anything nor queue a
        // key.
        EXPECT_EQ(ui_handle_event(-1, &e, &rel_sum), 0);
        EXPECT_EQ(key_queue_len, 0);
    }
}

TEST_F(TouchTranslation, DevicesWithoutTouchRangesPassThrough) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));  // a descriptor that answers no input ioctl
    Frames frames = a_contact(250, 1300);
    append(&frames, a_lift());
    InputEventRecord last = feed(frames, fds[0]);
    EXPECT_EQ(0, memcmp(&last, &frames.back(), sizeof last));
    // Entry 0 is taken by the fixture's device, so the new descriptor is given the next free one
    // and is remembered there as no touch device.
    EXPECT_EQ(touch_devices[1].fd, fds[0]);
    EXPECT_EQ(touch_devices[1].is_touch, 0);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(TouchTranslation, ANinthDeviceGetsNoTouchHandling) {
    // Together with entry 0 this fills the table, so descriptor kFd + 8 finds no free entry.
    for (int i = 1; i < MAX_TOUCH_DEVICES; ++i) {
        touch_devices[i].fd = kFd + i;  // seven devices without touch ranges
    }
    testing::internal::CaptureStderr();
    InputEventRecord key = ev(EV_KEY, KEY_POWER, 1);
    input_translate_event(kFd + 8, &key);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Touch] Maximum # of input devices reached"), std::string::npos) << log;
    EXPECT_EQ(key.code, KEY_POWER);
    EXPECT_EQ(key.value, 1);
    // The unknown device must not have pushed out one that was already there.
    for (const TouchDevice& d : touch_devices) EXPECT_NE(d.fd, kFd + 8);

    // The devices already known keep working.
    Frames tap = a_contact(250, 1300);
    append(&tap, a_lift());
    EXPECT_EQ(feed(tap).code, KEY_HOMEPAGE);
}

// ---------------------------------------------------------------- poll set

class PollSet : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int* p : {a_, b_}) ASSERT_EQ(0, pipe(p));
        // The poll set is global, so the tests fill it directly with the read ends and leave the
        // write ends to play the devices.
        input_fd_count = 2;
        input_fds[0] = {a_[0], POLLIN, 0};
        input_fds[1] = {b_[0], POLLIN, 0};
    }
    void TearDown() override {
        // Empties the set before the descriptors are closed, so that a later poll does not meet
        // closed or reused numbers.
        input_fd_count = 0;
        for (int* p : {a_, b_}) {
            close(p[0]);
            if (p[1] >= 0) close(p[1]);
        }
    }
    int a_[2];
    int b_[2];
};

TEST_F(PollSet, ReturnsWholeRecordsAndDropsShortReads) {
    InputEventRecord out{};
    EXPECT_EQ(input_wait_event(&out, 1), -1);

    InputEventRecord in = ev(EV_KEY, KEY_POWER, 1);
    // Part of a record. It must be read and thrown away, or its bytes would stand in front of the
    // next record from that device.
    ASSERT_EQ(8, write(a_[1], &in, 8));
    EXPECT_EQ(input_wait_event(&out, 1), -1);

    ASSERT_EQ(static_cast<ssize_t>(sizeof in), write(b_[1], &in, sizeof in));
    // The return value is the descriptor the record came from, here the second pipe's.
    EXPECT_EQ(input_wait_event(&out, 0), b_[0]);
    EXPECT_EQ(0, memcmp(&in, &out, sizeof in));
}

TEST_F(PollSet, AClosedDeviceLeavesTheSetAndTheOthersGoOn) {
    close(a_[1]);
    // Marks the end as closed, so TearDown does not close the same number a second time.
    a_[1] = -1;
    InputEventRecord out{};
    EXPECT_EQ(input_wait_event(&out, 1), -1);
    // The entry is set to -1 instead of being removed. poll skips negative descriptors, and with
    // the count still 2 the other device keeps its index.
    EXPECT_EQ(input_fds[0].fd, -1);
    EXPECT_EQ(input_fd_count, 2);

    InputEventRecord in = ev(EV_KEY, KEY_BACK, 0);
    ASSERT_EQ(static_cast<ssize_t>(sizeof in), write(b_[1], &in, sizeof in));
    EXPECT_EQ(input_wait_event(&out, 0), b_[0]);
    EXPECT_EQ(out.code, KEY_BACK);
}

}  // namespace
