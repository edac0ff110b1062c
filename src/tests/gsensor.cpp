// Acceleration-sensor test. The worker enables the sensor, shows its self-description
// and then its three axes about every 200 ms. An axis passes when its magnitude lies
// in a band of a still phone: near zero on a level axis or near 1 g (1024) on the one
// that holds the phone's weight. X or Y passing ends the test with the pass at once;
// otherwise the sixth reading ends it, with the pass when Z has passed and the fail
// when no axis has, or when the sensor could not be switched on at all.
#include "tests/gsensor.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "graphics/surface.h"
#include "platform/log.h"
#include "tests/measure.h"
#include "tests/tests.h"
#include "ui/key_queue.h"
#include "ui/menu.h"
#include "ui/screen.h"

char gsensor_info[GSENSOR_INFO_SIZE + 1];
std::atomic<int> gsensor_running{0};
int gsensor_x_pass = 0, gsensor_y_pass = 0, gsensor_z_pass = 0;

namespace {

// The worker's last reading, for the run's record once it has been joined.
GsensorReading s_last_reading = {0, 0, 0};
bool s_read_any = false;

constexpr int kReadings = 6;
constexpr useconds_t kReadingUs = 200000;
constexpr int kVerdictRow = 15;
constexpr int kLineSize = 64;

// One axis of a reading: its pass line in the reading it first passes, else its value.
void show_axis(int* passed, int value, const char* label, char axis, int row, bool flip_on_pass) {
    char line[kLineSize];
    const bool now_passed = *passed == 0 && gsensor_check(value) == 0;
    if (now_passed) {
        *passed = 1;
        LOGD("[%s] %c_pass\n", "gsensor_thread", axis);
        snprintf(line, sizeof line, "%s  PASS = %d", label, value);
    } else {
        LOGD("%c_fail11\n", axis);
        snprintf(line, sizeof line, "%s  %d", label, value);
    }
    ui_set_pen(UI_GREEN);
    ui_put_text(row, 0, line);
    if (!now_passed || flip_on_pass) surface_flip();
}

// Ends the run with a verdict the test decided itself.
void finish(Verdict verdict) {
    gsensor_running = 0;
    ui_post_verdict(verdict);
    const bool passed = verdict == VERDICT_PASS;
    ui_set_pen(passed ? UI_GREEN : UI_RED);
    ui_put_text(kVerdictRow, 0, passed ? "测试成功!" : "测试失败!");
    surface_flip();
    sleep(1);
}

}  // namespace

int gsensor_check(int v) {
    LOGD("gsensor_check ++ 111 %d\n", v);
    // The magnitude of INT_MIN is beyond int; it is in no band either way.
    const long long m = llabs(static_cast<long long>(v));
    return (m >= 6 && m <= 254) || (m >= 965 && m <= 1083) ? 0 : -1;
}

void* gsensor_thread(void*) {
    gsensor_x_pass = gsensor_y_pass = gsensor_z_pass = 0;
    int fd = open(GSENSOR_DEVICE, O_RDWR);
    int32_t on = 1;
    const bool enabled = fd >= 0 && ioctl(fd, GSENSOR_IOCTL_ENABLE, &on) == 0;
    int row = 2;
    if (!enabled) {
        if (fd >= 0) close(fd);
        fd = -1;
        ui_set_pen(UI_RED);
        row = ui_put_text(2, 0, "打开传感器失败!!!");
    } else {
        char info[GSENSOR_INFO_SIZE];
        if (ioctl(fd, GSENSOR_IOCTL_INFO, info) == 0) {
            // The driver need not terminate a text that fills the buffer.
            memcpy(gsensor_info, info, sizeof info);
            gsensor_info[GSENSOR_INFO_SIZE] = '\0';
        }
    }

    LOGD("gsensor_thread ++ 111\n");
    ui_set_pen(UI_WHITE);
    row = ui_put_text(row, 0, "传感器设备信息:");
    row = ui_put_text(row, 0, gsensor_info);
    row = ui_put_text(row + 1, 0, "加速度传感器测试中...");
    row = ui_put_text(row, 0, "请手机水平、垂直和横向摆放！");

    ui_set_pen(UI_GREEN);
    const int x_row = row;
    const int y_row = ui_put_text(x_row, 0, "X轴:");
    const int z_row = ui_put_text(y_row, 0, "Y轴:");
    ui_put_text(z_row, 0, "Z轴:");
    LOGD("gsensor_thread ++ 222\n");
    surface_flip();

    // A sensor that cannot be switched on has nothing to read.
    if (!enabled) finish(VERDICT_FAIL);

    GsensorReading reading = {0, 0, 0};
    s_read_any = false;
    int countdown = kReadings;
    while (gsensor_running.load() == 1) {
        GsensorReading got;
        // A failing read leaves the last readings in place.
        if (ioctl(fd, GSENSOR_IOCTL_READ, &got) == 0) reading = got;
        LOGD("x=%d,y=%d,z=%d\n", reading.x, reading.y, reading.z);
        s_last_reading = reading;
        s_read_any = true;

        ui_set_pen(UI_GREEN);
        ui_erase_rows(x_row, 1);
        ui_erase_rows(y_row, 1);
        ui_erase_rows(z_row, 1);
        show_axis(&gsensor_x_pass, reading.x, "X轴:", 'x', x_row, true);
        // The Y pass line shows with the Z axis's flip.
        show_axis(&gsensor_y_pass, reading.y, "Y轴:", 'y', y_row, false);
        show_axis(&gsensor_z_pass, reading.z, "Z轴:", 'z', z_row, true);
        usleep(kReadingUs);

        if (gsensor_x_pass || gsensor_y_pass) {
            finish(VERDICT_PASS);
            break;
        }
        if (--countdown == 0) {
            // A flat phone passes on Z alone; a sensor that passed nothing has failed.
            finish(gsensor_z_pass ? VERDICT_PASS : VERDICT_FAIL);
            break;
        }
    }

    if (fd >= 0) {
        int32_t off = 0;
        ioctl(fd, GSENSOR_IOCTL_ENABLE, &off);
        close(fd);
    }
    LOGD("[%s] return\n", "gsensor_thread");
    return nullptr;
}

Verdict test_gsensor_start() {
    ui_clear_screen();
    ui_draw_title("- 加速度传感器");
    // The button bar is drawn here, before the worker starts drawing, so the two
    // threads never share the pen; the prompt then only waits.
    ui_draw_button_bar("成功", "失败", "返回");
    surface_flip();

    gsensor_running = 1;
    pthread_t worker;
    const bool started = pthread_create(&worker, nullptr, gsensor_thread, nullptr) == 0;
    if (!started) LOGD("[%s]: worker not started\n\n", __func__);
    Verdict verdict = ui_ask_verdict(nullptr, nullptr, nullptr);
    gsensor_running = 0;
    if (started) pthread_join(worker, nullptr);
    if (s_read_any) {
        measure_number("x", s_last_reading.x, "");
        measure_number("y", s_last_reading.y, "");
        measure_number("z", s_last_reading.z, "");
    }
    measure_number("x passed", gsensor_x_pass, "");
    measure_number("y passed", gsensor_y_pass, "");
    measure_number("z passed", gsensor_z_pass, "");
    return verdict;
}
