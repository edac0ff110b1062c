// Hardware modules: the shared libraries through which the phone's vendor code is
// reached (Bluetooth, GPS). A module library exports its module record under the
// symbol "HMI"; the module's open method gives a device, whose operations follow its
// common header.
//
// The records below hold what this program reads of them, laid out as the phone's
// loader and modules lay them out; their 32-bit ARM sizes are checked at the end.
// They are our own declarations, as are the Bluetooth and GPS module headers beside
// this one: the platform's hardware headers are in no package off the phone (Debian
// ships the log and libcutils headers, not these), so the phone's own libhardware is
// met only through these layouts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/abi_checks.h"

struct HwModule;
struct HwDevice;

struct HwModuleMethods {
    // Opens the module's device named id; 0 on success, a negative errno otherwise.
    int (*open)(const HwModule* module, const char* id, HwDevice** device);
};

struct HwModule {
    uint32_t tag;
    uint16_t module_api_version;
    uint16_t hal_api_version;
    const char* id;
    const char* name;
    const char* author;
    HwModuleMethods* methods;
    void* dso;  // the loaded library, filled in by the loader
    uintptr_t reserved[25];
};

// The common header of every device; a device's own operations follow it.
struct HwDevice {
    uint32_t tag;
    uint32_t version;
    HwModule* module;
    uintptr_t reserved[12];
    int (*close)(HwDevice* device);
};

constexpr uint32_t hw_make_tag(char a, char b, char c, char d) {
    return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
           static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}
constexpr uint32_t HW_MODULE_TAG = hw_make_tag('H', 'W', 'M', 'T');
constexpr uint32_t HW_DEVICE_TAG = hw_make_tag('H', 'W', 'D', 'T');

// The symbol a module library exports its record under.
#define HW_MODULE_INFO_SYMBOL "HMI"

// Finds the module of that id and stores its record; 0 on success, a negative errno
// when there is no such module or its library is no module of that id. The platform's
// own loader on the phone; on other hosts, /system/lib/hw/<id>.default.so.
extern "C" int hw_get_module(const char* id, const HwModule** module);

PHONE_RECORD_SIZE(HwModule, 128);
PHONE_RECORD_SIZE(HwDevice, 64);
