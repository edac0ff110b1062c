// The phone's audio and module tools as the shell meets them: what succeeds, what
// fails as the real tool would, how long a playback takes, and what insmod and rmmod
// leave behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "host/phone.h"
#include "host/sandbox.h"
#include "scenario.h"

namespace {

using namespace scenario;

int sh(Phone& phone, const std::string& line) {
    return phone.exec({"sh", "-c", line});
}

TEST(AudioTools, StatusOfEachCallAsTheRealTools) {
    Phone phone(with({"audio_card=1"}));
    struct Case {
        const char* line;
        int status;
    } cases[] = {
        {"tinymix -D 1 0 2", 0},
        {"tinymix -D 1 89 1", 0},
        {"tinymix -D 0 89 1", 1},   // no such card
        {"tinymix -D -1 89 1", 1},  // the receiver test's card when the lookup fails
        {"tinymix -D 1 128 1", 1},  // no such control
        {"tinymix -D 1 89 on", 1},  // no number
        {"tinyplay /system/media/engtest_sample.wav -D 1", 0},
        {"tinyplay /system/media/engtest_sample.wav -D 0", 1},
        {"tinyplay /system/media/engtest_sample.wav -D -1", 1},
        {"tinyplay /system/media/missing.wav -D 1", 1},
        {"tinyplay /default.prop -D 1", 1},  // no RIFF/WAVE file
        {"tinyplay", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(sh(phone, c.line), c.status) << c.line;
    EXPECT_EQ(command_out(phone, "mixer"), "0 2\n89 1\n") << "only the calls that worked count";
    EXPECT_EQ(tool_log(phone).size(), sizeof cases / sizeof cases[0]) << "every call is logged";
}

// The card tree is the kernel's: on a kept root each boot shows the card the profile
// names (or none) and a mixer that has forgotten the last run's settings.
TEST(AudioTools, AKeptRootShowsTheCardOfEachBoot) {
    char dir[] = "/tmp/phonesim-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string root = std::string(dir) + "/root";
    // As the phone sees it: the tree lives in phone-sim's state directory.
    const std::string tree = "/dev/.phonesim/overlay/proc/asound";
    for (const std::string card : {"1", "1", "3", "none", "1"}) {
        SCOPED_TRACE("audio_card=" + card);
        phonesim::PhoneOptions o = with({"audio_card=" + card});
        o.root = root;
        Phone phone(o);
        ASSERT_TRUE(phone.boot());
        if (card == "none") {
            EXPECT_EQ(sh(phone, "[ -z \"$(ls -A " + tree + " 2>/dev/null)\" ]"), 0);
            EXPECT_EQ(sh(phone, "tinymix -D 1 0 2"), 1);
            continue;
        }
        EXPECT_EQ(
            sh(phone, "[ \"$(ls " + tree + " | tr '\\n' ' ')\" = 'card" + card + " vlmrphone ' ]"),
            0);
        EXPECT_EQ(command_out(phone, "mixer"), "") << "the last run's settings are forgotten";
        EXPECT_EQ(sh(phone, "[ \"$(readlink " + tree + "/vlmrphone)\" = card" + card + " ]"), 0);
        EXPECT_EQ(sh(phone, "tinymix -D " + card + " 0 2"), 0);
        EXPECT_EQ(command_out(phone, "mixer"), "0 2\n");
    }
    phonesim::remove_tree(dir);
}

// A playback lasts as long as the sample's samples take; a failed one returns at once,
// well before a long sample's time (what running a command in the phone costs on a
// loaded machine stays far below it).
TEST(AudioTools, TinyplayTakesTheSamplesTime) {
    auto timed = [](Phone& phone, const std::string& line, int* status) {
        EXPECT_EQ(sh(phone, "true"), 0);  // the phone root is made before the clock runs
        const auto start = std::chrono::steady_clock::now();
        *status = sh(phone, line);
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    int status = -1;
    constexpr int kMs = 600;
    Phone phone(with({"audio_sample_ms=" + std::to_string(kMs)}));
    EXPECT_GE(timed(phone, "tinyplay /system/media/engtest_sample.wav -D 0", &status), kMs);
    EXPECT_EQ(status, 0);
    constexpr int kLongMs = 60000;
    Phone long_sample(with({"audio_sample_ms=" + std::to_string(kLongMs)}));
    EXPECT_LT(timed(long_sample, "tinyplay /system/media/engtest_sample.wav -D 3", &status),
              kLongMs / 2)
        << "a refused playback still took the sample's time";
    EXPECT_EQ(status, 1);
}

// A loaded module makes its node and cannot be loaded twice; rmmod takes both away.
TEST(KernelModules, InsmodAndRmmodKeepTheListAndTheNode) {
    Phone phone;
    const std::string module = "/system/lib/modules/brisel_fm.ko";
    EXPECT_EQ(sh(phone, "! test -e /dev/Brisel_FM"), 0) << "the node is there before the driver";
    EXPECT_EQ(sh(phone, "insmod " + module), 0);
    EXPECT_EQ(sh(phone, "test -e /dev/Brisel_FM"), 0) << "the driver made no node";
    EXPECT_EQ(command_out(phone, "modules"), "brisel_fm\n");
    EXPECT_EQ(sh(phone, "insmod " + module), 255) << "loaded twice";
    EXPECT_EQ(sh(phone, "rmmod brisel_fm"), 0);
    EXPECT_EQ(sh(phone, "test -e /dev/Brisel_FM"), 1) << "the node outlived its driver";
    EXPECT_EQ(sh(phone, "rmmod brisel_fm"), 255) << "removed twice";
    EXPECT_EQ(sh(phone, "insmod /system/lib/modules/missing.ko"), 255);
    EXPECT_EQ(sh(phone, "insmod /default.prop"), 255) << "no object file";
    EXPECT_EQ(command_out(phone, "modules"), "");
}

TEST(KernelModules, AModuleTheProfileFailsDoesNotLoad) {
    Phone phone(with({"insmod_fails=[\"brisel_fm\"]"}));
    EXPECT_EQ(sh(phone, "insmod /system/lib/modules/brisel_fm.ko"), 255);
    EXPECT_EQ(sh(phone, "test -e /dev/Brisel_FM"), 1);
    EXPECT_EQ(command_out(phone, "modules"), "");
}

}  // namespace
