// Charger test: once a second the battery and charger readings from the power-supply
// attributes; three charging cycles in a row pass by themselves, anything else is the
// operator's verdict.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "graphics/surface.h"
#include "platform/log.h"
#include "tests/measure.h"
#include "tests/tests.h"
#include "ui/key_queue.h"
#include "ui/menu.h"
#include "ui/screen.h"

namespace {

constexpr const char* BATTERY_VOLTAGE = "/sys/class/power_supply/battery/real_time_voltage";
constexpr const char* CHARGER_VOLTAGE = "/sys/class/power_supply/battery/charger_voltage";
constexpr const char* CHARGE_CURRENT = "/sys/class/power_supply/battery/real_time_current";
constexpr const char* USB_ONLINE = "/sys/class/power_supply/usb/online";
constexpr const char* AC_ONLINE = "/sys/class/power_supply/ac/online";

constexpr int FIRST_ROW = 3;
constexpr int PASS_CYCLES = 3;
// Large enough for the longest line drawn: the current label takes 13 bytes in UTF-8, its text at
// most 31 and the unit 2, so 46 and the NUL.
constexpr int LINE_SIZE = 64;
constexpr int CURRENT_SIZE = 32;

// Written by the menu thread, read by the worker before every cycle.
std::atomic<int> s_charge_running{0};

// The worker's last cycle, for the run's record once it has been joined.
struct ChargeReadings {
    // False until the worker has finished reading one cycle; the other fields count only while it
    // is true.
    bool taken;
    float batvol, chrvol;
    int usbin, acin, cycles;
    char current[CURRENT_SIZE];
};
ChargeReadings s_last_cycle;

// Reads an attribute's short decimal text; false when it cannot be opened or is empty.
bool read_attribute(const char* path, char (&buf)[16]) {
    memset(buf, 0, sizeof buf);
    int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    // One byte is held back, so the zero fill above always leaves a terminator for atoi; longer
    // text is cut at 15 characters.
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return n > 0;
}

// Takes the attribute as whole millivolts, so "4150" gives 4.15. An unreadable attribute gives
// 0.0, which the caller cannot tell from a true zero.
float read_volts(const char* path, const char* reader) {
    char buf[16];
    if (!read_attribute(path, buf)) return 0.0f;
    const int mv = atoi(buf);
    const float volts = static_cast<float>(mv * 0.001);
    LOGD("[%s]: buffer=%s; voltage=%d; vol=%f\n\n", reader, buf, mv, volts);
    return volts;
}

// An attribute that cannot be read counts as 0, the same as a supply that is not connected.
int read_online(const char* path, const char* reader) {
    char buf[16];
    if (!read_attribute(path, buf)) return 0;
    const int online = atoi(buf);
    LOGD("[%s]: buffer=%s; usbin=%d;\n\n", reader, buf, online);
    return online;
}

// One cycle's lines from row 3 on; returns the next free row.
int draw_cycle(int* cycles) {
    char current[CURRENT_SIZE];
    memset(current, 0, sizeof current);
    const float batvol = charge_get_batvol();
    const float chrvol = charge_get_chrvol();
    const int usbin = charge_get_usbin();
    const int acin = charge_get_acin();
    charge_get_chrcur(current, sizeof current);
    // Either supply reporting exactly 1 is enough; without one the count starts again from zero,
    // which is what makes the passing cycles consecutive.
    const bool charging = usbin == 1 || acin == 1;
    s_last_cycle = ChargeReadings{true, batvol, chrvol, usbin, acin, *cycles, {}};
    memcpy(s_last_cycle.current, current, sizeof current);

    char line[LINE_SIZE];
    ui_set_pen(UI_WHITE);
    snprintf(line, sizeof line, "%s%.2f %s", "电池电压:", batvol, "V");
    int row = ui_put_text(FIRST_ROW, 0, line);
    if (charging) {
        ui_set_pen(UI_GREEN);
        row = ui_put_text(row, 0, "当前正在充电...");
    } else {
        ui_set_pen(UI_RED);
        row = ui_put_text(row, 0, "当前未在充电");
        *cycles = 0;
    }

    ui_set_pen(UI_WHITE);
    // USB is tested first, so it is the type shown when both supplies report 1.
    if (usbin == 1) {
        snprintf(line, sizeof line, "%s%s", "充电器类型:", "USB");
        row = ui_put_text(row, 0, line);
    } else if (acin == 1) {
        row = ui_put_text(row, 0, "Charger Type: AC");
    }
    if (usbin != 0 || acin != 0) {
        snprintf(line, sizeof line, "%s%.2f %s", "充电电压:", chrvol, "V");
        row = ui_put_text(row, 0, line);
        // Only text that starts with a digit gets the unit; anything else is shown as it was read,
        // and a failed read leaves just the label.
        if (current[0] >= '0' && current[0] <= '9') {
            snprintf(line, sizeof line, "%s%s%s", "充电电流:", current, "mA");
        } else {
            snprintf(line, sizeof line, "%s%s", "充电电流:", current);
        }
        row = ui_put_text(row, 0, line);
        ++*cycles;
    }
    return row;
}

// Stops when the menu thread clears the flag or when the count reaches three. The flag is looked
// at only between cycles, so a stop can wait out the one-second sleep.
void* charge_thread(void*) {
    int cycles = 0;
    while (s_charge_running.load() == 1) {
        const int row = draw_cycle(&cycles);
        if (cycles >= PASS_CYCLES) {
            // Ends the menu thread's wait for a verdict. That thread then joins this one, so the
            // success line keeps its second on screen before the test returns.
            ui_post_verdict(VERDICT_PASS);
            ui_set_pen(UI_GREEN);
            ui_put_text(row, 0, "测试成功!");
            surface_flip();
            sleep(1);
            break;
        }
        surface_flip();
        sleep(1);
        // Clears just the rows this cycle used: a returned row of 8 means five rows, 3 to 7. The
        // next cycle may draw fewer lines, and leftovers would otherwise remain.
        ui_erase_rows(FIRST_ROW, row - FIRST_ROW);
    }
    return nullptr;
}

}  // namespace

