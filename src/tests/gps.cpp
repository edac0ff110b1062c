// GPS start-up: the vendor tool's factory setting, then the GPS module opened and
// navigation started, once for the life of the process. The receiver's reports reach
// the callbacks on the module's threads and go to the log; nothing is drawn.
#include "tests/gps.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "platform/log.h"
#include "platform/shell.h"
#include "platform/wake_lock.h"
#include "tests/tests.h"

const GpsInterface* sGpsIntrfc = nullptr;
// Filled by position, so the order must follow the fields of GpsCallbacks, the record's own size
// first. init receives its address, and static storage keeps that valid while the module's threads
// run.
GpsCallbacks sGpsCallbacks = {
    sizeof(GpsCallbacks),
    location_callback,
    status_callback,
    sv_status_callback,
    nmea_callback,
    set_capabilities_callback,
    acquire_wakelock_callback,
    release_wakelock_callback,
    create_thread_callback,
    request_utc_time_callback,
};
int sGpsEnabled = 0;
time_t gOpenTime = 0;

namespace {

// Shared by both wake-lock callbacks, as the release must name the lock that was acquired.
const char* const kGpsWakeLock = "gps_native_test";

// What a thread asked for by the module runs; it travels with its own thread.
struct GpsThreadStart {
    void (*start)(void*);
    void* arg;
};

// Fits the module's void function to the signature pthread_create wants. It owns the heap record
// and deletes it once start has returned.
void* gps_thread_callback_stub(void* data) {
    LOGD("%s enter \n\n", __func__);
    GpsThreadStart* t = static_cast<GpsThreadStart*>(data);
    if (t->start) t->start(t->arg);
    delete t;
    LOGD("%s exit \n\n", __func__);
    return nullptr;
}

}  // namespace

void location_callback(GpsLocation* location) {
    LOGD("%s enter \n\n", __func__);
    if (location) {
        LOGD("loc: latitude  = %02f\n\n", location->latitude);
        LOGD("loc: longitude = %02f\n\n", location->longitude);
        LOGD("loc: altitude  = %02f\n\n", location->altitude);
        LOGD("loc: speed     = %02f\n\n", static_cast<double>(location->speed));
        LOGD("loc: bearing   = %02f\n\n", static_cast<double>(location->bearing));
        LOGD("loc: accuracy  = %02f\n\n", static_cast<double>(location->accuracy));
    }
    LOGD("%s exit \n\n", __func__);
}

void status_callback(GpsStatus* status) {
    LOGD("%s enter \n\n", __func__);
    if (status) LOGD("GpsStatus: status  = %d\n\n", status->status);
    LOGD("%s exit \n\n", __func__);
}

void sv_status_callback(GpsSvStatus* sv_status) {
    LOGD("%s enter \n\n", __func__);
    if (sv_status) {
        LOGD("GpsSvStatus: num_svs  = %d\n\n", sv_status->num_svs);
        // The list has room for GPS_MAX_SVS; a larger count is not read past it.
        int count = sv_status->num_svs;
        if (count > GPS_MAX_SVS) count = GPS_MAX_SVS;
        for (int i = 0; i < count; ++i) {
            const GpsSvInfo& sv = sv_status->sv_list[i];
            LOGD("GpsSvStatus lst[%d]: prn       = %d\n\n", i, sv.prn);
            LOGD("GpsSvStatus lst[%d]: snr       = %02f\n\n", i, static_cast<double>(sv.snr));
            LOGD("GpsSvStatus lst[%d]: elevation = %02f\n\n", i, static_cast<double>(sv.elevation));
            LOGD("GpsSvStatus lst[%d]: azimuth   = %02f\n\n", i, static_cast<double>(sv.azimuth));
        }
    }
    LOGD("%s exit \n\n", __func__);
}

void nmea_callback(GpsUtcTime timestamp, const char* nmea, int length) {
    (void)timestamp;
    LOGD("%s enter \n\n", __func__);
    // The sentence is read no further than its length, terminated or not.
    if (length > 0 && nmea) LOGD("length = %d, nmea = %.*s\n\n", length, length, nmea);
    LOGD("%s exit \n\n", __func__);
}

void set_capabilities_callback(uint32_t capabilities) {
    LOGD("%s enter \n\n", __func__);
    LOGD("%s cap = %d\n\n", __func__, static_cast<int>(capabilities));
    LOGD("%s exit \n\n", __func__);
}

void acquire_wakelock_callback() {
    LOGD("%s enter \n\n", __func__);
    acquire_wake_lock(PARTIAL_WAKE_LOCK, kGpsWakeLock);
    LOGD("%s exit \n\n", __func__);
}

