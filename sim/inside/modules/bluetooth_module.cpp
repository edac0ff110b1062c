// The emulated phone's Bluetooth module, bluetooth.default.so: an adapter that comes on
// and goes off a little after it is asked, and a discovery that reports the devices
// of the air one after another and ends by itself or soon after a cancel. Every event
// reaches the program on the module's own thread, as on the phone.
//
// Its behaviour comes from the profile's "bluetooth" section (read at each init), the
// devices from the air that the Bluetooth device keeps (/dev/.phonesim/bt-air.json,
// read at each discovery). What it did goes to /dev/.phonesim/bluetooth.log.
#include "platform/bluetooth_module.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "phone_library.h"

namespace {

using nlohmann::json;
using phonesim::hex_digit;
using phonesim_lib::monotonic_ms;
using phonesim_lib::value_or;

// Turns calls on the adapter into timed callbacks. bt_init reads the settings and starts one
// worker thread; the calls that follow check and change the shared state under g_lock and put
// closures with a due time into g_events. The worker takes the earliest event, releases the lock
// and runs it, and the closure updates the state and tells the program. An event carries the
// number of its discovery, so that a cancel or a disable can withdraw what has not been reported
// yet. bt_cleanup empties the queue and ends the worker.
constexpr const char* kRecord = "bluetooth.log";
constexpr int kStartedMs = 20;
constexpr int kRepeatMs = 25;
constexpr size_t kAddressMax = 16;
constexpr int kNameRepeatMax = 64;

// The values here are also the defaults: read_config falls back to them for a key the profile
// leaves out. Times are in milliseconds, counted from the call that schedules the event.
struct Config {
    bool open_fails = false;
    bool enable_refused = false;
    bool never_on = false;
    bool discovery_never_ends = false;
    bool off_never_reported = false;
    int enable_ms = 300;
    int disable_ms = 200;
    int inquiry_ms = 1500;
    int cancel_ms = 200;
};

// A device ready to report. text keeps the address as written, for the log, while addr holds its
// bytes; has_name is separate because an empty name is still reported as a name property.
struct AirDevice {
    bool has_name = false;
    std::string name;
    std::vector<uint8_t> addr;  // as many bytes as the device's address has
    std::string text;
    int at_ms = 0;
    int repeats = 1;
};

// "06:76:6C:6D:72:01": two hex digits a byte, colons between. A broken device may
// report fewer or more bytes than the six of an address; they are reported as they are.
bool parse_address(const std::string& text, std::vector<uint8_t>* out) {
    out->clear();
    for (size_t i = 0;; i += 3) {
        // The length is tested first, so both digits exist before they are read. This also refuses
        // an empty text and a trailing colon: for "06:" the second round has i = 3 and needs 5
        // characters of 3.
        if (i + 2 > text.size() || hex_digit(text[i]) < 0 || hex_digit(text[i + 1]) < 0)
            return false;
        out->push_back(static_cast<uint8_t>(hex_digit(text[i]) * 16 + hex_digit(text[i + 1])));
        // The text must end right after a pair: "06:76" ends in the second round, at i = 3, with
        // two bytes. More than kAddressMax bytes fail.
        if (i + 2 == text.size()) return out->size() <= kAddressMax;
        if (text[i + 2] != ':') return false;
    }
}

// Pairs of hex digits, blanks between them allowed: bytes that need be no UTF-8.
bool parse_hex(const std::string& text, std::string* out) {
    out->clear();
    // The first digit of an unfinished pair, or -1 between pairs. Since blanks are skipped even
    // inside a pair, "4 1" gives the one byte 0x41.
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        const int d = hex_digit(c);
        if (d < 0) return false;
        if (high < 0) {
            high = d;
        } else {
            out->push_back(static_cast<char>(high * 16 + d));
            high = -1;
        }
    }
    // A digit left without its partner makes the whole text invalid; out may then hold the earlier
    // bytes, so use it only on success.
    return high < 0;
}

Config read_config() {
    json bt = phonesim_lib::profile_section(phonesim_lib::read_profile(), "bluetooth");
    Config c;
    c.open_fails = value_or(bt, "open_fails", false);
    c.enable_refused = value_or(bt, "enable_refused", false);
    c.never_on = value_or(bt, "never_on", false);
    c.discovery_never_ends = value_or(bt, "discovery_never_ends", false);
    c.off_never_reported = value_or(bt, "off_never_reported", false);
    c.enable_ms = value_or(bt, "enable_ms", c.enable_ms);
    c.disable_ms = value_or(bt, "disable_ms", c.disable_ms);
    c.inquiry_ms = value_or(bt, "inquiry_ms", c.inquiry_ms);
    c.cancel_ms = value_or(bt, "cancel_ms", c.cancel_ms);
    return c;
}

