// The phone of the 32-bit ARM build: the program, its shim and the libraries it loads
// are the ARM build's and run under qemu-arm, while the phone's shell and the host's
// programs inside it keep the host's shim; an ARM program needs a phone of that build.
#include <errno.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "phone.h"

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

// An open's flags reach the device as the opener meant them, though 32-bit ARM numbers
// O_DIRECTORY, O_NOFOLLOW and O_LARGEFILE otherwise than the host: an event node is no
// directory, and the other two change nothing for it.
TEST(ArmPhone, OpenFlagsReachTheDeviceAsTheProgramMeantThem) {
    const struct {
        std::vector<std::string> flags;
        int status;  // the open's errno, 0 when it succeeds
    } cases[] = {
        {{}, 0},
        {{"directory"}, ENOTDIR},
        {{"nofollow", "largefile"}, 0},
        {{"nonblock", "directory"}, ENOTDIR},
    };
    Phone host;
    Phone arm(arm32_options());
    for (auto [phone, dir] :
         {std::pair<Phone*, const char*>{&host, FT_HOST_DRIVER_DIR}, {&arm, FT_ARM32_DRIVER_DIR}}) {
        for (const auto& c : cases) {
            std::vector<std::string> argv = {std::string(dir) + "/driver_open_flags",
                                             "/dev/input/event0"};
            argv.insert(argv.end(), c.flags.begin(), c.flags.end());
            EXPECT_EQ(phone->exec(argv), c.status) << dir << " " << testing::PrintToString(c.flags);
        }
    }
}

}  // namespace
