// The devices of the emulated phone. The phone is this list; each device lives in a
// file of its own beside this one. The few devices whose state the Phone class itself
// reads (the screen, the console mode, the power-off, the log, the input events)
// declare it here; every other device is reached through its commands.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <chrono>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/device.h"
#include "host/screen.h"

namespace phonesim {

// Every device of the phone, in the order they are populated and started.
std::vector<std::unique_ptr<Device>> make_phone_devices();
// Checks the profile's values against the rules of every device (Device::profile_rules).
bool check_profile_values(const Profile& profile,
                          const std::vector<std::unique_ptr<Device>>& devices, std::string* error);

// The screen reader's text of a frame, read once by whoever asks first and shared by
// every copy of the frame's page the display hands out.
struct FrameText {
    std::mutex lock;
    bool read = false;
    std::vector<TextRun> runs;
};

// What one pan put on display: the page's bytes as the program left them when it
// panned there. Frames are numbered from 1 over the phone's whole life, so that a
// restart does not reuse a number.
struct Frame {
    uint64_t serial = 0;
    std::vector<unsigned char> bytes;
    std::shared_ptr<FrameText> text = std::make_shared<FrameText>();
};

// The framebuffer /dev/graphics/fb0 (display.cpp).
class DisplayDevice : public Device {
public:
    static constexpr const char* FB_FILE = "dev/graphics/fb0";
    virtual int pan_page() const = 0;          // page on display, -1 before any pan
    virtual unsigned pan_count() const = 0;    // pans since the program started
    // Waits until the count differs from seen, up to seconds; returns the count.
    virtual unsigned wait_pan(unsigned seen, double seconds) const = 0;
    virtual std::vector<int> pan_pages() const = 0;  // pages of the first pans, in order
    // When the request of pan number `pan` of this run (1 the first) reached the
    // display, before its page was copied; the epoch for a pan not made or long past.
    virtual std::chrono::steady_clock::time_point pan_requested_at(unsigned pan) const = 0;
    // The frame on display, 0 before the running program's first pan.
    virtual uint64_t frame_serial() const = 0;
    // The running program's frames from that one on, oldest first, as far as they are
    // kept (the last few): a frame that was up only for a moment can still be read
    // after the next has replaced it.
    virtual std::vector<std::shared_ptr<const Frame>> frames_from(uint64_t serial) const = 0;
    // Waits until a frame newer than serial seen has been shown (a pan of the program or
    // a picture of the overlay plane), up to seconds; returns the newest serial, which
    // a restart does not reset.
    virtual uint64_t wait_frame(uint64_t seen, double seconds) const = 0;
    // That frame alone, or null when it is not kept.
    virtual std::shared_ptr<const Frame> frame(uint64_t serial) const = 0;
};
std::unique_ptr<DisplayDevice> make_display_device();

// The overlay plane /dev/graphics/fb1 lies over the top of the display, all of it but
// the program's button bar, which stays the program's own over whatever the plane shows.
constexpr int OVERLAY_UNCOVERED_ROWS = 70;
// Puts the plane's rows (opaque pixels of 4 bytes, red, green, blue and one unused,
// xres a row) over the top of a page in the display's format: RGB565 at 16 bits per
// pixel, else 4 bytes red, green, blue first. A plane shorter than its rows, or a page,
// covers what it holds.
void compose_plane(std::vector<unsigned char>* page, int xres, int bits_per_pixel,
                   const std::vector<unsigned char>& plane, int plane_rows);

// The console /dev/tty0 (console.cpp).
class ConsoleDevice : public Device {
public:
    virtual int kd_mode() const = 0;  // last KDSETMODE, -1 before any
};
std::unique_ptr<ConsoleDevice> make_console_device();

// The power-off call (power.cpp).
class PowerDevice : public Device {
public:
    virtual bool powered_off() const = 0;
    virtual int reboot_cmd() const = 0;
};
std::unique_ptr<PowerDevice> make_power_device();

// The log device /dev/log/main (log.cpp): every record the program writes reaches
// the sink, one whole threadtime line at a time.
class LogDevice : public Device {
public:
    using Sink = std::function<void(const std::string& line)>;
    virtual void set_sink(Sink sink) = 0;
};
std::unique_ptr<LogDevice> make_log_device();

// The event devices of /dev/input (input.cpp).
class InputDevice : public Device {
public:
    // value: 1 down, 0 up, 2 auto-repeat; on the keypad, or the headset's key device
    // for its keys, each followed by SYN_REPORT.
    virtual bool key(int code, int value) = 0;
    bool key_press(int code) { return key(code, 1) && key(code, 0); }
    // A tap, or a stroke over ms milliseconds, at screen pixels.
    virtual bool touch(int x, int y) = 0;
    virtual bool swipe(int x1, int y1, int x2, int y2, int ms) = 0;
    virtual bool rel_y(int amount) = 0;
    // A raw event on the device at index in the profile's input list.
    virtual bool send(int device, int type, int code, int value) = 0;
    // Whether a stream that process (by its id in the phone) opened still holds events
    // it has not read.
    virtual bool unread_by(pid_t phone_pid) = 0;
};
std::unique_ptr<InputDevice> make_input_device();

// The phone's command-line tools and the tool log (tools.cpp).
std::unique_ptr<Device> make_tools_device();

// Devices reached only through their commands follow, one line each.
std::unique_ptr<Device> make_sysfs_device();  // sysfs attributes and their stores (sysfs.cpp)
std::unique_ptr<Device> make_modem_device();         // modem.cpp: the AT channels
std::unique_ptr<Device> make_proc_version_device();  // proc_version.cpp: /proc/version
std::unique_ptr<Device> make_headset_device();       // headset.cpp: the headset jack
std::unique_ptr<Device> make_audio_device();         // audio.cpp: the sound card, /proc/asound
std::unique_ptr<Device> make_modules_device();       // modules.cpp: the kernel's loaded modules
std::vector<std::string> loaded_module_names(const std::string& state);  // modules.cpp
std::unique_ptr<Device> make_fm_device();            // fm.cpp: /dev/Brisel_FM and its module
std::unique_ptr<Device> make_power_supply_device();  // power_supply.cpp: battery and chargers
std::unique_ptr<Device> make_camera_device();        // camera.cpp: the camera library
std::unique_ptr<Device> make_memory_card_device();   // memory_card.cpp: the memory card
std::unique_ptr<Device> make_accel_device();         // /dev/mxc622x and `accel` (accel.cpp)
std::unique_ptr<Device> make_strokes_device();       // `trace` on the touch panel (strokes.cpp)
std::unique_ptr<Device> make_replay_device();        // `replay` of recordings (replay.cpp)
std::unique_ptr<Device> make_session_device();       // `record` of a session (session.cpp)
std::unique_ptr<Device> make_bluetooth_device();     // bluetooth.cpp
std::unique_ptr<Device> make_wifi_device();          // wifi.cpp
std::unique_ptr<Device> make_gps_device();           // gps.cpp
std::unique_ptr<Device> make_adb_device();           // adb.cpp: the product properties adb shows

// Key names of the commands ("power", "volup", "menu", "home", "back", ...) or a
// decimal code; -1 for anything else.
int key_code_by_name(const std::string& name);

}  // namespace phonesim
