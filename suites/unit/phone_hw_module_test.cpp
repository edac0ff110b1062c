// The platform layer's module loader and wake locks, inside the emulated phone: the
// phone's /system/lib/hw holds its Bluetooth and GPS modules (those of this suite's
// build, the 32-bit ARM one's too), and its wake-lock files are sysfs attributes that
// keep what is written to them.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/bluetooth_module.h"
#include "platform/gps_module.h"
#include "platform/hw_module.h"
#include "platform/wake_lock.h"

namespace {

bool copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return in && out;
}

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(HwGetModule, FindsTheModuleOfAnIdThroughItsRecord) {
    const struct {
        const char* id;
        int result;
    } cases[] = {
        {"bluetooth", 0},       {"gps", 0}, {"camera", -ENOENT},  // no such library
        {"../hw/gps", -EINVAL},                                   // an id names no path
        {"", -EINVAL},
    };
    for (const auto& c : cases) {
        const HwModule* module = nullptr;
        EXPECT_EQ(hw_get_module(c.id, &module), c.result) << c.id;
        if (c.result == 0) {
            ASSERT_NE(module, nullptr) << c.id;
            EXPECT_STREQ(module->id, c.id);
            EXPECT_NE(module->dso, nullptr) << c.id;
            ASSERT_NE(module->methods, nullptr) << c.id;
        } else {
            EXPECT_EQ(module, nullptr) << c.id;
        }
    }
}

TEST(HwGetModule, ALibraryOfAnotherIdOrWithoutARecordIsNoModule) {
    ASSERT_TRUE(copy_file("/system/lib/hw/gps.default.so", "/system/lib/hw/vlmr.default.so"));
    ASSERT_TRUE(copy_file("/system/lib/libphonesim_shim.so", "/system/lib/hw/plain.default.so"));
    const HwModule* module = nullptr;
    EXPECT_EQ(hw_get_module("vlmr", &module), -EINVAL);
    EXPECT_EQ(hw_get_module("plain", &module), -EINVAL);
    EXPECT_EQ(module, nullptr);
    unlink("/system/lib/hw/vlmr.default.so");
    unlink("/system/lib/hw/plain.default.so");
}

TEST(HwGetModule, TheBluetoothDeviceGivesItsInterface) {
    const HwModule* module = nullptr;
    ASSERT_EQ(hw_get_module(BT_HARDWARE_MODULE_ID, &module), 0);
    HwDevice* device = nullptr;
    ASSERT_EQ(module->methods->open(module, BT_HARDWARE_MODULE_ID, &device), 0);
    auto* bt = reinterpret_cast<BluetoothHwDevice*>(device);
    const BluetoothInterface* iface = bt->get_bluetooth_interface();
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->size, sizeof(BluetoothInterface));
    EXPECT_NE(iface->start_discovery, nullptr);
    EXPECT_NE(iface->cancel_discovery, nullptr);
    device->close(device);
}

// The emulated attribute takes a store a moment after the write returns.
std::string read_once_stored(const char* path, const std::string& expected) {
    std::string text;
    for (int i = 0; i < 500 && (text = read_file(path)) != expected; ++i) usleep(10000);
    return text;
}

TEST(WakeLock, TheNameGoesToTheKernelsFiles) {
    EXPECT_EQ(acquire_wake_lock(PARTIAL_WAKE_LOCK, "vlmr_test"), 9);
    EXPECT_EQ(read_once_stored("/sys/power/wake_lock", "vlmr_test"), "vlmr_test");
    EXPECT_EQ(release_wake_lock("vlmr_test"), 9);
    EXPECT_EQ(read_once_stored("/sys/power/wake_unlock", "vlmr_test"), "vlmr_test");
    // Only the partial lock is taken.
    EXPECT_EQ(acquire_wake_lock(2, "vlmr_full"), -EINVAL);
    EXPECT_EQ(acquire_wake_lock(PARTIAL_WAKE_LOCK, nullptr), -EINVAL);
}

}  // namespace
