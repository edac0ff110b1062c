// The phone of the 32-bit ARM build: the program and its shim are the ARM build's and
// run under qemu-arm, while the phone's shell and the host's programs inside it keep
// the host's shim; an ARM program needs a phone of that build.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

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

TEST(ArmPhone, BootsTheArmProgramAndShowsItsRootMenu) {
    Phone phone(arm32_options());
    ASSERT_TRUE(phone.boot());
    // The menu is read off the framebuffer, which the program maps at the length the
    // fixed screen information gave it in the 32-bit layout.
    EXPECT_TRUE(phone.wait_text(2, "- 手机整机测试", 0x11090E, 60));
    // What the phone calls its program is the ARM build.
    EXPECT_EQ(phone.exec({"/bin/sh", "-c",
                          "test \"$(od -An -tx1 -j18 -N2 /system/bin/factorytest)\" = ' 28 00'"}),
              0);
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

}  // namespace
