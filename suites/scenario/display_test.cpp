// The program's display, console and power-off on the emulated phone, and the phone
// itself: profiles, its root, and what it captures of the program's output.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/phone.h"
#include "host/sandbox.h"
#include "scenario.h"

using namespace phonesim;
using scenario::Deadline;

namespace {

constexpr uint32_t kBackground = 0x21101c;     // (33, 16, 28)
constexpr uint32_t kBackground565 = 0x211018;  // the same through RGB 565
constexpr int kRowHeight = 35;
constexpr int kBarHeight = 70;
constexpr int kKeyVolumeDown = 114;
constexpr int kKeyPower = 116;
constexpr unsigned kPowerOffCmd = 0x4321FEDC;

// Waits until the program has panned the display at least n times.
bool wait_pans(Phone& phone, unsigned n, double seconds = 20) {
    const Deadline end(phone, seconds);
    while (phone.pan_count() < n) {
        if (end.passed() || !phone.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Pans that do not go 0, 1, 0, 1, ... as "pan I: page P"; empty when they all do.
std::string first_out_of_turn(const std::vector<int>& pages) {
    for (size_t i = 0; i < pages.size(); i++)
        if (pages[i] != static_cast<int>(i % 2))
            return "pan " + std::to_string(i) + ": page " + std::to_string(pages[i]);
    return "";
}

// The first pixel in rows [y0, y1) that is not `color`, as "x,y #rrggbb"; empty if none.
std::string first_other_pixel(const Image& image, int y0, int y1, uint32_t color) {
    for (int y = y0; y < y1; y++)
        for (int x = 0; x < image.width; x++)
            if (image.at(x, y) != color) {
                char buf[64];
                snprintf(buf, sizeof buf, "%d,%d #%06x", x, y, image.at(x, y));
                return buf;
            }
    return "";
}

unsigned count_lines(const std::vector<std::string>& lines, const std::string& needle) {
    unsigned n = 0;
    for (const std::string& l : lines) n += l.find(needle) != std::string::npos;
    return n;
}

bool has_line(const std::vector<std::string>& lines, const std::string& needle) {
    return count_lines(lines, needle) > 0;
}

// A profile's name as a test name ("no-fb" -> "no_fb").
std::string test_name(std::string name) {
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name;
}

// The command the program passed to the power-off call, 0 before any.
int reboot_cmd(Phone& phone) {
    return dynamic_cast<phonesim::PowerDevice&>(*phone.device("power")).reboot_cmd();
}

}  // namespace

struct ScreenCase {
    const char* profile;
    int width;
    int height;
    uint32_t background;
    int rows;  // height / 35 and width / 18 as the set-up log reports them, before the limits
    int cols;
};

class DisplayProfiles : public ::testing::TestWithParam<ScreenCase> {};

// Start-up on every screen the phone comes in: the console goes to graphics mode, the
// first frame is the plain background on page 1, the root menu follows on page 0, and
// the text reads back at every resolution and depth.
TEST_P(DisplayProfiles, StartupShowsBackgroundThenRootMenu) {
    const ScreenCase& c = GetParam();
    Phone phone(c.profile);
    ASSERT_TRUE(phone.boot());
    ASSERT_TRUE(phone.wait_log("factory test start", 20));
    const std::string h =
        "fb_h=" + std::to_string(c.height) + ", rows=" + std::to_string(c.rows) + "$";
    const std::string w =
        "fb_w=" + std::to_string(c.width) + ", cols=" + std::to_string(c.cols) + "$";
    EXPECT_TRUE(phone.wait_log(h, 20)) << h;
    EXPECT_TRUE(phone.wait_log(w, 20)) << w;
    EXPECT_TRUE(phone.wait_text("手机单项测试", 20));
    EXPECT_EQ(phone.kd_mode(), 1);  // KD_GRAPHICS

    // Opening shows page 0, the first frame goes to page 1, the root menu to page 0.
    ASSERT_TRUE(wait_pans(phone, 3));
    std::vector<int> pages = phone.pan_pages();
    ASSERT_GE(pages.size(), 3u);
    EXPECT_EQ(first_out_of_turn(pages), "");

    Image shown = phone.screen();
    ASSERT_EQ(shown.width, c.width);
    ASSERT_EQ(shown.height, c.height);
    EXPECT_EQ(first_other_pixel(shown, 9 * kRowHeight, c.height - kBarHeight, c.background), "")
        << "below the root menu";
    // Nothing redraws an idle root menu, so page 1 still holds the first frame: the plain
    // background on every pixel.
    Image first = phone.page_image(1);
    ASSERT_EQ(phone.pan_count(), 3u) << "the idle root menu was redrawn";
    EXPECT_EQ(first_other_pixel(first, 0, c.height, c.background), "");
    EXPECT_TRUE(phone.wait_other_line("can open fb0", 20));
}

INSTANTIATE_TEST_SUITE_P(Screens, DisplayProfiles,
                         ::testing::Values(ScreenCase{"default", 480, 854, kBackground, 24, 26},
                                           ScreenCase{"fb16", 480, 854, kBackground565, 24, 26},
                                           ScreenCase{"hd720", 720, 1280, kBackground, 36, 40},
                                           ScreenCase{"fhd1080", 1080, 1920, kBackground, 54, 60}),
                         [](const auto& info) { return test_name(info.param.profile); });

// Every redraw is one flip to the page not on display.
TEST(Display, FlipsAlternatePages) {
    Phone phone("default");
    ASSERT_TRUE(scenario::boot(phone));
    const unsigned pans = phone.pan_count();
    // Each move of the highlight redraws the menu once.
    for (int i = 0; i < 3; i++) ASSERT_TRUE(phone.press(kKeyVolumeDown));
    ASSERT_TRUE(wait_pans(phone, pans + 3));
    std::vector<int> pages = phone.pan_pages();
    ASSERT_GE(pages.size(), pans + 3);
    EXPECT_EQ(first_out_of_turn(pages), "");
    EXPECT_EQ(phone.pan_page(), pages.back());
}

// The row whose text is drawn in the highlight's ink, or -1.
int highlighted_row(const std::vector<TextRun>& runs) {
    for (const TextRun& run : runs)
        if (run.on_grid && run.color == 0x11090E) return run.row;
    return -1;
}

// The display keeps the frames it showed and lets the oldest go; a frame it lets go
// gives its memory to a later one, and only the newest is kept whole (the others as
// their rows that differ from the next). Every frame kept reads as it was shown, also
// once many more than are kept have come and gone, however far back it lies.
TEST(Display, EveryKeptFrameReadsAsItWasShown) {
    Phone phone("default");
    ASSERT_TRUE(scenario::boot(phone));
    constexpr int kItems = 6, kFirstRow = 2;
    for (int i = 1; i <= 40; i++) {
        const unsigned pans = phone.pan_count();
        ASSERT_TRUE(phone.press(kKeyVolumeDown));
        ASSERT_TRUE(wait_pans(phone, pans + 1));
        EXPECT_EQ(highlighted_row(phone.text()), kFirstRow + i % kItems) << "press " << i;
        EXPECT_EQ(highlighted_row(phone.last_text()), kFirstRow + (i - 1) % kItems)
            << "press " << i;
    }
    constexpr int kKept = 16;
    const uint64_t newest = phone.frame_serial();
    for (int back = 0; back < kKept; back++) {
        std::vector<TextRun> runs;
        ASSERT_TRUE(phone.frame_text(newest - back, &runs)) << back << " frames back";
        EXPECT_EQ(highlighted_row(runs), kFirstRow + (40 - back) % kItems) << back << " frames back";
    }
    std::vector<TextRun> runs;
    EXPECT_FALSE(phone.frame_text(newest - kKept, &runs)) << "more frames kept than documented";
}

struct FaultCase {
    const char* profile;
    const char* stderr_line;     // the perror line the program prints
    bool display_up;             // the root menu can be read on the screen
    int kd_mode;                 // the console's mode afterwards (-1: never set)
    unsigned refused_pans = 0;   // pans the driver refuses by the time the menu is up
    const char* set = nullptr;   // a profile override, "KEY=VALUE"
    const char* name = nullptr;  // the case's name when it is not the profile's
};

class DisplayFaults : public ::testing::TestWithParam<FaultCase> {};

// A phone with a broken or missing display device: the documented line on standard
// error, and start-up goes on to the result store and the root menu loop.
TEST_P(DisplayFaults, ReportedAndStartupGoesOn) {
    const FaultCase& c = GetParam();
    PhoneOptions options;
    options.profile = c.profile;
    if (c.set) options.overrides = {c.set};
    Phone phone(options);
    ASSERT_TRUE(phone.boot());
    EXPECT_TRUE(phone.wait_log("eng_sqlite_create", 20));
    EXPECT_TRUE(phone.wait_log("TEST_WIFI", 20));
    EXPECT_TRUE(phone.wait_other_line(c.stderr_line, 20)) << c.stderr_line;
    // A surface that cannot open puts the console back into text mode.
    EXPECT_EQ(phone.kd_mode(), c.kd_mode);
    if (c.display_up) {
        EXPECT_TRUE(phone.wait_text("手机单项测试", 20));
    } else {
        // Opening, the first frame and the root menu each try to pan.
        const Deadline end(phone, 20);
        while (count_lines(phone.other_lines(), "active fb swap failed") < c.refused_pans &&
               phone.running() && !end.passed())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_GE(count_lines(phone.other_lines(), "active fb swap failed"), c.refused_pans);
        EXPECT_EQ(phone.pan_count(), 0u);
    }
    EXPECT_TRUE(phone.running());
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, DisplayFaults,
    ::testing::Values(FaultCase{"no-fb", "cannot open fb0: No such file or directory", false, 0},
                      FaultCase{"no-tty0", "can't open /dev/tty0: No such file or directory", true,
                                -1},
                      FaultCase{"fb-ioctl-fail", "failed to get fb0 info", false, 0},
                      FaultCase{"kd-fail", "failed KDSETMODE to KD_GRAPHICS on tty0", false, -1},
                      FaultCase{"small-fb", "can open fb0", true, 1},
                      // Less than one page: the flips fill only what is mapped, and
                      // the driver refuses every pan.
                      FaultCase{"default", "active fb swap failed", false, 1, 3, "smem_len=100000",
                                "under_one_page"}),
    [](const auto& info) {
        return test_name(info.param.name ? info.param.name : info.param.profile);
    });

namespace {

// Moves the root menu's highlight to power-off (the sixth item) and selects it.
void select_power_off(Phone& phone) {
    ASSERT_TRUE(phone.wait_text("关闭手机", 20));
    for (int i = 0; i < 5; i++) ASSERT_TRUE(phone.press(kKeyVolumeDown));
    ASSERT_TRUE(phone.press(kKeyPower));
}

bool wait_ended(Phone& phone, double seconds) {
    const Deadline end(phone, seconds);
    while (phone.running()) {
        if (end.passed()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

// Power-off reaches the emulated phone, never the machine: the process ends.
TEST(PowerOff, EndsTheProgram) {
    Phone phone("default");
    ASSERT_TRUE(phone.boot());
    select_power_off(phone);
    ASSERT_TRUE(wait_ended(phone, 20));
    EXPECT_TRUE(phone.powered_off());
    EXPECT_EQ(static_cast<unsigned>(reboot_cmd(phone)), kPowerOffCmd);
    EXPECT_EQ(phone.exit_status(), 0);
}

// A refused power-off returns to the root menu and the program goes on.
TEST(PowerOff, RefusedReturnsToRootMenu) {
    Phone phone("reboot-refused");
    ASSERT_TRUE(phone.boot());
    select_power_off(phone);
    const Deadline end(phone, 20);
    while (reboot_cmd(phone) == 0 && !end.passed())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(static_cast<unsigned>(reboot_cmd(phone)), kPowerOffCmd);
    EXPECT_FALSE(phone.powered_off());
    EXPECT_TRUE(phone.wait_log("chosen_item", 10));
    EXPECT_TRUE(phone.wait_text("关闭手机", 10));
    EXPECT_TRUE(phone.running());
    // The menu still answers keys.
    ASSERT_TRUE(phone.press(kKeyVolumeDown));
    EXPECT_TRUE(phone.wait_log("chosen_item|HIGHLIGHT|ui_update_menu", 10));
}

// Standard error is split into log records and other lines; a restart keeps the root
// (and its database) and the program comes up again.
TEST(Phone, CapturesOutputAndRestartsOnTheSameRoot) {
    Phone phone("default");
    ASSERT_TRUE(phone.boot());
    ASSERT_TRUE(phone.wait_log("factory test start", 20));
    ASSERT_TRUE(phone.wait_text("手机单项测试", 20));
    for (const std::string& r : phone.log_records())
        EXPECT_NE(r.find(" : "), std::string::npos) << r;
    EXPECT_TRUE(phone.wait_other_line("framebuffer: fd", 20));
    EXPECT_FALSE(has_line(phone.other_lines(), "factory test start"));
    // wait_log consumes: the one start-up record does not match twice.
    EXPECT_FALSE(phone.wait_log("factory test start", 0.3));

    struct stat db;
    ASSERT_EQ(stat((phone.root() + "/productinfo/engtest.db").c_str(), &db), 0);
    ASSERT_TRUE(phone.restart());
    EXPECT_TRUE(phone.wait_log("factory test start", 20));
    EXPECT_TRUE(phone.wait_text("手机单项测试", 20));
    struct stat again;
    ASSERT_EQ(stat((phone.root() + "/productinfo/engtest.db").c_str(), &again), 0);
    EXPECT_EQ(db.st_ino, again.st_ino);
}

// exec runs a command inside the phone: the phone's paths, its status passed back.
TEST(Phone, ExecRunsInsideThePhone) {
    Phone phone("fb16");
    EXPECT_EQ(phone.exec({"/bin/sh", "-c", "test -f /dev/graphics/fb0 && test -d /productinfo"}),
              0);
    EXPECT_EQ(phone.exec({"/bin/sh", "-c", "exit 7"}), 7);
    EXPECT_NE(phone.exec({"/bin/sh", "-c", "touch /usr/phonesim-probe"}), 0);
    EXPECT_NE(phone.exec({"/no/such/command"}), 0);
}

struct ProductinfoCase {
    const char* mode;
    const char* check;  // shell test run inside the phone; must succeed
};

class ProductinfoModes : public ::testing::TestWithParam<ProductinfoCase> {};

TEST_P(ProductinfoModes, BoundAsTheProfileSays) {
    PhoneOptions options;
    options.overrides = {std::string("productinfo=") + GetParam().mode};
    Phone phone(options);
    EXPECT_EQ(phone.exec({"/bin/sh", "-c", GetParam().check}), 0) << GetParam().check;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ProductinfoModes,
    ::testing::Values(ProductinfoCase{"present", "touch /productinfo/x"},
                      ProductinfoCase{"missing", "! test -e /productinfo && ! mkdir /productinfo"},
                      ProductinfoCase{"readonly",
                                      "test -d /productinfo && ! touch /productinfo/x"}),
    [](const auto& info) { return test_name(info.param.mode); });

// Profiles: a base profile with overrides, files in the root, and clear errors.
TEST(Profile, BaseOverridesAndErrors) {
    Profile p;
    std::string error;
    ASSERT_TRUE(load_profile("fb16", {"xres=320", "reboot_refused=true"}, &p, &error)) << error;
    EXPECT_EQ(p.bits_per_pixel, 16);
    EXPECT_EQ(p.xres, 320);
    EXPECT_EQ(p.yres, 854);  // from the base
    EXPECT_TRUE(p.reboot_refused);
    EXPECT_FALSE(p.input.empty());
    EXPECT_EQ(profile_smem_len(p), 2L * 320 * 854 * 2);
    // One key of a section; the section's other keys stay the base's.
    ASSERT_TRUE(load_profile("default", {"bluetooth.devices=[]", "sysfs./sys/power/wake_lock=null"},
                             &p, &error))
        << error;
    EXPECT_EQ(p.raw["bluetooth"]["devices"], nlohmann::json::array());
    EXPECT_EQ(p.raw["bluetooth"]["address"], "02:76:6C:6D:72:B7");
    EXPECT_TRUE(p.raw["sysfs"]["/sys/power/wake_lock"].is_null());
    EXPECT_TRUE(p.raw["sysfs"].contains("/sys/power/wake_unlock"));

    const struct {
        std::vector<std::string> overrides;
        const char* message;
    } bad[] = {
        {{"bits_per_pixel=12"}, "bits_per_pixel"}, {{"xres=\"wide\""}, "xres"},
        {{"productinfo=gone"}, "productinfo"},     {{"noequals"}, "KEY=VALUE"},
        {{"files={\"a\": 1}"}, "contents"},        {{"arch=arm64"}, "arch"},
        {{"xres.wide=1"}, "no section"},           {{".devices=[]"}, "SECTION.KEY"},
        // A value that is no UTF-8 ended phone-sim when the profile was written into
        // the root.
        {{"name=\xff"}, "is not UTF-8 text"},     {{"wifi.\xc3(=1"}, "is not UTF-8 text"},
    };
    for (const auto& b : bad) {
        error.clear();
        EXPECT_FALSE(load_profile("default", b.overrides, &p, &error)) << b.message;
        EXPECT_NE(error.find(b.message), std::string::npos) << error;
    }
    EXPECT_FALSE(load_profile("no-such-profile", &p, &error));
    EXPECT_NE(error.find("no-such-profile"), std::string::npos) << error;

    // A file that is no JSON says where it goes wrong.
    const struct {
        const char* text;
        const char* where;
    } broken[] = {
        {"{\n  \"base\": \"default\",\n  \"xres\" 480\n}\n", "line 3, column 12: "},
        {"{\"base\": \"default\",\n\"xres\": 480,\n", "line 3, column 1: "},
        {"", "line 1, column 1: "},
        // Found by the profile fuzzer: an overflowing number ended phone-sim.
        {"{\"xres\": 11111111e111000000}", "number overflow parsing '11111111e111000000'"},
    };
    const std::string path = ::testing::TempDir() + "broken-profile.json";
    for (const auto& b : broken) {
        SCOPED_TRACE(b.text);
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(b.text, f);
        fclose(f);
        error.clear();
        EXPECT_FALSE(load_profile(path, &p, &error));
        EXPECT_NE(error.find(path + " is not valid JSON: " + b.where), std::string::npos) << error;
    }
    unlink(path.c_str());
}

// A key that no device reads is refused with its name and where it was set, so a typo
// cannot quietly test a healthy phone; every profile shipped uses known keys only.
TEST(Profile, KeysThatNothingReadsAreRefused) {
    std::vector<std::string> known;
    for (const auto& device : make_phone_devices())
        for (const std::string& k : device->profile_keys()) known.push_back(k);
    Profile p;
    std::string error;
    DIR* dir = opendir(profile_dir());
    ASSERT_NE(dir, nullptr);
    while (const dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        name.resize(name.size() - 5);
        ASSERT_TRUE(load_profile(name, &p, &error)) << error;
        EXPECT_TRUE(check_profile_keys(p, known, &error)) << name << ": " << error;
    }
    closedir(dir);

    const struct {
        std::vector<std::string> overrides;
        const char* message;
    } cases[] = {
        {{"headsett=mic"}, "unknown profile key \"headsett\" in --set headsett=mic"},
        {{"bluetooth.modul=1"}, "\"bluetooth.modul\" in --set bluetooth.modul=1 (the keys of "
                                "bluetooth: address, "},
        {{"gps={\"fixes\": 1, \"fixs\": 2}"}, "\"gps.fixs\" in --set gps="},
        {{"sysfs./sys/anything=1", "files={\"x\": \"y\"}"}, nullptr},  // maps take any key
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(load_profile("default", c.overrides, &p, &error)) << error;
        error.clear();
        EXPECT_EQ(check_profile_keys(p, known, &error), c.message == nullptr) << error;
        if (c.message) {
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
        }
    }

    // A key from a profile file is named with the file.
    const std::string path = ::testing::TempDir() + "typo-profile.json";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("{\"base\": \"default\", \"sdcrad\": \"none\"}", f);
    fclose(f);
    ASSERT_TRUE(load_profile(path, &p, &error)) << error;
    EXPECT_FALSE(check_profile_keys(p, known, &error));
    EXPECT_NE(error.find("\"sdcrad\" in profile " + path), std::string::npos) << error;
    unlink(path.c_str());
}

// A kept root keeps what is in it; the profile's files only fill in what is missing.
TEST(Profile, KeptRootKeepsItsFiles) {
    char dir[] = "/tmp/phonesim-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string root = std::string(dir) + "/root";
    {
        PhoneOptions o;
        o.root = root;
        o.overrides = {"files={\"productinfo/engtest.db\": \"garbage\", \"data/note\": \"one\"}"};
        Phone phone(o);
        EXPECT_EQ(phone.exec({"/bin/sh", "-c",
                              "grep -q garbage /productinfo/engtest.db && echo two > /data/note"}),
                  0);
    }
    {
        PhoneOptions o;
        o.root = root;
        o.overrides = {"files={\"data/note\": \"one\"}"};
        Phone phone(o);
        EXPECT_EQ(phone.exec({"/bin/sh", "-c",
                              "grep -q two /data/note && grep -q garbage /productinfo/engtest.db"}),
                  0);
    }
    remove_tree(dir);
}

// Files written into a root never leave it, whatever links the program left there: a
// link where phone-sim writes (the file or a directory above it) is replaced, never
// followed.
TEST(PhoneRoot, WritesStayInsideTheRoot) {
    char dir[] = "/tmp/phonesim-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string root = std::string(dir) + "/root";
    std::string outside = std::string(dir) + "/outside";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root + "/data").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/file").c_str(), (root + "/link").c_str()), 0);

    std::string error;
    EXPECT_TRUE(write_root_file(root, "/sys/class/x/value", "1\n", false, &error)) << error;
    for (const char* path : {"../outside/file", "a/../../outside/file", "/", ""})
        EXPECT_FALSE(write_root_file(root, path, "x", false, &error)) << path;
    struct stat st;
    for (const char* path : {"data/x", "link"}) {
        EXPECT_TRUE(write_root_file(root, path, "x", false, &error)) << path << ": " << error;
        EXPECT_EQ(lstat((root + "/" + path).c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    }
    EXPECT_NE(stat((outside + "/x").c_str(), &st), 0);
    EXPECT_NE(stat((outside + "/file").c_str(), &st), 0);
    remove_tree(dir);
}

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads a PNG as 0xRRGGBB pixels; width 0 when it cannot be read.
Image read_png(const std::string& path) {
    Image image;
    png_image png;
    memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return image;
    png.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> bytes(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, bytes.data(), 0, nullptr)) {
        png_image_free(&png);
        return image;
    }
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    for (size_t i = 0; i + 2 < bytes.size(); i += 3)
        image.rgb.push_back(static_cast<uint32_t>(bytes[i]) << 16 | bytes[i + 1] << 8 |
                            bytes[i + 2]);
    return image;
}

}  // namespace

// A boot writes every root file it owns; a file that holds those bytes already is left
// as it is (on a kept root most do), any other gets exactly the new bytes.
TEST(PhoneRoot, RewritesOnlyWhatDiffers) {
    char dir[] = "/tmp/phonesim-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string root = dir;
    std::string big(10000, 'x');
    std::string big_changed = big;
    big_changed[9000] = 'y';  // past the first block compared
    const struct {
        std::string contents;
        bool same;  // the same bytes as the write before
    } writes[] = {
        {"abc\n", false}, {"abc\n", true},  {"abd\n", false}, {"ab", false},
        {"abcdef", false}, {"", false},      {"", true},       {big, false},
        {big, true},       {big_changed, false}, {"abc\n", false},
    };
    struct stat before;
    std::string seed_error;
    ASSERT_TRUE(write_root_file(root, "sys/class/x/value", "seed", false, &seed_error)) << seed_error;
    for (const auto& w : writes) {
        SCOPED_TRACE(w.contents.substr(0, 8) + " (" + std::to_string(w.contents.size()) + " bytes)");
        ASSERT_EQ(stat((root + "/sys/class/x/value").c_str(), &before), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the clock's tick
        std::string error;
        ASSERT_TRUE(write_root_file(root, "sys/class/x/value", w.contents, false, &error)) << error;
        EXPECT_EQ(slurp(root + "/sys/class/x/value"), w.contents);
        struct stat after;
        ASSERT_EQ(stat((root + "/sys/class/x/value").c_str(), &after), 0);
        const bool untouched = after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                               after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
        EXPECT_EQ(untouched, w.same);
    }
    remove_tree(dir);
}

// The start-up script of the README, through the phone-sim command as a person runs it:
// the start-up records are echoed and the screenshot is the phone's screen.
TEST(PhoneSimCli, StartupScriptSavesTheScreen) {
    const std::string dir = ::testing::TempDir() + "phonesim_shot_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    const std::string script = dir + "/script", png = dir + "/out.png", err = dir + "/err";
    {
        std::ofstream f(script);
        f << "wait-log \"factory test start\" 20\nshot " << png << "\nquit\n";
    }
    const std::string phone_sim = FT_DRIVER_DIR "/../sim/phone-sim";
    const std::string cmd = "'" + phone_sim + "' --script '" + script + "' 2>'" + err + "'";
    const int status = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << cmd;
    EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(err).substr(0, 2000);
    const std::string echoed = slurp(err);
    EXPECT_NE(echoed.find(" D FACTORY : ==== factory test start ===="), std::string::npos)
        << echoed.substr(0, 2000);
    EXPECT_NE(echoed.find("phone stderr| framebuffer: fd"), std::string::npos);

    const Image shot = read_png(png);
    ASSERT_EQ(shot.width, 480);
    ASSERT_EQ(shot.height, 854);
    // Whether the shot caught the first frame or the root menu drawn right after it,
    // everything below the menu's rows is the background.
    EXPECT_EQ(first_other_pixel(shot, 9 * kRowHeight, shot.height, kBackground), "");
    for (const std::string& f : {script, png, err}) unlink(f.c_str());
    rmdir(dir.c_str());
}
