// The Bluetooth scan: the adapter switched on through the Bluetooth module, one
// discovery, the adapter off again. Every device found is kept for the life of the
// process; the test passes once the list holds one.
#pragma once

#include <stdint.h>

#include <atomic>

#include "common/types.h"
#include "platform/bluetooth_module.h"

constexpr int BT_MAX_DEVICES = 10;
constexpr int BT_MAC_TEXT_SIZE = 18;  // "AA:BB:CC:DD:EE:FF" and its NUL

struct BtDevice {
    uint8_t addr[BT_ADDRESS_SIZE];  // as the module delivered it
    char mac[BT_MAC_TEXT_SIZE];     // upper-case text of addr
    char name[BT_NAME_MAX + 1];     // empty when the device gave no name
};

// Filled from index 0 by the found-device callback on the module's thread, never
// cleared. An entry is complete before the count that covers it is published, so a
// reader takes the count first and reads only the entries below it.
extern BtDevice sBtDevices[BT_MAX_DEVICES];
extern std::atomic<int> sBtDeviceCount;
extern char sBtLocalMac[BT_MAC_TEXT_SIZE];
// The adapter state last reported: 1 while on. Written by the adapter-state callback.
extern std::atomic<uint8_t> sBtEnabled;
extern BluetoothCallbacks sBtCallbacks;

// One whole scan on the caller's thread, adding what it finds to the list; negative
// when loading or enabling failed.
int eng_bt_scan_start();
void read_local_bt_mac();
int eng_bt_show();
void eng_bt_log_devices(int count);

void bt_adapter_state_cb(int state);
void bt_discovery_state_cb(int state);
void bt_device_found_cb(int num_properties, BluetoothProperty* properties);