// The air: the device's file, else the profile's list.
std::vector<AirDevice> read_air() {
    json list = nullptr;
    json air = phonesim_lib::read_state_json("bt-air.json");
    // A "devices" entry in the file wins even when it is empty: the air is then empty, and the
    // profile's list is not consulted.
    if (air.is_object() && air.contains("devices")) {
        list = air["devices"];
    } else {
        list = phonesim_lib::profile_section(phonesim_lib::read_profile(), "bluetooth")
                   .value("devices", json::array());
    }
    std::vector<AirDevice> out;
    if (!list.is_array()) return out;
    int i = 0;
    for (const json& d : list) {
        if (!d.is_object()) continue;
        AirDevice a;
        a.text = value_or<std::string>(d, "address", "");
        if (!parse_address(a.text, &a.addr)) continue;
        auto name = d.find("name");
        a.has_name = name != d.end() && name->is_string();
        if (a.has_name) a.name = name->get<std::string>();
        std::string bytes;
        // Valid, non-empty hex replaces a plain name. A missing "name_hex" parses as an empty text
        // with success, hence the extra test, without which it would wipe the name.
        if (parse_hex(value_or<std::string>(d, "name_hex", ""), &bytes) && !bytes.empty()) {
            a.has_name = true;
            a.name = bytes;
        }
        const int times = std::min(kNameRepeatMax, std::max(1, value_or(d, "name_repeat", 1)));
        // The copy keeps the growth linear: "ab" three times gives "ababab", whereas appending the
        // name to itself would double it at each step.
        const std::string once = a.name;
        for (int t = 1; t < times; ++t) a.name += once;
        // Without a time of their own, devices appear at 100, 130, 160 ms and so on; i counts
        // accepted devices only, so a skipped entry leaves no gap.
        a.at_ms = value_or(d, "at_ms", 100 + 30 * i);
        a.repeats = std::max(1, value_or(d, "repeats", 1));
        out.push_back(a);
        ++i;
    }
    return out;
}

// One callback to come. seq rises with each scheduling and decides between events due in the same
// millisecond, so they fire in the order they were scheduled.
struct Event {
    int64_t due;
    uint64_t seq;
    unsigned discovery;  // the discovery it belongs to, 0 for adapter events
    std::function<void()> fire;
};

// Guards the variables below. It is not recursive, so it must be free whenever a program callback
// runs.
std::mutex g_lock;
std::condition_variable g_wake;
std::vector<Event> g_events;
std::thread g_worker;
bool g_running = false;
uint64_t g_seq = 0;
Config g_config;
BluetoothCallbacks* g_callbacks = nullptr;
// Follows the reported state, not the request: it turns true when the enable event fires, and
// stays true after bt_disable until the off event fires.
bool g_adapter_on = false;
unsigned g_discovery = 0;  // the discovery running, 0 when none
// Source of discovery numbers. It is raised before use, so the first is 1 and 0 stays free for
// adapter events.
unsigned g_discoveries = 0;
bool g_cancel_pending = false;

void record(const std::string& text) {
    phonesim_lib::record(kRecord, text);
}

// Callers hold g_lock.
void schedule(int delay_ms, unsigned discovery, std::function<void()> fire) {
    // The worker may be asleep until a later event, so it is woken to choose the earliest again.
    g_events.push_back({monotonic_ms() + delay_ms, ++g_seq, discovery, std::move(fire)});
    g_wake.notify_all();
}

// Removes the discovery's events due strictly later than after; one due exactly then stays.
// Callers hold g_lock. Passing 0 as discovery would match the adapter events.
void drop_discovery_events(unsigned discovery, int64_t after) {
    g_events.erase(
        std::remove_if(g_events.begin(), g_events.end(),
                       [&](const Event& e) { return e.discovery == discovery && e.due > after; }),
        g_events.end());
}

void worker_loop() {
    std::unique_lock<std::mutex> lock(g_lock);
    while (g_running) {
        if (g_events.empty()) {
            g_wake.wait(lock);
            continue;
        }
        auto next =
            std::min_element(g_events.begin(), g_events.end(), [](const Event& a, const Event& b) {
                return a.due != b.due ? a.due < b.due : a.seq < b.seq;
            });
        const int64_t now = monotonic_ms();
        if (next->due > now) {
            // A new event, a cleanup or a spurious wake-up can end this wait early, so the loop
            // starts over and looks at the queue and the clock again.
            g_wake.wait_for(lock, std::chrono::milliseconds(next->due - now));
            continue;
        }
        // The closure is moved out and its entry erased while the lock is held, because once it is
        // released other threads may change g_events and invalidate next.
        std::function<void()> fire = std::move(next->fire);
        g_events.erase(next);
        // The program may call back into the module from its callback.
        lock.unlock();
        fire();
        lock.lock();
    }
}

