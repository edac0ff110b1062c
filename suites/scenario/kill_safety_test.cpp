// Power cuts (kill -9 of the whole phone) at random moments: during start-up's table
// creation on a fresh root, right as any test stores its verdict, and anywhere in the
// whole-phone sequence. After every cut the database passes its integrity check and
// each value is the one it held before or one the program was storing (as its log
// says), and the next start reads every verdict. Each test prints its figures: cuts,
// intact files, cuts that fell inside a transaction (a journal was left).
#include <gtest/gtest.h>
#include <linux/input.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/phone.h"
#include "scenario.h"
#include "host/verdict_file.h"

namespace {

using namespace scenario;
using phonesim::VerdictFile;
using Clock = std::chrono::steady_clock;
using Values = std::map<std::string, std::string>;

struct Tally {
    int cuts = 0;
    int intact = 0;
    int mid_write = 0;  // a journal was left: the cut fell inside a transaction
    int changed = 0;    // values that held what was being stored
    int absent = 0;     // no file yet (counted intact: nothing was lost)
};

void report(const char* what, const Tally& t) {
    printf(
        "kill safety, %s: %d cuts, %d intact files (%d not yet created), %d inside a "
        "transaction, %d values new\n",
        what, t.cuts, t.intact, t.absent, t.mid_write, t.changed);
    ::testing::Test::RecordProperty("cuts", t.cuts);
    ::testing::Test::RecordProperty("intact", t.intact);
    ::testing::Test::RecordProperty("mid_write", t.mid_write);
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// KILL_SAFETY_ROUNDS in the environment makes a longer run of every case.
int rounds(int usual) {
    const char* env = getenv("KILL_SAFETY_ROUNDS");
    const int n = env ? atoi(env) : 0;
    return n > 0 ? n : usual;
}

void sleep_seconds(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// The log device reads on a thread of its own: what the program wrote just before the
// cut arrives a moment after it.
std::vector<std::string> settled_log(Phone& phone) {
    size_t n = phone.log_records().size();
    for (int quiet = 0, i = 0; quiet < 4 && i < 60; ++i) {
        sleep_seconds(0.05);
        size_t now = phone.log_records().size();
        quiet = now == n ? quiet + 1 : 0;
        n = now;
    }
    return phone.log_records();
}

// What the run whose records start at first was storing: name -> values.
std::map<std::string, std::set<std::string>> storing(const std::vector<std::string>& log,
                                                     size_t first) {
    static const std::regex set(R"(eng_sql_factorytest_set: name=(TEST_[A-Z_]+); value=(-?\d+))");
    std::map<std::string, std::set<std::string>> out;
    std::smatch m;
    for (size_t i = first; i < log.size(); ++i)
        if (std::regex_search(log[i], m, set)) out[m[1]].insert(m[2]);
    return out;
}

Values read_values(Phone& phone) {
    VerdictFile file;
    std::string error;
    EXPECT_TRUE(
        phonesim::read_verdict_file(phonesim::verdict_file_path(phone.root()), &file, &error))
        << error;
    return file.values;
}

// The file after a cut: sound, and each value the old one or one being stored.
void check_cut(Phone& phone, size_t first, const Values& before, Tally* tally) {
    tally->cuts++;
    const std::string path = phonesim::verdict_file_path(phone.root());
    if (access((path + "-journal").c_str(), F_OK) == 0) tally->mid_write++;
    const auto stored = storing(settled_log(phone), first);
    VerdictFile file;
    std::string error;
    ASSERT_TRUE(phonesim::read_verdict_file(path, &file, &error)) << error;
    if (!file.exists) tally->absent++;
    bool ok = !file.exists || file.intact();
    EXPECT_TRUE(ok) << file.describe();
    for (const auto& [name, value] : file.values) {
        auto old = before.find(name);
        auto it = stored.find(name);
        const bool was = old != before.end() && old->second == value;
        const bool being_stored = it != stored.end() && it->second.count(value);
        EXPECT_TRUE(was || being_stored)
            << name << " holds " << value << ", neither the old value nor one being stored";
        ok = ok && (was || being_stored);
        if (!was && being_stored) tally->changed++;
    }
    // A row that was there stays.
    for (const auto& [name, value] : before) {
        EXPECT_TRUE(file.values.count(name)) << name << " lost its row";
        ok = ok && file.values.count(name);
    }
    if (ok) tally->intact++;
}

// The next start reads every verdict and leaves a complete file.
void check_recovers(Phone& phone) {
    ASSERT_TRUE(phone.boot());
    ASSERT_TRUE(wait_loaded(phone, kBootWait));
    phone.kill();
    VerdictFile file;
    std::string error;
    ASSERT_TRUE(
        phonesim::read_verdict_file(phonesim::verdict_file_path(phone.root()), &file, &error));
    EXPECT_TRUE(file.complete()) << file.describe();
}

// Presses the keys every test of the sequence waits for (the key test's six, among
// them the verdict prompt's pass, fail and back) in random order until stopped. The
// power-off is refused on these phones, so the root menu's last item cannot end them.
// They go at random moments, whether or not the program waits for a key.
class KeyPresser {
  public:
    KeyPresser(Phone& phone, unsigned seed)
        : thread_([this, &phone, seed] {
              static const int kKeys[] = {KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_POWER,
                                          KEY_MENU,       KEY_BACK,     KEY_HOMEPAGE};
              std::mt19937 rng(seed);
              while (!stop_) {
                  phone.input().key_press(kKeys[rng() % 6]);
                  sleep_seconds(0.03 + (rng() % 40) / 1000.0);
              }
          }) {}
    ~KeyPresser() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

PhoneOptions refused_power_off() {
    PhoneOptions o;
    o.overrides = {"reboot_refused=true"};
    return o;
}

class KillSafetyTest : public ::testing::TestWithParam<unsigned> {
  protected:
    // With the program ended: every verdict set, alternately 2 and 1 (the key test,
    // which always passes, finds a failure), so a test that stores a verdict changes
    // about half of them.
    void set_verdicts(Phone& phone) {
        std::string sql = "sqlite3 '" + phonesim::verdict_file_path(phone.root()) +
                          "' 'UPDATE factorytest SET value = 2 - id % 2'";
        ASSERT_EQ(system(sql.c_str()), 0);
    }

    void boot_with_verdicts(Phone& phone) {
        ASSERT_TRUE(phone.boot());
        ASSERT_TRUE(wait_loaded(phone, kBootWait));
        phone.kill();
        set_verdicts(phone);
        // Through the harness, which paces the phone's waits from the boot.
        ASSERT_TRUE(boot(phone));
    }

    // Rounds of: verdicts set, the program started into the whole-phone sequence with
    // the keys going, cut once wait_for_moment returns, and the file checked. Then the
    // next start reads every verdict.
    template <typename Moment>
    void cut_rounds(Phone& phone, int count, const char* what, Moment wait_for_moment) {
        Tally tally;
        for (int round = 0; round < count; ++round) {
            SCOPED_TRACE(round);
            phone.kill();
            set_verdicts(phone);
            const Values before = read_values(phone);
            const size_t first = phone.log_records().size();
            ASSERT_TRUE(boot(phone));
            start_sequence(phone);
            {
                KeyPresser keys(phone, GetParam() + round);
                wait_for_moment();
                phone.kill();
            }
            check_cut(phone, first, before, &tally);
        }
        check_recovers(phone);
        report(what, tally);
    }

    // From the root menu into the whole-phone sequence (its first item).
    void start_sequence(Phone& phone) {
        ASSERT_TRUE(phone.wait_text("Velmora工厂测试", kBootWait));
        ASSERT_TRUE(phone.press(KEY_POWER));
    }
};

TEST_P(KillSafetyTest, CutDuringStartUpOnAFreshRoot) {
    std::mt19937 rng(GetParam());
    double window = 0;
    {
        // How long this machine takes to create the tables and rows, so that the cuts
        // fall before, inside and after it however slow the build.
        Phone phone;
        const auto t = Clock::now();
        ASSERT_TRUE(phone.boot());
        ASSERT_TRUE(phone.wait_log(kStarted, kBootWait));
        window = seconds_since(t) * 1.3;
    }
    Tally tally;
    for (int round = 0; round < rounds(8); ++round) {
        SCOPED_TRACE(round);
        Phone phone;
        ASSERT_TRUE(phone.boot());
        sleep_seconds(std::uniform_real_distribution<double>(0, window)(rng));
        phone.kill();
        check_cut(phone, 0, {}, &tally);
        check_recovers(phone);
    }
    report("start-up on a fresh root", tally);
}

TEST_P(KillSafetyTest, CutAsATestStoresItsVerdict) {
    const char kStoring[] = R"(eng_sql_factorytest_set: name=TEST_\w+; value=[12]$)";
    std::mt19937 rng(GetParam());
    Phone phone(refused_power_off());
    boot_with_verdicts(phone);
    // How long a store takes here, from its first record to its last.
    start_sequence(phone);
    double window = 0;
    {
        KeyPresser keys(phone, GetParam());
        ASSERT_TRUE(phone.wait_log(kStoring, kBootWait));
        const auto t = Clock::now();
        ASSERT_TRUE(phone.wait_log(R"(eng_sql_factorytest_set: (update|insert) table)", kBootWait));
        window = seconds_since(t) * 3;
    }
    cut_rounds(phone, rounds(8), "as a test stores its verdict", [&] {
        ASSERT_TRUE(phone.wait_log(kStoring, kBootWait));
        sleep_seconds(std::uniform_real_distribution<double>(0, window)(rng));
    });
}

TEST_P(KillSafetyTest, CutAnywhereInTheWholePhoneSequence) {
    // The cuts fall in the sequence's first kWindowCap seconds at most, so that a slow
    // sanitized build stays inside a scenario's time however long the sequence grows.
    constexpr double kWindowCap = 25;
    std::mt19937 rng(GetParam());
    Phone phone(refused_power_off());
    boot_with_verdicts(phone);
    double window = kWindowCap;
    {
        // The whole sequence once, to its result screen.
        start_sequence(phone);
        const auto t = Clock::now();
        KeyPresser keys(phone, GetParam());
        if (phone.wait_text("多项测试结果", kWindowCap)) window = seconds_since(t);
    }
    cut_rounds(phone, rounds(3), "in the whole-phone sequence",
               [&] { sleep_seconds(std::uniform_real_distribution<double>(0, window)(rng)); });
}

INSTANTIATE_TEST_SUITE_P(Seeds, KillSafetyTest, ::testing::Values(11u, 29u));

}  // namespace
