// Entry functions of the factory tests and the background getters.
#pragma once

#include <stddef.h>

#include "common/types.h"

Verdict test_tp_start();
Verdict test_key_start();
Verdict test_vb_bl_start();
Verdict test_gsensor_start();
Verdict test_phone_loopback_start();
Verdict test_headset_start();
Verdict test_sim_start();
Verdict sim_get_state();
int show_version_info();
int show_calibration_info();
// The next item of the modem's calibration text ("BIT0:...BIT1:..."), cut to
// item_size - 1 bytes; false after the last. *cursor moves past the item.
bool cali_next_item(const char** cursor, char* item, size_t item_size);

// Receiver playback (receiver.cpp); the card lookup is the ALSA name's link.
Verdict test_receiver_start();
int get_card_num_by_name(const char* name);

// FM radio (fm_radio.cpp); fm_close switches the receiver off and closes it.
Verdict test_fm_start();
int fm_close();

// Charger (charge.cpp) and its power-supply readers.
Verdict test_charge_start();
float charge_get_batvol();
float charge_get_chrvol();
int charge_get_usbin();
int charge_get_acin();
void charge_get_chrcur(char* buf, int size);
Verdict test_fcamera_start();
Verdict test_bcamera_start();
Verdict test_sdcard_start();
// The SD card's write-read-compare step inside test_sdcard_start: 0 when the pattern
// read back equal, -1 otherwise.
int sdcard_rw();
Verdict sdcard_get_result();

// Bluetooth (bluetooth.cpp) and Wi-Fi (wifi.cpp).
Verdict test_bt_start();
Verdict bt_get_result();
// The device list and the own address, for the record of the run that found them.
void measure_bt_devices();
Verdict test_wifi_start();
Verdict wifi_get_result();

// Start-up's background work: the Wi-Fi then Bluetooth scan thread, and GPS open.
void* eng_bt_wifi_thread(void*);
int gpsOpen();
