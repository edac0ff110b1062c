// The emulated phone's GPS module, gps.default.so: a receiver that asks the program
// for its worker thread at init and, once navigation is started, delivers a few
// rounds of reports from the profile: status, satellites, NMEA sentences and a
// location, each round under a wake lock it asks the program to take and release.
//
// Its behaviour comes from the profile's "gps" section, read at each init. What it
// did goes to /dev/.phonesim/gps.log.
#include "platform/gps_module.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "phone_library.h"

namespace {

using nlohmann::json;
using phonesim_lib::value_or;

constexpr const char* kRecord = "gps.log";

struct Config {
    bool init_fails = false;
    bool start_fails = false;
    bool silent = false;  // started, and never a report
    uint32_t capabilities = 0x17;
    int fixes = 3;  // rounds of reports after start; 0: for as long as the process runs
    int first_fix_ms = 500;
    int interval_ms = 1000;
    std::vector<GpsSvInfo> satellites;
    std::vector<std::string> nmea;
    GpsLocation location = {};
};

Config read_config(const json& gps) {
    Config c;
    c.init_fails = value_or(gps, "init_fails", false);
    c.start_fails = value_or(gps, "start_fails", false);
    c.silent = value_or(gps, "silent", false);
    c.capabilities = value_or(gps, "capabilities", c.capabilities);
    c.fixes = value_or(gps, "fixes", c.fixes);
    c.first_fix_ms = value_or(gps, "first_fix_ms", c.first_fix_ms);
    c.interval_ms = value_or(gps, "interval_ms", c.interval_ms);
    if (auto sats = gps.find("satellites"); sats != gps.end() && sats->is_array()) {
        for (const json& s : *sats) {
            if (!s.is_object()) continue;
            GpsSvInfo sv = {};
            sv.size = sizeof sv;
            sv.prn = value_or(s, "prn", 0);
            sv.snr = value_or(s, "snr", 0.0f);
            sv.elevation = value_or(s, "elevation", 0.0f);
            sv.azimuth = value_or(s, "azimuth", 0.0f);
            c.satellites.push_back(sv);
        }
    }
    if (auto nmea = gps.find("nmea"); nmea != gps.end() && nmea->is_array()) {
        for (const json& s : *nmea)
            if (s.is_string()) c.nmea.push_back(s.get<std::string>());
    }
    json loc = phonesim_lib::profile_section(gps, "location");
    c.location.size = sizeof c.location;
    c.location.flags = 0x1F;  // position, altitude, speed, bearing, accuracy
    c.location.latitude = value_or(loc, "latitude", 0.0);
    c.location.longitude = value_or(loc, "longitude", 0.0);
    c.location.altitude = value_or(loc, "altitude", 0.0);
    c.location.speed = value_or(loc, "speed", 0.0f);
    c.location.bearing = value_or(loc, "bearing", 0.0f);
    c.location.accuracy = value_or(loc, "accuracy", 0.0f);
    return c;
}

std::mutex g_lock;
std::condition_variable g_wake;
Config g_config;
GpsCallbacks* g_callbacks = nullptr;
bool g_navigating = false;
unsigned g_generation = 0;  // a cleanup ends the worker of the generation before it
bool g_worker = false;

void record(const std::string& text) {
    phonesim_lib::record(kRecord, text);
}

void report_round(GpsCallbacks* cb, const Config& c, bool first) {
    record("report");
    if (cb->acquire_wakelock_cb) cb->acquire_wakelock_cb();
    if (first && cb->status_cb) {
        GpsStatus status = {sizeof(GpsStatus), GPS_STATUS_SESSION_BEGIN};
        cb->status_cb(&status);
    }
    if (cb->sv_status_cb) {
        GpsSvStatus sv = {};
        sv.size = sizeof sv;
        sv.num_svs = static_cast<int>(std::min<size_t>(c.satellites.size(), GPS_MAX_SVS));
        for (int i = 0; i < sv.num_svs; ++i) {
            sv.sv_list[i] = c.satellites[static_cast<size_t>(i)];
            sv.used_in_fix_mask |= 1u << (i & 31);
        }
        cb->sv_status_cb(&sv);
    }
    const GpsUtcTime now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    if (cb->nmea_cb) {
        for (const std::string& s : c.nmea) cb->nmea_cb(now, s.c_str(), static_cast<int>(s.size()));
    }
    if (cb->location_cb) {
        GpsLocation loc = c.location;
        loc.timestamp = now;
        cb->location_cb(&loc);
    }
    if (cb->release_wakelock_cb) cb->release_wakelock_cb();
}

// The receiver's thread, made by the program through create_thread_cb.
void worker(void* arg) {
    const unsigned generation = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
    record("worker running");
    std::unique_lock<std::mutex> lock(g_lock);
    auto alive = [generation] { return g_generation == generation; };
    g_wake.wait(lock, [&] { return !alive() || g_navigating; });
    int rounds = 0;
    while (alive()) {
        const int delay = rounds == 0 ? g_config.first_fix_ms : g_config.interval_ms;
        g_wake.wait_for(lock, std::chrono::milliseconds(delay), [&] { return !alive(); });
        if (!alive()) break;
        if (!g_navigating) {
            g_wake.wait(lock, [&] { return !alive() || g_navigating; });
            continue;
        }
        if (g_config.silent || (g_config.fixes > 0 && rounds >= g_config.fixes)) {
            g_wake.wait(lock, [&] { return !alive(); });
            break;
        }
        GpsCallbacks* cb = g_callbacks;
        const Config c = g_config;
        lock.unlock();
        report_round(cb, c, rounds == 0);
        lock.lock();
        ++rounds;
    }
    record("worker ended");
}

int gps_init(GpsCallbacks* callbacks) {
    record("init");
    Config c = read_config(phonesim_lib::profile_section(phonesim_lib::read_profile(), "gps"));
    if (c.init_fails || !callbacks) {
        record("init refused");
        return -1;
    }
    unsigned generation;
    bool need_worker;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_config = c;
        g_callbacks = callbacks;
        need_worker = !g_worker;
        g_worker = true;
        generation = g_generation;
    }
    if (callbacks->set_capabilities_cb) callbacks->set_capabilities_cb(c.capabilities);
    if (need_worker && callbacks->create_thread_cb) {
        callbacks->create_thread_cb("vlmr-gnss-worker", worker,
                                    reinterpret_cast<void*>(static_cast<uintptr_t>(generation)));
    }
    return 0;
}

