// Bluetooth test: switch the adapter on through the Bluetooth module, discover, switch
// it off again, and pass when at least one device has ever been found. Every run, the
// start-up one and each menu run, adds to one list kept for the life of the process,
// so a device that answered the start-up run passes the menu test and the whole-phone
// line even when a later run finds nothing. The scan meets the module's callbacks
// through sBtSem; every wait for an event is bounded, so a module that never reports
// ends the run with what was found instead of a hang.
#include "tests/bluetooth.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "graphics/surface.h"
#include "platform/log.h"
#include "platform/shell.h"
#include "tests/measure.h"
#include "tests/scan_wait.h"
#include "tests/tests.h"
#include "ui/screen.h"

BtDevice sBtDevices[BT_MAX_DEVICES];
std::atomic<int> sBtDeviceCount{0};
char sBtLocalMac[BT_MAC_TEXT_SIZE];
std::atomic<uint8_t> sBtEnabled{0};

BluetoothCallbacks sBtCallbacks = {
    sizeof(BluetoothCallbacks),
    bt_adapter_state_cb,
    nullptr,
    nullptr,
    bt_device_found_cb,
    bt_discovery_state_cb,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

namespace {

// How long each event may take. Switching the adapter takes a few seconds at most; an
// inquiry that no found device cuts short runs for about ten and a half.
constexpr int BT_ADAPTER_ON_WAIT_S = 10;
constexpr int BT_DISCOVERY_WAIT_S = 20;
constexpr int BT_ADAPTER_OFF_WAIT_S = 10;

// A wrapper's result when its precondition kept it from asking the module.
constexpr int BT_NOT_REQUESTED = -1;

const char* const kBtAddressFile = "/data/misc/bluedroid/btmac.txt";

// Created once and never destroyed: an event that comes after its wait has given up
// must still find a semaphore. Each run starts by taking what such events left.
sem_t sBtSem;
std::once_flag s_bt_sem_once;

// One scan at a time, whether the start-up thread or a menu test runs it.
std::mutex s_bt_run_lock;
// The found-device callback is the list's only writer; the lock keeps two module
// threads from claiming the same entry.
std::mutex s_bt_list_lock;
// Counts the discovery-stopped events, so that a wait knows its own from a late one.
std::atomic<unsigned> s_bt_discovery_stops{0};

BluetoothHwDevice* sBtDevice = nullptr;
// Read by the found-device callback (its cancel request) on the module's thread.
std::atomic<const BluetoothInterface*> sBtInterface{nullptr};
std::atomic<int> sBtStatus{0};

const char* bt_status_name(int status) {
    switch (status) {
        case 1:
            return "BT_STATUS_FAIL";
        case 2:
            return "BT_STATUS_NOT_READY";
        case 3:
            return "BT_STATUS_NOMEM";
        case 4:
            return "BT_STATUS_BUSY";
        case 5:
            return "BT_STATUS_DONE";
        case 6:
            return "BT_STATUS_UNSUPPORTED";
        default:
            return "unknown status code";
    }
}

void eng_bt_log_status(int status) {
    if (status == BT_STATUS_SUCCESS) {
        LOGD("HAL REQUEST SUCCESS\n");
    } else {
        LOGD("HAL REQUEST FAILED status : %d (%s)\n", status, bt_status_name(status));
    }
}

int bt_store_status(int status) {
    sBtStatus = status;
    eng_bt_log_status(status);
    return status;
}

// A request without arguments; a module that leaves the slot empty does not offer it.
int bt_request(int (*BluetoothInterface::*slot)()) {
    const BluetoothInterface* bt = sBtInterface;
    if (!bt) {
        LOGD("Bluetooth module not loaded, request dropped\n");
        return BT_NOT_REQUESTED;
    }
    int (*request)() = bt->*slot;
    return bt_store_status(request ? request() : BT_STATUS_UNSUPPORTED);
}

int eng_bt_init() {
    LOGD("INIT BT Start\n");
    const BluetoothInterface* bt = sBtInterface;
    int status = bt->init ? bt->init(&sBtCallbacks) : BT_STATUS_UNSUPPORTED;
    LOGD("INIT BT End\n");
    return bt_store_status(status);
}

int eng_bt_enable() {
    LOGD("ENABLE BT\n");
    if (sBtEnabled) {
        LOGD("Bluetooth is already enabled\n");
        return BT_NOT_REQUESTED;
    }
    return bt_request(&BluetoothInterface::enable);
}

int eng_bt_disable() {
    LOGD("DISABLE BT\n");
    if (!sBtEnabled) {
        LOGD("Bluetooth is already disabled\n");
        return BT_NOT_REQUESTED;
    }
    return bt_request(&BluetoothInterface::disable);
}

void eng_bt_cleanup() {
    LOGD("CLEANUP BT\n");
    const BluetoothInterface* bt = sBtInterface;
    if (bt && bt->cleanup) bt->cleanup();
    eng_bt_log_status(sBtStatus);
}

int eng_bt_start_discovery() {
    if (!sBtEnabled) {
        LOGD("Bluetooth must be enabled for bt scan to work.\n");
        return BT_NOT_REQUESTED;
    }
    return bt_request(&BluetoothInterface::start_discovery);
}

int eng_bt_cancel_discovery() {
    if (!sBtEnabled) {
        LOGD("Bluetooth must be enabled for bt cancel discovery to work.\n");
        return BT_NOT_REQUESTED;
    }
    return bt_request(&BluetoothInterface::cancel_discovery);
}

// Module, device and interface; then init and enable. *enable_requested tells the
// caller whether an adapter-on event is due.
int eng_bt_load_hal(bool* enable_requested) {
    *enable_requested = false;
    // A run that ended at a refused enable left its interface behind; this run asks
    // the module afresh.
    sBtInterface = nullptr;
    LOGD("Loading HAL lib + extensions\n");
    const HwModule* module = nullptr;
    int err = hw_get_module(BT_HARDWARE_MODULE_ID, &module);
    if (err == 0) {
        HwDevice* device = nullptr;
        if (!module->methods || !module->methods->open) {
            err = -EINVAL;
        } else {
            err = module->methods->open(module, BT_HARDWARE_MODULE_ID, &device);
        }
        if (err == 0 && !device) err = -ENODEV;
        if (err == 0) {
            sBtDevice = reinterpret_cast<BluetoothHwDevice*>(device);
            if (sBtDevice->get_bluetooth_interface) {
                sBtInterface = sBtDevice->get_bluetooth_interface();
            }
        }
    }
    // The loader and the module give negative error numbers.
    LOGD("HAL library loaded (%s)\n", strerror(err < 0 ? -err : err));
    if (err != 0 || !sBtInterface.load()) {
        LOGD("BT MMI:HAL failed to initialize, exit\n\n");
        return -1;
    }
    eng_bt_init();
    *enable_requested = eng_bt_enable() != BT_NOT_REQUESTED;
    return sBtStatus != 0 ? -1 : 0;
}

void eng_bt_unload_hal() {
    LOGD("Unloading HAL lib\n");
    sBtInterface = nullptr;
    LOGD("HAL library unloaded (%s)\n", strerror(0));
}

sem_t* bt_sem() {
    std::call_once(s_bt_sem_once, [] { sem_init(&sBtSem, 0, 0); });
    return &sBtSem;
}

void bt_sem_reset() {
    while (sem_trywait(bt_sem()) == 0) {
    }
}

// Waits on sBtSem until done() holds, at most `seconds`; false when the time ran out.
// Events other than the awaited one are taken and looked past.
template <typename Done>
bool bt_wait_for(const char* what, int seconds, Done done) {
    struct timespec deadline;
#ifdef __GLIBC__
    clock_gettime(CLOCK_MONOTONIC, &deadline);
#else
    clock_gettime(CLOCK_REALTIME, &deadline);
#endif
    deadline.tv_sec += seconds;
    while (!done()) {
#ifdef __GLIBC__
        int r = sem_clockwait(bt_sem(), CLOCK_MONOTONIC, &deadline);
#else
        int r = sem_timedwait(bt_sem(), &deadline);
#endif
        if (r != 0 && errno != EINTR) {
            LOGD("no %s reported within %d s, going on without it\n", what, seconds);
            return false;
        }
    }
    return true;
}

}  // namespace

void bt_adapter_state_cb(int state) {
    LOGD("ADAPTER STATE UPDATED : %s\n", state ? "ON" : "OFF");
    if (state == BT_STATE_ON) {
        sBtEnabled = 1;
        LOGD(":::::::::::::::state = BT_STATE_ON:::::::::::::::::::::::::::::::::\n");
    } else {
        sBtEnabled = 0;
        LOGD(":::::::::::::::state = BT_STATE_OFF::::::::::::::::::::::::::::::::\n");
    }
    sem_post(bt_sem());
}

void bt_discovery_state_cb(int state) {
    if (state == BT_DISCOVERY_STOPPED) {
        LOGD("BT Discovery State Changed: BT_DISCOVERY_STOPPED\n");
        ++s_bt_discovery_stops;
        sem_post(bt_sem());
    } else if (state == BT_DISCOVERY_STARTED) {
        LOGD("BT Discovery State Changed: BT_DISCOVERY_STARTED\n");
    } else {
        LOGD("BT Discovery State Changed: BT_DISCOVERY_ERROR\n");
    }
}

void bt_device_found_cb(int num_properties, BluetoothProperty* properties) {
    char name[BT_NAME_MAX + 1] = "";
    uint8_t addr[BT_ADDRESS_SIZE] = {0};
    char mac[BT_MAC_TEXT_SIZE] = "";
    for (int i = 0; properties && i < num_properties; ++i) {
        const BluetoothProperty& p = properties[i];
        if (!p.val) continue;
        if (p.type == BT_PROPERTY_BDNAME) {
            // The name need not be terminated; its length is the low 16 bits.
            size_t n = static_cast<unsigned>(p.len) & 0xFFFFu;
            if (n > BT_NAME_MAX) n = BT_NAME_MAX;
            memcpy(name, p.val, n);
            name[n] = '\0';
        } else if (p.type == BT_PROPERTY_BDADDR && p.len >= BT_ADDRESS_SIZE) {
            memcpy(addr, p.val, sizeof addr);
            snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", addr[0], addr[1], addr[2],
                     addr[3], addr[4], addr[5]);
        }
    }

    {
        std::lock_guard<std::mutex> lock(s_bt_list_lock);
        const int count = sBtDeviceCount.load(std::memory_order_relaxed);
        for (int i = 0; i < count; ++i) {
            if (memcmp(sBtDevices[i].addr, addr, sizeof addr) == 0) return;
        }
        if (count >= BT_MAX_DEVICES) {
            LOGD("mmi_bt: device list full, %s not kept\n", mac);
            return;
        }
        BtDevice& d = sBtDevices[count];
        memcpy(d.addr, addr, sizeof addr);
        memcpy(d.mac, mac, sizeof mac);
        memcpy(d.name, name, sizeof name);
        sBtDeviceCount.store(count + 1, std::memory_order_release);
        LOGD("mmi_bt: Insert the new bt mac : %s name: %s\n", d.mac, d.name);
    }
    LOGD(
        "mmi_bt:::::::Found the first device && eng_bt_cancel_discovery():::::::::::::::::::::::::"
        "\n");
    eng_bt_cancel_discovery();
}

