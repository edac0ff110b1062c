// Acceleration-sensor test: the sensor's self-description and its three axes, read
// about every 200 ms.
#pragma once

#include <linux/ioctl.h>
#include <stdint.h>

#include <atomic>

#include "common/abi_checks.h"

constexpr const char* GSENSOR_DEVICE = "/dev/mxc622x";
constexpr int GSENSOR_INFO_SIZE = 32;

// One reading: X, Y and Z.
struct GsensorReading {
    int32_t x, y, z;
};
PHONE_RECORD_SIZE(GsensorReading, 12);

// The driver's requests: enable takes one int, the information is 32 bytes. The read
// request is numbered as if it took one int, but the driver fills a whole reading.
constexpr unsigned long GSENSOR_IOCTL_ENABLE = _IOW('M', 0x02, int32_t);
constexpr unsigned long GSENSOR_IOCTL_INFO = _IOR('M', 0xFF, char[GSENSOR_INFO_SIZE]);
constexpr unsigned long GSENSOR_IOCTL_READ = _IOW('M', 0x06, int32_t);
PHONE_IOCTL_NUMBER(GSENSOR_IOCTL_ENABLE, 0x40044D02);
PHONE_IOCTL_NUMBER(GSENSOR_IOCTL_INFO, 0x80204DFF);
PHONE_IOCTL_NUMBER(GSENSOR_IOCTL_READ, 0x40044D06);

// The last self-description read, kept from run to run; always terminated.
extern char gsensor_info[GSENSOR_INFO_SIZE + 1];
extern std::atomic<int> gsensor_running;
extern int gsensor_x_pass, gsensor_y_pass, gsensor_z_pass;

// 0 when the reading's magnitude is in a pass band (6 to 254, 965 to 1083), else -1.
int gsensor_check(int v);
void* gsensor_thread(void*);
