// The phone of the 32-bit ARM build: the program, its shim and the libraries it loads
// are the ARM build's and run under qemu-arm, while the phone's shell and the host's
// programs inside it keep the host's shim; an ARM program needs a phone of that build.
#include <errno.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/phone.h"

namespace {

using phonesim::Phone;
using phonesim::PhoneOptions;

PhoneOptions arm32_options() {
    PhoneOptions options;
    options.overrides = {"arch=arm32"};
    return options;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether a file of the phone is 32-bit ARM code (ELF machine 40), as the phone sees it.
bool arm_code_in_phone(Phone& phone, const std::string& path) {
    return phone.exec(
               {"/bin/sh", "-c", "test \"$(od -An -tx1 -j18 -N2 " + path + ")\" = ' 28 00'"}) == 0;
}

TEST(ArmPhone, BootsTheArmProgramAndShowsItsRootMenu) {
    Phone phone(arm32_options());
    ASSERT_TRUE(phone.boot());
    // The menu is read off the framebuffer, which the program maps at the length the
    // fixed screen information gave it in the 32-bit layout.
    EXPECT_TRUE(phone.wait_text(2, "- 手机整机测试", 0x11090E, 60));
    // What the phone calls its program is the ARM build.
    EXPECT_TRUE(arm_code_in_phone(phone, "/system/bin/factorytest"));
}

// The libraries the program loads into its own process are the ARM build's too, and
// only in the ARM phone.
TEST(ArmPhone, TheProgramsLibrariesAreTheArmBuilds) {
    Phone phone(arm32_options());
    for (const char* lib : {"/system/lib/hw/bluetooth.default.so", "/system/lib/hw/gps.default.so",
                            "/system/lib/hw/camera.vlmr.so"}) {
        EXPECT_TRUE(arm_code_in_phone(phone, lib)) << lib;
    }
    Phone host;
    EXPECT_FALSE(arm_code_in_phone(host, "/system/lib/hw/bluetooth.default.so"));
}

TEST(ArmPhone, HostProgramsInsideLoadTheHostShim) {
    Phone phone(arm32_options());
    // Only the shim answers a driver name, and a loader that could not preload it
    // would say so on standard error.
    EXPECT_EQ(
        phone.exec({FT_HOST_DRIVER_DIR "/driver_input_devices", "by-name", "headset-keyboard"}), 0);
    EXPECT_EQ(phone.exec({"/bin/sh", "-c", "/bin/true 2>/data/loader-errors"}), 0);
    EXPECT_EQ(read_file(phone.root() + "/data/loader-errors"), "");
}

TEST(ArmPhone, AnArmProgramRunsOnlyInAPhoneOfTheArmBuild) {
    const std::string driver = FT_ARM32_DRIVER_DIR "/driver_input_devices";
    Phone arm(arm32_options());
    EXPECT_EQ(arm.exec({driver, "by-name", "headset-keyboard"}), 0);
    EXPECT_EQ(arm.exec({driver, "by-name", "focaltech"}), 1);
    Phone host;
    EXPECT_EQ(host.exec({driver, "by-name", "headset-keyboard"}), 2);
}

// qemu-user can deadlock a fork of a threaded ARM program before the copy reaches its
// exec, and the program would wait for that copy for ever (its system() calls do). The
// phone ends such a copy, so the wait ends with the command killed.
TEST(ArmPhone, AForkThatHangsBeforeItsExecIsEnded) {
    Phone phone(arm32_options());
    phone.set_program(FT_ARM32_DRIVER_DIR "/driver_hung_fork");
    ASSERT_TRUE(phone.boot());
    EXPECT_TRUE(phone.wait_other_line("^child ended by signal 9$", 60));
}

// The two phones of the tables below, each with the drivers of its own build: what a
// device takes from a program must not depend on the build that gave it.
struct BuildPhone {
    const char* build;
    const char* drivers;
    PhoneOptions options;
};

std::vector<BuildPhone> both_builds(std::vector<std::string> overrides = {}) {
    PhoneOptions host;
    host.overrides = overrides;
    PhoneOptions arm = arm32_options();
    arm.overrides.insert(arm.overrides.end(), overrides.begin(), overrides.end());
    return {{"host", FT_HOST_DRIVER_DIR, host}, {"arm32", FT_ARM32_DRIVER_DIR, arm}};
}

// An open's flags reach the device as the opener meant them, though 32-bit ARM numbers
// O_DIRECTORY, O_NOFOLLOW, O_DIRECT and O_LARGEFILE otherwise than the host. Each flag
// a device acts on is seen acting; the others must change nothing for a device node.
TEST(ArmPhone, OpenFlagsReachTheDeviceAsTheProgramMeantThem) {
    constexpr const char* kReadOnly = "/sys/devices/vlmr-probe/value";
    const struct {
        const char* path;
        std::vector<std::string> flags;
        int status;  // the open's errno, 0 when it succeeds
    } cases[] = {
        {"/dev/input/event0", {}, 0},
        {"/dev/input/event0", {"directory"}, ENOTDIR},
        {"/dev/input/event0", {"wronly", "directory"}, ENOTDIR},
        {"/dev/input/event0", {"nonblock", "directory"}, ENOTDIR},
        {"/dev/input/event0", {"creat", "excl"}, EEXIST},
        {"/dev/input/event0", {"creat"}, 0},
        {"/dev/input/event0", {"nofollow", "largefile", "direct"}, 0},
        {"/dev/input/event0",
         {"rdwr", "noctty", "trunc", "append", "nonblock", "dsync", "sync", "async", "noatime"},
         0},
        // The log device takes the program's records and gives them to logcat's reader.
        {"/dev/log/main", {}, 0},
        {"/dev/log/main", {"wronly"}, 0},
        {"/dev/log/main", {"wronly", "nofollow", "append"}, 0},
        {kReadOnly, {}, 0},
        {kReadOnly, {"wronly"}, EACCES},
        {kReadOnly, {"rdwr", "nofollow"}, EACCES},
        {kReadOnly, {"nofollow", "largefile"}, 0},
    };
    for (BuildPhone& b :
         both_builds({std::string("sysfs.") + kReadOnly + R"(={"text": "7", "readonly": true})"})) {
        Phone phone(b.options);
        for (const auto& c : cases) {
            std::vector<std::string> argv = {std::string(b.drivers) + "/driver_open_flags", c.path};
            argv.insert(argv.end(), c.flags.begin(), c.flags.end());
            EXPECT_EQ(phone.exec(argv), c.status)
                << b.build << " " << c.path << " " << testing::PrintToString(c.flags);
        }
    }
}

std::string command_output(Phone& phone, const std::string& line) {
    std::string out;
    EXPECT_TRUE(phone.command(line, &out)) << line;
    return out;
}

// Every record a device reads from a program: a request's value argument, the screen
// information of a pan, the FM receiver's numbers and seek record, the sensor's switch,
// a store into a sysfs attribute and a record on the log device.
TEST(ArmPhone, DevicesReadEveryRecordAsTheProgramWroteIt) {
    const struct {
        const char* device;
        std::function<void(Phone&, const std::string&)> check;
    } cases[] = {
        {"console",
         [](Phone& phone, const std::string& build) {
             EXPECT_EQ(phone.kd_mode(), 1) << build << ": KD_GRAPHICS";
         }},
        {"display",
         [](Phone& phone, const std::string& build) {
             EXPECT_EQ(phone.pan_page(), 1) << build << ": the second page's offset";
         }},
        {"fm",
         [](Phone& phone, const std::string& build) {
             const std::string out = command_output(phone, "fm");
             for (const char* request :
                  {"\nENABLE 1\n", "\nSET_TUNE 950\n", "\nSET_MUTE 1\n",
                   "\nSEEK 950 up timeout 3000 = 1017\n", "\nGET_RSSI = -80\n"})
                 EXPECT_NE(("\n" + out).find(request), std::string::npos)
                     << build << ": " << request << " in\n"
                     << out;
         }},
        {"sysfs",
         [](Phone& phone, const std::string& build) {
             const std::string out =
                 command_output(phone, "writes /sys/class/backlight/vlmr_backlight/brightness");
             EXPECT_NE(out.find(" 77"), std::string::npos) << build << ":\n" << out;
         }},
        {"log",
         [](Phone& phone, const std::string& build) {
             EXPECT_TRUE(phone.wait_log("^from a driver$", 10)) << build;
         }},
        {"accel",
         [](Phone& phone, const std::string& build) {
             EXPECT_NE(command_output(phone, "accel").find(", on,"), std::string::npos) << build;
         }},
    };
    for (BuildPhone& b : both_builds()) {
        Phone phone(b.options);
        for (const auto& c : cases) {
            EXPECT_EQ(phone.exec({std::string(b.drivers) + "/driver_device_records", c.device}), 0)
                << b.build << " " << c.device;
            c.check(phone, b.build);
        }
    }
}

}  // namespace
