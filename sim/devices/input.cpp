// The event devices of /dev/input. Every open of a node is a stream of its own that
// sees every event of that device from then on, as on evdev; the identity requests
// are answered from the profile the way the kernel's evdev answers them. A process
// of the phone may write events to a node (sendevent): they reach every reader of that
// device as the hardware's would, a frame at a time on its SYN_REPORT.
//
// Profile keys: input (the event devices: node, name, kind keypad|touch|headset|rel,
// abs axes, protocol A|B of a touch controller, virtual_keys: the board's key file),
// input_other (entries of /dev/input that are no event devices).
//
// Commands besides the input ones: unplug NODE (the device goes away: every reader's
// stream ends, and it opens no more) and plug NODE (it is back for later opens).
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "access/cli/commands.h"
#include "host/device_server.h"
#include "devices/devices.h"
#include "host/phone.h"
#include "host/sandbox.h"

namespace phonesim {

namespace {

constexpr int MAX_SWIPE_MS = 60000;
constexpr int SWIPE_FRAME_MS = 10;
// Key codes the headset's key device reports (hook and end-call); every other key
// goes to the keypad.
constexpr int HEADSET_KEYS[] = {KEY_MEDIA, KEY_END};

// A name that becomes one file in a directory of the phone root must stay there.
bool plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

const AbsAxis* find_axis(const InputDeviceProfile& device, int code) {
    for (const AbsAxis& axis : device.abs)
        if (axis.code == code) return &axis;
    return nullptr;
}

input_event make_event(int type, int code, int value) {
    input_event ev;
    memset(&ev, 0, sizeof ev);
    timespec now;
    // Stamped as the phone's input core stamps them: seconds since boot.
    clock_gettime(CLOCK_MONOTONIC, &now);
    ev.input_event_sec = now.tv_sec;
    ev.input_event_usec = now.tv_nsec / 1000;
    ev.type = static_cast<uint16_t>(type);
    ev.code = static_cast<uint16_t>(code);
    ev.value = value;
    return ev;
}

// input_event as the phone's 32-bit kernel lays it out: a time stamp of two 32-bit
// words, 16 bytes in all where the host's record is 24.
struct InputEvent32 {
    uint32_t sec;
    uint32_t usec;
    uint16_t type;
    uint16_t code;
    int32_t value;
};
static_assert(sizeof(InputEvent32) == 16, "the 32-bit kernel's input event");

InputEvent32 event_32(const input_event& ev) {
    return {static_cast<uint32_t>(ev.input_event_sec), static_cast<uint32_t>(ev.input_event_usec),
            ev.type, ev.code, ev.value};
}

// The raw panel value the program maps back onto pixel p, given its rule
// pixel = raw * size / range with truncation. Where no raw value maps exactly (a
// range one short of the screen skips a pixel) the nearer neighbour is taken.
long raw_for_pixel(long p, long size, long range) {
    long raw = (p * range + size - 1) / size;
    if (raw * size / range != p && raw > 0) {
        long below = (raw - 1) * size / range;
        if (std::labs(below - p) <= std::labs(raw * size / range - p)) --raw;
    }
    return raw;
}

// EVIOCGNAME answers as the kernel does: at most len bytes, the NUL only when it
// fits, and the count copied as the result.
IoctlResult answer_name(const InputDeviceProfile& device, IoctlCall& call) {
    if (device.name.empty()) return IoctlResult::fail(ENOENT);
    size_t count = std::min(device.name.size() + 1, call.data.size());
    memcpy(call.data.data(), device.name.c_str(), count);
    return IoctlResult::ok(static_cast<int>(count));
}

IoctlResult answer_abs(const InputDeviceProfile& device, int axis, IoctlCall& call) {
    const AbsAxis* a = find_axis(device, axis);
    if (!a) return IoctlResult::fail(EINVAL);
    input_absinfo info;
    memset(&info, 0, sizeof info);
    info.value = a->value;
    info.minimum = a->min;
    info.maximum = a->max;
    memcpy(call.data.data(), &info, std::min(call.data.size(), sizeof info));
    return IoctlResult::ok();
}

// The keys a device of each kind reports, as its driver declares them.
constexpr int KEYPAD_KEYS[] = {KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_POWER, KEY_MENU, KEY_BACK, KEY_HOMEPAGE};

void set_bit(std::vector<uint8_t>* bits, int bit) {
    size_t byte = static_cast<size_t>(bit) / 8;
    if (byte >= bits->size()) bits->resize(byte + 1, 0);
    (*bits)[byte] = static_cast<uint8_t>((*bits)[byte] | 1u << (bit % 8));
}

// EVIOCGBIT(type): the event types a device reports (type 0), or the codes of one type.
std::vector<uint8_t> capability_bits(const InputDeviceProfile& device, int type) {
    std::vector<uint8_t> bits;
    std::vector<int> keys, abs, rel, sw;
    if (device.kind == "keypad") keys.assign(std::begin(KEYPAD_KEYS), std::end(KEYPAD_KEYS));
    if (device.kind == "headset") {
        keys.assign(std::begin(HEADSET_KEYS), std::end(HEADSET_KEYS));
        sw = {SW_HEADPHONE_INSERT, SW_MICROPHONE_INSERT};
    }
    if (device.kind == "touch")
        for (const AbsAxis& axis : device.abs) abs.push_back(axis.code);
    if (device.kind == "rel") rel = {REL_X, REL_Y};
    if (type == 0) {
        set_bit(&bits, EV_SYN);
        if (!keys.empty()) set_bit(&bits, EV_KEY);
        if (!rel.empty()) set_bit(&bits, EV_REL);
        if (!abs.empty()) set_bit(&bits, EV_ABS);
        if (!sw.empty()) set_bit(&bits, EV_SW);
        return bits;
    }
    const std::vector<int>* codes = type == EV_KEY ? &keys
                                    : type == EV_ABS ? &abs
                                    : type == EV_REL ? &rel
                                    : type == EV_SW  ? &sw
                                                     : nullptr;
    if (codes)
        for (int code : *codes) set_bit(&bits, code);
    return bits;
}

// As evdev copies a bitmap: as much as the caller's buffer holds.
IoctlResult answer_bits(const InputDeviceProfile& device, int type, IoctlCall& call) {
    std::vector<uint8_t> bits = capability_bits(device, type);
    std::fill(call.data.begin(), call.data.end(), 0);
    memcpy(call.data.data(), bits.data(), std::min(bits.size(), call.data.size()));
    return IoctlResult::ok(static_cast<int>(call.data.size()));
}

// Events written to a node wait for their SYN_REPORT, as the input core holds a frame;
// a writer that never ends one cannot make the device hold more than this.
constexpr size_t MAX_WRITTEN_FRAME = 64;

class Input final : public InputDevice {
public:
    const char* name() const override { return "input"; }

