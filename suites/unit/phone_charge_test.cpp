// The charger test's power-supply readers over the phone's own attribute files: what
// a reading gives for the texts a kernel writes there, and for a missing attribute.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/tests.h"

namespace {

const char* const kBatteryVoltage = "/sys/class/power_supply/battery/real_time_voltage";
const char* const kChargerVoltage = "/sys/class/power_supply/battery/charger_voltage";
const char* const kCurrent = "/sys/class/power_supply/battery/real_time_current";
const char* const kUsbOnline = "/sys/class/power_supply/usb/online";
const char* const kAcOnline = "/sys/class/power_supply/ac/online";

void make_dirs() {
    for (const char* d :
         {"/sys", "/sys/class", "/sys/class/power_supply", "/sys/class/power_supply/battery",
          "/sys/class/power_supply/usb", "/sys/class/power_supply/ac"}) {
        mkdir(d, 0755);
    }
}

// nullptr removes the attribute.
void put(const char* path, const char* text) {
    unlink(path);
    if (!text) return;
    FILE* f = fopen(path, "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text, f);
    fclose(f);
}

TEST(ChargeReaders, VoltagesInVoltsFromMillivolts) {
    make_dirs();
    struct Case {
        const char* text;
        float volts;
    } cases[] = {
        {"3850\n", 3.85f},
        {"4200", 4.2f},
        {"0\n", 0.0f},
        {"", 0.0f},                    // nothing to read
        {"abc\n", 0.0f},               // no number
        {"0000000000041009\n", 4.1f},  // only the first 15 bytes are read
        {nullptr, 0.0f},
    };
    for (const Case& c : cases) {
        put(kBatteryVoltage, c.text);
        put(kChargerVoltage, c.text);
        EXPECT_FLOAT_EQ(charge_get_batvol(), c.volts) << (c.text ? c.text : "(missing)");
        EXPECT_FLOAT_EQ(charge_get_chrvol(), c.volts) << (c.text ? c.text : "(missing)");
    }
}

TEST(ChargeReaders, OnlineStates) {
    make_dirs();
    struct Case {
        const char* text;
        int online;
    } cases[] = {{"1\n", 1}, {"0\n", 0}, {"2\n", 2}, {"", 0}, {nullptr, 0}};
    for (const Case& c : cases) {
        put(kUsbOnline, c.text);
        put(kAcOnline, c.text);
        EXPECT_EQ(charge_get_usbin(), c.online) << (c.text ? c.text : "(missing)");
        EXPECT_EQ(charge_get_acin(), c.online) << (c.text ? c.text : "(missing)");
    }
}

// The current is the attribute's text as read, cut to the buffer, always terminated.
TEST(ChargeReaders, CurrentTextAsReadCutToTheBuffer) {
    make_dirs();
    struct Case {
        const char* text;
        int size;
        std::string expected;
    } cases[] = {
        {"450\n", 32, "450\n"}, {"-120\n", 32, "-120\n"}, {"123456789", 5, "1234"},
        {"", 32, ""},           {nullptr, 32, ""},
    };
    for (const Case& c : cases) {
        put(kCurrent, c.text);
        char buf[40];
        memset(buf, 'z', sizeof buf);
        charge_get_chrcur(buf, c.size);
        EXPECT_EQ(std::string(buf), c.expected) << (c.text ? c.text : "(missing)");
        EXPECT_EQ(buf[c.size], 'z') << "written past the buffer";
    }
}

}  // namespace