void report_adapter(BluetoothCallbacks* cb, bool on) {
    {
        // The state changes before the callback and the lock is released by then, so the program
        // can start a discovery from inside adapter_state_changed.
        std::lock_guard<std::mutex> guard(g_lock);
        g_adapter_on = on;
    }
    record(on ? "adapter on" : "adapter off");
    if (cb->adapter_state_changed) cb->adapter_state_changed(on ? BT_STATE_ON : BT_STATE_OFF);
}

void report_discovery_stopped(BluetoothCallbacks* cb, unsigned discovery) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Ignores a stop that is out of date. With a cancel at 1400 ms and the default times, the
        // regular stop at 1500 still fires and clears g_discovery; the cancel's own stop at 1600
        // finds another number here and reports nothing.
        if (g_discovery != discovery) return;
        g_discovery = 0;
        g_cancel_pending = false;
    }
    record("discovery stopped");
    if (cb->discovery_state_changed) cb->discovery_state_changed(BT_DISCOVERY_STOPPED);
}

// One inquiry result, every value in a buffer of its own exact size, the name without
// a terminator, as the stack hands them over.
void report_device(BluetoothCallbacks* cb, const AirDevice& d) {
    std::vector<BluetoothProperty> props;
    std::unique_ptr<char[]> name;
    if (d.has_name) {
        // An empty name still gets one byte of storage, while its reported length is 0.
        name.reset(new char[d.name.size() + (d.name.empty() ? 1 : 0)]);
        memcpy(name.get(), d.name.data(), d.name.size());
        props.push_back({BT_PROPERTY_BDNAME, static_cast<int>(d.name.size()), name.get()});
    }
    std::unique_ptr<uint8_t[]> addr(new uint8_t[d.addr.size()]);
    memcpy(addr.get(), d.addr.data(), d.addr.size());
    props.push_back({BT_PROPERTY_BDADDR, static_cast<int>(d.addr.size()), addr.get()});
    record("found " + d.text);
    // props and the buffers it points to are freed when this function returns, so the program must
    // copy what it wants to keep.
    if (cb->device_found) cb->device_found(static_cast<int>(props.size()), props.data());
}

int bt_init(BluetoothCallbacks* callbacks) {
    record("init");
    if (!callbacks) return BT_STATUS_FAIL;
    std::lock_guard<std::mutex> guard(g_lock);
    g_config = read_config();
    g_callbacks = callbacks;
    // A repeated init takes the new settings and callbacks but keeps the running worker. Events
    // already queued still use the callbacks pointer they captured.
    if (!g_running) {
        g_running = true;
        g_worker = std::thread(worker_loop);
    }
    return BT_STATUS_SUCCESS;
}

int bt_enable() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_callbacks) return BT_STATUS_NOT_READY;
    if (g_config.enable_refused) {
        record("enable refused");
        return BT_STATUS_FAIL;
    }
    record("enable");
    // With never_on the program gets success but no state change ever follows, so the adapter
    // stays off.
    if (!g_config.never_on) {
        BluetoothCallbacks* cb = g_callbacks;
        schedule(g_config.enable_ms, 0, [cb] { report_adapter(cb, true); });
    }
    return BT_STATUS_SUCCESS;
}

int bt_disable() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_adapter_on) {
        record("disable refused: adapter off");
        return BT_STATUS_NOT_READY;
    }
    record("disable");
    // A cutoff of 0 drops all that is still queued for the discovery, its stop included, so the
    // program hears of the adapter going off but gets no stopped report.
    if (g_discovery) drop_discovery_events(g_discovery, 0);
    g_discovery = 0;
    g_cancel_pending = false;
    if (g_config.off_never_reported) {
        g_adapter_on = false;  // off, but nobody is told
    } else {
        BluetoothCallbacks* cb = g_callbacks;
        schedule(g_config.disable_ms, 0, [cb] { report_adapter(cb, false); });
    }
    return BT_STATUS_SUCCESS;
}

void bt_cleanup() {
    record("cleanup");
    std::thread worker;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_running = false;
        g_events.clear();
        g_discovery = 0;
        g_cancel_pending = false;
        g_callbacks = nullptr;
        g_wake.notify_all();
        // The thread object is moved out so that the join happens without g_lock; the worker needs
        // that lock to see g_running and leave, and a join under it would deadlock.
        worker = std::move(g_worker);
    }
    if (worker.joinable()) {
        // Cleanup may be called from a callback, which runs on the worker itself. A thread cannot
        // join itself, so it is detached and leaves its loop after the callback returns. In the
        // other case the join waits for a callback in progress, so the callbacks must stay valid
        // until cleanup returns.
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }
}

