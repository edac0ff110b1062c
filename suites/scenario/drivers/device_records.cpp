// Hands one device the records a program gives it, as the factory test does, so that
// a scenario can read what the device took from them (argument 1 names the device):
//   console  KDSETMODE with KD_GRAPHICS, a value argument
//   display  FBIOPAN_DISPLAY of the second page, the variable screen information
//   fm       the receiver's ENABLE, SET_TUNE, SET_MUTE, SEEK and GET_RSSI (the driver
//            module loaded first)
//   accel    the sensor's enable
//   sysfs    a store of "77" into the display's brightness
//   log      one record on the log device, in logcat's threadtime layout
// The exit status is 0 when every request succeeds, else the errno of the first that
// failed (100 for arguments it does not know).
#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

struct FmSeek {
    int32_t freq;
    int32_t direction;
    int32_t timeout;
    int32_t reserve;
};

int status() {
    return errno > 0 && errno < 100 ? errno : 99;
}

// Opens path, runs each request with its argument, and closes it again.
template <typename Fn>
int with_node(const char* path, int flags, Fn requests) {
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) return status();
    int rc = requests(fd);
    close(fd);
    return rc;
}

int console() {
    return with_node("/dev/tty0", O_RDWR,
                     [](int fd) { return ioctl(fd, KDSETMODE, KD_GRAPHICS) < 0 ? status() : 0; });
}

int display() {
    return with_node("/dev/graphics/fb0", O_RDWR, [](int fd) {
        fb_var_screeninfo var;
        if (ioctl(fd, FBIOGET_VSCREENINFO, &var) < 0) return status();
        var.yoffset = var.yres;
        return ioctl(fd, FBIOPAN_DISPLAY, &var) < 0 ? status() : 0;
    });
}

int fm() {
    if (system("insmod /system/lib/modules/brisel_fm.ko") != 0) return 98;
    return with_node("/dev/Brisel_FM", O_RDWR, [](int fd) {
        int32_t on = 1, freq = 950, sound = 1, dbm = 0;
        FmSeek seek = {freq, 1, 3000, 0};
        if (ioctl(fd, 0x40045200, &on) < 0 || ioctl(fd, 0x40045202, &freq) < 0 ||
            ioctl(fd, 0x40045207, &sound) < 0 || ioctl(fd, 0x40105204, &seek) < 0 ||
            ioctl(fd, 0x4004520A, &dbm) < 0)
            return status();
        // What the device filled in comes back in the records.
        return seek.freq == seek.reserve && dbm < 0 ? 0 : 97;
    });
}

int accel() {
    return with_node("/dev/mxc622x", O_RDWR, [](int fd) {
        int32_t on = 1;
        return ioctl(fd, 0x40044D02, &on) < 0 ? status() : 0;
    });
}

// One write of text to a node opened for writing.
int store(const char* path, const char* text) {
    return with_node(path, O_WRONLY, [text](int fd) {
        const ssize_t n = static_cast<ssize_t>(strlen(text));
        return write(fd, text, static_cast<size_t>(n)) == n ? 0 : status();
    });
}

int sysfs() {
    return store("/sys/class/backlight/vlmr_backlight/brightness", "77\n");
}

int log() {
    return store("/dev/log/main", "12-21 12:00:00.000     1     1 D FACTORY : from a driver\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 100;
    const struct {
        const char* name;
        int (*run)();
    } kDevices[] = {{"console", console}, {"display", display}, {"fm", fm},
                    {"accel", accel},     {"sysfs", sysfs},     {"log", log}};
    for (const auto& d : kDevices)
        if (strcmp(argv[1], d.name) == 0) return d.run();
    return 100;
}
