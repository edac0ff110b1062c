// GPS start-up: the receiver is switched on once and left running; what it reports
// goes to the log.
#pragma once

#include <time.h>

#include "platform/gps_module.h"

extern const GpsInterface* sGpsIntrfc;
extern GpsCallbacks sGpsCallbacks;
extern int sGpsEnabled;
extern time_t gOpenTime;

void location_callback(GpsLocation* location);
void status_callback(GpsStatus* status);
void sv_status_callback(GpsSvStatus* sv_status);
void nmea_callback(GpsUtcTime timestamp, const char* nmea, int length);
void set_capabilities_callback(uint32_t capabilities);
void acquire_wakelock_callback();
void release_wakelock_callback();
pthread_t create_thread_callback(const char* name, void (*start)(void*), void* arg);
void request_utc_time_callback();
