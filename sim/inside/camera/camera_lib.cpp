// The phone's camera engineering library, camera.<board>.so, loaded by the program
// into its own process. It has no camera: it keeps the camera's and the flash
// light's state, answers as the profile's "camera" key says, and appends every call
// to the camera log (/dev/.phonesim/camera-log), one line a call:
//   MS CALL ARG RESULT flash=MODE open=0|1
// MS is CLOCK_MONOTONIC in milliseconds, the clock phone-sim reads too; MODE is the
// flash light's mode after the call (2 on, 0 off).
//
// One source, several builds: a build without an entry point is the library of a
// maker that left it out (CAMERA_NO_INIT, CAMERA_NO_FLASH, CAMERA_NO_CLOSE), and
// CAMERA_UNLOADABLE needs a symbol no library of the phone has, so the loader refuses it.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace {

constexpr const char kProfile[] = "/dev/.phonesim/profile.json";
constexpr const char kLog[] = "/dev/.phonesim/camera-log";

std::mutex s_lock;
int s_flash = 0;
int s_open = 0;

// The profile's "camera" variant, read at every call as the program may run long.
std::string variant() {
    std::ifstream in(kProfile);
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object()) return "ok";
    auto it = doc.find("camera");
    return it != doc.end() && it->is_string() ? it->get<std::string>() : "ok";
}

void log_call(const char* call, const char* arg, int result) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long long ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    char line[160];
    int n = snprintf(line, sizeof line, "%lld %s %s %d flash=%d open=%d\n", ms, call, arg, result,
                     s_flash, s_open);
    int fd = open(kLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t unused = write(fd, line, static_cast<size_t>(n));
    (void)unused;
    close(fd);
}

}  // namespace

#ifdef CAMERA_UNLOADABLE
extern "C" int vlmr_isp_power_on();
#endif

extern "C" {

#ifndef CAMERA_NO_INIT
__attribute__((visibility("default"))) int eng_test_camera_init(int camera) {
    std::lock_guard<std::mutex> lock(s_lock);
#ifdef CAMERA_UNLOADABLE
    if (vlmr_isp_power_on() != 0) return -1;
#endif
    int result = 0;
    if (variant() == "init_fails") {
        result = -1;
    } else {
        s_open = 1;
    }
    log_call("eng_test_camera_init", camera == 1 ? "1" : camera == 0 ? "0" : "?", result);
    return result;
}
#endif

#ifndef CAMERA_NO_FLASH
__attribute__((visibility("default"))) int eng_test_flashlight_ctrl(int mode) {
    std::lock_guard<std::mutex> lock(s_lock);
    int result = 0;
    if (mode != 0 && mode != 2) {
        result = -1;
    } else if (variant() == "flash_fails") {
        result = -1;
    } else {
        s_flash = mode;
    }
    char arg[16];
    snprintf(arg, sizeof arg, "%d", mode);
    log_call("eng_test_flashlight_ctrl", arg, result);
    return result;
}
#endif

#ifndef CAMERA_NO_CLOSE
__attribute__((visibility("default"))) void eng_test_camera_close() {
    std::lock_guard<std::mutex> lock(s_lock);
    // Closing the camera puts its flash light out too.
    s_open = 0;
    s_flash = 0;
    log_call("eng_test_camera_close", "-", 0);
}
#endif

}  // extern "C"
