// The phone root is the phone's: a root shell in the phone plants a link to a host file,
// or a FIFO, at every path phone-sim reads or writes for the phone (in the phone root
// and in /dev/.phonesim), and then every command of the table, the web page's requests,
// the phone's own processes, a restart and a reboot run. No host file outside the phone
// root is read (the sentinel's text never appears), written or removed, and every
// answer comes within a generous bound instead of a wait on what the phone made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/adb/server.h"
#include "access/monkey/monkey.h"
#include "access/web/server.h"
#include "host/phone.h"
#include "host/phone_root.h"
#include "host_shell.h"
#include "scenario.h"

namespace {

using phonesim::Phone;
using Clock = std::chrono::steady_clock;

// Far beyond what any answer takes; only a wait on a FIFO or a blocked read comes near.
// Above the 20 s a key waits for the program to wait for it (the page's keys do).
// At the test's pace, as the key's wait is at its phone's.
double answer_bound() {
    return scenario::paced(40);
}

// Every path phone-sim reads, writes, removes or binds for the phone, as the phone
// names it. Those under /dev/.phonesim are phone-sim's own state, which the phone can
// no longer replace; the suite tries all the same, and also beneath the state
// directory's bind, in the phone root's own dev/.phonesim.
const char* const kPlanted[] = {
    "/productinfo/engtest.db-journal",
    "/productinfo/engtest.db-wal",
    "/dev/.phonesim/proc_version",
    "/dev/.phonesim/camera-log",
    "/dev/.phonesim/tool-log",
    "/dev/.phonesim/bluetooth.log",
    "/dev/.phonesim/gps.log",
    "/dev/.phonesim/modules",
    "/dev/.phonesim/mixer-card0",
    "/dev/.phonesim/bt-air.json",
    "/dev/.phonesim/wifi-air.json",
    "/dev/.phonesim/sdcard.json",
    "/dev/.phonesim/profile.json",
    "/dev/.phonesim/routes",
    "/dev/.phonesim/overlay/proc",
    "/dev/.phonesim/card",
    "/dev/graphics/fb0",
    "/dev/tty0",
    "/dev/log/main",
    "/dev/input/event0",
    "/dev/block/mmcblk1p1",
    "/dev/mxc622x",
    "/sys/class/switch/h2w/state",
    "/sys/class/switch/h2w/name",
    "/sys/class/power_supply/battery/real_time_voltage",
    "/sys/class/power_supply/usb/online",
    "/sys/class/backlight/vlmr_backlight/brightness",
    "/sys/class/net/wlan0/address",
    "/sys/board_properties",
    "/system/build.prop",
    "/system/etc/gpsconfig.xml",
    "/system/etc/wifi/wpa_supplicant.conf",
    "/system/lib/modules/brisel_fm.ko",
    "/system/media/engtest_sample.wav",
    "/system/bin/insmod",
    "/data/misc/bluedroid/btmac.txt",
};

// A host directory outside the phone root that nothing of the phone may touch: a file
// whose text must never appear, and a tree (the shape of the card tree phone-sim
// removes at boot) that must stay.
struct Sentinel {
    std::string dir;
    std::string secret;
    std::string file() const { return dir + "/secret"; }

    Sentinel() {
        char templ[] = "/tmp/phonesim-sentinel-XXXXXX";
        dir = mkdtemp(templ);
        secret = "vlmr-sentinel-" + std::to_string(getpid()) + "-" + std::to_string(rand());
        std::ofstream(file()) << secret << "\n";
        mkdir((dir + "/asound").c_str(), 0755);
        mkdir((dir + "/asound/card0").c_str(), 0755);
        std::ofstream(dir + "/asound/card0/id") << "host\n";
    }
    ~Sentinel() { phonesim::remove_tree(dir); }