void release_wakelock_callback() {
    LOGD("%s enter \n\n", __func__);
    release_wake_lock(kGpsWakeLock);
    LOGD("%s exit \n\n", __func__);
}

// Starts a detached thread on the module's behalf and returns its id, or 0 when memory or a thread
// is lacking. start and arg travel in a heap record, as this call may return before the new thread
// reads them.
pthread_t create_thread_callback(const char* name, void (*start)(void*), void* arg) {
    LOGD("%s enter \n\n", __func__);
    pthread_t thread = 0;
    GpsThreadStart* t = new (std::nothrow) GpsThreadStart{start, arg};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nothing here joins the thread, so it is detached to release its resources when it ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (!t || pthread_create(&thread, &attr, gps_thread_callback_stub, t) != 0) {
        LOGD("%s: no thread for %s\n\n", __func__, name ? name : "");
        // On failure the record never reached a thread and is still owned here; deleting null is
        // harmless when the allocation was what failed.
        delete t;
        thread = 0;
    } else if (name) {
        // Thread names hold 15 bytes.
        char short_name[16];
        // pthread_setname_np rejects a longer name instead of cutting it, so it is cut here:
        // gps_state_thread, 16 characters, becomes gps_state_threa.
        snprintf(short_name, sizeof short_name, "%s", name);
        pthread_setname_np(thread, short_name);
    }
    pthread_attr_destroy(&attr);
    LOGD("%s exit \n\n", __func__);
    return thread;
}

// Only logs the request: no time is handed to the receiver.
void request_utc_time_callback() {
    LOGD("%s enter \n\n", __func__);
    LOGD("%s exit \n\n", __func__);
}

// Runs the vendor tool, fetches the interface from the GPS module, then initialises and starts it.
// Returns 0 when open or already open, -1 when the tool call gives a negative result, no interface
// is found or init fails; sGpsEnabled then stays 0 and the next call repeats all the steps.
int gpsOpen() {
    LOGD("%s enter \n\n", __func__);
    if (sGpsEnabled == 1) {
        LOGD("%s Gps is already enabled \n\n", __func__);
        return 0;
    }
    unlink("/data/gps_outdirfile.txt");
    shell_run("rm /data/gps/log/*");
    shell_run("rm -rf /data/cg/");
    int r =
        shell_run("glgps -c /system/etc/gpsconfig.xml Factory_High_SNR > /data/gps_outdirfile.txt");
    if (r < 0) {
        LOGD("%s system glgps config error =%d \n\n", __func__, r);
        return -1;
    }

    const HwModule* module = nullptr;
    if (hw_get_module(GPS_HARDWARE_MODULE_ID, &module) == 0) {
        LOGD("%s call hw_get_module() success \n\n", __func__);
        HwDevice* device = nullptr;
        // Each link is checked before the next is used, and a miss just falls through: on a first
        // run the null test on sGpsIntrfc below answers for them all.
        if (module->methods && module->methods->open &&
            module->methods->open(module, GPS_HARDWARE_MODULE_ID, &device) == 0 && device) {
            LOGD("%scall open() GPS MODULE success \n\n", __func__);
            GpsHwDevice* gps = reinterpret_cast<GpsHwDevice*>(device);
            if (gps->get_gps_interface) sGpsIntrfc = gps->get_gps_interface(gps);
        }
    }
    if (!sGpsIntrfc) {
        LOGD("%scall get_gps_interface() failed \n\n", __func__);
        return -1;
    }
    LOGD("%scall get_gps_interface() success \n\n", __func__);

    // cleanup comes before init so that a session left from an earlier attempt is closed before
    // the callbacks are registered.
    if (sGpsIntrfc->cleanup) sGpsIntrfc->cleanup();
    // Callbacks can arrive on the module's threads from here on, before gpsOpen has returned.
    if (!sGpsIntrfc->init || sGpsIntrfc->init(&sGpsCallbacks) != 0) {
        LOGD("sGpsIntrfc->init(&sGpsCallbacks) failed \n\n");
        return -1;
    }
    // A missing start counts as -1. The result is only logged: after a good init the module counts
    // as open either way.
    int ret = sGpsIntrfc->start ? sGpsIntrfc->start() : -1;
    if (ret != 0) {
        LOGD("sGpsIntrfc->start() failed ret = %d \n\n", ret);
    } else {
        LOGD("sGpsIntrfc->start()  %s \n\n", "success");
    }
    sGpsEnabled = 1;
    gOpenTime = time(nullptr);
    LOGD("gOpenTime=%ld \n\n", static_cast<long>(gOpenTime));
    LOGD("%s exit \n\n", __func__);
    return 0;
}
