// The emulated phone as a new user and a hostile tester meet it: a kept root boots to
// a fresh screen, early kills leave nothing behind, stray output never passes for a
// log record, and phone-sim's command line refuses what it cannot do with a clear
// word.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/cli/commands.h"
#include "host/phone.h"
#include "host/terminal_text.h"
#include "scenario.h"

namespace {

using phonesim::Phone;
using phonesim::PhoneOptions;

constexpr int kKeyVolumeDown = 114;
constexpr int kKeyPower = 116;
const std::string kPhoneSim = FT_DRIVER_DIR "/../sim/phone-sim";

std::string temp_dir() {
    char dir[] = "/tmp/phonesim-kept-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    return dir;
}

void remove_dir(const std::string& dir) {
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

struct SimRun {
    int status;
    std::string out;  // standard output and error together
};

// phone-sim with a script, as a person runs it; quiet: without the echo of the
// program's output.
SimRun phone_sim(const std::string& args, const std::string& script, bool quiet = true) {
    std::string dir = temp_dir();
    std::ofstream(dir + "/script") << script;
    std::string cmd = kPhoneSim + (quiet ? " --quiet " : " ") + args + " --script " + dir +
                      "/script > " + dir + "/out 2>&1";
    int st = system(cmd.c_str());
    std::ifstream in(dir + "/out");
    std::stringstream text;
    text << in.rdbuf();
    remove_dir(dir);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, text.str()};
}

// Processes still running a sandbox on that root (their command line names it).
int programs_running(const std::string& root) {
    int n = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        // A process may end while its command line is read (ESRCH): it runs no more.
        const int fd =
            open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string cmdline;
        char buf[4096];
        for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;)
            cmdline.append(buf, static_cast<size_t>(got));
        close(fd);
        if (cmdline.find(root + "/") != std::string::npos) ++n;
    }
    closedir(proc);
    return n;
}

// A kept root holds the last run's pixels; the next boot must not read them as the
// program's screen, or keys sent on the strength of them are lost before the program
// reads its devices.
TEST(KeptRoot, SecondBootShowsOnlyTheNewRunsScreenAndTakesKeys) {
    std::string root = temp_dir();
    PhoneOptions options;
    options.root = root;
    {
        Phone first(options);
        ASSERT_TRUE(first.boot());
        ASSERT_TRUE(first.wait_text("手机整机测试", 30));
    }
    Phone second(options);
    ASSERT_TRUE(second.boot());
    // Until the new run pans, the screen is black and has no text.
    if (second.pan_count() == 0) {
        EXPECT_TRUE(second.text().empty());
    }
    ASSERT_TRUE(second.wait_text("手机整机测试", 30));
    // The root menu is up: keys act on it.
    ASSERT_TRUE(second.press(kKeyVolumeDown));
    ASSERT_TRUE(second.press(kKeyPower));
    EXPECT_TRUE(second.wait_text("手机测试项", 20)) << "the keys after the wait were lost";
    second.kill();
    remove_dir(root);
}

// The same through phone-sim's own command line, as the issue met it.
TEST(KeptRoot, ScriptOnAKeptRootWorksTheSecondTime) {
    std::string root = temp_dir();
    const std::string script =
        "wait-text \"手机整机测试\" 30\nkey voldown\nkey power\nwait-text \"手机测试项\" "
        "20\nquit\n";
    for (int run = 0; run < 2; ++run) {
        SimRun r = phone_sim("--root " + root, script);
        EXPECT_EQ(r.status, 0) << "run " << run << ": " << r.out;
    }
    remove_dir(root);
}

// Quit and restart a few milliseconds after boot, many phones at once: each ends,
// promptly, and takes its sandbox and program with it.
TEST(EarlyKill, QuitOrRestartRightAfterBootNeverHangsNorLeavesAProgram) {
    constexpr int kPhones = 12;
    std::vector<std::thread> phones;
    std::vector<std::string> roots(kPhones);
    std::vector<int> statuses(kPhones, -1);
    for (int i = 0; i < kPhones; ++i) {
        roots[i] = temp_dir();
        phones.emplace_back([&, i] {
            double ms = 1 + (i % 10);
            std::string script = "sleep " + std::to_string(ms / 1000) + "\n" +
                                 (i % 2 ? "restart\nsleep 0.003\n" : "") + "quit\n";
            SimRun r = phone_sim("--root " + roots[i], script);
            statuses[i] = r.status;
        });
    }
    auto start = std::chrono::steady_clock::now();
    for (std::thread& t : phones) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    for (int i = 0; i < kPhones; ++i) {
        EXPECT_EQ(statuses[i], 0) << i;
        EXPECT_EQ(programs_running(roots[i]), 0) << "phone " << i << " left a process";
        remove_dir(roots[i]);
    }
}