    bool populate(const DeviceContext& ctx, std::string* error) override;
    // Under the lock: a power cycle stops and starts the devices while commands run.
    bool start(const DeviceContext& ctx, std::string*) override {
        std::lock_guard<std::mutex> guard(lock_);
        server_ = ctx.server;
        return true;
    }
    void stop() override {
        std::lock_guard<std::mutex> guard(lock_);
        server_ = nullptr;
        readers_.clear();
    }

    std::vector<Route> routes() const override {
        std::vector<Route> routes;
        for (const InputDeviceProfile& d : profile_.input)
            routes.push_back({"/dev/input/" + d.node, RouteMode::Stream});
        return routes;
    }
    std::vector<std::string> own_files() const override {
        std::vector<std::string> files;
        for (const InputDeviceProfile& d : profile_.input) files.push_back("dev/input/" + d.node);
        return files;
    }

    int open(OpenFile& file) override {
        // Such opens fail on a character device node as they would on the real one.
        if (file.flags & O_DIRECTORY) return ENOTDIR;
        if ((file.flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return EEXIST;
        std::lock_guard<std::mutex> guard(lock_);
        if (unplugged_.count(file.route)) return ENODEV;
        // A writer alone (sendevent) reads nothing, and is given nothing to read.
        if ((file.flags & O_ACCMODE) != O_WRONLY)
            readers_[file.id] = {static_cast<int>(file.route), 0, file.pid};
        return 0;
    }
    void close(OpenFile& file) override {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = readers_.find(file.id);
        if (it == readers_.end()) return;
        if (it->second.dropped)
            fprintf(stderr, "phone-sim: a reader of %s fell behind and lost %lu events\n",
                    file.path.c_str(), it->second.dropped);
        readers_.erase(it);
    }
    IoctlResult ioctl(OpenFile& file, IoctlCall& call) override {
        const InputDeviceProfile& device = profile_.input[file.route];
        unsigned long request = call.request;
        if (_IOC_TYPE(request) != 'E') return IoctlResult::fail(ENOTTY);
        if (request == EVIOCGVERSION) {
            int version = EV_VERSION;
            if (call.data.size() < sizeof version) return IoctlResult::fail(EFAULT);
            memcpy(call.data.data(), &version, sizeof version);
            return IoctlResult::ok();
        }
        if (request == EVIOCGID) {
            input_id id;
            memset(&id, 0, sizeof id);
            id.bustype = BUS_HOST;
            id.version = 1;
            if (call.data.size() < sizeof id) return IoctlResult::fail(EFAULT);
            memcpy(call.data.data(), &id, sizeof id);
            return IoctlResult::ok();
        }
        if (_IOC_DIR(request) == _IOC_READ) {
            if (_IOC_NR(request) == _IOC_NR(EVIOCGNAME(0))) return answer_name(device, call);
            if ((_IOC_NR(request) & ~ABS_MAX) == _IOC_NR(EVIOCGABS(0)))
                return answer_abs(device, static_cast<int>(_IOC_NR(request) & ABS_MAX), call);
            if (_IOC_NR(request) >= _IOC_NR(EVIOCGBIT(0, 0)) &&
                _IOC_NR(request) <= _IOC_NR(EVIOCGBIT(EV_MAX, 0)))
                return answer_bits(device, static_cast<int>(_IOC_NR(request) - _IOC_NR(EVIOCGBIT(0, 0))),
                                   call);
        }
        return IoctlResult::fail(ENOTTY);
    }
    // Whole records of the writer's build (the phone's tools are the host's); a write
    // of anything else is dropped whole, as evdev refuses it.
    void write(OpenFile& file, const void* data, size_t size) override {
        if (size == 0 || size % sizeof(input_event) != 0) return;
        std::lock_guard<std::mutex> guard(command_lock_);
        std::vector<input_event>& frame = written_[file.route];
        for (size_t at = 0; at < size; at += sizeof(input_event)) {
            input_event ev;
            memcpy(&ev, static_cast<const char*>(data) + at, sizeof ev);
            if (ev.type > EV_MAX || ev.code > KEY_MAX) continue;
            frame.push_back(make_event(ev.type, ev.code, ev.value));
            if ((ev.type == EV_SYN && ev.code == SYN_REPORT) || frame.size() >= MAX_WRITTEN_FRAME) {
                send_frame(static_cast<int>(file.route), frame);
                frame.clear();
            }
        }
    }

    void add_commands(CommandTable& table) override;

    bool key(int code, int value) override {
        if (code <= 0 || code > KEY_MAX || value < 0 || value > 2) return false;
        int device = -1;
        if (std::find(std::begin(HEADSET_KEYS), std::end(HEADSET_KEYS), code) !=
            std::end(HEADSET_KEYS))
            device = device_of_kind("headset");
        if (device < 0) device = device_of_kind("keypad");
        if (device < 0) return false;
        std::lock_guard<std::mutex> guard(command_lock_);
        return send_frame(device, {make_event(EV_KEY, code, value), make_event(EV_SYN, SYN_REPORT, 0)});
    }
    bool touch(int x, int y) override { return swipe(x, y, x, y, 0); }
    bool swipe(int x1, int y1, int x2, int y2, int ms) override;
    bool rel_y(int amount) override {
        int device = device_of_kind("rel");
        if (device < 0) return false;
        std::lock_guard<std::mutex> guard(command_lock_);
        return send_frame(device, {make_event(EV_REL, REL_Y, amount), make_event(EV_SYN, SYN_REPORT, 0)});
    }
    bool send(int device, int type, int code, int value) override {
        if (device < 0 || device >= static_cast<int>(profile_.input.size()) || type < 0 ||
            type > EV_MAX || code < 0 || code > KEY_MAX)
            return false;
        std::lock_guard<std::mutex> guard(command_lock_);
        return send_frame(device, {make_event(type, code, value)});
    }

    bool unread_by(pid_t phone_pid) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!server_) return false;
        for (const auto& [id, reader] : readers_)
            if (reader.pid == phone_pid && server_->unread(id)) return true;
        return false;
    }

private:
    struct Reader {
        int device;
        unsigned long dropped;
        pid_t pid;
    };

