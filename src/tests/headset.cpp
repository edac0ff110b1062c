// Headset test: the worker watches the headset switch and the headset's key, shows
// them live, and routes the microphone to the headset while one is plugged in. The
// operator gives the verdict.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "app/fields.h"
#include "graphics/surface.h"
#include "input/input.h"
#include "platform/log.h"
#include "tests/measure.h"
#include "tests/modem.h"
#include "tests/tests.h"
#include "ui/menu.h"
#include "ui/screen.h"

namespace {

constexpr const char* kSwitchPath = "/sys/class/switch/h2w/state";
constexpr const char* kKeyDevice = "headset-keyboard";
constexpr int kHeadsetKeys[] = {226, 107};
// While a headset is in, this wait paces the worker's loop: with no key event, the switch is read
// again about twice a second.
constexpr int kKeyWaitMs = 500;
constexpr int kUnpluggedPollUs = 200 * 1000;
// headset_keypressed: nothing taken, or the key device has gone away.
constexpr int kNoKey = -1;
constexpr int kKeyDeviceGone = -2;

// Set and cleared by the menu thread; the worker looks at it once per pass, so it stops at the
// next pass, not at once.
std::atomic<int> s_headset_running{0};
// 0 none, 1 with microphone, 2 without; -1 not read yet.
int s_headset_state = -1;
// 0 released, 1 pressed, 2 repeat; -1 none taken yet.
int s_headset_key_state = -1;

// Neither sets the pen nor flips the surface; the caller does both.
void draw_key_state(int row, int pressed) {
    char line[64];
    snprintf(line, sizeof line, "%s%s", "耳机按键状态:", pressed ? "按下" : "释放");
    ui_put_text(row, 0, line);
}

bool is_headset_key(int code) {
    for (int k : kHeadsetKeys) {
        if (k == code) return true;
    }
    return false;
}

}  // namespace

// Returns the event's value (0, 1 or 2) for a headset key, otherwise one of the two negative
// codes. A timeout and a failed poll both count as no key.
int headset_keypressed(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, kKeyWaitMs) <= 0) return kNoKey;
    InputEventRecord event;
    ssize_t n = read(fd, &event, sizeof event);
    if (n != static_cast<ssize_t>(sizeof event)) {
        LOGD("%s: read event too small %d\n", "headset_check_thread", static_cast<int>(n));
        // A device that has hung up is readable for ever; polling it again would spin.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return kKeyDeviceGone;
        return kNoKey;
    }
    LOGD("[%s]: type=%d; value=%d; code=%d\n\n", __func__, event.type, event.value, event.code);
    // Other event types and other keys become kNoKey, so the caller passes over them.
    int key = event.type == EV_KEY && is_headset_key(event.code) ? event.value : kNoKey;
    LOGD("[%s]: ret=%d\n\n", __func__, key);
    return key;
}

void* headset_check_thread(void*) {
    // No switch value read as 0, 1 or 2 equals -1, so the first pass draws the status even when
    // nothing has changed.
    s_headset_state = -1;
    s_headset_key_state = -1;
    int key_fd = -1;
    const int state_fd = open(kSwitchPath, O_RDONLY);
    if (state_fd < 0) {
        LOGD("[%s]: open %s fail\n", __func__, kSwitchPath);
    } else {
        key_fd = input_open_by_name(O_RDONLY, kKeyDevice);
        if (key_fd < 0) LOGD("[%s]: open %s fail\n", __func__, kKeyDevice);
    }

    // The row after the status text. With one row per text, a plugged headset fills rows 3 to 5
    // and gives 6; the erase of 6 - 2 = 4 rows from row 3 then takes the key line on row 6 too.
    int status_end = 4;
    int key_row = 4;
    int value = 0;
    while (state_fd >= 0 && key_fd >= 0 && s_headset_running == 1) {
        char buf[8] = {};
        // A sysfs value is read afresh from offset 0; without the rewind the next read would find
        // only the end of the file.
        lseek(state_fd, 0, SEEK_SET);
        if (read(state_fd, buf, sizeof buf - 1) < 0) {
            // The last value stays in force, so a failed read does not look like an unplugged
            // headset.
            LOGD("[%s]: read fd fail error[%d]=%s\n", __func__, errno, strerror(errno));
        } else {
            value = decimal_int(buf, nullptr);
        }
        LOGD("[%s]:%d-%d\n\n", __func__, value, s_headset_state);

        if (value != s_headset_state) {
            ui_erase_rows(3, status_end - 2);
            ui_set_pen(UI_WHITE);
            s_headset_state = value;
            if (value == 1 || value == 2) {
                int row = ui_put_text(3, 0, "耳机已插入!");
                row = ui_put_text(row, 0, value == 1 ? "耳机带有麦克风" : "耳机不带麦克风");
                row = ui_put_text(row, 0, "麦克风与耳机回路测试中....");
                status_end = row;
                key_row = row;
                draw_key_state(key_row, 0);
                surface_flip();
                // Sent after the flip because the exchange can block until the modem answers or
                // times out. State 1 sends "AT+SPVLOOP=1,2,8,2,3,0"; state 2 differs only in its
                // mode, 4.
                at_cmd_audio_loop(1, value == 1 ? 2 : 4, 8, 2, 3, 0);
            } else if (value == 0) {
                status_end = ui_put_text(3, 0, "请插入耳机!");
                surface_flip();
                at_cmd_audio_loop(0, 0, 0, 0, 0, 0);
            }
            surface_flip();
        }

        if (s_headset_state <= 0) {
            if (s_headset_key_state <= 0) s_headset_key_state = -1;
            usleep(kUnpluggedPollUs);
            continue;
        }
        int key = headset_keypressed(key_fd);
        if (key == kKeyDeviceGone) {
            LOGD("[%s]: %s closed\n", __func__, kKeyDevice);
            close(key_fd);
            // Marks it closed, so the clean-up below does not close the descriptor twice.
            key_fd = -1;
            break;
        }
        // For the values 1, 2, 2, 0 the line is drawn at 1 and at 0; the first 2 is only
        // remembered and the second is skipped here.
        if (key < 0 || key == s_headset_key_state) continue;
        s_headset_key_state = key;
        if (key == 0 || key == 1) {
            ui_erase_rows(key_row, 1);
            ui_set_pen(UI_WHITE);
            draw_key_state(key_row, key);
        }
        surface_flip();
    }

    // Every way out of the loop comes through here, so the loopback is told to stop even if the
    // devices never opened.
    at_cmd_audio_loop(0, 0, 0, 0, 0, 0);
    if (state_fd >= 0) close(state_fd);
    if (key_fd >= 0) close(key_fd);
    return nullptr;
}

Verdict test_headset_start() {
    ui_clear_screen();
    ui_draw_title("- 耳机");
    // The buttons are drawn before the worker exists: drawing shares one pen, and the
    // worker draws at once when a headset is already plugged in.
    ui_draw_button_bar("成功", "失败", "返回");
    surface_flip();

    s_headset_running = 1;
    pthread_t worker;
    const bool started = pthread_create(&worker, nullptr, headset_check_thread, nullptr) == 0;
    if (!started) LOGD("[%s]: headset_check_thread not started\n\n", __func__);
    Verdict verdict = ui_ask_verdict(nullptr, nullptr, nullptr);
    s_headset_running = 0;
    if (started) pthread_join(worker, nullptr);
    // 1 a headset with a microphone, 2 one without, 0 none; the key 1 pressed, 0 released.
    measure_number("headset state", s_headset_state, "");
    measure_number("headset key", s_headset_key_state, "");
    return verdict;
}
