// Event devices: the poll set the UI thread waits on, the per-device touch state, and
// the translation of a finger lifted on one of the board's virtual keys into a key.
#include "input/input.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string_view>

#include "graphics/surface.h"
#include "platform/log.h"
#include "ui/key_queue.h"

// The requests as the phone's kernel numbers them: each carries its argument's size.
PHONE_IOCTL_NUMBER(EVIOCGABS(ABS_MT_POSITION_X), 0x80184575);
PHONE_IOCTL_NUMBER(EVIOCGABS(ABS_MT_POSITION_Y), 0x80184576);
PHONE_IOCTL_NUMBER(EVIOCGNAME(256), 0x81004506);
PHONE_IOCTL_NUMBER(EVIOCGNAME(127), 0x807F4506);

struct pollfd input_fds[MAX_INPUT_FDS];
int input_fd_count = 0;

// Every entry starts free, so the table needs no first-call marking.
TouchDevice touch_devices[MAX_TOUCH_DEVICES] = {
    {-1, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0},
    {-1, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0},
    {-1, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0},
    {-1, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0},
    {-1, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0},
    {-1, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0},
    {-1, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0},
    {-1, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0},
};

namespace {

constexpr const char* kInputDir = "/dev/input";
constexpr const char* kVirtualKeysPrefix = "/sys/board_properties/virtualkeys.";
constexpr int kKeyLineMax = 319;
constexpr int kKeyLinesMax = 8;
constexpr int kKeyFieldsMax = MAX_VIRTUAL_KEYS * 6;

// Decimal with leading blanks and any trailing text, 0 without digits; clamped so a
// huge number in the board file cannot overflow.
int parse_field_int(std::string_view field) {
    char buf[kKeyLineMax + 1];
    size_t n = field.size() < sizeof buf - 1 ? field.size() : sizeof buf - 1;
    memcpy(buf, field.data(), n);
    buf[n] = '\0';
    long v = strtol(buf, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Raw panel units to screen pixels. The panel's minimum is not subtracted: the board
// files are written against this mapping.
int scale_axis(int value, int span, int lo, int hi) {
    int64_t range = static_cast<int64_t>(hi) - lo;
    int64_t v = static_cast<int64_t>(value) * span / range;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int64_t distance(int a, int b) {
    int64_t d = static_cast<int64_t>(a) - b;
    return d < 0 ? -d : d;
}

TouchDevice* find_device(int fd, bool* fresh) {
    *fresh = false;
    for (TouchDevice& d : touch_devices) {
        if (d.fd == fd) return &d;
        if (d.fd == -1) {
            *fresh = true;
            return &d;
        }
    }
    return nullptr;
}

void init_device(TouchDevice* d, int fd) {
    memset(d, 0, sizeof *d);
    d->fd = fd;
    d->last_tracking_id = -1;
    struct input_absinfo abs;
    if (ioctl(fd, EVIOCGABS(ABS_MT_POSITION_X), &abs) == 0) {
        d->x_min = abs.minimum;
        d->x_max = abs.maximum;
        d->x = abs.value;
    }
    if (ioctl(fd, EVIOCGABS(ABS_MT_POSITION_Y), &abs) == 0) {
        d->y_min = abs.minimum;
        d->y_max = abs.maximum;
        d->y = abs.value;
    }
    d->is_touch = d->x_min != d->x_max && d->y_min != d->y_max;
    if (d->is_touch) input_load_virtual_keys(d);
}

bool position_accepted(const TouchDevice* d) {
    if (d->contacts != 0) return d->current_slot == 0;
    return !(d->x_seen && d->y_seen);
}

void handle_abs(TouchDevice* d, const InputEventRecord* ev) {
    switch (ev->code) {
        case ABS_MT_SLOT:
            d->current_slot = ev->value;
            break;
        case ABS_MT_TRACKING_ID:
            d->tracking_seen = 1;
            d->current_slot = 0;
            if (ev->value != d->last_tracking_id) {
                d->last_tracking_id = ev->value;
                d->contacts += ev->value < 0 ? -1 : 1;
            }
            break;
        case ABS_MT_POSITION_X:
            // A zero range cannot be scaled; such a position means nothing on screen.
            if (!position_accepted(d) || d->x_max == d->x_min) break;
            d->x_seen = 1;
            d->x = scale_axis(ev->value, surface_width(), d->x_min, d->x_max);
            break;
        case ABS_MT_POSITION_Y:
            if (!position_accepted(d) || d->y_max == d->y_min) break;
            d->y_seen = 1;
            d->y = scale_axis(ev->value, surface_height(), d->y_min, d->y_max);
            break;
        default:
            break;
    }
}

void handle_syn(TouchDevice* d, InputEventRecord* ev) {
    if (ev->code == SYN_MT_REPORT) {
        d->mt_report_seen = 1;
        return;
    }
    if (ev->code != SYN_REPORT) return;
    bool ended = d->mt_report_seen
                     ? !d->x_seen && !d->y_seen
                     : d->tracking_seen && d->current_slot == 0 && d->last_tracking_id == -1;
    // Clear the frame before the release so the record may be rewritten freely.
    d->x_seen = 0;
    d->y_seen = 0;
    d->mt_report_seen = 0;
    d->tracking_seen = 0;
    if (ended) input_touch_release(d, ev);
}

// Splits a line at ':' and walks its fields, carrying the field counter j over from
// the previous lines. Empty fields between colons are no fields.
void parse_key_line(std::string_view line, TouchDevice* device, int* j) {
    int skip = 0;
    while (*j < kKeyFieldsMax && !line.empty()) {
        size_t colon = line.find(':');
        std::string_view field = line.substr(0, colon);
        line = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (field.empty()) continue;
        if (skip > 0) {
            --skip;
            continue;
        }
        int slot = *j % 6;
        if (slot == 0) {
            if (field == "0x01") {
                ++*j;
            } else {
                // Not a key group: the rest of the group goes with it.
                skip = 5;
            }
            continue;
        }
        VirtualKey& k = device->keys[*j / 6];
        int* const fields[] = {&k.code, &k.center_x, &k.center_y, &k.width, &k.height};
        *fields[slot - 1] = parse_field_int(field);
        ++*j;
    }
}

}  // namespace

DIR* input_dir = nullptr;

int input_open_devices() {
    DIR* dir = opendir(kInputDir);
    if (!dir) return 0;
    input_dir = dir;
    struct dirent* ent;
    while (input_fd_count < MAX_INPUT_FDS && (ent = readdir(dir)) != nullptr) {
        fprintf(stderr, "/dev/input/kqv %s\n", ent->d_name);
        if (strncmp(ent->d_name, "event", 5) != 0) continue;
        int fd = openat(dirfd(dir), ent->d_name, O_RDONLY);
        if (fd < 0) continue;
        input_fds[input_fd_count].fd = fd;
        input_fds[input_fd_count].events = POLLIN;
        input_fds[input_fd_count].revents = 0;
        ++input_fd_count;
    }
    return 0;
}

int input_wait_event(InputEventRecord* event, int dont_wait) {
    for (;;) {
        int ready = poll(input_fds, static_cast<nfds_t>(input_fd_count), dont_wait ? 0 : -1);
        if (ready > 0) {
            for (int i = 0; i < input_fd_count; ++i) {
                struct pollfd& p = input_fds[i];
                if (p.fd < 0 || p.revents == 0) continue;
                if (p.revents & POLLIN) {
                    ssize_t n = read(p.fd, event, sizeof *event);
                    if (n == static_cast<ssize_t>(sizeof *event)) return p.fd;
                    // A short record is dropped; so is a read that was interrupted.
                    if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;
                } else if (!(p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                    continue;
                }
                // Unplugged or closed: poll would report it at once for ever and
                // starve the other devices, so it leaves the set. The descriptor is
                // kept open so its number cannot come back as another device.
                p.fd = -1;
            }
        }
        if (dont_wait) return -1;
    }
}

void input_translate_event(int fd, InputEventRecord* event) {
    if (fd < 0 || !event) return;
    bool fresh = false;
    TouchDevice* d = find_device(fd, &fresh);
    if (!d) {
        LOGE("[Touch] Maximum # of input devices reached\n\n");
        return;
    }
    if (fresh) init_device(d, fd);
    if (!d->is_touch) return;
    if (event->type == EV_ABS) {
        handle_abs(d, event);
    } else if (event->type == EV_SYN) {
        handle_syn(d, event);
    }
}

void input_touch_release(TouchDevice* device, InputEventRecord* event) {
    int count = device->key_count;
    if (count < 0) count = 0;
    if (count > MAX_VIRTUAL_KEYS) count = MAX_VIRTUAL_KEYS;
    for (int i = 0; i < count; ++i) {
        const VirtualKey& k = device->keys[i];
        if (distance(k.center_x, device->x) <= k.width / 2 &&
            distance(k.center_y, device->y) <= k.height / 2) {
            event->type = EV_KEY;
            // The record's code is 16 bits wide: a code beyond it must not wrap round
            // into a key the queue takes. It stays a hit, so an overlapping key before
            // it still loses, and the event thread drops it as it drops any such code.
            event->code = k.code >= 0 && k.code <= UINT16_MAX ? static_cast<uint16_t>(k.code)
                                                              : KEY_CODE_LIMIT;
            event->value = 2;
        }
    }
    ui_flush_keys();
}

void input_load_virtual_keys(TouchDevice* device) {
    // One byte more than the request, so a name of the full 256 bytes stays terminated.
    char name[257] = {};
    if (ioctl(device->fd, EVIOCGNAME(256), name) < 0) {
        LOGI("[Touch] Could not find virtual keys device name\n\n");
        return;
    }
    char path[sizeof name + 40];
    snprintf(path, sizeof path, "%s%s", kVirtualKeysPrefix, name);
    LOGI("[Touch] Loading virtual keys file: %s\n\n", path);
    // The name comes from the driver; one with a '/' would lead out of the board's
    // directory, and no board file can carry it anyway.
    FILE* file = strchr(name, '/') ? nullptr : fopen(path, "r");
    if (!file) {
        LOGI("[Touch] Could not open virtual keys file\n\n");
        return;
    }
    input_parse_virtual_keys(file, device);
    fclose(file);
}

void input_parse_virtual_keys(FILE* file, TouchDevice* device) {
    device->key_count = 0;
    if (!file) return;
    char line[kKeyLineMax + 1];
    int lines = 0;
    int j = 0;
    while (lines < kKeyLinesMax && fgets(line, sizeof line, file)) {
        size_t len = strlen(line);
        bool whole = len > 0 && line[len - 1] == '\n';
        if (!whole) {
            // Longer than a line may be: the rest is dropped rather than read as a
            // line of its own.
            int c;
            while ((c = fgetc(file)) != EOF && c != '\n') {
            }
        }
        if (line[0] == '#') continue;
        if (whole) line[--len] = '\0';
        ++lines;
        parse_key_line(std::string_view(line, len), device, &j);
    }
    device->key_count = j / 6;
}

int input_open_by_name(int flags, const char* name) {
    if (!name) return -1;
    DIR* dir = opendir(kInputDir);
    if (!dir) return -1;
    struct dirent* ent;
    while ((ent = readdir(dir)) != nullptr) {
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
        char path[PATH_MAX];
        int n = snprintf(path, sizeof path, "%s/%s", kInputDir, ent->d_name);
        if (n < 0 || n >= static_cast<int>(sizeof path)) continue;
        int fd = open(path, flags);
        if (fd < 0) continue;
        char dev_name[128] = {};
        if (ioctl(fd, EVIOCGNAME(127), dev_name) >= 0 && strcmp(dev_name, name) == 0) {
            closedir(dir);
            return fd;
        }
        close(fd);
    }
    closedir(dir);
    return -1;
}
