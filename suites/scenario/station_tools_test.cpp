// The phone's tools that a line station's script calls through Debian's adb client,
// each case on an adb server of its own: the boot and API-level properties, setprop,
// screencap of the page on display, the framebuffer's attributes, the kernel's name,
// the partitions, the input events' time stamps and a reboot from the shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/adb/server.h"
#include "host/phone.h"
#include "host/sandbox.h"
#include "host_shell.h"
#include "scenario.h"

namespace {

using phonesim::AdbServer;
using scenario::sh;
using scenario::ShellOutcome;
using namespace scenario;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

uint32_t word(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

class StationTools : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(boot(phone_));
        std::string error;
        ASSERT_TRUE(adbd_.start(0, &error)) << error;
        serial_ = "127.0.0.1:" + std::to_string(adbd_.port());
        server_ = std::to_string(scenario::free_port());  // each case's own adb server
        ASSERT_NE(adb_host("connect " + serial_).out.find("connected"), std::string::npos);
        ASSERT_EQ(adb("wait-for-device").status, 0);
        dir_ = sh("mktemp -d").out;
        dir_.pop_back();
    }
    void TearDown() override {
        adb_host("kill-server");
        adbd_.stop();
        sh("rm -rf " + dir_);
    }
    ShellOutcome adb_host(const std::string& args) { return sh("adb -P " + server_ + " " + args); }
    ShellOutcome adb(const std::string& args) { return adb_host("-s " + serial_ + " " + args); }

    Phone phone_;
    AdbServer adbd_{phone_};
    std::string serial_, server_, dir_;
};

TEST_F(StationTools, TheBootIsCompletedAndTheApiLevelIsTheReleases) {
    EXPECT_EQ(adb("shell getprop sys.boot_completed").out, "1\n");
    EXPECT_EQ(adb("shell getprop ro.build.version.release").out, "4.4.4\n");
    EXPECT_EQ(adb("shell getprop ro.build.version.sdk").out, "19\n");
}

