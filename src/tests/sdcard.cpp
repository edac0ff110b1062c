// SD card test: the card is there, its file system mounts and has a size, and a block
// written to it reads back unchanged. The test decides by itself. The whole-phone
// sequence uses the lighter check of sdcard_get_result.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "graphics/surface.h"
#include "platform/log.h"
#include "platform/shell.h"
#include "tests/measure.h"
#include "tests/tests.h"
#include "ui/screen.h"

namespace {

constexpr const char kCardDevice[] = "/dev/block/mmcblk1p1";
constexpr const char kMountCommand[] = "mount -t vfat /dev/block/mmcblk1p1  /sdcard";
constexpr const char kUnmountCommand[] = "unmount /sdcard";
constexpr const char kMountPoint[] = "/sdcard";
constexpr const char kTestFile[] = "/sdcard/test.txt";
constexpr int kPatternSize = 512;
constexpr int kCapacitySize = 64;

bool card_device_opens() {
    int fd = open(kCardDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Whole megabytes of the file system's blocks, computed in 64 bits: a card of 2 GB
// or more overflows 32-bit block arithmetic.
long long capacity_mb(const struct statfs& st) {
    const unsigned long long bytes =
        static_cast<unsigned long long>(st.f_blocks) * static_cast<unsigned long long>(st.f_bsize);
    return static_cast<long long>(bytes / (1024 * 1024));
}

int put_line(int row, int pen, const char* text) {
    ui_set_pen(pen);
    row = ui_put_text(row, 0, text);
    surface_flip();
    return row;
}

}  // namespace

int sdcard_rw() {
    unsigned char pattern[kPatternSize];
    for (int i = 0; i < kPatternSize; ++i) pattern[i] = static_cast<unsigned char>(i % 256);

    int fd = open(kTestFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        LOGD("[%s]: create %s fail\n", __func__, kTestFile);
        return -1;
    }
    int result = 0;
    if (write(fd, pattern, sizeof pattern) != static_cast<ssize_t>(sizeof pattern)) {
        LOGD("[%s]: write data error\n", __func__);
        result = -1;
    } else {
        unsigned char readback[kPatternSize];
        memset(readback, 0, sizeof readback);
        // A failed seek reads from the wrong place, which the comparison then catches.
        lseek(fd, 0, SEEK_SET);
        if (read(fd, readback, sizeof readback) != static_cast<ssize_t>(sizeof readback) ||
            memcmp(readback, pattern, sizeof pattern) != 0) {
            LOGD("[%s]: read data error\n", __func__);
            result = -1;
        }
    }
    close(fd);
    return result;
}

Verdict test_sdcard_start() {
    ui_clear_screen();
    ui_draw_title("- 存储卡");
    int row = put_line(2, UI_WHITE, "存储卡测试开始：");

    shell_run(kMountCommand);
    Verdict verdict = VERDICT_FAIL;
    struct statfs st;
    const bool present = card_device_opens();
    measure_limits("card present", present ? 1 : 0, "", 1, 1);
    if (!present) {
        row = put_line(row, UI_RED, "未检测到存储卡");
    } else {
        row = put_line(row, UI_GREEN, "检测到存储卡");
        if (statfs(kMountPoint, &st) != 0) {
            row = put_line(row, UI_RED, "存储卡容量检测失败!");
        } else {
            row = put_line(row, UI_GREEN, "存储卡容量:");
            char capacity[kCapacitySize];
            snprintf(capacity, sizeof capacity, "%lld MB", capacity_mb(st));
            row = put_line(row, UI_GREEN, capacity);
            measure_number("capacity", static_cast<double>(capacity_mb(st)), "MB");
            const bool same = sdcard_rw() == 0;
            measure_limits("write-read-compare", same ? 1 : 0, "", 1, 1);
            if (same) {
                row = put_line(row, UI_GREEN, "读写测试成功!");
                verdict = VERDICT_PASS;
            } else {
                row = put_line(row, UI_RED, "读写测试失败!");
            }
        }
    }
    shell_run(kUnmountCommand);

    if (verdict == VERDICT_PASS) {
        put_line(row, UI_GREEN, "测试成功!");
    } else {
        put_line(row, UI_RED, "测试失败!");
    }
    usleep(50 * 1000);
    return verdict;
}

Verdict sdcard_get_result() {
    shell_run(kMountCommand);
    const bool present = card_device_opens();
    measure_limits("card present", present ? 1 : 0, "", 1, 1);
    return present ? VERDICT_PASS : VERDICT_FAIL;
}
