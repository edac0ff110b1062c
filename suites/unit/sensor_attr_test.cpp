// Pure pieces of the sensor and backlight tests: the acceleration pass bands and the
// decimal attribute files.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/gsensor.h"
#include "tests/sysfs_attr.h"

namespace {

// The values sit on both sides of each bound: 6 and 254 pass while 5 and 255 fail, 965 and 1083
// pass while 964 and 1084 fail. 600 falls in the gap between the bands.
TEST(GsensorCheck, PassesInsideTheBandsWithTheirBoundsBothSigns) {
    const struct {
        int v;
        bool passes;
    } cases[] = {
        {6, true},  {254, true},  {965, true},      {1083, true},     {1024, true},
        {64, true}, {5, false},   {255, false},     {964, false},     {1084, false},
        {0, false}, {600, false}, {INT_MAX, false}, {INT_MIN, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gsensor_check(c.v), c.passes ? 0 : -1) << c.v;
        // Negating INT_MIN overflows int, which is undefined, so it is tried with its own sign
        // only.
        if (c.v != INT_MIN) {
            EXPECT_EQ(gsensor_check(-c.v), c.passes ? 0 : -1) << -c.v;
        }
    }
}

class SysfsAttr : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the unique name over the X's, so the template must be a writable array.
        char dir[] = "/tmp/sysfs_attr_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/brightness";
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the file has to go first.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // The temporary stream truncates the old text on opening and closes at the end of the
    // statement, so the new text is in the file before the next read.
    void put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string contents() {
        std::ifstream in(path_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string dir_, path_;
};

TEST_F(SysfsAttr, ReadsTheLeadingDecimalOfTheFirstEightBytes) {
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"255\n", 255},          {"  1\n", 1}, {"-1", -1}, {"12x", 12}, {"", 0}, {"abc", 0},
        {"123456789", 12345678},  // only eight bytes are read
    };
    for (const auto& c : cases) {
        put(c.text);
        EXPECT_EQ(sysfs_read_int("test", path_.c_str()), c.value) << '"' << c.text << '"';
    }
    // A missing file gives -1, just as the text "-1" does above, so the value alone does not tell
    // them apart.
    EXPECT_EQ(sysfs_read_int("test", (dir_ + "/absent").c_str()), -1);
}

TEST_F(SysfsAttr, WritesTheBareDecimalText) {
    put("255\n");
    EXPECT_EQ(sysfs_write_int("test", path_.c_str(), 2500), 0);
    EXPECT_EQ(contents(), "2500") << "no line feed, and the old text is gone at its length";
    EXPECT_EQ(sysfs_write_int("test", path_.c_str(), -1), 0);
    EXPECT_EQ(contents().substr(0, 2), "-1");
    EXPECT_EQ(sysfs_write_int("test", (dir_ + "/absent").c_str(), 1), -1);
}

// The second argument bounds the characters parsed: 12 covers the minus sign and eleven digits,
// and 0 yields 0 although the text holds a 5.
TEST(SysfsParse, ClampsValuesBeyondInt) {
    EXPECT_EQ(sysfs_parse_int("99999999999", 11), INT_MAX);
    EXPECT_EQ(sysfs_parse_int("-99999999999", 12), INT_MIN);
    EXPECT_EQ(sysfs_parse_int("+7", 2), 7);
    EXPECT_EQ(sysfs_parse_int("5", 0), 0);
}

}  // namespace