// SIGTERM ends phone-sim as Ctrl-C does, with the phone.
TEST(EarlyKill, SigtermEndsPhoneSimAndItsPhone) {
    scenario::measure_pace();
    std::string root = temp_dir();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(kPhoneSim.c_str(), "phone-sim", "--quiet", "--root", root.c_str(), "--script",
              "/dev/stdin", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(pid, SIGTERM);
    int status = 0;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(scenario::paced(20));
    pid_t r = 0;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (r == 0) kill(pid, SIGKILL), waitpid(pid, &status, 0);
    EXPECT_EQ(r, pid) << "phone-sim did not end on SIGTERM";
    EXPECT_EQ(programs_running(root), 0);
    remove_dir(root);
}

// An entry of /dev/input whose name holds a line feed goes to standard error in the
// device listing; what follows the line feed looks like a record but must never be
// taken for one.
TEST(LogChannel, StandardErrorNeverPassesForALogRecord) {
    const std::string forged = "01-01 00:00:00.000     1     1 D FACTORY : forged record here";
    PhoneOptions options;
    options.overrides = {"input_other=[\"mice\",\"x\\n" + forged + "\"]"};
    Phone phone(options);
    ASSERT_TRUE(phone.boot());
    ASSERT_TRUE(phone.wait_log("factory test start", 30));
    ASSERT_TRUE(phone.wait_text("手机整机测试", 30));
    EXPECT_TRUE(phone.wait_other_line("forged record here", 30))
        << "the name did not reach standard error; the case shows nothing";
    EXPECT_FALSE(phone.wait_log("forged record", 1));
    for (const std::string& r : phone.log_records())
        EXPECT_EQ(r.find("forged record"), std::string::npos) << r;
}

TEST(TerminalText, WhatATerminalWouldActOnIsWrittenOut) {
    const struct {
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"\x1b[2J clear", "\\x1b[2J clear"},
        {std::string("a\0b\r\x07\x7f", 6), "a\\x00b\\x0d\\x07\\x7f"},
        {"tab\tand \\ backslash", "tab\tand \\\\ backslash"},
        {"测试成功! é", "测试成功! é"},  // printable UTF-8 as it is
        {"\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J"},  // CSI, a C1 control, in UTF-8
        {"\x9b"
         "2J \xff",
         "\\x9b2J \\xff"},  // bytes that are no UTF-8
        {"\xc0\xaf \xed\xa0\x80 \xe6\xb5",
         "\\xc0\\xaf \\xed\\xa0\\x80 \\xe6\\xb5"},  // overlong, surrogate, cut
    };
    for (const auto& c : cases) EXPECT_EQ(phonesim::terminal_safe(c.bytes), c.shown) << c.shown;
}

// A modem's escape sequence in a log record and one in a device name on standard
// error reach the operator's terminal as text.
TEST(TerminalText, TheProgramsControlBytesNeverReachTheTerminal) {
    const SimRun run = phone_sim(
        "--set 'modem={\"faults\": [{\"command\": \"AT+CGMR\", \"kind\": \"garbage\", "
        "\"text\": \"\\u001b[2J\"}]}' --set 'input_other=[\"vlmr\\u001b]0;x\\u0007\"]'",
        "wait-log \"get modem version\" 30\nquit\n", false);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out.find_first_of("\x1b\x07"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("get modem version[38]: \\x1b[2Jvlmr-w-modem"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("phone stderr| /dev/input/kqv vlmr\\x1b]0;x\\x07"), std::string::npos)
        << run.out;
}

// What phone-sim cannot do, it says, with the status a script relies on.
TEST(CommandLine, RefusalsAreClearAndStopTheScript) {
    const struct {
        const char* script;
        const char* says;
    } cases[] = {
        {"quit now\n", "usage: quit"},
        {"swipe 10 10 20 20 60001\n", "0 to 60000 ms"},
        {"set dev/graphics/fb0 x\n", "belongs to the emulated phone"},
        {"set /dev//.phonesim/routes x\n", "belongs to the emulated phone"},
        {"frobnicate\n", "unknown command \"frobnicate\""},
        {"wait-text \"(\" 1\n", "bad regular expression"},
    };
    for (const auto& c : cases) {
        SimRun r = phone_sim("", c.script);
        EXPECT_EQ(r.status, 1) << c.script << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.script << r.out;
    }
}

// A profile value of the wrong type is refused when the profile loads, naming the key
// and the file, before any phone starts: this fault once passed the load and ended
// phone-sim at the program's first AT+EUICC?.
TEST(CommandLine, AProfileValueOfTheWrongTypeIsRefusedAtLoad) {
    const std::string dir = temp_dir();
    const std::string profile = dir + "/sim-fault.json";
    std::ofstream(profile) << R"({"base": "default", "modem": {"faults": [)"
                              R"({"command": "AT+EUICC?", "kind": "cme", "code": "SIM not inserted"}]}})";
    SimRun r = phone_sim("--profile " + profile, "wait-log \"TEST_SIMCARD\" 20\nquit\n");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("phone-sim: profile key \"modem.faults[0].code\" in profile " + profile +
                         " must be a whole number from 0 to 65535, not \"SIM not inserted\""),
              std::string::npos)
        << r.out;
    remove_dir(dir);
}

