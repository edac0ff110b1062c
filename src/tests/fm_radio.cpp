// FM radio test: with a headset plugged in as the antenna, load the driver, seek a
// station from 87.8 MHz, tune it, measure its strength and decide by that strength.
// Everything runs on the menu thread.
#include <errno.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/abi_checks.h"
#include "graphics/surface.h"
#include "platform/log.h"
#include "platform/shell.h"
#include "tests/measure.h"
#include "tests/tests.h"
#include "ui/screen.h"

namespace {

constexpr const char* FM_DEVICE = "/dev/Brisel_FM";
constexpr const char* FM_MODULE_LOAD = "insmod /system/lib/modules/brisel_fm.ko";
constexpr const char* HEADSET_STATE = "/sys/class/switch/h2w/state";

// Frequencies are in units of 100 kHz.
constexpr int FM_SEEK_START = 878;
constexpr int FM_SEEK_UP = 1;
constexpr int FM_SEEK_TIMEOUT = 6000;
// Strength in dBm that still passes; 0 and above is no reading of a real station.
constexpr int FM_RSSI_MIN = -105;
constexpr int FM_RSSI_MAX = -1;

struct FmSeekParam {
    int32_t freq;
    int32_t direction;
    int32_t timeout;
    int32_t reserve;  // the frequency found, on the way back
};
PHONE_RECORD_SIZE(FmSeekParam, 16);

constexpr unsigned long FM_IOCTL_ENABLE = _IOW('R', 0, int32_t);
constexpr unsigned long FM_IOCTL_SET_TUNE = _IOW('R', 2, int32_t);
constexpr unsigned long FM_IOCTL_SEEK = _IOW('R', 4, FmSeekParam);
constexpr unsigned long FM_IOCTL_SET_MUTE = _IOW('R', 7, int32_t);
constexpr unsigned long FM_IOCTL_GET_RSSI = _IOW('R', 10, int32_t);
PHONE_IOCTL_NUMBER(FM_IOCTL_ENABLE, 0x40045200);
PHONE_IOCTL_NUMBER(FM_IOCTL_SET_TUNE, 0x40045202);
PHONE_IOCTL_NUMBER(FM_IOCTL_SEEK, 0x40105204);
PHONE_IOCTL_NUMBER(FM_IOCTL_SET_MUTE, 0x40045207);
PHONE_IOCTL_NUMBER(FM_IOCTL_GET_RSSI, 0x4004520A);

int s_fm_fd = -1;
int s_fm_headset_fd = -1;
int s_fm_result = -1;

// Returns 1 with a headset plugged in, 0 without one or when the state cannot be read.
int fm_check_headset() {
    char buf[8];
    memset(buf, 0, sizeof buf);
    lseek(s_fm_headset_fd, 0, SEEK_SET);
    if (read(s_fm_headset_fd, buf, sizeof buf - 1) < 0) {
        LOGD("%s: read fd fail error[%d]=%s\n", __func__, errno, strerror(errno));
        return 0;
    }
    return atoi(buf) != 0 ? 1 : 0;
}

// Returns false when the switch file was not open.
bool fm_close_headset() {
    if (s_fm_headset_fd == -1) {
        LOGD("headset device already close !\n");
        return false;
    }
    close(s_fm_headset_fd);
    s_fm_headset_fd = -1;
    return true;
}

int fm_ioctl(unsigned long request, void* arg) {
    return ioctl(s_fm_fd, request, arg);
}

void draw_line(int row, int pen, const char* text) {
    ui_erase_rows(row, 1);
    ui_set_pen(pen);
    ui_put_text(row, 0, text);
    surface_flip();
}

Verdict finish(Verdict v) {
    sleep(1);
    return v;
}

// Any step from muting to measuring that fails: the station search counts as timed out.
Verdict search_failed(const char* message) {
    LOGD("%s", message);
    ui_erase_rows(4, 1);
    surface_flip();
    ui_erase_rows(6, 2);
    ui_set_pen(UI_RED);
    int row = ui_put_text(6, 0, "弱信号，搜台超时");
    ui_put_text(row, 0, "收音机测试失败");
    surface_flip();
    fm_close();
    return finish(VERDICT_FAIL);
}

}  // namespace

int fm_close() {
    int32_t off = 0;
    int rc = 0;
    if (fm_ioctl(FM_IOCTL_ENABLE, &off) != 0) {
        LOGD("FM disable faile!\n");
        rc = -1;
    }
    // Closed even when the receiver refused to switch off: the next run opens it
    // afresh, and a descriptor kept here would only be lost.
    if (close(s_fm_fd) != 0) {
        LOGD("FM close faile! errno[%d] = %s\n", errno, strerror(errno));
        rc = -1;
    }
    s_fm_fd = -1;
    if (rc == 0) LOGD("FM close success !\n");
    return rc;
}