    int device_of_kind(const char* kind) const {
        for (size_t i = 0; i < profile_.input.size(); ++i)
            if (profile_.input[i].kind == kind) return static_cast<int>(i);
        return -1;
    }
    // A reader that does not read loses events instead of holding up the others; the
    // rest of a frame that did not fit is left out for it as well.
    bool send_frame(int device, const std::vector<input_event>& events) {
        std::lock_guard<std::mutex> guard(lock_);
        DeviceServer* server = server_;
        if (!server || unplugged_.count(static_cast<size_t>(device))) return false;
        for (auto& [id, reader] : readers_) {
            if (reader.device != device) continue;
            for (size_t i = 0; i < events.size(); ++i) {
                InputEvent32 ev32 = event_32(events[i]);
                bool sent = arm32_ ? server->send(id, &ev32, sizeof ev32)
                                   : server->send(id, &events[i], sizeof events[i]);
                if (sent) continue;
                reader.dropped += events.size() - i;
                break;
            }
        }
        return true;
    }
    std::string touch_failure() {
        const int panel = device_of_kind("touch");
        if (panel < 0) return "the phone has no touch panel";
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (unplugged_.count(static_cast<size_t>(panel))) return "the touch panel is unplugged";
        }
        return "a point is off the panel (x 0.." + std::to_string(profile_.xres) + ", y 0.." +
               std::to_string(profile_.yres + profile_.yres / 2) +
               " with the key area below the display)";
    }