float charge_get_batvol() {
    return read_volts(BATTERY_VOLTAGE, __func__);
}

float charge_get_chrvol() {
    return read_volts(CHARGER_VOLTAGE, __func__);
}

int charge_get_usbin() {
    return read_online(USB_ONLINE, __func__);
}

int charge_get_acin() {
    return read_online(AC_ONLINE, __func__);
}

// The buffer is cleared before the open, so a failure leaves an empty string, and reading one byte
// less than size keeps it terminated. A null buffer or a size below 1 is left alone.
void charge_get_chrcur(char* buf, int size) {
    if (!buf || size <= 0) return;
    memset(buf, 0, static_cast<size_t>(size));
    int fd = open(CHARGE_CURRENT, O_RDONLY);
    if (fd < 0) return;
    if (read(fd, buf, static_cast<size_t>(size - 1)) > 0)
        LOGD("[%s]: current=%s;\n\n", __func__, buf);
    close(fd);
}

Verdict test_charge_start() {
    ui_clear_screen();
    ui_draw_title("- 充电");
    LOGD("%s start\n", __func__);
    // The buttons are drawn before the worker starts, so the two threads never draw
    // at the same time: the worker's lines stay clear of the bar's pen.
    ui_draw_button_bar("成功", "失败", "返回");
    surface_flip();

    s_last_cycle.taken = false;
    // Set before the thread is created; a worker that found 0 here would leave without a single
    // cycle.
    s_charge_running.store(1);
    pthread_t worker;
    const bool started = pthread_create(&worker, nullptr, charge_thread, nullptr) == 0;
    if (!started) LOGD("%s: charge thread not started\n", __func__);

    // Returns the operator's choice or the pass posted by the worker. It still works by the keys
    // alone when the worker did not start.
    Verdict v = ui_ask_verdict(nullptr, nullptr, nullptr);
    s_charge_running.store(0);
    // s_last_cycle is a plain struct without a lock, so it is read only after the join, when the
    // worker can no longer write it. The flag has to be cleared first, or the join could wait on a
    // loop that keeps running.
    if (started) pthread_join(worker, nullptr);
    if (s_last_cycle.taken) {
        measure_number("battery voltage", s_last_cycle.batvol, "V");
        measure_number("charger voltage", s_last_cycle.chrvol, "V");
        measure_text("charge current", s_last_cycle.current);
        measure_number("usb online", s_last_cycle.usbin, "");
        measure_number("ac online", s_last_cycle.acin, "");
        measure_limits("charging cycles", s_last_cycle.cycles, "", PASS_CYCLES, NAN);
    }
    LOGD("%s end\n", __func__);
    return v;
}
