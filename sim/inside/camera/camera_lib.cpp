// The phone's camera engineering library, camera.<board>.so, loaded by the program
// into its own process. It has no camera: it keeps the camera's and the flash
// light's state, answers as the profile's "camera" key says, and appends every call
// to the camera log (/dev/.phonesim/camera-log), one line a call:
//   MS CALL ARG RESULT flash=MODE open=0|1
// MS is CLOCK_MONOTONIC in milliseconds, the clock phone-sim reads too; MODE is the
// flash light's mode after the call (2 on, 0 off).
//
// While the camera is open the library shows its preview, as a phone's camera does,
// on the display's overlay plane /dev/graphics/fb1: a moving test picture, which the
// display shows over the program's screen and under its button bar. The front camera
// shows colour bars at three quarters of full strength running one way; the back
// camera the bars in the other order running the other way, at full strength while
// its flash light is on and dim while it is off. Every column of the picture is one
// colour from top to bottom, so the screen reader finds no text in it. The preview
// starts with the camera's init and ends with its close.
//
// One source, several builds: a build without an entry point is the library of a
// maker that left it out (CAMERA_NO_INIT, CAMERA_NO_FLASH, CAMERA_NO_CLOSE), and
// CAMERA_UNLOADABLE needs a symbol no library of the phone has, so the loader refuses it.
// The builds without the close or the flash entry show no preview: the program does
// not close the camera after a test that finds either missing, and a preview nothing
// ends would hide its screens for good.
#include <fcntl.h>
#include <linux/fb.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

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

#if !defined(CAMERA_NO_INIT) && !defined(CAMERA_NO_CLOSE) && !defined(CAMERA_NO_FLASH)
#define CAMERA_PREVIEW 1

constexpr const char kPlane[] = "/dev/graphics/fb1";
// A new picture this often: enough to see it move, little for the display to copy.
constexpr auto kPreviewPeriod = std::chrono::milliseconds(125);
constexpr int kBars = 7;
// White, yellow, cyan, green, magenta, red, blue, as each channel's share.
constexpr uint8_t kBarChannels[kBars][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                                            {1, 0, 1}, {1, 0, 0}, {0, 0, 1}};
constexpr uint8_t kFrontLevel = 0xBF;
constexpr uint8_t kFlashOnLevel = 0xFF;
constexpr uint8_t kFlashOffLevel = 0x60;

// The preview's picture on the plane, drawn and shown by a thread of its own.
struct Preview {
    int fd = -1;
    uint8_t* pixels = nullptr;
    size_t size = 0;
    fb_var_screeninfo var = {};
    int camera = 0;  // 1 front, 0 back
    std::thread thread;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    bool redraw = false;  // the flash light changed: a picture at once
};

Preview s_preview;
std::atomic<int> s_preview_flash{0};

// Picture n: each column one colour, the bars moving a little at every picture.
void draw_picture(Preview& p, unsigned n) {
    const int w = static_cast<int>(p.var.xres), h = static_cast<int>(p.var.yres);
    const int bar = w / kBars > 0 ? w / kBars : 1;
    const bool front = p.camera == 1;
    const uint8_t level = front                  ? kFrontLevel
                          : s_preview_flash == 2 ? kFlashOnLevel
                                                 : kFlashOffLevel;
    // Four pixels a picture, round the bars' whole width.
    const int period = bar * kBars;
    const int shift = static_cast<int>((n * 4u) % static_cast<unsigned>(period));
    std::vector<uint8_t> line(static_cast<size_t>(w) * 4);
    for (int x = 0; x < w; ++x) {
        const int at = front ? x + shift : x - shift + period;
        int i = (at / bar) % kBars;
        if (!front) i = kBars - 1 - i;
        uint8_t* px = &line[static_cast<size_t>(x) * 4];
        for (int c = 0; c < 3; ++c) px[c] = kBarChannels[i][c] ? level : 0;
        px[3] = 0xFF;
    }
    for (int y = 0; y < h; ++y)
        memcpy(p.pixels + static_cast<size_t>(y) * line.size(), line.data(), line.size());
}

void show_picture(Preview& p) {
    fb_var_screeninfo var = p.var;
    var.xoffset = var.yoffset = 0;
    ioctl(p.fd, FBIOPAN_DISPLAY, &var);
}

void preview_loop(Preview* p) {
    for (unsigned n = 1;; ++n) {
        {
            std::unique_lock<std::mutex> guard(p->lock);
            p->wake.wait_for(guard, kPreviewPeriod, [p] { return p->stopping || p->redraw; });
            if (p->stopping) return;
            p->redraw = false;
        }
        draw_picture(*p, n);
        show_picture(*p);
    }
}

void preview_stop() {
    Preview& p = s_preview;
    if (p.fd < 0) return;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        p.stopping = true;
    }
    p.wake.notify_all();
    if (p.thread.joinable()) p.thread.join();
    ioctl(p.fd, FBIOBLANK, FB_BLANK_POWERDOWN);
    munmap(p.pixels, p.size);
    close(p.fd);
    p.fd = -1;
    p.pixels = nullptr;
}

// The first picture is on the screen when this returns; a phone without the plane
// has the camera without its preview.
void preview_start(int camera) {
    preview_stop();
    Preview& p = s_preview;
    int fd = open(kPlane, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    fb_var_screeninfo var;
    if (ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0 || var.bits_per_pixel != 32 || var.xres == 0 ||
        var.yres == 0) {
        close(fd);
        return;
    }
    const size_t size = static_cast<size_t>(var.xres) * var.yres * 4;
    void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        close(fd);
        return;
    }
    p.fd = fd;
    p.pixels = static_cast<uint8_t*>(pixels);
    p.size = size;
    p.var = var;
    p.camera = camera;
    p.stopping = false;
    p.redraw = false;
    draw_picture(p, 0);
    show_picture(p);
    ioctl(fd, FBIOBLANK, FB_BLANK_UNBLANK);
    p.thread = std::thread(preview_loop, &p);
}

void preview_flash(int mode) {
    s_preview_flash = mode;
    Preview& p = s_preview;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        p.redraw = true;
    }
    p.wake.notify_all();
}
#endif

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
#ifdef CAMERA_PREVIEW
        preview_start(camera);
#endif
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
#ifdef CAMERA_PREVIEW
        preview_flash(mode);
#endif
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
#ifdef CAMERA_PREVIEW
    preview_stop();
    s_preview_flash = 0;
#endif
    log_call("eng_test_camera_close", "-", 0);
}
#endif

}  // extern "C"
