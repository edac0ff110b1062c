// Entry functions of the factory tests and the background getters.
#pragma once

#include "common/types.h"

Verdict test_key_start();
Verdict test_phone_loopback_start();
Verdict test_headset_start();
Verdict test_sim_start();
Verdict sim_get_state();
int show_version_info();
int show_calibration_info();
Verdict test_fcamera_start();
Verdict test_bcamera_start();
Verdict test_sdcard_start();
// The SD card's write-read-compare step inside test_sdcard_start: 0 when the pattern
// read back equal, -1 otherwise.
int sdcard_rw();
Verdict sdcard_get_result();
