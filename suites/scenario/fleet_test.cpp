// phone-sim fleet, as a line station meets it: the phones by Debian's adb client (an
// adb server of each case's own), fleet.json, commands to a set of phones, a phone
// that dies, and the bad input refused before any phone starts while another fleet
// goes on.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_shell.h"

namespace {

const std::string kPhoneSim = FT_DRIVER_DIR "/../sim/phone-sim";
constexpr double kBootWait = 90;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string temp_dir() {
    char templ[] = "/tmp/fleet-test-XXXXXX";
    return mkdtemp(templ);
}

using Outcome = scenario::ShellOutcome;
// With standard error, which is where phone-sim says why.
Outcome sh(const std::string& line) { return scenario::sh(line + " 2>&1"); }

// A running `phone-sim fleet`, fed commands on its standard input.
class FleetProcess {
  public:
    bool start(const std::vector<std::string>& args) {
        dir_ = temp_dir();
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        std::vector<std::string> argv = {kPhoneSim, "fleet"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (std::string& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        const std::string out = dir_ + "/out", err = dir_ + "/err";
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
        close(in[0]);
        input_ = in[1];
        return pid_ > 0;
    }
    // Waits for a text in standard output or error, from byte `from` on.
    bool wait_for(const std::string& text, double seconds, bool in_err = false, size_t from = 0) {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration<double>(scenario::paced(seconds));
        const auto seen = [&] {
            const std::string all = in_err ? err() : out();
            return all.size() > from && all.find(text, from) != std::string::npos;
        };
        while (std::chrono::steady_clock::now() < until) {
            if (seen()) return true;
            if (ended()) return seen();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    void send(const std::string& line) {
        const std::string l = line + "\n";
        ssize_t unused = write(input_, l.data(), l.size());
        (void)unused;
    }
    bool ended() {
        if (pid_ <= 0) return true;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
        return true;
    }
    int finish() {
        if (pid_ > 0) {
            send("quit");
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::duration<double>(scenario::paced(30));
            while (!ended() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!ended()) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
            }
        }
        if (input_ >= 0) close(input_);
        input_ = -1;
        return status_;
    }
    ~FleetProcess() {
        finish();
        sh("rm -rf " + dir_);
    }
    std::string out() { return read_file(dir_ + "/out"); }
    std::string err() { return read_file(dir_ + "/err"); }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = -1;
};

// The host process of a phone's program: the factorytest whose sandbox binds that root.
pid_t find_program(const std::string& root) {
    DIR* d = opendir("/proc");
    pid_t found = -1;
    for (dirent* e; d && (e = readdir(d));) {
        const pid_t p = atoi(e->d_name);
        if (p <= 0) continue;
        // The program, or qemu-arm running the ARM build of it.
        std::string comm = read_file("/proc/" + std::to_string(p) + "/comm");
        const std::string cmdline = read_file("/proc/" + std::to_string(p) + "/cmdline");
        const bool program = comm == "factorytest\n" ||
                             (comm == "qemu-arm\n" &&
                              cmdline.find(std::string("/system/bin/factorytest\0", 24)) != std::string::npos);
        if (!program) continue;
        if (read_file("/proc/" + std::to_string(p) + "/mountinfo").find(root + "/dev ") !=
            std::string::npos &&
            (found < 0 || p < found))  // the program, not a fork it made
            found = p;
    }
    if (d) closedir(d);
    return found;
}

// A phone booted has started its sandbox, which runs the program a moment later.
pid_t program_of(const std::string& root) {
    pid_t p = -1;
    for (int i = 0; i < 200 && (p = find_program(root)) <= 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return p;
}

class Fleet : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        root_ = temp_dir() + "/line7";
        fleet_ = new FleetProcess;
        ASSERT_TRUE(fleet_->start({"3", "--root", root_, "--adb-base", "0",
                                   "--port", "0", "--serial-prefix", "LINE7-", "--restart",
                                   "always"}));
        ASSERT_TRUE(fleet_->wait_for("2 LINE7-02", kBootWait)) << fleet_->out() << fleet_->err();
        // Booted is started: the keys wait for the menu.
        fleet_->send("wait-text 手机整机测试 60");
        fleet_->send("@2 text");
        ASSERT_TRUE(fleet_->wait_for("[LINE7-02] 2 0", kBootWait)) << fleet_->out() << fleet_->err();
        const nlohmann::json doc = nlohmann::json::parse(read_file(root_ + "/fleet.json"));
        for (const nlohmann::json& p : doc["phones"]) addresses_.push_back(p["adb"]);
    }
    static void TearDownTestSuite() {
        delete fleet_;
        sh("rm -rf " + root_.substr(0, root_.rfind('/')));
    }
    void SetUp() override {
        // The fleet's phones are phone-sim's: one of the suite's own times the boot.
        scenario::measure_pace();
        server_ = std::to_string(scenario::free_port());
    }
    void TearDown() override { adb("kill-server"); }
    Outcome adb(const std::string& args) { return sh("adb -P " + server_ + " " + args); }
    static std::string address(int i) { return addresses_.at(static_cast<size_t>(i)); }
    static int port(int i) { return atoi(address(i).substr(address(i).rfind(':') + 1).c_str()); }

    static std::vector<std::string> addresses_;
    static std::string root_;
    static FleetProcess* fleet_;
    std::string server_;
};
std::vector<std::string> Fleet::addresses_;
std::string Fleet::root_;
FleetProcess* Fleet::fleet_ = nullptr;

TEST_F(Fleet, EveryPhoneIsListedByAdbAndInFleetJsonWithItsOwnSerialAndRoot) {
    const nlohmann::json doc = nlohmann::json::parse(read_file(root_ + "/fleet.json"));
    ASSERT_EQ(doc["phones"].size(), 3u) << doc.dump();
    for (int i = 0; i < 3; i++) {
        const nlohmann::json& p = doc["phones"][i];
        SCOPED_TRACE(p.dump());
        EXPECT_EQ(p["index"], i);
        EXPECT_EQ(p["serial"], "LINE7-0" + std::to_string(i));
        EXPECT_EQ(p["adb"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
        EXPECT_EQ(p["root"], root_ + "/phone-0" + std::to_string(i));
        EXPECT_NE(p["url"].get<std::string>().find("/phone/" + std::to_string(i) + "/"),
                  std::string::npos);
        const Outcome c = adb("connect " + address(i));
        ASSERT_NE(c.out.find("connected to " + address(i)), std::string::npos) << c.out;
    }
    const Outcome devices = adb("devices -l");
    for (int i = 0; i < 3; i++) {
        EXPECT_NE(devices.out.find(address(i) + " "), std::string::npos) << devices.out;
        EXPECT_EQ(adb("-s " + address(i) + " wait-for-device shell getprop ro.serialno").out,
                  "LINE7-0" + std::to_string(i) + "\n");
    }
    EXPECT_NE(devices.out.find("device product:velmora"), std::string::npos) << devices.out;
    EXPECT_EQ(devices.out.find("emulator-"), std::string::npos) << devices.out;
}

// A command goes to the phones its set names and to no other.
TEST_F(Fleet, ACommandReachesTheSetItNames) {
    fleet_->send("@0,2 key voldown");
    fleet_->send("@0,2 wait-log HIGHLIGHT_DOWN 10");
    fleet_->send("@1 text");
    ASSERT_TRUE(fleet_->wait_for("[LINE7-01] 2 0", 30)) << fleet_->out() << fleet_->err();
    // Each phone runs its commands on its own: phones 0 and 2 may take the key after
    // phone 1 has printed its text (a key waits for its program to wait for it).
    for (int i : {0, 2, 1}) {
        adb("connect " + address(i));
        Outcome log;
        for (int tries = 0; tries < 60; tries++) {
            log = adb("-s " + address(i) + " logcat -d -s FACTORY");
            if (i == 1 || log.out.find("HIGHLIGHT_DOWN") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        EXPECT_EQ(log.out.find("HIGHLIGHT_DOWN") != std::string::npos, i != 1) << i << log.out;
    }
    // Each phone's own serial in a word: one picture a phone.
    const size_t before = fleet_->out().size();
    fleet_->send("@0,1 shot " + fleet_->dir() + "/{serial}.png");
    fleet_->send("@1 text");
    ASSERT_TRUE(fleet_->wait_for("[LINE7-01] 2 0", 30, false, before)) << fleet_->err();
    for (const char* serial : {"LINE7-00", "LINE7-01"})
        EXPECT_EQ(read_file(fleet_->dir() + "/" + serial + ".png").substr(1, 3), "PNG") << serial;
    EXPECT_EQ(read_file(fleet_->dir() + "/LINE7-02.png"), "");
    // A set that names no phone is an error of that line alone.
    fleet_->send("@7 text");
    EXPECT_TRUE(fleet_->wait_for("the fleet has phones 0 to 2", 10, true)) << fleet_->err();
    fleet_->send("@1 key nosuchkey");
    EXPECT_TRUE(fleet_->wait_for("phone-sim: [LINE7-01] ", 10, true)) << fleet_->err();
}

TEST_F(Fleet, APhoneThatDiesIsReportedAndBootedAgain) {
    const pid_t program = program_of(root_ + "/phone-01");
    ASSERT_GT(program, 0);
    kill(program, SIGKILL);
    ASSERT_TRUE(fleet_->wait_for("phone 1 (LINE7-01) died", 20, true)) << fleet_->err();
    EXPECT_TRUE(fleet_->wait_for("phone 1 (LINE7-01) died (the program ended, status 137); booting it again",
                                 20, true))
        << fleet_->err();
    EXPECT_TRUE(fleet_->wait_for("phone 1 (LINE7-01) booted again", 60, true)) << fleet_->err();
    adb("connect " + address(1));
    EXPECT_EQ(adb("-s " + address(1) + " shell getprop ro.serialno").out, "LINE7-01\n");
    EXPECT_NE(read_file(root_ + "/fleet.json").find("\"running\""), std::string::npos);
}

TEST_F(Fleet, WithoutRestartAPhoneThatDiesIsLeftDead) {
    FleetProcess one;
    const std::string dir = temp_dir();
    ASSERT_TRUE(one.start({"1", "--root", dir, "--adb-base", "0", "--port", "0"}));
    ASSERT_TRUE(one.wait_for("0 VLMR00", kBootWait)) << one.out() << one.err();
    const pid_t program = program_of(dir + "/phone-00");
    ASSERT_GT(program, 0);
    kill(program, SIGKILL);
    ASSERT_TRUE(one.wait_for("phone 0 (VLMR00) died (the program ended, status 137)", 20, true))
        << one.err();
    EXPECT_EQ(one.err().find("booted again"), std::string::npos) << one.err();
    for (int i = 0; i < 50 && read_file(dir + "/fleet.json").find("\"dead\"") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(read_file(dir + "/fleet.json").find("\"state\": \"dead\""), std::string::npos);
    one.send("phones");
    EXPECT_TRUE(one.wait_for(" dead\n", 10)) << one.out();
    EXPECT_EQ(one.finish(), 0);
    sh("rm -rf " + dir);
}

// Bad input is refused, with its reason, before any phone of it starts; the fleet
// already running goes on.
TEST_F(Fleet, BadInputIsRefusedAndTheRunningFleetGoesOn) {
    // The machine's refusals (69) are told from the caller's mistakes (2).
    const struct {
        std::string args, says;
        int status;
    } cases[] = {
        {"2 --adb-base " + std::to_string(port(1) - 1), "is the port taken?", 69},
        {"4000", "MiB available: at most", 69},
        {"2 --set product.serialno=VLMR9", "phones 0 and 1 would both have the serial \"VLMR9\"", 2},
        {"2 --serial-prefix 'LINE 7'", "a serial holds letters, digits", 2},
        {"0", "fleet needs the number of phones first", 2},
        {"2 --adb-base 65535", "leaves no port for phone 1", 2},
        {"2 --restart sometimes", "--restart is never or always", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string dir = temp_dir();
        const Outcome r = sh(kPhoneSim + " fleet " + c.args + " --root " + dir + " --port 0 </dev/null");
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        // Nothing of it started: no phone root was made.
        EXPECT_EQ(sh("ls " + dir).out, "") << r.out;
        sh("rm -rf " + dir);
    }
    for (int i = 0; i < 3; i++) {
        adb("connect " + address(i));
        EXPECT_EQ(adb("-s " + address(i) + " get-state").out, "device\n") << i;
    }
}

// Warned of before anything listens (here the fleet is then refused for its size).
TEST_F(Fleet, PortsInAdbsEmulatorRangeAreWarnedOf) {
    const Outcome r = sh(kPhoneSim + " fleet 4000 --adb-base 5580 --port 0 </dev/null");
    EXPECT_NE(r.out.find("warning: adb ports 5580-9579 reach into 5555-5585, where Debian"), std::string::npos)
        << r.out;
    // phone-sim's own --adb likewise (here the phone then lacks its profile).
    const Outcome one = sh(kPhoneSim + " --adb 5560 --profile nosuch --script /dev/null");
    EXPECT_NE(one.out.find("warning: adb port 5560 lies in 5555-5585"), std::string::npos) << one.out;
    EXPECT_EQ(sh(kPhoneSim + " --adb 15560 --profile nosuch --script /dev/null").out.find("warning"),
              std::string::npos);
}

}  // namespace