Verdict test_fm_start() {
    ui_clear_screen();
    ui_draw_title("- 收音机");
    // The module may be loaded already; the open below tells whether the driver is there.
    shell_run(FM_MODULE_LOAD);

    if (s_fm_headset_fd > 0) {
        LOGD("headset device already open !\n");
        return finish(VERDICT_FAIL);
    }
    s_fm_headset_fd = open(HEADSET_STATE, O_RDONLY);
    if (s_fm_headset_fd < 0) {
        s_fm_headset_fd = -1;
        LOGD("headset device open faile! errno[%d] = %s\n", errno, strerror(errno));
        return finish(VERDICT_FAIL);
    }
    LOGD("open headset device success, fd =  %d\n", s_fm_headset_fd);

    if (!fm_check_headset()) {
        LOGD("%s:%d headset out\n", __func__, __LINE__);
        draw_line(3, UI_RED, "请插入耳机!");
        fm_close_headset();
        return finish(VERDICT_FAIL);
    }
    if (!fm_close_headset()) return finish(VERDICT_FAIL);
    LOGD("%s:%d headset in\n", __func__, __LINE__);
    draw_line(3, UI_GREEN, "耳机已插入!");
    draw_line(4, UI_GREEN, "正在搜台...");

    s_fm_fd = open(FM_DEVICE, O_RDONLY);
    if (s_fm_fd < 0) {
        s_fm_fd = -1;
        LOGD("FM open faile! errno[%d] = %s\n", errno, strerror(errno));
        return finish(VERDICT_FAIL);
    }
    LOGD("FM open success ! fd = %d\n", s_fm_fd);

    int32_t on = 1;
    if (fm_ioctl(FM_IOCTL_ENABLE, &on) != 0) {
        LOGD("FM enable faile!\n");
        if (close(s_fm_fd) != 0) LOGD("FM close faile! errno[%d] = %s\n", errno, strerror(errno));
        s_fm_fd = -1;
        return finish(VERDICT_FAIL);
    }

    int32_t mute = 0;
    if (fm_ioctl(FM_IOCTL_SET_MUTE, &mute) != 0) return search_failed("FM set mute faile!\n");

    FmSeekParam seek = {FM_SEEK_START, FM_SEEK_UP, FM_SEEK_TIMEOUT, 0};
    LOGD("(before seek)freq=%d direction=%d timeout=%d reserve=%d\n", seek.freq, seek.direction,
         seek.timeout, seek.reserve);
    int rc = fm_ioctl(FM_IOCTL_SEEK, &seek);
    LOGD("(after seek)freq=%d direction=%d timeout=%d reserve=%d result=%d\n", seek.freq,
         seek.direction, seek.timeout, seek.reserve, rc);
    if (rc != 0) return search_failed("FM seek timeout!\n");
    LOGD("FM seek success. freq = %d\n", seek.reserve);

    int32_t tune = seek.freq;
    if (fm_ioctl(FM_IOCTL_SET_TUNE, &tune) != 0) return search_failed("FM set tune faile!\n");
    mute = 1;
    if (fm_ioctl(FM_IOCTL_SET_MUTE, &mute) != 0) return search_failed("FM set unmute faile!\n");
    int32_t rssi = 0;
    if (fm_ioctl(FM_IOCTL_GET_RSSI, &rssi) != 0) return search_failed("FM get rssi faile!\n");
    LOGD("FM get freq = %d, rssi = %d\n", seek.reserve, rssi);

    if (fm_close() != 0) return finish(VERDICT_FAIL);

    measure_number("frequency", seek.reserve / 10.0, "MHz");
    measure_limits("signal strength", rssi, "dBm", FM_RSSI_MIN, FM_RSSI_MAX);
    s_fm_result = rssi >= FM_RSSI_MIN && rssi <= FM_RSSI_MAX ? 1 : 0;
    const bool strong = s_fm_result == 1;
    ui_erase_rows(4, 1);
    surface_flip();
    char line[64];
    ui_set_pen(UI_GREEN);
    snprintf(line, sizeof line, "%s:%d.%dMHz", "设置接收频率", seek.reserve / 10,
             seek.reserve % 10);
    int row = ui_put_text(4, 0, line);
    // Green whatever the strength: the judgement line's own text tells a weak station.
    snprintf(line, sizeof line, "%s:%d(dBm)", "当前信号强度", rssi);
    row = ui_put_text(row, 0, line);
    snprintf(line, sizeof line, strong ? "%s>=-105(dBm)" : "%s<-105(dBm)", "当前信号强度");
    row = ui_put_text(row, 0, line);
    ui_put_text(row, 0, strong ? "收音机测试通过" : "收音机测试失败");
    surface_flip();
    return finish(strong ? VERDICT_PASS : VERDICT_FAIL);
}
