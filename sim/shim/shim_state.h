// State the preload shim shares with phone-sim through a small mapped file in the
// phone root ("/dev/.phonesim/state" inside the sandbox).
#pragma once

#include <stdint.h>

namespace phonesim {

constexpr uint32_t SHIM_STATE_MAGIC = 0x50534d32;  // "PSM2"

// Pans whose page is kept in order, enough for start-up and a few redraws.
constexpr uint32_t SHIM_PAN_HISTORY = 32;

struct ShimState {
    uint32_t magic;
    int32_t kd_mode;       // last KDSETMODE on /dev/tty0, -1 before any
    int32_t pan_page;      // page on display (yoffset / yres), -1 before any pan
    uint32_t pan_count;    // number of successful pans
    int32_t powered_off;   // 1 once the program issued the power-off reboot call
    int32_t reboot_cmd;    // the command the program passed to reboot
    int32_t pan_history[SHIM_PAN_HISTORY];  // page of the first pans, in order
};

}  // namespace phonesim
