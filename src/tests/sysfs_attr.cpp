// Attributes of the kernel's LED, backlight, timed-output and power-supply classes.
#include "tests/sysfs_attr.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/log.h"

namespace {

// Enough for any level or time these attributes hold.
constexpr int kReadBytes = 8;

}  // namespace

int sysfs_parse_int(const char* text, int len) {
    int i = 0;
    while (i < len && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    // Steps past the sign whichever it is; a sign with no digits after it gives 0.
    if (i < len && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Held at one past INT_MAX, so a long run of digits cannot overflow 64 bits, yet
        // "-2147483648" still comes out as INT_MIN.
        if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

int sysfs_read_int(const char* caller, const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        LOGD("[%s]: open %s fail\n", caller, path);
        // An attribute that holds -1 gives the same result; only the log line tells the two apart.
        return -1;
    }
    char text[kReadBytes];
    // No terminator is added, so the byte count bounds the parse; a line feed within it ends the
    // digits.
    ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n <= 0) {
        LOGD("[%s]: read fail, ret=%d\n", caller, static_cast<int>(n));
        return 0;
    }
    return sysfs_parse_int(text, static_cast<int>(n));
}

int sysfs_write_int(const char* caller, const char* path, int value) {
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        LOGD("[%s]: open %s fail\n", caller, path);
        return -1;
    }
    char text[16];
    int len = snprintf(text, sizeof text, "%d", value);
    // One write carries the whole value without its NUL; the longest text, "-2147483648", takes 11
    // characters, and a short write counts as a failure.
    ssize_t n = write(fd, text, static_cast<size_t>(len));
    close(fd);
    if (n != len) {
        LOGD("[%s]: write %s fail, ret=%d\n", caller, path, static_cast<int>(n));
        return -1;
    }
    return 0;
}