int eng_bt_scan_start() {
    std::lock_guard<std::mutex> run(s_bt_run_lock);
    LOGD(":::::::::::::::::::::::::::::::::::::::::::::::::::\n");
    LOGD("v17 kqv  Bluedroid test app starting\n");
    shell_run("rm -f /data/misc/bluedroid/bt_config.xml");
    shell_run("rm -f /data/misc/bluedroid/bt_config.new");
    shell_run("rm -f /data/misc/bluedroid/bt_config.old");
    bt_sem_reset();

    bool enable_requested = false;
    int ret = eng_bt_load_hal(&enable_requested);
    if (ret != 0) return ret;

    // Each wait is made only when its event is due: the request that causes it was
    // made and accepted.
    if (enable_requested) {
        bt_wait_for("adapter-on event", BT_ADAPTER_ON_WAIT_S, [] { return sBtEnabled == 1; });
    }

    LOGD(
        ":::::::::: BT_STATE_ON  && start: eng_bt_start_discovery();:::::::::::::::::::::::::::::"
        "::::::::::::::::\n");
    const unsigned stops = s_bt_discovery_stops;
    const bool discovering = eng_bt_start_discovery() == BT_STATUS_SUCCESS;
    LOGD(
        ":::::::::: sleep after && start: eng_bt_cancel_discovery();:::::::::::::::::::::::::::::"
        "::::::::::::\n");
    if (discovering && !bt_wait_for("discovery-stopped event", BT_DISCOVERY_WAIT_S,
                                    [stops] { return s_bt_discovery_stops != stops; })) {
        eng_bt_cancel_discovery();
    }

    LOGD(
        "::::::::::BT_DISCOVERY_STOPPED && start : eng_bt_disable ;:::::::::::::::::::::::::::::"
        ":::::::\n");
    if (eng_bt_disable() == BT_STATUS_SUCCESS) {
        bt_wait_for("adapter-off event", BT_ADAPTER_OFF_WAIT_S, [] { return sBtEnabled != 1; });
    }

    LOGD(
        "::::::::::get BT_STATE_OFF sem 3 && start : cleanup and unload HAL ;:::::::::::::::::::"
        "::::::::::::::::::::::\n");
    eng_bt_cleanup();
    eng_bt_unload_hal();
    LOGD("Bluedroid test app eixt!\n");
    return 0;
}