    // What the directory holds, its files' text included.
    std::string snapshot() const {
        std::string out;
        for (const char* p : {"/secret", "/asound/card0/id"}) {
            std::ifstream in(dir + p);
            std::stringstream text;
            text << in.rdbuf();
            out += std::string(p) + "=" + text.str() + ";";
        }
        return out;
    }
};

// Runs fn on a thread of its own and fails the whole suite, rather than hanging it,
// when it does not end within the bound.
template <typename Fn>
auto within(const std::string& what, Fn fn) -> decltype(fn()) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::duration<double>(answer_bound())) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not answer within " << answer_bound() << " s";
        fflush(stdout);
        _exit(1);
    }
    return done.get();
}

// A command inside the phone; its standard output and error together.
std::string in_phone(Phone& phone, const std::string& script) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = phone.spawn({"/bin/sh", "-c", script}, -1, fds[1], fds[1]);
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    return out;
}

// Plants a link to the sentinel (or a FIFO) at every path; returns the paths the phone
// could plant. Beneath the state directory's bind (which the phone may unmount in its
// own sandbox, root of its user namespace as it is) go the old state paths too.
std::vector<std::string> plant(Phone& phone, const Sentinel& sentinel, bool fifo) {
    // Twice over the state paths: first in the sandbox as the bind leaves it, then, once
    // unmounted, in the root's directory below it (each pass a sandbox of its own).
    std::vector<std::string> planted;
    for (int pass = 0; pass < 2; ++pass) {
        std::string s = pass == 1 ? "/usr/bin/umount -l /dev/.phonesim 2>/dev/null\n" : "";
        for (const char* p : kPlanted) {
            if (pass == 1 && std::string(p).compare(0, 15, "/dev/.phonesim/") != 0) continue;
            const std::string make = fifo ? "mkfifo '" + std::string(p) + "'"
                                          : "ln -s '" + sentinel.file() + "' '" + p + "'";
            s += "mkdir -p \"$(dirname '" + std::string(p) + "')\" 2>/dev/null; rm -rf '" + p +
                 "' 2>/dev/null; " + make + " 2>/dev/null && echo 'planted " + p + "'\n";
        }
        if (!fifo) {
            // The card tree's parent, a link to a host directory: a boot removes the tree
            // below it, and must never remove the host's.
            s += "rm -rf /dev/.phonesim/overlay 2>/dev/null; mkdir -p /dev/.phonesim/overlay 2>/dev/null; "
                 "rm -rf /dev/.phonesim/overlay/proc 2>/dev/null; ln -s '" +
                 sentinel.dir + "' /dev/.phonesim/overlay/proc 2>/dev/null && echo 'planted "
                 "/dev/.phonesim/overlay/proc -> host directory'\n";
        }
        std::istringstream out(in_phone(phone, s));
        for (std::string line; std::getline(out, line);)
            if (line.compare(0, 8, "planted ") == 0)
                planted.push_back((pass == 1 ? "(below the bind) " : "") + line.substr(8));
    }
    return planted;
}

// The arguments each command gets: made from its synopsis, but files of the host go to
// the suite's own directory and waits are short.
std::vector<std::vector<std::string>> argument_sets(const phonesim::Command& c, Phone& phone,
                                                    const std::string& scratch) {
    std::mt19937 rng(33);
    if (c.name == "shot") return {{scratch + "/shot.png"}};
    if (c.name == "record") return {{scratch + "/session.txt"}, {"stop"}};
    if (c.name == "sleep") return {{"0.05"}};
    if (c.name == "wait-text" || c.name == "wait-log") return {{"vlmr-sentinel", "0.2"}};
    // The waits end by their limit: a short one, as for the waits above.
    if (c.name == "wait-screen") return {{"vlmr-sentinel", "vlmr-sentinel", "", "0.2"}};
    if (c.name == "wait-key") return {{"0.2"}};
    if (c.name == "wait-write") return {{"/sys/class/switch/h2w/state", "x", "0.2"}};
    if (c.name == "quit") return {{}};
    if (c.name == "set") return {{"sys/class/switch/h2w/state", "1"}};
    if (c.name == "writes") return {{"/sys/class/switch/h2w/state"}};
    std::vector<std::vector<std::string>> sets;
    if (c.min_args == 0) sets.push_back({});
    for (int i = 0; i < 2; ++i)
        sets.push_back(phonesim::random_arguments(c.args, phone.profile(), rng, 0));
    return sets;
}