TEST(CommandLine, OverLongLineIsRefusedInLinearTime) {
    std::string dir = temp_dir();
    // 40 MB without a line feed, then a good line: refused quickly, as one error.
    std::string cmd = "head -c 40000000 /dev/zero | tr '\\0' x > " + dir + "/script && echo >> " +
                      dir + "/script && echo quit >> " + dir + "/script";
    ASSERT_EQ(system(cmd.c_str()), 0);
    auto start = std::chrono::steady_clock::now();
    std::string run = kPhoneSim + " --quiet --script " + dir + "/script > " + dir + "/out 2>&1";
    int st = system(run.c_str());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    std::ifstream in(dir + "/out");
    std::stringstream out;
    out << in.rdbuf();
    EXPECT_EQ(WEXITSTATUS(st), 1) << out.str();
    EXPECT_NE(out.str().find("line 1 is longer than 1048576 bytes"), std::string::npos)
        << out.str();
    remove_dir(dir);
}

TEST(CommandLine, ExecOfAMissingCommandExits127) {
    Phone phone;
    EXPECT_EQ(phone.exec({"/nonexistent"}), 127);
    EXPECT_EQ(phone.exec({"/bin/sh", "-c", "exit 7"}), 7);
}

// The README's command table lists every command of the one table, and no other.
TEST(CommandLine, ReadmeNamesEveryCommand) {
    std::ifstream in(FT_SOURCE_DIR "/README.md");
    ASSERT_TRUE(in) << "no README";
    std::vector<std::string> documented;
    bool in_table = false;
    std::regex row(R"(^\| `([a-z-]+)[ `])");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| command |", 0) == 0)
            in_table = true;
        else if (in_table && line.rfind("|", 0) != 0)
            in_table = false;
        std::smatch m;
        if (in_table && std::regex_search(line, m, row)) documented.push_back(m[1]);
    }
    Phone phone;
    for (const phonesim::Command& c : phone.commands().commands())
        EXPECT_NE(std::find(documented.begin(), documented.end(), c.name), documented.end())
            << "README lacks " << c.name;
    for (const std::string& name : documented)
        EXPECT_NE(phone.commands().find(name), nullptr) << "README names " << name;
}

// Script words split as a shell splits them: a regex's escapes inside double quotes
// reach wait-log whole, and what the quoting needs is still escaped.
TEST(CommandLine, WordsSplitAsAShellSplitsThem) {
    const struct {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {R"(wait-log "hw_get_module\(\) success")", {"wait-log", R"(hw_get_module\(\) success)"}},
        {R"(wait-text "\d+ MB \"free\" \\ ok")", {"wait-text", R"(\d+ MB "free" \ ok)"}},
        {R"(wait-text '\(x\)' 3)", {"wait-text", R"(\(x\))", "3"}},
        {R"(set a\ b c\"d)", {"set", "a b", "c\"d"}},
        {R"(x "a"'b'c "" '')", {"x", "abc", "", ""}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words;
        EXPECT_TRUE(phonesim::split_command_line(c.line, &words)) << c.line;
        EXPECT_EQ(words, c.words) << c.line;
    }
    std::vector<std::string> words;
    EXPECT_FALSE(phonesim::split_command_line(R"(x "a\")", &words));
    EXPECT_FALSE(phonesim::split_command_line("x 'a", &words));
}

}  // namespace
