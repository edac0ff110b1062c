// Input event devices, the per-device touch state and virtual-key translation.
#pragma once

#include <dirent.h>
#include <linux/input.h>
#include <poll.h>
#include <stdio.h>

#include "common/abi_checks.h"

// The kernel's own event record: 16 bytes on the phone's 32-bit kernel, 24 on a
// 64-bit one. Always read whole.
using InputEventRecord = struct input_event;
static_assert(sizeof(InputEventRecord) == 2 * sizeof(long) + 8,
              "an event is two words of time stamp, type, code and value");
PHONE_RECORD_SIZE(InputEventRecord, 16);

constexpr int MAX_INPUT_FDS = 16;
constexpr int MAX_TOUCH_DEVICES = 8;
constexpr int MAX_VIRTUAL_KEYS = 8;

struct VirtualKey {
    int code;
    int center_x;
    int center_y;
    int width;
    int height;
};

struct TouchDevice {
    int fd;
    int is_touch;
    int current_slot;
    int contacts;
    int last_tracking_id;
    int x_seen;
    int y_seen;
    int mt_report_seen;
    int tracking_seen;
    int x_min, x_max, y_min, y_max;
    int x, y;
    VirtualKey keys[MAX_VIRTUAL_KEYS];
    int key_count;
};

extern struct pollfd input_fds[MAX_INPUT_FDS];
extern int input_fd_count;
// The listing directory stays open for the life of the process, as the poll set does.
extern DIR* input_dir;
extern TouchDevice touch_devices[MAX_TOUCH_DEVICES];

int input_open_devices();
int input_wait_event(InputEventRecord* event, int dont_wait);
void input_translate_event(int fd, InputEventRecord* event);
void input_touch_release(TouchDevice* device, InputEventRecord* event);
void input_load_virtual_keys(TouchDevice* device);
// Reads the groups of a virtual key file into the device's keys.
void input_parse_virtual_keys(FILE* file, TouchDevice* device);
int input_open_by_name(int flags, const char* name);
