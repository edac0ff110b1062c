// The GPS hardware module ("gps"): its device, the interface the device gives, the
// callback record the interface is initialised with, and the reports it delivers. Our
// own declarations, as hw_module.h says: the platform's headers for them are in no
// package off the phone.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/hw_module.h"

#define GPS_HARDWARE_MODULE_ID "gps"

using GpsUtcTime = int64_t;  // milliseconds since the epoch

constexpr int GPS_MAX_SVS = 32;

constexpr uint16_t GPS_STATUS_SESSION_BEGIN = 1;
constexpr uint16_t GPS_STATUS_SESSION_END = 2;
constexpr uint16_t GPS_STATUS_ENGINE_ON = 3;
constexpr uint16_t GPS_STATUS_ENGINE_OFF = 4;

struct GpsLocation {
    size_t size;
    uint16_t flags;
    double latitude;
    double longitude;
    double altitude;
    float speed;
    float bearing;
    float accuracy;
    GpsUtcTime timestamp;
};

struct GpsStatus {
    size_t size;
    uint16_t status;
};

struct GpsSvInfo {
    size_t size;
    int prn;
    float snr;
    float elevation;
    float azimuth;
};

struct GpsSvStatus {
    size_t size;
    int num_svs;  // entries of sv_list in use
    GpsSvInfo sv_list[GPS_MAX_SVS];
    uint32_t ephemeris_mask;
    uint32_t almanac_mask;
    uint32_t used_in_fix_mask;
};

struct GpsCallbacks {
    size_t size;
    void (*location_cb)(GpsLocation* location);
    void (*status_cb)(GpsStatus* status);
    void (*sv_status_cb)(GpsSvStatus* sv_info);
    void (*nmea_cb)(GpsUtcTime timestamp, const char* nmea, int length);
    void (*set_capabilities_cb)(uint32_t capabilities);
    void (*acquire_wakelock_cb)();
    void (*release_wakelock_cb)();
    // The module's threads are made by the program, so that the platform can call
    // into the program from them.
    pthread_t (*create_thread_cb)(const char* name, void (*start)(void*), void* arg);
    void (*request_utc_time_cb)();
};

struct GpsInterface {
    size_t size;
    int (*init)(GpsCallbacks* callbacks);
    int (*start)();
    int (*stop)();
    void (*cleanup)();
    int (*inject_time)(GpsUtcTime time, int64_t time_reference, int uncertainty);
    int (*inject_location)(double latitude, double longitude, float accuracy);
    void (*delete_aiding_data)(uint16_t flags);
    int (*set_position_mode)(uint32_t mode, uint32_t recurrence, uint32_t min_interval,
                             uint32_t preferred_accuracy, uint32_t preferred_time);
    const void* (*get_extension)(const char* name);
};

struct GpsHwDevice {
    HwDevice common;
    const GpsInterface* (*get_gps_interface)(GpsHwDevice* device);
};

// The size word and nine callback slots.
PHONE_RECORD_SIZE(GpsCallbacks, 40);
PHONE_RECORD_SIZE(GpsSvInfo, 20);
PHONE_RECORD_SIZE(GpsSvStatus, 660);
PHONE_RECORD_SIZE(GpsInterface, 40);
PHONE_RECORD_SIZE(GpsHwDevice, 68);
// Doubles and the time stamp are 8-byte aligned on ARM, not on every 32-bit processor.
#if defined(__arm__)
PHONE_RECORD_SIZE(GpsLocation, 56);
#endif