int bt_start_discovery() {
    std::lock_guard<std::mutex> guard(g_lock);
    // Both tests are needed: bt_cleanup clears g_callbacks but leaves g_adapter_on as it was.
    if (!g_adapter_on || !g_callbacks) {
        record("start discovery refused: adapter off");
        return BT_STATUS_NOT_READY;
    }
    if (g_discovery) return BT_STATUS_BUSY;
    const unsigned discovery = ++g_discoveries;
    g_discovery = discovery;
    g_cancel_pending = false;
    record("start discovery");
    BluetoothCallbacks* cb = g_callbacks;
    schedule(kStartedMs, discovery, [cb] {
        record("discovery started");
        if (cb->discovery_state_changed) cb->discovery_state_changed(BT_DISCOVERY_STARTED);
    });
    for (const AirDevice& d : read_air()) {
        for (int r = 0; r < d.repeats; ++r) {
            // The device is captured by value, as the list is gone before the event fires. With
            // at_ms 100 and three repeats it is reported at 100, 125 and 150 ms.
            schedule(d.at_ms + r * kRepeatMs, discovery, [cb, d] { report_device(cb, d); });
        }
    }
    if (!g_config.discovery_never_ends) {
        schedule(g_config.inquiry_ms, discovery,
                 [cb, discovery] { report_discovery_stopped(cb, discovery); });
    }
    return BT_STATUS_SUCCESS;
}

int bt_cancel_discovery() {
    std::lock_guard<std::mutex> guard(g_lock);
    // Cancelling with nothing running, or a second time, succeeds without effect, so only one
    // early stop is scheduled.
    if (!g_discovery || g_cancel_pending) return BT_STATUS_SUCCESS;
    if (g_config.discovery_never_ends) {
        record("cancel discovery ignored");
        return BT_STATUS_SUCCESS;
    }
    record("cancel discovery");
    g_cancel_pending = true;
    // What the radio hears before the cancel has gone through is still reported.
    const unsigned discovery = g_discovery;
    // With the default times, a cancel at 400 ms keeps results due up to 600 and drops later ones
    // along with the regular stop at 1500. The new stop is scheduled afterwards, so it follows any
    // result due in the same millisecond.
    drop_discovery_events(discovery, monotonic_ms() + g_config.cancel_ms);
    BluetoothCallbacks* cb = g_callbacks;
    schedule(g_config.cancel_ms, discovery,
             [cb, discovery] { report_discovery_stopped(cb, discovery); });
    return BT_STATUS_SUCCESS;
}

// The entries are positional and must keep the order of the interface's fields. The null ones are
// operations this module does not offer.
const BluetoothInterface g_interface = {
    sizeof(BluetoothInterface),
    bt_init,
    bt_enable,
    bt_disable,
    bt_cleanup,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    bt_start_discovery,
    bt_cancel_discovery,
};

const BluetoothInterface* get_interface() {
    return &g_interface;
}

int close_device(HwDevice* device) {
    // The cast back from the common part relies on common being the first member of
    // BluetoothHwDevice. Closing frees only this record; the worker is ended by bt_cleanup.
    delete reinterpret_cast<BluetoothHwDevice*>(device);
    return 0;
}

int open_device(const HwModule* module, const char* id, HwDevice** device) {
    if (!device || !id || strcmp(id, BT_HARDWARE_MODULE_ID) != 0) return -EINVAL;
    // The profile is read afresh because a program opens the device before bt_init has filled
    // g_config.
    if (read_config().open_fails) {
        record("open refused");
        return -EIO;
    }
    record("open");
    // The caller owns the record and gives it back through common.close. Every opened device
    // returns the same interface, so they all share one adapter state.
    auto* d = new BluetoothHwDevice();
    d->common.tag = HW_DEVICE_TAG;
    d->common.module = const_cast<HwModule*>(module);
    d->common.close = close_device;
    d->get_bluetooth_interface = get_interface;
    *device = &d->common;
    return 0;
}

HwModuleMethods g_methods = {open_device};

}  // namespace

// The module record the loader looks up.
extern "C" {
// The explicit visibility keeps the symbol exported even in a build that hides symbols by default;
// the loader finds the module by this name.
__attribute__((visibility("default"))) HwModule HMI = {
    HW_MODULE_TAG, 1,       0,  BT_HARDWARE_MODULE_ID, "vlmr-bt emulated Bluetooth", "velmora",
    &g_methods,    nullptr, {},
};
}
