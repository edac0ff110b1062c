// The Bluetooth hardware module ("bluetooth"): its device, the interface the device
// gives, and the callback record the interface is initialised with. Only the requests
// and events this program uses carry types; the other slots keep their places. Our own
// declarations, as hw_module.h says: the platform's headers for them are in no package
// off the phone.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/hw_module.h"

#define BT_HARDWARE_MODULE_ID "bluetooth"

// Request status (BT_STATUS_SUCCESS = 0, then FAIL, NOT_READY, NOMEM, BUSY, DONE,
// UNSUPPORTED, ...).
constexpr int BT_STATUS_SUCCESS = 0;
constexpr int BT_STATUS_FAIL = 1;
constexpr int BT_STATUS_NOT_READY = 2;
constexpr int BT_STATUS_BUSY = 4;
constexpr int BT_STATUS_UNSUPPORTED = 6;

constexpr int BT_STATE_OFF = 0;
constexpr int BT_STATE_ON = 1;

constexpr int BT_DISCOVERY_STOPPED = 0;
constexpr int BT_DISCOVERY_STARTED = 1;

// Property types of a device report.
constexpr int BT_PROPERTY_BDNAME = 1;  // the name, len bytes, not necessarily terminated
constexpr int BT_PROPERTY_BDADDR = 2;  // the 6-byte address

constexpr int BT_ADDRESS_SIZE = 6;
constexpr int BT_NAME_MAX = 248;  // longest name a device reports

struct BluetoothProperty {
    int type;
    int len;
    void* val;
};

using BtUnusedSlot = void (*)();

struct BluetoothCallbacks {
    size_t size;
    void (*adapter_state_changed)(int state);
    BtUnusedSlot adapter_properties;
    BtUnusedSlot remote_device_properties;
    void (*device_found)(int num_properties, BluetoothProperty* properties);
    void (*discovery_state_changed)(int state);
    BtUnusedSlot pin_request;
    BtUnusedSlot ssp_request;
    BtUnusedSlot bond_state_changed;
    BtUnusedSlot acl_state_changed;
    BtUnusedSlot thread_event;
    BtUnusedSlot dut_mode_receive;
    BtUnusedSlot le_test_mode;
};

struct BluetoothInterface {
    size_t size;
    int (*init)(BluetoothCallbacks* callbacks);
    int (*enable)();
    int (*disable)();
    void (*cleanup)();
    BtUnusedSlot get_adapter_properties;
    BtUnusedSlot get_adapter_property;
    BtUnusedSlot set_adapter_property;
    BtUnusedSlot get_remote_device_properties;
    BtUnusedSlot get_remote_device_property;
    BtUnusedSlot set_remote_device_property;
    BtUnusedSlot get_remote_service_record;
    BtUnusedSlot get_remote_services;
    int (*start_discovery)();
    int (*cancel_discovery)();
};

struct BluetoothHwDevice {
    HwDevice common;
    const BluetoothInterface* (*get_bluetooth_interface)();
};

// The size word and twelve callback slots.
PHONE_RECORD_SIZE(BluetoothCallbacks, 52);
PHONE_RECORD_SIZE(BluetoothProperty, 12);
// The discovery requests follow the size word and twelve other slots; the interface
// getter follows the device header.
PHONE_RECORD_SIZE(BluetoothInterface, 60);
PHONE_RECORD_SIZE(BluetoothHwDevice, 68);