void read_local_bt_mac() {
    ui_set_pen(UI_WHITE);
    ui_put_text(2, 0, "扫描中...");
    surface_flip();
    memset(sBtLocalMac, 0, sizeof sBtLocalMac);

    bool from_file = false;
    if (access(kBtAddressFile, F_OK) != 0) {
        LOGD("the mac file %s: %s is not exists\n", __func__, kBtAddressFile);
    } else {
        int fd = open(kBtAddressFile, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            size_t got = 0;
            while (got < BT_MAC_TEXT_SIZE - 1) {
                ssize_t n = read(fd, sBtLocalMac + got, BT_MAC_TEXT_SIZE - 1 - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            sBtLocalMac[got] = '\0';
            close(fd);
            LOGD("Local MAC address:%s\n", sBtLocalMac);
            from_file = true;
        }
    }
    if (!from_file) {
        srand48(time(nullptr));
        long a = lrand48();
        long b = lrand48();
        snprintf(sBtLocalMac, sizeof sBtLocalMac, "00:%02x:%02x:%02x:%02x:%02x",
                 static_cast<unsigned>((a >> 8) & 0xFF), static_cast<unsigned>((a >> 16) & 0xFF),
                 static_cast<unsigned>(b & 0xFF), static_cast<unsigned>((b >> 8) & 0xFF),
                 static_cast<unsigned>((b >> 16) & 0xFF));
        LOGD("Randomly generated MAC address:%s\n", sBtLocalMac);
    }

    ui_erase_rows(2, 1);
    ui_set_pen(UI_WHITE);
    ui_put_text(2, 0, "本机蓝牙地址:");
    ui_put_text(3, 0, sBtLocalMac);
    surface_flip();
}

void eng_bt_log_devices(int count) {
    if (count > BT_MAX_DEVICES) count = BT_MAX_DEVICES;
    LOGD(":::::::::::::::::::::::::::::::::::::::::::::::\n");
    LOGD("The Discoveryed Bluetooth Device List:\n");
    for (int i = 0; i < count; ++i) {
        LOGD("Number:%02X  MAC: %s Name: %s \n", i, sBtDevices[i].mac, sBtDevices[i].name);
    }
}

int eng_bt_show() {
    constexpr int BT_SHOWN_DEVICES = 5;
    const int count = sBtDeviceCount.load(std::memory_order_acquire);
    int row = 4;
    for (int i = 0; i < count; ++i) {
        const BtDevice& d = sBtDevices[i];
        char line[BT_MAC_TEXT_SIZE + 2];
        snprintf(line, sizeof line, "%s :", d.mac);
        ui_set_pen(UI_GREEN);
        row = ui_put_text(row, 0, line);
        ui_set_pen(UI_WHITE);
        row = ui_put_text(row, 0, d.name);
        LOGD("Display->Number:%02X  MAC: %s Name: %s \n", i, d.mac, d.name);
        if (i + 1 == BT_SHOWN_DEVICES) {
            row = ui_put_text(row, 0, "... ...");
            break;
        }
    }
    int result;
    if (count < 1) {
        ui_set_pen(UI_RED);
        ui_put_text(row, 0, "测试失败!");
        result = -1;
    } else {
        ui_set_pen(UI_GREEN);
        ui_put_text(row, 0, "测试成功!");
        result = 0;
    }
    surface_flip();
    return result;
}

void measure_bt_devices() {
    std::lock_guard<std::mutex> lock(s_bt_list_lock);
    int count = sBtDeviceCount.load(std::memory_order_acquire);
    if (count > BT_MAX_DEVICES) count = BT_MAX_DEVICES;
    measure_limits("devices found", count, "", 1, NAN);
    for (int i = 0; i < count; ++i) {
        char name[32];
        snprintf(name, sizeof name, "device %d address", i + 1);
        measure_text(name, sBtDevices[i].mac);
        snprintf(name, sizeof name, "device %d name", i + 1);
        measure_text(name, sBtDevices[i].name);
    }
    if (sBtLocalMac[0] != '\0') measure_text("own address", sBtLocalMac);
}

Verdict bt_get_result() {
    return sBtDeviceCount.load(std::memory_order_acquire) < 1 ? VERDICT_FAIL : VERDICT_PASS;
}

Verdict test_bt_start() {
    LOGD("==================%s enter:====================\n", __func__);
    ui_clear_screen();
    ui_draw_title("- 蓝牙");
    ui_set_pen(UI_WHITE);
    ui_put_text(2, 0, "扫描中...");
    surface_flip();

    eng_wait_startup_scan(s_bt_run_lock, 3, __func__);
    eng_bt_scan_start();
    read_local_bt_mac();
    eng_bt_log_devices(sBtDeviceCount.load(std::memory_order_acquire));
    const int shown = eng_bt_show();
    measure_bt_devices();
    sleep(1);
    return shown == 0 ? VERDICT_PASS : VERDICT_FAIL;
}
