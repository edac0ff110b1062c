// phone-sim as a new user first meets it: the README's first example does what it
// says, --quiet is quiet, and every refusal names what was wrong and how to put it
// right, with an exit status that tells the caller's mistake from the machine's.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/phone.h"

namespace {

const std::string kPhoneSim = FT_DRIVER_DIR "/../sim/phone-sim";

struct SimRun {
    int status;
    std::string out;  // standard output and error together
};

// phone-sim with these arguments, in a folder of its own (where a script's relative
// paths land), with SCRIPT as script.txt there when it is given, ENV before it.
SimRun run_in(const std::string& dir, const std::string& args, const std::string& script = "",
              const std::string& env = "") {
    if (!script.empty()) std::ofstream(dir + "/script.txt") << script;
    std::string cmd = "cd '" + dir + "' && " + env + kPhoneSim + " " + args + " > out.txt 2>&1";
    int st = system(cmd.c_str());
    std::ifstream in(dir + "/out.txt");
    std::stringstream text;
    text << in.rdbuf();
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, text.str()};
}

struct TempDir {
    std::string path;
    TempDir() {
        char dir[] = "/tmp/phonesim-first-XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        path = dir;
    }
    ~TempDir() { EXPECT_EQ(system(("rm -rf '" + path + "'").c_str()), 0); }
};

// Refused before a phone boots: each says what was wrong; 2 is the caller's mistake,
// which no retry mends.
TEST(FirstContact, ArgumentErrorsSayWhatIsWrong) {
    const struct {
        const char* args;
        int status;
        const char* says;
    } cases[] = {
        {"--profile nosuch --script script.txt", 2,
         "no profile named \"nosuch\"; the profiles are [^\n]*default, [^\n]*fhd1080"},
        {"serve --bind 999.1.1.1", 2, "--bind 999.1.1.1: no address of this machine"},
        {"serve --bind 192.0.2.1", 2, "--bind 192.0.2.1: no address of this machine"},
        {"serve --help", 0, "^usage: phone-sim"},
        {"--quiet --help", 0, "^usage: phone-sim"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SimRun r = run_in(dir.path, c.args, "quit\n");
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_TRUE(std::regex_search(r.out, std::regex(c.says))) << c.args << "\n" << r.out;
        EXPECT_EQ(r.out.find("is the port taken"), std::string::npos) << c.args << "\n" << r.out;
    }
}

TEST(FirstContact, RecordIntoAMissingFolderSaysWhy) {
    TempDir dir;
    SimRun r = run_in(dir.path, "--quiet --script script.txt",
                      "wait-text 手机整机测试 30\nrecord nofolder/session.phonesim\n");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("record: cannot create nofolder/session.phonesim: No such file or "
                         "directory"),
              std::string::npos)
        << r.out;
}

// The program's standard output (wpa_cli's "OK" at start-up's Wi-Fi scan) is echo as
// its log is: shown without --quiet, and with it kept off the terminal.
TEST(FirstContact, QuietKeepsTheProgramsOutputOff) {
    const std::string script =
        "wait-log \"==== eng_bt_wifi_end ====\" 60\n"
        "quit\n";
    const std::regex ok_line("(^|\n)OK\n");
    TempDir dir;
    SimRun loud = run_in(dir.path, "--script script.txt", script);
    ASSERT_EQ(loud.status, 0) << loud.out;
    EXPECT_TRUE(std::regex_search(loud.out, ok_line)) << loud.out;
    SimRun quiet = run_in(dir.path, "--quiet --script script.txt", script);
    ASSERT_EQ(quiet.status, 0) << quiet.out;
    EXPECT_FALSE(std::regex_search(quiet.out, ok_line)) << quiet.out;
    EXPECT_EQ(quiet.out.find("FACTORY"), std::string::npos) << quiet.out;
}

// bubblewrap that cannot make the sandbox (a container that masks /proc, say) is the
// machine's fault, which another machine may not have: 69 and bubblewrap's reason,
// never "the program ended" as though the phone had failed.
TEST(FirstContact, ASandboxThatCannotStartIsTheMachinesFault) {
    TempDir dir;
    ASSERT_EQ(system(("mkdir '" + dir.path + "/bin'").c_str()), 0);
    std::ofstream(dir.path + "/bin/bwrap")
        << "#!/bin/sh\necho \"bwrap: Can't mount proc on /newroot/proc: Operation not "
           "permitted\" >&2\nexit 1\n";
    ASSERT_EQ(system(("chmod +x '" + dir.path + "/bin/bwrap'").c_str()), 0);
    SimRun r = run_in(dir.path, "--quiet --script script.txt",
                      "wait-text 手机整机测试 20\nquit\n", "PATH=\"$PWD/bin:$PATH\" ");
    EXPECT_EQ(r.status, 69) << r.out;
    EXPECT_NE(r.out.find("the phone's sandbox could not start (bwrap: Can't mount proc"),
              std::string::npos)
        << r.out;
}

// getevent's status says whether the device named could be read, with -p as without.
TEST(FirstContact, GeteventOfAMissingDeviceFails) {
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"-p", "/dev/input/event9"}, 1},
        {{"-p", "/dev/input/event0"}, 0},
        {{"-p"}, 0},
        {{"-c", "1", "/dev/input/event9"}, 1},
    };
    phonesim::Phone phone;
    for (const auto& c : cases) {
        std::vector<std::string> cmd = {"/system/bin/getevent"};
        cmd.insert(cmd.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(phone.exec(cmd), c.status) << c.args[c.args.size() - 1];
    }
}

// The README's start.txt, as it is written there, shoots the root menu, not the
// blank screen before the program's first menu.
TEST(FirstContact, ReadmeStartExampleShootsTheMenu) {
    std::ifstream readme(FT_SOURCE_DIR "/README.md");
    ASSERT_TRUE(readme) << "no README";
    std::string script;
    bool in_script = false;
    for (std::string line; std::getline(readme, line);) {
        if (line == "$ cat start.txt") {
            in_script = true;
        } else if (in_script && line.rfind("$ ", 0) == 0) {
            break;
        } else if (in_script) {
            script += line + "\n";
        }
    }
    ASSERT_NE(script.find("shot out.png"), std::string::npos) << script;
    TempDir dir;
    SimRun r = run_in(dir.path, "--quiet --script script.txt", script);
    ASSERT_EQ(r.status, 0) << r.out;

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, (dir.path + "/out.png").c_str()));
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    // The menu's background, its highlight band and its text are several colours; a
    // screen not drawn yet is one.
    std::set<unsigned> colours;
    for (size_t i = 0; i + 2 < pixels.size() && colours.size() < 4; i += 3)
        colours.insert(pixels[i] << 16 | pixels[i + 1] << 8 | pixels[i + 2]);
    EXPECT_GE(colours.size(), 4u) << "the shot is blank";
}

}  // namespace
