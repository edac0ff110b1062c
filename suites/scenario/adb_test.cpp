// The emulated phone driven with Debian's adb client, as a line station drives a phone:
// each case starts an adb server of its own on a free port (a developer's own server is
// left alone) and stops it at the end.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/adb/packet.h"
#include "access/adb/server.h"
#include "driver_path.h"
#include "host/phone.h"
#include "host_shell.h"
#include "scenario.h"

namespace {

using phonesim::AdbServer;
using namespace scenario;

constexpr double kRunWait = 60;  // the longest any one adb command may take

struct Outcome {
    int status = -1;  // -1: it did not end in time
    std::string out, err;
};

// Runs argv with stdin_text as its standard input; ends it after `seconds`.
Outcome run(const std::vector<std::string>& argv, const std::string& stdin_text = "",
            double seconds = kRunWait) {
    Outcome r;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return r;
    }
    signal(SIGPIPE, SIG_IGN);
    if (!stdin_text.empty()) {
        ssize_t unused = write(in[1], stdin_text.data(), stdin_text.size());
        (void)unused;
    }
    close(in[1]);
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(paced(seconds));
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0) break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
            } else {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string host_temp_dir() {
    char templ[] = "/tmp/adb-test-XXXXXX";
    return mkdtemp(templ);
}

// A booted phone with its adb endpoint, and an adb server of this case's own that has
// connected to it.
class AdbPhone : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(boot(phone_));
        std::string error;
        ASSERT_TRUE(adbd_.start(0, &error)) << error;
        serial_ = "127.0.0.1:" + std::to_string(adbd_.port());
        server_port_ = std::to_string(free_port());
        Outcome c = adb_host({"connect", serial_});
        ASSERT_NE(c.out.find("connected to " + serial_), std::string::npos) << c.out << c.err;
        ASSERT_EQ(adb({"wait-for-device"}).status, 0);
        dir_ = host_temp_dir();
    }
    void TearDown() override {
        if (HasFailure() && getenv("ADB_TEST_LOG"))
            for (const std::string& r : phone_.log_records()) fprintf(stderr, "%s\n", r.c_str());
        adb_host({"kill-server"});
        adbd_.stop();
        run({"rm", "-rf", dir_});
    }
    // The client's own commands, and those for this phone.
    Outcome adb_host(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"adb", "-P", server_port_});
        return run(args, input);
    }
    Outcome adb(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"-s", serial_});
        return adb_host(args, input);
    }
    std::vector<std::string> adb_argv(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"adb", "-P", server_port_, "-s", serial_};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    Phone phone_;
    AdbServer adbd_{phone_};
    std::string serial_, server_port_, dir_;
};