// setprop holds until the next power-on; what a phone refuses stays as it was.
TEST_F(StationTools, SetpropUntilTheNextPowerOn) {
    const struct {
        std::string name, value;
        int status;
        std::string after;
    } cases[] = {
        {"vlmr.station", "line-7", 0, "line-7\n"},
        {"vlmr.station", "line-8", 0, "line-8\n"},  // the later set wins
        {"ro.hardware", "other", 1, "vlmr\n"},      // read-only, and set already
        {"vlmr.name.longer.than.thirty.one.bytes", "x", 1, "\n"},
        {"vlmr.long", std::string(92, 'v'), 1, "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ShellOutcome set = adb("shell setprop " + c.name + " " + c.value + " 2>&1");
        EXPECT_EQ(set.status, c.status) << set.out;
        if (c.status != 0) {
            EXPECT_EQ(set.out, "could not set property\n");
        }
        EXPECT_EQ(adb("shell getprop " + c.name).out, c.after);
    }
    // adb shell reboot is a power cycle: the set property goes, the boot completes again.
    adb("shell reboot");
    ASSERT_EQ(adb("wait-for-device").status, 0);
    ASSERT_TRUE(phone_.wait_text(kRootTitle, kBootWait));
    EXPECT_EQ(adb("shell getprop vlmr.station").out, "\n");
    EXPECT_EQ(adb("shell getprop sys.boot_completed").out, "1\n");
}

// screencap takes the page on display, raw or as PNG, to standard output or a file.
TEST_F(StationTools, ScreencapOfThePageOnDisplay) {
    ASSERT_TRUE(phone_.press(KEY_VOLUMEDOWN));  // the second page comes up
    ASSERT_TRUE(phone_.wait_text(3, "手机单项测试", kSelected, kWait));
    const phonesim::Image screen = phone_.screen();
    const std::string raw_path = dir_ + "/screen.raw";
    ASSERT_EQ(sh("adb -P " + server_ + " -s " + serial_ + " exec-out screencap > " + raw_path).status, 0);
    const std::string raw = read_file(raw_path);
    ASSERT_EQ(raw.size(), 12u + 480u * 854u * 4u);
    EXPECT_EQ(word(raw, 0), 480u);
    EXPECT_EQ(word(raw, 4), 854u);
    EXPECT_EQ(word(raw, 8), 1u);  // RGBA_8888
    size_t differ = 0;
    for (int y = 0; y < screen.height; y++)
        for (int x = 0; x < screen.width; x++) {
            const size_t at = 12 + (static_cast<size_t>(y) * 480 + x) * 4;
            const uint32_t rgb = static_cast<uint8_t>(raw[at]) << 16 |
                                 static_cast<uint8_t>(raw[at + 1]) << 8 |
                                 static_cast<uint8_t>(raw[at + 2]);
            differ += rgb != screen.at(x, y) || static_cast<uint8_t>(raw[at + 3]) != 0xFF;
        }
    EXPECT_EQ(differ, 0u);

    const std::string png_path = dir_ + "/a.png";
    ASSERT_EQ(sh("adb -P " + server_ + " -s " + serial_ + " exec-out screencap -p > " + png_path).status, 0);
    const std::string png = read_file(png_path);
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x01\xe0\0\0\x03\x56", 8));  // 480 x 854
    // To a file of the phone, the same picture.
    EXPECT_EQ(adb("shell screencap -p /data/shot.png").status, 0);
    EXPECT_EQ(adb("pull /data/shot.png " + dir_ + "/pulled.png").status, 0);
    EXPECT_EQ(read_file(dir_ + "/pulled.png"), png);
    EXPECT_EQ(adb("shell screencap -x 2>&1").out, "usage: screencap [-p] [FILENAME]\n");
}

// The card the panel shows inserted is mounted for every service, as vold keeps it.
TEST_F(StationTools, APushToTheCardLandsOnTheCardWhileOneIsInserted) {
    sh("echo line-7 > " + dir_ + "/note.txt");
    const struct {
        const char* card;
        bool takes;
    } cases[] = {{"insert", true}, {"readonly", false}, {"remove", false}, {"insert", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.card);
        ASSERT_TRUE(phone_.command(std::string("sdcard ") + c.card));
        adb("shell rm -f /sdcard/note.txt");
        const ShellOutcome push = adb("push " + dir_ + "/note.txt /sdcard/ 2>&1");
        EXPECT_EQ(push.status == 0, c.takes) << push.out;
        if (c.takes) {
            EXPECT_EQ(adb("shell cat /sdcard/note.txt").out, "line-7\n");
        }
        EXPECT_EQ(adb("shell df").out.find("/sdcard ") != std::string::npos, c.card != std::string("remove"));
    }
}

TEST_F(StationTools, TheKernelThePartitionsTheFramebufferAndTheEventTimes) {
    const struct {
        std::string command, out;
    } cases[] = {
        {"cat /sys/class/graphics/fb0/virtual_size", "480,1708\n"},
        {"cat /sys/class/graphics/fb0/bits_per_pixel", "32\n"},
        {"cat /sys/class/graphics/fb0/stride", "1920\n"},
        {"uname -r", "3.10.65-vlmr\n"},
        {"uname -m", "armv7l\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(adb("shell " + c.command).out, c.out) << c.command;
    // uname -a and /proc/version name one kernel: its release and its build.
    const std::string version = adb("shell cat /proc/version").out;
    const std::string all = adb("shell uname -a").out;
    EXPECT_EQ(all.rfind("Linux localhost 3.10.65-vlmr #1 SMP PREEMPT", 0), 0u) << all;
    EXPECT_NE(version.find(all.substr(all.find('#'), all.rfind(" armv7l") - all.find('#'))),
              std::string::npos)
        << all << version;

    // /system is read-only, as a phone mounts it; /data takes what a station writes.
    const ShellOutcome system = adb("shell 'touch /system/station 2>&1'");
    EXPECT_NE(system.status, 0);
    EXPECT_NE(system.out.find("Read-only file system"), std::string::npos) << system.out;
    EXPECT_EQ(adb("shell touch /data/station").status, 0);
    sh("echo line > " + dir_ + "/station.txt");
    const ShellOutcome push = adb("push " + dir_ + "/station.txt /system/station.txt 2>&1");
    EXPECT_NE(push.status, 0) << push.out;
    EXPECT_EQ(adb("push " + dir_ + "/station.txt /data/station.txt").status, 0);

    const std::string df = adb("shell df").out;
    for (const char* part : {"Filesystem", "/system ", "/data ", "/productinfo "})
        EXPECT_NE(df.find(part), std::string::npos) << part << df;
    EXPECT_EQ(df.find("/usr"), std::string::npos) << df;

    // getevent -t: seconds since boot, as the phone's uptime counts them.
    const std::string line =
        adb("shell 'getevent -t -c 2 /dev/input/event0 & sleep 1; sendevent /dev/input/event0 1 114 1; "
            "sendevent /dev/input/event0 0 0 0; wait; cat /proc/uptime'")
            .out;
    const size_t open = line.find('['), close = line.find(']');
    ASSERT_NE(close, std::string::npos) << line;
    const double stamp = atof(line.substr(open + 1, close - open - 1).c_str());
    const double uptime = atof(line.substr(line.rfind('\n', line.size() - 2) + 1).c_str());
    EXPECT_GT(stamp, 0);
    EXPECT_LE(stamp, uptime + 1) << line;
    EXPECT_GT(stamp, uptime - 30) << line;
    phone_.press(KEY_VOLUMEUP);
}

}  // namespace

// adb's services run in the phone's own process namespace: ps and pidof see the program
// (and not phone-sim), a service outlives a restart of it, and its kill ends the program
// as a crash would.
TEST_F(StationTools, PsPidofAndKillSeeTheProgram) {
    if (phonesim::sandbox_holder_command().empty())
        GTEST_SKIP() << "root without user namespaces: each sandbox keeps namespaces of its own";
    const std::string ps = adb("shell ps").out;
    EXPECT_EQ(ps.rfind("USER     PID   PPID", 0), 0u) << ps;
    EXPECT_NE(ps.find(" /system/bin/factorytest\n"), std::string::npos) << ps;
    EXPECT_EQ(ps.find("phone-sim"), std::string::npos) << ps;
    EXPECT_EQ(adb("shell ps factorytest").out.find("sh\n"), std::string::npos);
    EXPECT_EQ(adb("shell pidof nosuchprogram").status, 1);

    // A shell started before the program's restart is still there after it.
    const std::string before = adb("shell pidof factorytest").out;
    ASSERT_FALSE(before.empty());
    ShellOutcome across;
    std::thread shell([&] { across = adb("shell 'sleep 3; echo alive'"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(phone_.command("restart"));
    shell.join();
    EXPECT_EQ(across.status, 0);
    EXPECT_EQ(across.out, "alive\n");
    ASSERT_TRUE(wait_loaded(phone_, kBootWait));
    const std::string after = adb("shell pidof factorytest").out;
    ASSERT_FALSE(after.empty());
    EXPECT_NE(after, before);

    ASSERT_EQ(adb("shell kill " + after.substr(0, after.size() - 1)).status, 0);
    for (const Deadline end(phone_, 10); !end.passed() && phone_.running();)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(phone_.running());
}

// The interactive shell's terminal is one the phone can name, as on a phone; without one
// the shell has none.
TEST_F(StationTools, TheInteractiveShellHasATerminal) {
    const std::string tty = adb("shell -tt tty").out;
    EXPECT_EQ(tty.rfind("/dev/pts/", 0), 0u) << tty;
    EXPECT_EQ(adb("shell tty").out, "not a tty\n");
}
