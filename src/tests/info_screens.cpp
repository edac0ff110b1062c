// The software version and calibration screens of the root menu: read-only texts,
// shown once, left with any key. The modem's texts are those the start-up worker
// read; until it has, they are empty.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "graphics/surface.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "tests/modem.h"
#include "tests/tests.h"
#include "ui/key_queue.h"
#include "ui/screen.h"

namespace {

constexpr const char* kKernelVersionPath = "/proc/version";
constexpr size_t kKernelVersionMax = 255;
constexpr size_t kCaliItemSize = 512;

// The first bytes of the file, terminated; false when it cannot be opened.
bool read_head(const char* path, char* text, size_t max) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    size_t got = 0;
    while (got < max) {
        ssize_t n = read(fd, text + got, max - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    text[got] = '\0';
    close(fd);
    return true;
}

}  // namespace

bool cali_next_item(const char** cursor, char* item, size_t item_size) {
    const char* p = *cursor;
    if (p == nullptr || *p == '\0' || item_size == 0) return false;
    const char* colon = strchr(p, ':');
    if (colon == nullptr) {
        *cursor = nullptr;
        return false;
    }
    // Items run from a colon to the next "BIT"; the labels between are not shown.
    const char* start = colon + 1;
    const char* bit = strstr(start, "BIT");
    size_t len = bit != nullptr ? static_cast<size_t>(bit - start) : strlen(start);
    if (len > item_size - 1) len = item_size - 1;
    memcpy(item, start, len);
    item[len] = '\0';
    *cursor = bit;
    return true;
}

int show_version_info() {
    ui_clear_screen();
    ui_draw_title("  手机软件版本信息");
    ui_set_pen(UI_WHITE);

    char value[PROPERTY_VALUE_MAX];
    property_read("ro.build.version.release", value, "");
    // A line of at most 63 bytes: a long release text is cut.
    char line[64];
    snprintf(line, sizeof line, "Android %.55s", value);
    int row = ui_put_text(3, 0, line);

    property_read("ro.build.description", value, "");
    row = ui_put_text(row + 1, 0, value);

    char kernel[kKernelVersionMax + 1];
    if (read_head(kKernelVersionPath, kernel, kKernelVersionMax)) {
        row = ui_put_text(row + 1, 0, kernel);
    } else {
        LOGD("open %s fail!\n", kKernelVersionPath);
    }

    ui_put_text(row + 1, 0, modem_get_version());
    surface_flip();
    ui_wait_key();
    return 0;
}

int show_calibration_info() {
    ui_clear_screen();
    ui_draw_title("- 手机校准信息");
    ui_set_pen(UI_WHITE);

    const char* p = modem_get_cali_info();
    int row = 2;
    char item[kCaliItemSize];
    while (cali_next_item(&p, item, sizeof item)) {
        LOGD("<%s>\n", item);
        row = ui_put_text(row, 0, item);
    }

    surface_flip();
    ui_wait_key();
    return 0;
}