    Profile profile_;
    bool arm32_ = false;  // the program reads the 32-bit kernel's records
    DeviceServer* server_ = nullptr;
    // Plugs a device in or out; false when the phone has no such node.
    bool set_plugged(const std::string& node, bool plugged) {
        size_t device = 0;
        while (device < profile_.input.size() && profile_.input[device].node != node) ++device;
        if (device == profile_.input.size()) return false;
        std::lock_guard<std::mutex> guard(lock_);
        if (plugged) {
            unplugged_.erase(device);
            return true;
        }
        unplugged_.insert(device);
        for (const auto& [id, reader] : readers_)
            if (reader.device == static_cast<int>(device) && server_) server_->hang_up(id);
        return true;
    }

    std::mutex lock_;  // guards readers_ and unplugged_
    std::map<uint32_t, Reader> readers_;
    // The devices unplugged, by their index in the profile.
    std::set<size_t> unplugged_;
    std::mutex command_lock_;  // one frame (or stroke) at a time; guards written_
    // Events written to each device since its last SYN_REPORT, by profile index.
    std::map<size_t, std::vector<input_event>> written_;
    int next_tracking_id_ = 1;
};

bool Input::populate(const DeviceContext& ctx, std::string* error) {
    profile_ = *ctx.profile;
    arm32_ = profile_arm32(profile_);
    {
        std::lock_guard<std::mutex> guard(lock_);
        unplugged_.clear();  // every device is there at power-on
    }
    {
        std::lock_guard<std::mutex> guard(command_lock_);
        written_.clear();
    }
    for (const InputDeviceProfile& device : profile_.input) {
        if (!plain_file_name(device.node)) {
            *error = "bad input node name \"" + device.node + "\"";
            return false;
        }
        if (device.has_virtual_keys && !plain_file_name(device.name)) {
            *error = "input device \"" + device.name +
                     "\" has virtual keys but its name cannot be a file name";
            return false;
        }
    }
    for (const std::string& other : profile_.input_other) {
        if (!plain_file_name(other)) {
            *error = "bad input entry name \"" + other + "\"";
            return false;
        }
    }
    // The nodes are placeholders: the shim hands opens of event nodes to this device,
    // and the other entries stay plain files the program never opens.
    for (const InputDeviceProfile& device : profile_.input)
        if (!write_root_file(ctx.root, "dev/input/" + device.node, "", false, error)) return false;
    for (const std::string& other : profile_.input_other)
        if (!write_root_file(ctx.root, "dev/input/" + other, "", false, error)) return false;
    for (const InputDeviceProfile& device : profile_.input) {
        if (device.has_virtual_keys &&
            !write_root_file(ctx.root, "sys/board_properties/virtualkeys." + device.name,
                             device.virtual_keys, false, error))
            return false;
    }
    return true;
}

// Protocol A drivers report each contact with SYN_MT_REPORT and lift the finger
// with an empty frame; protocol B drivers keep the contact in slot 0 under a
// tracking id and lift it with tracking id -1.
bool Input::swipe(int x1, int y1, int x2, int y2, int ms) {
    if (ms < 0 || ms > MAX_SWIPE_MS) return false;
    int device = device_of_kind("touch");
    if (device < 0) return false;
    const InputDeviceProfile& panel = profile_.input[static_cast<size_t>(device)];
    const AbsAxis* ax = find_axis(panel, ABS_MT_POSITION_X);
    const AbsAxis* ay = find_axis(panel, ABS_MT_POSITION_Y);
    if (!ax || !ay || ax->max <= ax->min || ay->max <= ay->min) return false;
    // Points below the display are the board's key area; allow that much beyond it.
    const int w = profile_.xres, h = profile_.yres;
    for (int v : {x1, x2})
        if (v < 0 || v > w) return false;
    for (int v : {y1, y2})
        if (v < 0 || v > h + h / 2) return false;
    const long range_x = static_cast<long>(ax->max) - ax->min;
    const long range_y = static_cast<long>(ay->max) - ay->min;
    const bool protocol_b = panel.protocol == "B";

    std::lock_guard<std::mutex> guard(command_lock_);
    const int tracking_id = next_tracking_id_;
    next_tracking_id_ = tracking_id % 65535 + 1;
    // A tap is one frame; a stroke has a frame every SWIPE_FRAME_MS and at least its
    // two ends.
    const bool moves = x1 != x2 || y1 != y2;
    const int steps = std::max(ms / SWIPE_FRAME_MS, moves ? 1 : 0);
    for (int i = 0; i <= steps; ++i) {
        long px = x1 + (steps ? static_cast<long>(x2 - x1) * i / steps : 0);
        long py = y1 + (steps ? static_cast<long>(y2 - y1) * i / steps : 0);
        std::vector<input_event> frame;
        if (protocol_b && i == 0) {
            frame.push_back(make_event(EV_ABS, ABS_MT_SLOT, 0));
            frame.push_back(make_event(EV_ABS, ABS_MT_TRACKING_ID, tracking_id));
        }
        frame.push_back(make_event(EV_ABS, ABS_MT_POSITION_X,
                                   static_cast<int>(raw_for_pixel(px, w, range_x))));
        frame.push_back(make_event(EV_ABS, ABS_MT_POSITION_Y,
                                   static_cast<int>(raw_for_pixel(py, h, range_y))));
        if (!protocol_b) frame.push_back(make_event(EV_SYN, SYN_MT_REPORT, 0));
        frame.push_back(make_event(EV_SYN, SYN_REPORT, 0));
        send_frame(device, frame);
        if (i < steps) std::this_thread::sleep_for(std::chrono::milliseconds(ms / steps));
    }
    if (protocol_b)
        return send_frame(device, {make_event(EV_ABS, ABS_MT_TRACKING_ID, -1),
                                   make_event(EV_SYN, SYN_REPORT, 0)});
    return send_frame(device,
                      {make_event(EV_SYN, SYN_MT_REPORT, 0), make_event(EV_SYN, SYN_REPORT, 0)});
}

void Input::add_commands(CommandTable& table) {
    table.add({"key", "NAME|CODE [down|up|repeat]",
               "press and release a key, or send one key event, once the program waits for a key "
               "(names: power, volup, voldown, menu, home, back, up, down, hook (226), end (107))",
               1, 2, [this](CommandContext& ctx, const std::vector<std::string>& a) {
                   int code = key_code_by_name(a[0]);
                   if (code < 0) return ctx.fail("key: unknown key \"" + a[0] + "\"");
                   int value = -1;
                   if (a.size() == 2) {
                       if (a[1] == "down") value = 1;
                       else if (a[1] == "up") value = 0;
                       else if (a[1] == "repeat") value = 2;
                       else return ctx.fail("usage: key NAME|CODE [down|up|repeat]");
                   }
                   bool ok;
                   if (ctx.keys_at_once) ok = value < 0 ? key_press(code) : key(code, value);
                   else ok = ctx.phone.key_event(code, value, ctx.interrupted);
                   if (!ok && ctx.interrupted()) return ctx.fail("key: interrupted");
                   if (!ok) return ctx.fail("key: the phone has no device that reports key " + a[0]);
                   return true;
               }});
    table.add({"touch", "X Y", "tap the screen at pixel X, Y, once the program waits for a key", 2, 2,
               [this](CommandContext& ctx, const std::vector<std::string>& a) {
                   int x, y;
                   if (!parse_int_arg(a[0], &x) || !parse_int_arg(a[1], &y))
                       return ctx.fail("usage: touch X Y");
                   const bool ok =
                       ctx.keys_at_once ? touch(x, y) : ctx.phone.touch(x, y, ctx.interrupted);
                   if (!ok && ctx.interrupted()) return ctx.fail("touch: interrupted");
                   if (!ok) return ctx.fail("touch: " + touch_failure());
                   return true;
               }});
    table.add({"swipe", "X1 Y1 X2 Y2 [MS]", "drag a finger from one point to another (default 300 ms)",
               4, 5, [this](CommandContext& ctx, const std::vector<std::string>& a) {
                   int v[5] = {0, 0, 0, 0, 300};
                   for (size_t i = 0; i < a.size(); i++)
                       if (!parse_int_arg(a[i], &v[i])) return ctx.fail("usage: swipe X1 Y1 X2 Y2 [MS]");
                   if (v[4] < 0 || v[4] > MAX_SWIPE_MS)
                       return ctx.fail("swipe: the time must be 0 to " + std::to_string(MAX_SWIPE_MS) +
                                       " ms, not " + a[4]);
                   if (!swipe(v[0], v[1], v[2], v[3], v[4])) return ctx.fail("swipe: " + touch_failure());
                   return true;
               }});
    for (const bool plugged : {false, true}) {
        table.add({plugged ? "plug" : "unplug", "NODE",
                   plugged ? "an event device unplugged is there again (NODE as event1)"
                           : "an event device goes away: its readers' streams end, it opens no "
                             "more (NODE as event1)",
                   1, 1, [this, plugged](CommandContext& ctx, const std::vector<std::string>& a) {
                       if (!set_plugged(a[0], plugged))
                           return ctx.fail("the phone has no event device " + a[0]);
                       return true;
                   }});
    }
    table.add({"rel-y", "N", "move the relative (trackball) device by N", 1, 1,
               [this](CommandContext& ctx, const std::vector<std::string>& a) {
                   int amount;
                   if (!parse_int_arg(a[0], &amount)) return ctx.fail("usage: rel-y N");
                   if (!rel_y(amount)) return ctx.fail("rel-y: the phone has no relative device");
                   return true;
               }});
}

}  // namespace

std::unique_ptr<InputDevice> make_input_device() { return std::make_unique<Input>(); }

int key_code_by_name(const std::string& name) {
    struct Named {
        const char* name;
        int code;
    };
    static constexpr Named NAMES[] = {
        {"power", KEY_POWER},      {"volup", KEY_VOLUMEUP},       {"volumeup", KEY_VOLUMEUP},
        {"voldown", KEY_VOLUMEDOWN}, {"volumedown", KEY_VOLUMEDOWN}, {"menu", KEY_MENU},
        {"home", KEY_HOMEPAGE},    {"back", KEY_BACK},            {"up", KEY_UP},
        {"down", KEY_DOWN},        {"headset", KEY_MEDIA},        {"hook", KEY_MEDIA},
        {"end", KEY_END},
    };
    for (const Named& n : NAMES)
        if (strcasecmp(name.c_str(), n.name) == 0) return n.code;
    if (name.empty() || name.size() > 4) return -1;
    int code = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return -1;
        code = code * 10 + (c - '0');
    }
    return code > 0 && code <= KEY_MAX ? code : -1;
}

}  // namespace phonesim