int gps_start() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_callbacks) return -1;
    if (g_config.start_fails) {
        record("start refused");
        return -1;
    }
    record("start");
    g_navigating = true;
    g_wake.notify_all();
    return 0;
}

int gps_stop() {
    std::lock_guard<std::mutex> guard(g_lock);
    record("stop");
    g_navigating = false;
    g_wake.notify_all();
    return 0;
}

void gps_cleanup() {
    std::lock_guard<std::mutex> guard(g_lock);
    record("cleanup");
    g_navigating = false;
    if (g_worker) ++g_generation;
    g_worker = false;
    g_callbacks = nullptr;
    g_wake.notify_all();
}

int gps_inject_time(GpsUtcTime, int64_t, int) {
    return 0;
}
int gps_inject_location(double, double, float) {
    return 0;
}
void gps_delete_aiding_data(uint16_t) {}
int gps_set_position_mode(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}
const void* gps_get_extension(const char*) {
    return nullptr;
}

const GpsInterface g_interface = {
    sizeof(GpsInterface),  gps_init,          gps_start,           gps_stop,
    gps_cleanup,           gps_inject_time,   gps_inject_location, gps_delete_aiding_data,
    gps_set_position_mode, gps_get_extension,
};

const GpsInterface* get_interface(GpsHwDevice*) {
    return &g_interface;
}

int close_device(HwDevice* device) {
    delete reinterpret_cast<GpsHwDevice*>(device);
    return 0;
}

int open_device(const HwModule* module, const char* id, HwDevice** device) {
    if (!device || !id || strcmp(id, GPS_HARDWARE_MODULE_ID) != 0) return -EINVAL;
    if (value_or(phonesim_lib::profile_section(phonesim_lib::read_profile(), "gps"), "open_fails",
                 false)) {
        record("open refused");
        return -EIO;
    }
    record("open");
    auto* d = new GpsHwDevice();
    d->common.tag = HW_DEVICE_TAG;
    d->common.module = const_cast<HwModule*>(module);
    d->common.close = close_device;
    d->get_gps_interface = get_interface;
    *device = &d->common;
    return 0;
}

HwModuleMethods g_methods = {open_device};

}  // namespace

// The module record the loader looks up.
extern "C" {
__attribute__((visibility("default"))) HwModule HMI = {
    HW_MODULE_TAG, 1,       0,  GPS_HARDWARE_MODULE_ID, "vlmr-gnss emulated GPS", "velmora",
    &g_methods,    nullptr, {},
};
}