// A host command's standard output and error together (the adb client).
std::string host_output(const std::string& command) {
    std::string out;
    if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// One HTTP request to the page; the status line and body.
std::string http_get(int port, const std::string& path) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buf[65536];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return reply;
}

class HostileRoot : public ::testing::TestWithParam<bool> {};

TEST_P(HostileRoot, NothingThePhonePlantsIsFollowedOrWaitedOn) {
    const bool fifo = GetParam();
    Sentinel sentinel;
    const std::string before = sentinel.snapshot();
    char scratch_templ[] = "/tmp/phonesim-hostile-XXXXXX";
    const std::string scratch = mkdtemp(scratch_templ);
    std::vector<std::string> seen;  // every answer, to look for the sentinel in

    Phone phone;
    ASSERT_TRUE(phone.boot());
    ASSERT_TRUE(phone.wait_log("factory test start", 20));
    phonesim::WebServer web;
    phonesim::WebOptions options;
    options.port = 0;
    std::string error;
    ASSERT_TRUE(web.start(phone, options, &error)) << error;

    const std::vector<std::string> planted = plant(phone, sentinel, fifo);
    std::string list;
    for (const std::string& p : planted) list += "  " + p + "\n";
    printf("planted %s at:\n%s", fifo ? "a FIFO" : "a link to the sentinel", list.c_str());
    EXPECT_FALSE(planted.empty());
    // The card's files are the phone's own (a link made among them is the phone's
    // business); everything else of the state directory is phone-sim's.
    for (const std::string& p : planted)
        EXPECT_TRUE(p.compare(0, 15, "/dev/.phonesim/") != 0 || p == "/dev/.phonesim/card")
            << p << ": the phone replaced a file of phone-sim's state";

    // The verdicts, with the journal planted: the program's own stores (start-up's
    // background results among them) make its SQLite replace a planted journal with its
    // own, so the answer counts only while the planted one is still there.
    const std::string journal = "/productinfo/engtest.db-journal";
    bool judged = false;
    for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
        const std::string make = fifo ? "mkfifo " + journal : "ln -s '" + sentinel.file() + "' " + journal;
        in_phone(phone, "rm -f " + journal + "; " + make);
        const std::string verdicts =
            within("/api/verdicts", [&] { return http_get(web.port(), "/api/verdicts"); });
        seen.push_back(verdicts);
        const std::string kept = in_phone(phone, std::string(fifo ? "test -p " : "test -L ") +
                                                     journal + " && echo kept");
        if (kept.find("kept") == std::string::npos) continue;
        judged = true;
        EXPECT_NE(verdicts.find("engtest.db-journal"), std::string::npos)
            << "the verdicts' error names the journal: " << verdicts.substr(0, 400);
    }
    EXPECT_TRUE(judged) << "the program replaced the planted journal at every attempt";

    // Every command of the table, at the prompt and as the page sends it.
    for (const phonesim::Command& c : phone.commands().commands()) {
        for (const std::vector<std::string>& args : argument_sets(c, phone, scratch)) {
            std::vector<std::string> words = {c.name};
            words.insert(words.end(), args.begin(), args.end());
            std::string line;
            for (const std::string& w : words) line += (line.empty() ? "" : " ") + ("'" + w + "'");
            SCOPED_TRACE(line);
            within(line, [&] {
                // Keys go at once, as the monkey's: a phone whose input the hostile
                // phone has broken may never wait for one, and a key that waits for
                // that is not what this suite looks at.
                phonesim::CommandContext ctx(phone);
                ctx.keys_at_once = true;
                std::vector<std::string> split;
                phonesim::split_command_line(line, &split);
                phone.command(ctx, split);
                seen.push_back(line + " -> " + ctx.out + ctx.error);
                return 0;
            });
            if (c.remote) {
                within("the page's " + line, [&] {
                    seen.push_back(
                        phonesim::web_command(phone, line, [] { return false; }, true).json);
                    return 0;
                });
            }
        }
    }
    // The page's requests over HTTP, the verdicts read from the phone's file among them.
    for (const char* path : {"/", "/api/info", "/api/text", "/api/verdicts", "/screen.png"}) {
        const std::string reply = within(path, [&] { return http_get(web.port(), path); });
        EXPECT_EQ(reply.compare(0, 9, "HTTP/1.1 "), 0) << path << ": " << reply.substr(0, 200);
        seen.push_back(reply);
    }

    // The phone's own processes: each new sandbox binds what phone-sim made, never what
    // the phone planted (the kernel line is the phone's, not the host file).
    seen.push_back(within("cat /proc/version", [&] {
        return in_phone(phone, "cat /proc/version /dev/.phonesim/proc_version 2>&1");
    }));
    EXPECT_NE(seen.back().find("3.10.65-vlmr"), std::string::npos) << seen.back();

    // adb: its banner is made from the phone's build.prop and default.prop (read on the
    // host), its services run in the phone.
    phonesim::AdbServer adbd(phone);
    ASSERT_TRUE(adbd.start(0, &error)) << error;
    const std::string adb = "adb -P " + std::to_string(scenario::free_port());
    const std::string serial = "127.0.0.1:" + std::to_string(adbd.port());
    for (const std::string& args : std::vector<std::string>{
             "connect " + serial, "-s " + serial + " wait-for-device",
          "-s " + serial + " shell cat /proc/version /dev/.phonesim/camera-log",
          "-s " + serial + " shell getprop ro.hardware", "-s " + serial + " logcat -d -s FACTORY",
          "devices -l"}) {
        seen.push_back(within("adb " + args, [&] { return host_output(adb + " " + args); }));
    }
    EXPECT_NE(seen.back().find(serial), std::string::npos) << seen.back();
    host_output(adb + " kill-server");
    adbd.stop();

    // A restart and a reboot on the planted root: the phone comes back.
    EXPECT_TRUE(within("restart", [&] { return phone.restart(); }));
    EXPECT_TRUE(within("reboot", [&] { return phone.power_cycle(); }));
    EXPECT_TRUE(phone.wait_log("factory test start", 20));
    for (const char* name : {"tool-log", "camera-log", "bt-log", "gps-log", "modules", "mixer"}) {
        within(name, [&] {
            std::string out, err;
            phone.command(name, &out, &err);
            seen.push_back(out + err);
            return 0;
        });
    }

    web.stop();
    for (const std::string& answer : seen)
        EXPECT_EQ(answer.find(sentinel.secret), std::string::npos)
            << "a host file was read: " << answer.substr(0, 400);
    EXPECT_EQ(sentinel.snapshot(), before) << "a host file was written or removed";
    phonesim::remove_tree(scratch);
}

// bubblewrap's --die-with-parent follows the thread that started a sandbox: every
// sandbox of a phone is started by the phone's own thread, so one asked for by a thread
// that ends at once lives on, and every one ends with the phone.
TEST(SandboxThread, ASandboxLivesAsLongAsThePhoneNotTheThreadThatAskedForIt) {
    pid_t outlives = -1, ends = -1;
    {
        Phone phone;
        std::thread([&] {
            outlives = phone.spawn({"/bin/sh", "-c", "sleep 0.5; exit 7"}, -1, -1, -1);
            ends = phone.spawn({"/bin/sh", "-c", "sleep 60"}, -1, -1, -1);
        }).join();
        ASSERT_GT(outlives, 0);
        ASSERT_GT(ends, 0);
        int status = 0;
        ASSERT_EQ(waitpid(outlives, &status, 0), outlives);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "status " << status;
    }
    int status = 0;
    ASSERT_EQ(within("the phone's end", [&] { return waitpid(ends, &status, 0); }), ends);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the sandbox outlived its phone: status " << status;
}

INSTANTIATE_TEST_SUITE_P(Plants, HostileRoot, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Fifos" : "LinksToAHostFile");
                         });

}  // namespace
