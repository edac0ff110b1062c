// sysfs attributes as the phone's processes meet them: a read gives the text as it is
// then, a write replaces it whole and is kept in the write history, an unreadable
// attribute reads nothing, a read-only one refuses writers and an absent one does not
// open.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host/phone.h"

namespace {

using phonesim::Phone;
using phonesim::PhoneOptions;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Sysfs, ReadsWritesAndTheWriteHistory) {
    PhoneOptions options;
    options.overrides = {
        R"(sysfs={"/sys/class/leds/lcd/brightness": "255\n",
                  "/sys/class/leds/lcd/max": {"text": "255\n", "unreadable": true},
                  "/sys/class/leds/lcd/enable": {"text": "1\n", "readonly": true}})"};
    Phone phone(options);
    // A shorter value replaces a longer one whole, as a store into sysfs does.
    const std::string script =
        "f=/sys/class/leds/lcd/brightness; cat $f; echo 7 > $f; cat $f; printf 12 > $f; cat $f; echo;"
        "echo [$(cat /sys/class/leds/lcd/max)]; cat /sys/class/leds/none 2>/dev/null || echo absent;"
        "e=/sys/class/leds/lcd/enable; { echo 0 > $e; } 2>/dev/null || echo refused; cat $e";
    ASSERT_EQ(phone.exec({"/bin/sh", "-c", "{ " + script + "; } > /data/out"}), 0);
    EXPECT_EQ(read_file(phone.root() + "/data/out"), "255\n7\n12\n[]\nabsent\nrefused\n1\n");
    std::string out, error;
    ASSERT_TRUE(phone.command("writes /sys/class/leds/lcd/brightness", &out, &error)) << error;
    std::istringstream lines(out);
    std::string seconds, first, second;
    lines >> seconds >> first >> seconds >> second;
    EXPECT_EQ(first, "7\\n");
    EXPECT_EQ(second, "12");
    EXPECT_TRUE(phone.command("wait-write /sys/class/leds/lcd/brightness ^12$ 1", &out, &error)) << error;
    EXPECT_FALSE(phone.command("writes /sys/class/leds/none", &out, &error));
    ASSERT_TRUE(phone.command("writes /sys/class/leds/lcd/enable", &out, &error)) << error;
    EXPECT_EQ(out, "");
    // What phone-sim writes itself is what the phone reads next.
    ASSERT_TRUE(phone.command("set sys/class/leds/lcd/brightness 99", &out, &error)) << error;
    ASSERT_EQ(phone.exec({"/bin/sh", "-c", "cat /sys/class/leds/lcd/brightness > /data/out"}), 0);
    EXPECT_EQ(read_file(phone.root() + "/data/out"), "99\n");
}

TEST(Sysfs, BadProfileEntriesAreRefused) {
    for (const char* bad : {R"(sysfs={"/etc/passwd": "x"})", R"(sysfs={"/sys/../etc/x": "x"})",
                            R"(sysfs={"/sys/a": 5})", R"(sysfs=[1])",
                            R"(sysfs={"/sys/a": {"text": "1", "readonly": "yes"}})"}) {
        PhoneOptions options;
        options.overrides = {bad};
        Phone phone(options);
        EXPECT_FALSE(phone.boot()) << bad;
    }
}

}  // namespace