TEST_F(AdbPhone, ConnectsAsThePhoneOfItsProfileWithItsProperties) {
    Outcome devices = adb_host({"devices", "-l"});
    EXPECT_NE(devices.out.find(serial_ + " "), std::string::npos) << devices.out;
    EXPECT_NE(devices.out.find(" device product:velmora model:Velmora_V1 device:vlmr"),
              std::string::npos)
        << devices.out;
    EXPECT_EQ(adb({"get-state"}).out, "device\n");
    EXPECT_EQ(adb({"shell", "getprop", "ro.serialno"}).out, "VLMR0A1B2C3D\n");
    EXPECT_EQ(adb({"shell", "getprop", "ro.hardware"}).out, "vlmr\n");
    EXPECT_EQ(adb({"shell", "getprop", "no.such.property", "fallback"}).out, "fallback\n");
    Outcome all = adb({"shell", "getprop"});
    EXPECT_NE(all.out.find("[ro.product.model]: [Velmora V1]\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("[ro.debuggable]: [1]\n"), std::string::npos) << all.out;
    EXPECT_EQ(adb({"root"}).out, "adbd is already running as root\n");
}

TEST_F(AdbPhone, ShellGivesTheStatusAndBothStreamsApart) {
    const struct {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out, err;
    } cases[] = {
        {{"shell", "exit 7"}, "", 7, "", ""},
        {{"shell", "echo out; echo err >&2; exit 3"}, "", 3, "out\n", "err\n"},
        // The command's input is the client's, to its end.
        {{"shell", "tr a-z A-Z"}, "station 4\n", 0, "STATION 4\n", ""},
        // No command: the shell reads its commands from the input.
        {{"shell"}, "echo $((6 * 7))\nexit 5\n", 5, "42\n", ""},
        // The phone's own tree, and its processes in the phone's sandbox.
        {{"shell", "cat /proc/version | cut -d' ' -f3"}, "", 0, "3.10.65-vlmr\n", ""},
        {{"shell", "no-such-tool"}, "", 127, "", "sh: 1: no-such-tool: not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Outcome r = adb(c.args, c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // A large output arrives whole, over many messages.
    Outcome big = adb({"shell", "head -c 3000000 /dev/zero | tr '\\0' x"});
    EXPECT_EQ(big.status, 0);
    EXPECT_EQ(big.out, std::string(3000000, 'x'));
}

// adb shell on a terminal: the client's window size reaches the phone's terminal, what
// is typed is echoed, and the shell's status is the client's.
TEST_F(AdbPhone, InteractiveShellOnATerminal) {
    std::vector<std::string> argv = adb_argv({"shell"});
    // Made before the fork: the child of a process with threads only calls exec.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    winsize ws{};
    ws.ws_row = 41;
    ws.ws_col = 103;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execvp(args[0], args.data());
        _exit(127);
    }
    std::string seen;
    auto read_until = [&](const std::string& what) {
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(paced(kWait));
        while (seen.find(what) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[1024];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<size_t>(n));
        }
        return seen.find(what) != std::string::npos;
    };
    ASSERT_TRUE(read_until("# ")) << "no prompt: " << seen;
    const std::string typed = "stty size; test -t 0 && echo on-a-tty\r";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    EXPECT_TRUE(read_until("41 103\r\non-a-tty")) << seen;
    EXPECT_NE(seen.find("stty size"), std::string::npos) << "the terminal echoes what is typed";
    const std::string bye = "exit 4\r";
    ASSERT_EQ(write(master, bye.data(), bye.size()), static_cast<ssize_t>(bye.size()));
    read_until("\x01");  // to the end: the client ends with the shell
    int st = 0;
    waitpid(pid, &st, 0);
    close(master);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 4) << seen;
}

TEST_F(AdbPhone, PushAndPullFilesAndDirectoriesWithModeAndTime) {
    // One file, with an odd mode and an old time, both of which the phone keeps.
    const std::string file = dir_ + "/line.cfg";
    std::string contents;
    for (int i = 0; i < 100000; i++) contents += static_cast<char>(i * 7 % 251);
    write_file(file, contents);
    chmod(file.c_str(), 0640);
    timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    utimensat(AT_FDCWD, file.c_str(), times, 0);
    Outcome push = adb({"push", file, "/data/local/tmp/line.cfg"});
    ASSERT_EQ(push.status, 0) << push.err;
    EXPECT_EQ(adb({"shell", "stat -c '%a %Y %s' /data/local/tmp/line.cfg"}).out,
              "640 1700000000 100000\n");
    Outcome pull = adb({"pull", "-a", "/data/local/tmp/line.cfg", dir_ + "/back.cfg"});
    ASSERT_EQ(pull.status, 0) << pull.err;
    EXPECT_EQ(read_file(dir_ + "/back.cfg"), contents);
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/back.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);
    // A directory, recursively, and back.
    mkdir((dir_ + "/station").c_str(), 0755);
    mkdir((dir_ + "/station/deep").c_str(), 0755);
    write_file(dir_ + "/station/a.txt", "first\n");
    write_file(dir_ + "/station/deep/b.txt", "second\n");
    push = adb({"push", dir_ + "/station", "/sdcard/../data/station"});
    ASSERT_EQ(push.status, 0) << push.err;
    EXPECT_EQ(adb({"shell", "cat /data/station/a.txt /data/station/deep/b.txt"}).out,
              "first\nsecond\n");
    pull = adb({"pull", "/data/station", dir_ + "/again"});
    ASSERT_EQ(pull.status, 0) << pull.err;
    EXPECT_EQ(read_file(dir_ + "/again/a.txt"), "first\n");
    EXPECT_EQ(read_file(dir_ + "/again/deep/b.txt"), "second\n");
    // adb ls: the entries with their mode and size.
    Outcome ls = adb({"ls", "/data/station"});
    EXPECT_NE(ls.out.find("000081a4 00000006 "), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find(" a.txt\n"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find(" deep\n"), std::string::npos) << ls.out;
    // A push that cannot be done says so and changes nothing: the old file stays whole.
    adb({"shell", "echo kept > /data/kept; mkdir -p /data/adir"});
    write_file(dir_ + "/new", "new\n");
    Outcome bad = adb({"push", dir_ + "/new", "/data/kept/under"});
    EXPECT_NE(bad.status, 0);
    EXPECT_NE((bad.out + bad.err).find("Not a directory"), std::string::npos) << bad.out << bad.err;
    bad = adb({"push", dir_ + "/new", "/data/adir"});  // a directory's name: the file goes in it
    EXPECT_EQ(bad.status, 0) << bad.err;
    EXPECT_EQ(adb({"shell", "cat /data/kept /data/adir/new"}).out, "kept\nnew\n");
    Outcome missing = adb({"pull", "/data/no-such-file", dir_ + "/x"});
    EXPECT_NE(missing.status, 0);
    EXPECT_NE((missing.out + missing.err).find("No such file or directory"), std::string::npos)
        << missing.out << missing.err;
}

TEST_F(AdbPhone, PulledResultDatabaseHoldsTheVerdicts) {
    ASSERT_TRUE(open_single_test(phone_, kSdcardTest));
    // The card test ends by itself and stores its verdict.
    ASSERT_TRUE(test_ended(phone_, kSdcardTest, 2));
    Outcome pull = adb({"pull", "/productinfo/engtest.db", dir_ + "/engtest.db"});
    ASSERT_EQ(pull.status, 0) << pull.err;
    Outcome q = run({"sqlite3", "-batch", dir_ + "/engtest.db",
                     "SELECT name || '=' || value FROM factorytest WHERE value != 0 ORDER BY id; "
                     "SELECT count(*) FROM factorytest;"});
    EXPECT_EQ(q.out, "TEST_SDCARD=2\n15\n") << q.err;
}

TEST_F(AdbPhone, LogcatFiltersFormatsClearsAndFollows) {
    // The start-up's records are there from power-on.
    Outcome all = adb({"logcat", "-d"});
    EXPECT_NE(all.out.find(" D FACTORY : ==== factory test start ===="), std::string::npos)
        << all.out;
    Outcome brief = adb({"logcat", "-d", "-v", "brief", "-s", "RODEX"});
    ASSERT_FALSE(brief.out.empty());
    std::istringstream lines(brief.out);
    for (std::string line; std::getline(lines, line);) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.compare(0, 8, "D/RODEX "), 0);
    }
    // Only what is at least as grave as the filter says: the start-up logs nothing
    // above debug under FACTORY.
    EXPECT_EQ(adb({"shell", "logcat -d FACTORY:W '*:S' | wc -l"}).out, "0\n");
    EXPECT_EQ(adb({"logcat", "-d", "-s", "FACTORY:D"}).out.find("RODEX"), std::string::npos);
    Outcome bad = adb({"logcat", "-d", "-v", "nonsense"});
    EXPECT_NE(bad.status, 0);
    // -c empties the log; then a followed logcat shows what comes, as it comes.
    EXPECT_EQ(adb({"logcat", "-c"}).status, 0);
    // (The GPS module's rounds may log again at once.)
    EXPECT_EQ(adb({"logcat", "-d"}).out.find("factory test start"), std::string::npos);
    // The follower's output goes to a file, read as it grows.
    const std::string followed = dir_ + "/followed.txt";
    std::vector<std::string> argv = adb_argv({"logcat", "-s", "FACTORY"});
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, followed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t follower = -1;
    ASSERT_EQ(posix_spawnp(&follower, args[0], &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Keys until the followed log shows one: the follower may come up after a press.
    bool seen = false;
    for (int i = 0; i < 10 * static_cast<int>(kWait) && !seen; i++) {
        ASSERT_TRUE(phone_.press(KEY_VOLUMEDOWN));
        ASSERT_TRUE(phone_.wait_log("^HIGHLIGHT_DOWN$", kWait));
        for (int j = 0; j < 10 && !seen; j++) {
            seen = read_file(followed).find("HIGHLIGHT_DOWN") != std::string::npos;
            if (!seen) usleep(10000);
        }
    }
    // The client goes, as an operator's Ctrl-C ends it; the phone's logcat goes with it.
    kill(follower, SIGINT);
    waitpid(follower, nullptr, 0);
    const std::string out = read_file(followed);
    EXPECT_TRUE(seen) << out;
    EXPECT_EQ(out.find("factory test start"), std::string::npos) << "cleared before: " << out;
}

TEST_F(AdbPhone, SendeventMovesTheRootMenuAndGeteventSeesTheDevices) {
    Outcome p = adb({"shell", "getevent", "-p"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.out.find("add device 1: /dev/input/event0\n"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("  name:     \"vlmr-keys\"\n  version:  1.0.1\n  events:\n"
                         "    KEY (0001): 0072  0073  0074  008b  009e  00ac \n"),
              std::string::npos)
        << p.out;
    EXPECT_NE(p.out.find("  name:     \"focaltech_ts\""), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("0035  : value 0, min 0, max 479, fuzz 0, flat 0, resolution 0"),
              std::string::npos)
        << p.out;
    Outcome labelled = adb({"shell", "getevent", "-lp", "/dev/input/event1"});
    EXPECT_NE(labelled.out.find("ABS_MT_POSITION_Y    : value 0, min 0, max 853"),
              std::string::npos)
        << labelled.out;

    // A key pressed with sendevent, a frame at a time, as the hardware sends it.
    const size_t first = phone_.log_records().size();
    for (const char* ev : {"1 114 1", "0 0 0", "1 114 0", "0 0 0"}) {
        Outcome r = adb({"shell", std::string("sendevent /dev/input/event0 ") + ev});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_TRUE(phone_.wait_log("^HIGHLIGHT_DOWN$", kWait));
    EXPECT_EQ(log_count(phone_, "^device_handle_key", first), 1);
    EXPECT_TRUE(root_menu_on(phone_, 1));
    Outcome bad = adb({"shell", "sendevent /dev/input/event0 1 x 1"});
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(adb({"shell", "sendevent /dev/input/event9 1 114 1"}).status, 0);

    // getevent streams what the devices send the program: here a key the program does
    // not use, sent until getevent has it. The phone's getevent is a host program, and
    // an ARM phone's event devices answer every reader in the 32-bit layout.
    if (driver_arm32()) return;
    Outcome seen =
        adb({"shell",
             "getevent -l -c 2 /dev/input/event0 > /tmp/ev & "
             "n=0; until grep -q SYN_REPORT /tmp/ev 2>/dev/null || [ $n -ge 300 ]; do "
             "sendevent /dev/input/event0 1 212 1; sendevent /dev/input/event0 0 0 0; "
             "n=$((n + 1)); done; "
             "[ $n -lt 300 ] || { echo \"300 keys sent, getevent has not ended\" >&2; kill $!; }; "
             "wait; grep -v '^ \\|^add' /tmp/ev; echo; cat /tmp/ev"});
    const std::string events = seen.out.substr(0, seen.out.find("\n\n") + 1);
    EXPECT_EQ(events,
              "EV_KEY       KEY_CAMERA           DOWN\n"
              "EV_SYN       SYN_REPORT           00000000\n")
        << "status " << seen.status << ", getevent wrote:\n"
        << seen.out << seen.err;
}

TEST_F(AdbPhone, NoHostFileOutsideThePhoneCanBeRead) {
    const std::string secret = dir_ + "/secret.txt";
    write_file(secret, "host only\n");
    ASSERT_EQ(adb({"shell", "ln -s " + secret + " /data/to-host; ln -s ../../../../.." + secret +
                                " /data/up-host"})
                  .status,
              0);
    for (const std::string& path : {secret, std::string("/data/to-host"),
                                    std::string("/data/up-host"), "/data/../../.." + secret}) {
        SCOPED_TRACE(path);
        Outcome pull = adb({"pull", path, dir_ + "/got"});
        EXPECT_NE(pull.status, 0);
        EXPECT_EQ(access((dir_ + "/got").c_str(), F_OK), -1);
        Outcome cat = adb({"shell", "cat " + path});
        EXPECT_NE(cat.status, 0);
        EXPECT_EQ(cat.out.find("host only"), std::string::npos);
    }
    // A push never lands outside the phone either.
    write_file(dir_ + "/payload", "x\n");
    adb({"push", dir_ + "/payload", dir_ + "/landed"});
    EXPECT_EQ(access((dir_ + "/landed").c_str(), F_OK), -1);
}

// A client of the first protocol version checks every payload's sum, so it gets one on
// every message; a later client checks none, so the phone sums only its CNXN for it.
TEST_F(AdbPhone, PayloadsAreSummedOnlyForAClientThatChecks) {
    namespace wire = phonesim::adb;
    for (const uint32_t version : {wire::kVersionMin, wire::kVersion}) {
        SCOPED_TRACE(version);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(adbd_.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const timeval tv = paced_timeval(kWait);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const std::string out =
            wire::encode_message(wire::kCnxn, version, wire::kMaxPayload, "host::\0") +
            wire::encode_message(wire::kOpen, 1, 0, std::string("exec:echo summed\0", 17));
        ASSERT_EQ(send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
        // Every message read with the sums checked; the output's WRTE is looked at whole.
        wire::MessageReader reader;
        reader.set_checksum(version < wire::kVersionSkipChecksum);
        std::string raw, output;
        wire::Message m;
        bool wrote = false;
        char buf[4096];
        while (!wrote) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;  // a signal of the phone's processes
            if (n <= 0) break;
            raw.append(buf, static_cast<size_t>(n));
            ASSERT_TRUE(reader.feed(buf, static_cast<size_t>(n))) << reader.error();
            while (reader.next(&m))
                if (m.command == wire::kWrte && !wrote) {
                    wrote = true;
                    output = m.data;
                }
        }
        close(fd);
        ASSERT_TRUE(wrote);
        EXPECT_EQ(output, "summed\n");
        const size_t head = raw.find("WRTE");
        ASSERT_NE(head, std::string::npos);
        const std::string sum = raw.substr(head + 16, 4);
        EXPECT_EQ(sum == std::string(4, '\0'), version >= wire::kVersionSkipChecksum);
    }
}

// Bytes that are no adb, a message over the limit and one out of order each end their
// own connection; the client's connection and the program go on.
TEST_F(AdbPhone, MalformedConnectionsEndAloneAndThePhoneGoesOn) {
    namespace wire = phonesim::adb;
    auto connect_raw = [&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(adbd_.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const timeval tv = paced_timeval(kWait);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    };
    // Reads until the phone closes; returns what came.
    auto until_closed = [](int fd, bool* closed) {
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
        *closed = n == 0;
        close(fd);
        return got;
    };
    const std::string cnxn =
        wire::encode_message(wire::kCnxn, wire::kVersion, wire::kMaxPayload, "host::\0");
    std::string oversized = wire::encode_message(wire::kWrte, 1, 1);
    oversized[12] = oversized[13] = oversized[14] = 0x7f;  // a length far over the limit
    const struct {
        const char* what;
        std::string bytes;
        bool handshake;  // the phone answers CNXN first
    } cases[] = {
        {"garbage", std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n") + std::string(100, '\xff'),
         false},
        {"before CNXN", wire::encode_message(wire::kOpen, 1, 0, std::string("shell:id\0", 9)),
         false},
        {"oversized", cnxn + oversized, true},
        {"WRTE to a stream never opened", cnxn + wire::encode_message(wire::kWrte, 5, 77, "x"),
         true},
        {"bad magic", cnxn + wire::encode_message(wire::kOkay, 1, 1).replace(20, 4, "abcd"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connect_raw();
        ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        bool closed = false;
        std::string got = until_closed(fd, &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(got.compare(0, 4, c.handshake ? "CNXN" : ""), 0) << got.substr(0, 4);
        if (c.handshake) {
            EXPECT_NE(got.find("device::ro.product.name=velmora;"), std::string::npos);
        }
    }
    // More connections than the phone takes, none saying who it is: the newest is
    // answered, and the one silent longest makes room for it.
    std::vector<int> held;
    for (int i = 0; i < AdbServer::kMaxConnections; i++) {
        held.push_back(connect_raw());
        usleep(20000);  // one after another, so which is oldest is plain
    }
    const int newest = connect_raw();
    ASSERT_EQ(send(newest, cnxn.data(), cnxn.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(cnxn.size()));
    char head[4];
    EXPECT_EQ(recv(newest, head, sizeof head, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(head, 4), "CNXN");
    bool closed = false;
    until_closed(held.front(), &closed);
    EXPECT_TRUE(closed);
    for (size_t i = 1; i < held.size(); i++) close(held[i]);
    close(newest);
    Outcome ok = adb({"shell", "echo still here"});
    EXPECT_EQ(ok.out, "still here\n") << ok.err;
    EXPECT_TRUE(phone_.running());
}

// Twelve clients that hold every place and keep opening streams cannot lock out a
// station: a new client gets a connection, and the busiest make room, not the idle one
// that was there first.
TEST_F(AdbPhone, ClientsThatHogEveryPlaceCannotLockOutANewOne) {
    namespace wire = phonesim::adb;
    std::atomic<bool> stop{false};
    std::atomic<int> streams{0}, evicted{0};
    const int port = adbd_.port();
    // One hog: connects, then opens shell:true after shell:true; closed, it comes back.
    auto hog = [&] {
        while (!stop) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const timeval tv = paced_timeval(1);
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            std::string out = wire::encode_message(wire::kCnxn, wire::kVersion,
                                                   wire::kMaxPayload, std::string("host::\0", 7));
            wire::MessageReader reader;
            uint32_t id = 0;
            while (up && !stop) {
                if (!out.empty() && send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
                out.clear();
                char buf[4096];
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0 && !(n < 0 && errno == EAGAIN)) break;
                if (n > 0) reader.feed(buf, static_cast<size_t>(n));
                wire::Message m;
                bool open_next = n < 0;  // a lost answer: open another anyway
                while (reader.next(&m)) {
                    if (m.command == wire::kWrte)
                        out += wire::encode_message(wire::kOkay, m.arg1, m.arg0);
                    if (m.command == wire::kCnxn || (m.command == wire::kClse && m.arg1 == id))
                        open_next = true;
                    if (m.command == wire::kClse) ++streams;
                }
                if (open_next)
                    out += wire::encode_message(wire::kOpen, ++id, 0,
                                                std::string("shell:true\0", 11));
            }
            if (!stop) ++evicted;
            close(fd);
        }
    };
    std::vector<std::thread> hogs;
    for (int i = 0; i < 12; i++) hogs.emplace_back(hog);
    // Every place is taken and the hogs are being closed and coming back.
    for (int i = 0; i < 3000 && (streams < 20 || evicted < 8); i++) usleep(10000);
    EXPECT_GE(streams.load(), 20);
    EXPECT_GE(evicted.load(), 8);
    // A station on an adb server of its own connects and is served.
    const std::string other_port = std::to_string(free_port());
    Outcome c = run({"adb", "-P", other_port, "connect", serial_});
    EXPECT_NE(c.out.find("connected to " + serial_), std::string::npos) << c.out << c.err;
    Outcome other = run({"adb", "-P", other_port, "-s", serial_, "shell", "echo new station"});
    EXPECT_EQ(other.out, "new station\n") << other.err << " status " << other.status;
    // The connection that was there before them, idle meanwhile, is served too.
    Outcome first = adb({"shell", "echo first station"});
    EXPECT_EQ(first.out, "first station\n") << first.err << " status " << first.status;
    stop = true;
    for (std::thread& t : hogs) t.join();
    run({"adb", "-P", other_port, "kill-server"});
}

TEST_F(AdbPhone, RebootPowerCyclesThePhoneAndWaitForDeviceReturnsWhenItIsBack) {
    auto loaded = [&](const std::string& name) {
        std::vector<std::string> modules = command_lines(phone_, "modules");
        return std::find(modules.begin(), modules.end(), name) != modules.end();
    };
    ASSERT_EQ(adb({"shell", "insmod /system/lib/modules/brisel_fm.ko"}).status, 0);
    EXPECT_TRUE(loaded("brisel_fm"));
    const size_t before = phone_.log_records().size();
    Outcome reboot = adb({"reboot"});
    EXPECT_EQ(reboot.status, 0) << reboot.err;
    Outcome wait = adb({"wait-for-device"});
    EXPECT_EQ(wait.status, 0) << wait.err;
    // Back: the program started again, the power-on state made again (no module loaded).
    EXPECT_EQ(adb({"shell", "echo up"}).out, "up\n");
    // The device is back once its endpoint answers; the program logs a moment later.
    for (int i = 0; i < 1500 && log_count(phone_, "==== factory test start ====", before) < 1; ++i)
        usleep(20000);
    EXPECT_GE(log_count(phone_, "==== factory test start ====", before), 1);
    EXPECT_FALSE(loaded("brisel_fm"));
    EXPECT_TRUE(phone_.running()) << "status " << phone_.exit_status() << (phone_.powered_off() ? ", powered off" : "");
    EXPECT_TRUE(root_menu_on(phone_, 0));
}

// phone-sim --adb: the address it took on standard error, a taken port an error.
TEST(AdbOption, PrintsTheAddressAndRefusesATakenPort) {
    const std::string sim = FT_DRIVER_DIR "/../sim/phone-sim";
    const std::string dir = host_temp_dir();
    write_file(dir + "/quit.txt", "quit\n");
    Outcome r = run({sim, "--quiet", "--adb", "0", "--script", dir + "/quit.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("phone-sim: adb on 127\\.0\\.0\\.1:[0-9]+\n")))
        << r.err;

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string taken = std::to_string(ntohs(a.sin_port));
    // A port another holds is the machine's fault (69), a port that is none the caller's (2).
    r = run({sim, "--quiet", "--adb", taken, "--script", dir + "/quit.txt"});
    EXPECT_EQ(r.status, 69);
    EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:" + taken), std::string::npos) << r.err;
    r = run({sim, "--adb", "65536", "--script", dir + "/quit.txt"});
    EXPECT_EQ(r.status, 2);
    close(fd);
    run({"rm", "-rf", dir});
}

}  // namespace
