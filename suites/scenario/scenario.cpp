// The scenario fixture's bodies (scenario.h says what each one does).
#include "scenario.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "host/verdict_file.h"

namespace scenario {

ProfileFile::ProfileFile(const std::string& base, const std::string& keys) {
    char path[] = "/tmp/scenario-profileXXXXXX.json";
    // mkstemps is told 5, the length of ".json", so that it fills in the six X's just before the
    // suffix and writes the chosen name back into `path`. The descriptor is closed at once because
    // the file is written through its name below.
    const int fd = mkstemps(path, 5);
    path_ = path;
    if (fd >= 0) close(fd);
    // `keys` is pasted in as it is, so it must be JSON members without outer braces: `"a": 1` on
    // base "default" gives {"base": "default", "a": 1}. Empty keys drop the comma too, which keeps
    // the file valid JSON.
    std::ofstream(path_) << "{\"base\": \"" << base << "\"" << (keys.empty() ? "" : ", ") << keys
                         << "}\n";
}

ProfileFile::~ProfileFile() {
    // The file lives as long as this object, so keep the object for as long as its path is in use.
    unlink(path_.c_str());
}

void ProfileScenario::boot(const std::string& keys, const std::string& base) {
    // The phone gets only the path, so the fixture holds the file. profile_ is declared before
    // phone_ and members are destroyed in reverse, so at the end of a test the phone goes first
    // and its profile file after it.
    profile_ = std::make_unique<ProfileFile>(base, keys);
    PhoneOptions options;
    options.profile = profile_->path();
    phone_ = std::make_unique<Phone>(options);
    // The qualification is needed: inside the class, plain `boot` finds only this member.
    // ASSERT_TRUE returns from this function alone, so a test that must stop after a failed boot
    // has to check for the fatal failure itself.
    ASSERT_TRUE(scenario::boot(*phone_));
}

// The pace is applied once, here. A boot that changes the phone's pace later does not move end_,
// though it does change what left() returns.
Deadline::Deadline(Phone& phone, double seconds)
    : phone_(phone),
      end_(std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(phone.paced(seconds)))) {}

bool Deadline::passed() const {
    return std::chrono::steady_clock::now() >= end_;
}

double Deadline::left() const {
    const double real =
        std::chrono::duration<double>(end_ - std::chrono::steady_clock::now()).count();
    // Real time is turned back into unpaced seconds because the phone's waits multiply by the pace
    // again: with 20 s really left at pace 4 this gives 5, which such a wait stretches to 20. Past
    // the end it gives 0.
    return real > 0 ? real / phone_.wait_pace() : 0;
}

bool wait_loaded(Phone& phone, double seconds) {
    // The end is set before the wait for the log, so reading the file gets only the time that wait
    // left over.
    const Deadline end(phone, seconds);
    if (!phone.wait_log(kStarted, seconds)) return false;
    const std::string path = phonesim::verdict_file_path(phone.root());
    for (;;) {
        phonesim::VerdictFile file;
        std::string error;
        // A file that cannot be read yet and one that still lacks rows are treated alike: try
        // again in 10 ms. The read comes before the time check, so the file is looked at once even
        // if the log record arrived at the last moment. Each round fills a new VerdictFile, so
        // nothing stays from a partial read.
        if (phonesim::read_verdict_file(path, &file, &error) && file.complete()) return true;
        if (end.passed()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

PhoneOptions with(const std::vector<std::string>& overrides, const std::string& profile) {
    PhoneOptions options;
    options.profile = profile;
    options.overrides = overrides;
    return options;
}

std::string dump(const std::vector<TextRun>& runs) {
    std::string out;
    for (const TextRun& run : runs) out += phonesim::format_text_run(run) + "\n";
    return out;
}

std::string dump(Phone& phone) {
    return dump(phone.text());
}

std::string regex_escape(const std::string& s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // In the replacement `$&` stands for the matched character and the backslash is literal, so
    // "a.b" becomes "a\.b" and "x=1+2" becomes "x=1\+2".
    return std::regex_replace(s, special, R"(\$&)");
}

std::vector<std::string> records_matching(Phone& phone, const std::string& pattern, size_t first) {
    const std::regex re(pattern);
    const std::vector<std::string> records = phone.log_records();
    std::vector<std::string> out;
    for (size_t i = first; i < records.size(); ++i) {
        // Only the first " : " splits the record, so "TAG : a : b" is searched as "a : b" and a
        // pattern's ^ anchors at the text, not the tag. A record without the separator is searched
        // whole. When `first` is at or past the end the loop does not run and the result is empty.
        const size_t sep = records[i].find(" : ");
        std::string text = sep == std::string::npos ? records[i] : records[i].substr(sep + 3);
        if (std::regex_search(text, re)) out.push_back(std::move(text));
    }
    return out;
}

int log_count(Phone& phone, const std::string& pattern, size_t first) {
    return static_cast<int>(records_matching(phone, pattern, first).size());
}

bool logged(Phone& phone, const std::string& pattern) {
    return log_count(phone, pattern) > 0;
}

bool wait_logged(Phone& phone, const std::string& pattern, double seconds, size_t first) {
    const Deadline end(phone, seconds);
    for (size_t seen = first;;) {
        // The count is taken first: a record that arrives while the log is searched is
        // searched again next time round, never skipped.
        const size_t count = phone.log_records().size();
        // With 40 records counted, the next round starts at index 40, so records 40 and 41
        // arriving during this search may be looked at twice, which does no harm to a yes-or-no
        // answer.
        if (log_count(phone, pattern, seen) > 0) return true;
        seen = count;
        // When time is up or the program has stopped, one more search from `seen` picks up records
        // that came in after the count was taken.
        if (end.passed() || !phone.running()) return log_count(phone, pattern, seen) > 0;
        // This call's result is not used: it passes the time until the next round, which does its
        // own search. left() hands over unpaced seconds, since the phone paces its own waits.
        phone.log_records_from(seen, end.left());
    }
}

AssertionResult menu_on(Phone& phone, const char* title, int highlighted) {
    // The title gets the longer boot limit because start-up also comes through here, by way of
    // root_menu_on.
    if (!phone.wait_text(title, kBootWait))
        return AssertionFailure() << "no menu " << title << "\n" << dump(phone);
    // Item 0 stands on row 2, so item 3 is looked for on row 5. The colour is what proves the
    // highlight, as an item that is not selected can have the same text on the same row.
    if (!phone.wait_text(2 + highlighted, "^- |^< ", kSelected, kWait))
        return AssertionFailure() << "item " << highlighted << " of " << title
                                  << " not highlighted\n"
                                  << dump(phone);
    return AssertionSuccess();
}

AssertionResult root_menu_on(Phone& phone, int highlighted) {
    return menu_on(phone, kRootTitle, highlighted);
}

AssertionResult test_menu_on(Phone& phone, int highlighted) {
    return menu_on(phone, kTestMenuTitle, highlighted);
}

namespace {

// The slowest pace of the test that runs; each test starts again at 1.
std::atomic<double> test_pace{1};

// Without this reset, one slow boot would stretch the paced() limits of every later test in the
// same process.
class PaceReset : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { test_pace = 1; }
};

// The variable exists for its initializer, which registers the listener during static
// initialization, before the tests run. The listener list takes ownership of the object, so it is
// not deleted here.
const bool pace_reset_listening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new PaceReset);
    return true;
}();

// A start-up that did not log `started`, and where the phone had got to: its screen,
// its last records and lines, the program's processes.
AssertionResult not_started(Phone& phone, const std::string& started) {
    AssertionResult failure = AssertionFailure();
    failure << "start-up logged no " << started << "\n" << dump(phone);
    const std::vector<std::string> records = phone.log_records();
    failure << records.size() << " log records, the last of them:\n";
    // The test on the size keeps the unsigned subtraction from wrapping: 25 records start at index
    // 15, while 4 records start at 0.
    for (size_t i = records.size() > 10 ? records.size() - 10 : 0; i < records.size(); ++i)
        failure << "  " << records[i] << "\n";
    const std::vector<std::string> lines = phone.other_lines();
    failure << "the last lines of standard error:\n";
    for (size_t i = lines.size() > 10 ? lines.size() - 10 : 0; i < lines.size(); ++i)
        failure << "  " << lines[i] << "\n";
    return failure << "the program's processes (pid, parent, state, wait, name):\n"
                   << phone.processes();
}

// Starts the program (start: a boot, restart or power cycle of the phone), waits for
// start-up's record and the root menu, and paces the phone from the time it took.
AssertionResult start_paced(Phone& phone, const std::function<bool()>& start, const char* what,
                            const std::string& started) {
    // Counted before the start so that, on a restart or power cycle, a kStarted record left by the
    // previous run cannot satisfy the wait below.
    const size_t before = phone.log_records().size();
    const auto t0 = std::chrono::steady_clock::now();
    if (!start()) return AssertionFailure() << "the phone did not " << what;
    if (!wait_logged(phone, kStarted, kBootWait, before)) return not_started(phone, kStarted);
    AssertionResult menu = root_menu_on(phone, 0);
    if (!menu) return menu;
    // The clock stops here, before the wait for `started`, and the new pace already applies to
    // that wait and to the second menu check.
    pace_from_boot(phone,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // wait_logged above searched through log_records, so with the default argument this wait is
    // for the same record it has already found. The menu is checked again afterwards because a
    // later `started` can be long in coming.
    if (!phone.wait_log(started, kBootWait)) return not_started(phone, started);
    return root_menu_on(phone, 0);
}

}  // namespace

double nominal_boot(const Phone& phone) {
    // Each a little above the boots measured on a quiet core (a process's first boot,
    // which sets up the phone's sandbox holder, is the slower one).
    if (phonesim::profile_arm32(phone.profile())) return 0.45;
    if (strcmp(FT_SUITE_BUILD, "asan") == 0) return 0.3;
    if (strcmp(FT_SUITE_BUILD, "tsan") == 0) return 1.0;
    return 0.25;
}

double pace_from_boot(Phone& phone, double seconds) {
    // With a nominal 0.25 s, a boot of 1 s gives pace 4, one of 0.2 s gives 0.8 and is raised to
    // 1, and one of 3 s gives 12 and is cut to kMaxPace, 8.
    const double pace = std::min(kMaxPace, std::max(1.0, seconds / nominal_boot(phone)));
    // The phone takes the pace of its latest boot, which may be lower than before, while test_pace
    // only rises within a test.
    phone.set_wait_pace(pace);
    double slowest = test_pace;
    // A failed exchange reloads `slowest` with the current value, so the loop ends either when
    // this pace is stored or when another thread has stored one at least as high.
    while (pace > slowest && !test_pace.compare_exchange_weak(slowest, pace)) {
    }
    if (pace > 1) {
        char line[128];
        snprintf(line, sizeof line, "the phone booted in %.2f s; waits are paced at %.2f", seconds,
                 pace);
        printf("%s\n", line);
        fflush(stdout);
    }
    return pace;
}

double paced(double seconds) {
    // Before the test's first boot the factor is 1 and the limit comes back unchanged; after a
    // boot at pace 4, 30 becomes 120.
    return seconds * test_pace;
}

// boot() records the pace in test_pace, so it still governs paced() after the probe is destroyed
// on return. A failed boot is a non-fatal failure of the test and gives 1.
double measure_pace() {
    Phone probe;
    const AssertionResult booted = boot(probe);
    EXPECT_TRUE(booted) << "the phone that times this machine's boot";
    return booted ? probe.wait_pace() : 1;
}

AssertionResult boot(Phone& phone, const std::string& started) {
    return start_paced(
        phone, [&] { return phone.boot(); }, "boot", started);
}

AssertionResult restart(Phone& phone, const std::string& started) {
    return start_paced(
        phone, [&] { return phone.restart(); }, "restart", started);
}

AssertionResult power_cycle(Phone& phone, const std::string& started) {
    return start_paced(
        phone, [&] { return phone.power_cycle(); }, "power up again", started);
}

// Only sends keys: it neither checks which menu is up nor waits for the choice to take effect, so
// callers look for the next screen themselves. With 0 steps it just selects the highlighted item.
AssertionResult choose(Phone& phone, int steps) {
    for (int i = 0; i < steps; ++i)
        if (!phone.press(KEY_VOLUMEDOWN)) return AssertionFailure() << "key not sent";
    if (!phone.press(KEY_POWER)) return AssertionFailure() << "key not sent";
    return AssertionSuccess();
}

AssertionResult open_test_menu(Phone& phone) {
    AssertionResult chosen = choose(phone, kRootSingle);
    if (!chosen) return chosen;
    return test_menu_on(phone, 0);
}

AssertionResult start_test(Phone& phone, int id, int from) {
    // `id` must not be below `from`: choose only moves down, and a negative count would press no
    // volume key and select the item at `from`.
    return choose(phone, id - from);
}

AssertionResult highlight_test(Phone& phone, int id) {
    // Fifteen tests, ids 0 to 14, and the back item make 16. Ids up to 8 go down by `id` presses;
    // higher ones go up past the top, so kWifiTest (14) takes 2 presses: the back item, then
    // itself. This counts on the highlight wrapping round.
    constexpr int kItems = kWifiTest + 2;
    const bool up = id > kItems / 2;
    for (int i = 0; i < (up ? kItems - id : id); ++i)
        if (!phone.press(up ? KEY_VOLUMEUP : KEY_VOLUMEDOWN))
            return AssertionFailure() << "key not sent";
    return test_menu_on(phone, id);
}

AssertionResult open_single_test(Phone& phone, int id) {
    AssertionResult menu = open_test_menu(phone);
    if (!menu) return menu;
    return start_test(phone, id);
}

AssertionResult leave_single_test(Phone& phone, int id) {
    AssertionResult step = test_menu_on(phone, id);
    if (!step) return step;
    if (!phone.press(KEY_BACK)) return AssertionFailure() << "key not sent";
    // The root menu comes back with the entry for single tests highlighted, one below the first,
    // so a single volume-up restores the state open_test_menu starts from.
    if (!(step = root_menu_on(phone, kRootSingle))) return step;
    if (!phone.press(KEY_VOLUMEUP)) return AssertionFailure() << "key not sent";
    return root_menu_on(phone, 0);
}

AssertionResult verdict_logged(Phone& phone, int verdict) {
    // The ", value=" after the number ends it, so waiting for verdict 1 is not met by a record
    // with result=12.
    if (phone.wait_log(
            R"(^\[show_phone_test_menu\] result=)" + std::to_string(verdict) + ", value=", kWait))
        return AssertionSuccess();
    return AssertionFailure() << "no result=" << verdict << " logged\n" << dump(phone);
}

AssertionResult test_ended(Phone& phone, int id, int verdict) {
    // The log comes first because start_test does not wait: the menu as it stood before the test
    // has the same item highlighted and could pass the menu check too early.
    AssertionResult logged = verdict_logged(phone, verdict);
    if (!logged) return logged;
    return test_menu_on(phone, id);
}

bool answer_prompt(Phone& phone, int key) {
    // The key is sent only if the wait succeeded, so a prompt that did not come leaves no stray
    // key for the next screen.
    return phone.wait_key_wait(kWait) && phone.press(key);
}

AssertionResult frame_shows(const std::vector<TextRun>& runs, const std::vector<RowText>& rows) {
    std::string missing;
    for (const RowText& want : rows) {
        // The run's whole text must be equal, not just contain the wanted one, and its column is
        // not compared. Every missing row is collected before failing, so one message shows them
        // all; an empty list of rows succeeds.
        const bool found = std::any_of(runs.begin(), runs.end(), [&](const TextRun& r) {
            return r.on_grid && r.row == want.row && r.text == want.text && r.color == want.color;
        });
        if (!found) missing += "  row " + std::to_string(want.row) + " \"" + want.text + "\"\n";
    }
    if (missing.empty()) return AssertionSuccess();
    return AssertionFailure() << "not in the frame:\n" << missing << "the frame:\n" << dump(runs);
}

std::vector<TextRun> last_frame(Phone& phone, const char* menu) {
    std::vector<TextRun> runs;
    bool menu_seen = false;
    // Walks back from the newest frame. If 7 and 8 are the test's and 9 and 10 show the menu, 10
    // and 9 set menu_seen and 8 is returned. Frames newer than the menu are passed over. It gives
    // up at serial 0 or at the first frame whose text cannot be had.
    for (uint64_t n = phone.frame_serial(); n > 0 && phone.frame_text(n, &runs); --n) {
        const bool is_menu = std::any_of(runs.begin(), runs.end(), [&](const TextRun& r) {
            return r.text.find(menu) != std::string::npos;
        });
        if (menu_seen && !is_menu) return runs;
        menu_seen = menu_seen || is_menu;
    }
    ADD_FAILURE() << "no frame kept from before the menu " << menu << " came back";
    return {};
}

AssertionResult last_frame_shows(Phone& phone, int id, int verdict,
                                 const std::vector<RowText>& rows) {
    AssertionResult ended = test_ended(phone, id, verdict);
    if (!ended) return ended;
    // Reading the frame is valid only after test_ended has seen the menu, since last_frame
    // searches back from it.
    return frame_shows(last_frame(phone), rows);
}

bool has_line(const std::vector<TextRun>& runs, const std::string& text, uint32_t color) {
    return std::any_of(runs.begin(), runs.end(), [&](const TextRun& r) {
        return r.on_grid && r.text == text && r.color == color;
    });
}

// Does the work of last_frame_shows with a regex and a time limit of its own, but reports through
// ADD_FAILURE so that it can return the frame. The result is empty if the verdict or the menu did
// not come; if only the wanted run is missing, the frame is still returned for further checks.
std::vector<TextRun> result_frame(Phone& phone, int id, int verdict, int row,
                                  const std::string& regex, uint32_t color, double seconds) {
    const std::string logged =
        R"(^\[show_phone_test_menu\] result=)" + std::to_string(verdict) + ", value=";
    if (!phone.wait_log(logged, seconds)) {
        ADD_FAILURE() << "no result=" << verdict << " logged\n" << dump(phone);
        return {};
    }
    const AssertionResult back = test_menu_on(phone, id);
    if (!back) {
        ADD_FAILURE() << back.message();
        return {};
    }
    std::vector<TextRun> frame = last_frame(phone);
    const std::regex re(regex);
    if (!std::any_of(frame.begin(), frame.end(), [&](const TextRun& r) {
            return r.on_grid && r.row == row && r.color == color && std::regex_search(r.text, re);
        }))
        ADD_FAILURE() << "no \"" << regex << "\" at row " << row << " of the test's last frame\n"
                      << dump(frame);
    return frame;
}

AssertionResult screen_shows(Phone& phone, const std::vector<RowText>& rows, double seconds) {
    std::vector<TextRun> frame;
    const auto all_rows = [&](const std::vector<TextRun>& runs) {
        return static_cast<bool>(frame_shows(runs, rows));
    };
    if (phone.wait_frame(all_rows, seconds, &frame)) return AssertionSuccess();
    // The message is made from the screen as it is after the time-out, not from the frames that
    // were tried during the wait.
    return AssertionFailure() << "no frame showed " << frame_shows(phone.text(), rows).message();
}

AssertionResult row_shows(Phone& phone, int row, const std::string& text, uint32_t color,
                          double seconds) {
    return screen_shows(phone, {{row, text, color}}, seconds);
}

std::string row_text(const std::vector<TextRun>& runs, int row) {
    std::vector<TextRun> on_row;
    for (const TextRun& r : runs)
        if (r.on_grid && r.row == row) on_row.push_back(r);
    std::sort(on_row.begin(), on_row.end(),
              [](const TextRun& a, const TextRun& b) { return a.col < b.col; });
    std::string line;
    for (const TextRun& r : on_row) {
        // Pads with blanks up to the run's column: "AB" at column 0 and "C" at column 5 give "AB
        // C". A run that starts before the end of the line so far is appended directly, without
        // overwriting.
        if (static_cast<int>(line.size()) < r.col) line.resize(static_cast<size_t>(r.col), ' ');
        line += r.text;
    }
    return line;
}

// One colour per run, in the order the frame lists them: repeats are kept and, unlike in row_text,
// nothing is sorted by column.
std::vector<uint32_t> row_colours(const std::vector<TextRun>& runs, int row) {
    std::vector<uint32_t> out;
    for (const TextRun& r : runs)
        if (r.on_grid && r.row == row) out.push_back(r.color);
    return out;
}

// Looks for a part of a run's text, on the grid or off it, whereas has_line wants a whole grid
// run.
bool any_text(const std::vector<TextRun>& runs, const std::string& needle) {
    return std::any_of(runs.begin(), runs.end(),
                       [&](const TextRun& r) { return r.text.find(needle) != std::string::npos; });
}

AssertionResult trace_until(Phone& phone, const std::string& stroke, const std::string& taken) {
    for (int i = 0; i < 4; ++i) {
        std::string error;
        if (!phone.command(stroke, nullptr, &error))
            return AssertionFailure() << stroke << ": " << error;
        // Each of the four strokes gets a third of kWait, so at pace 1 the whole attempt lasts
        // about 40 s at most. A stroke the phone refuses ends it at once.
        if (wait_logged(phone, taken, kWait / 3)) return AssertionSuccess();
    }
    return AssertionFailure() << "the touch test never logged " << taken << "\n" << dump(phone);
}

std::string frame_title(const std::vector<TextRun>& runs, bool* prompt) {
    std::string title;
    if (prompt) *prompt = false;
    for (const TextRun& run : runs) {
        // The title and the buttons are drawn off the grid, so grid text with the same words
        // cannot be taken for them. A frame with no off-grid run above y 70 gives an empty title,
        // and if there are several the last one counts.
        if (run.on_grid) continue;
        if (run.y < 70)
            title = run.text;
        else if (run.text == "返回" && prompt)
            *prompt = true;
    }
    return title;
}

AssertionResult answer_prompts_until(Phone& phone, int answer, const std::string& until,
                                     uint64_t* from) {
    const auto titled = [&](const std::vector<TextRun>& runs) {
        return frame_title(runs) == until;
    };
    // One limit of 120 s, at the phone's pace, covers the whole sequence of prompts, not each of
    // them.
    const Deadline end(phone, 4 * kWait);
    // The test answered last, the one the sequence last said it runs, and the frame on
    // display when that was first seen here.
    int answered = -1, said = -1;
    uint64_t said_at = 0;
    while (!end.passed()) {
        // A short look, not a limit: the prompt on display is looked at in between.
        if (phone.wait_frame(titled, 0.05 / phone.wait_pace(), nullptr, from))
            return AssertionSuccess();
        // The last such record names the running test: "Do, id=7" gives 7, and no record yet gives
        // -1, which rules out any answer.
        const std::vector<std::string> runs = records_matching(phone, R"(^Do, id=\d+$)");
        const int now = runs.empty() ? -1 : atoi(runs.back().c_str() + strlen("Do, id="));
        bool prompt = false;
        // The serial is read before the text, so the text can only be of that frame or a newer
        // one. That way `serial > said_at` below cannot vouch for an older frame.
        const uint64_t serial = phone.frame_serial();
        const std::string title = frame_title(phone.text(), &prompt);
        if (now != said) {
            // In the round that first sees a new id, said_at equals serial, so an untitled camera
            // frame has to wait for a later frame before it is answered.
            said = now;
            said_at = serial;
        }
        // The prompt on display is the running test's when it bears that test's title
        // (the log can be ahead of the screen, whose frame may still be the test before,
        // while this one waits for a key of its own) or no other test's; when a camera's
        // preview covers the title, once a frame that came after the saying is up.
        bool current = now >= 0 && now < kTestCount;
        // If the log says 7 while the title is still kTestLabels[6], the prompt belongs to the
        // test before and is left alone. The range check on `now` above also keeps the index into
        // kTestLabels valid.
        if (current && title.empty())
            current = (now == kFrontCameraTest || now == kBackCameraTest) && serial > said_at;
        else if (current)
            current = title == kTestLabels[now] ||
                      std::find(std::begin(kTestLabels), std::end(kTestLabels), title) ==
                          std::end(kTestLabels);
        const int test = current ? now : -1;
        // Each running test is answered once. Its prompt may stay on display for a while after the
        // key, and a second key could land on the next test's screen.
        if (prompt && test >= 0 && test != answered) {
            if (!answer_prompt(phone, answer))
                return AssertionFailure() << "the prompt of " << test << " took no key";
            answered = test;
        }
    }
    return AssertionFailure() << "no screen " << until << "\n" << dump(phone);
}

std::vector<TextRun> whole_phone_result(Phone& phone, int answer) {
    if (!choose(phone, kRootAll) || !phone.wait_log(R"(^\[tp_thread\]tp width=)", kWait)) {
        ADD_FAILURE() << "no touch-panel test\n" << dump(phone);
        return {};
    }
    // An EXPECT, so the sequence goes on after a failed trace; if the touch test is then still up,
    // the wait for the key test reports it.
    EXPECT_TRUE(trace_until(phone, kAroundTheEdges, "^rect_cnt=66$"));
    if (!phone.wait_text(2, "请分别点击如下按键：", kWhite, kWait)) {
        ADD_FAILURE() << "no key test\n" << dump(phone);
        return {};
    }
    for (int code : {KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_POWER, KEY_MENU, KEY_BACK, KEY_HOMEPAGE})
        EXPECT_TRUE(phone.press(code));
    // Starting from 0 makes the search cover frames already gone, so a result screen that was up
    // only briefly is still found.
    uint64_t from = 0;
    AssertionResult step = answer_prompts_until(phone, answer, "- 多项测试结果", &from);
    if (step) step = root_menu_on(phone, kRootAll);
    if (!step) {
        ADD_FAILURE() << step.message();
        return {};
    }
    // The sequence returns to the root menu, so that title is given in place of the default one of
    // the single-test menu.
    return last_frame(phone, kRootTitle);
}

std::string command_out(Phone& phone, const std::string& line) {
    std::string out, error;
    // A failed command is a non-fatal failure, and whatever output there is goes back to the
    // caller.
    EXPECT_TRUE(phone.command(line, &out, &error)) << line << ": " << error;
    return out;
}

std::vector<std::string> command_lines(Phone& phone, const std::string& line) {
    std::vector<std::string> lines;
    std::istringstream in(command_out(phone, line));
    // getline drops the line ends, so a final newline adds no empty element and empty output gives
    // an empty list.
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

bool startup_call(const std::string& line) {
    // rfind with position 0 tests for a prefix only. The blank in "glgps " keeps out tools whose
    // names merely begin that way, while "ittiam" counts anywhere in the call, arguments included.
    return line.rfind("wpa_", 0) == 0 || line.rfind("glgps ", 0) == 0 ||
           line.find("ittiam") != std::string::npos;
}

std::vector<ToolCallRecord> tool_log(Phone& phone, const std::string& name) {
    std::vector<ToolCallRecord> calls;
    for (const std::string& line :
         command_lines(phone, name.empty() ? "tool-log" : "tool-log " + name)) {
        const size_t space = line.find(' ');
        // "1234 tinymix -D 0 89 1" becomes ms 1234 and line "tinymix -D 0 89 1". The check for
        // npos must come first, since npos + 1 is 0 and substr would take the whole line for a
        // call.
        if (space == std::string::npos || startup_call(line.substr(space + 1))) continue;
        calls.push_back({atol(line.substr(0, space).c_str()), line.substr(space + 1)});
    }
    return calls;
}

std::vector<std::string> tool_calls(Phone& phone, const std::string& name) {
    std::vector<std::string> calls;
    for (const std::string& line :
         command_lines(phone, name.empty() ? "tool-log" : "tool-log " + name)) {
        const size_t space = line.find(' ');
        if (space != std::string::npos) calls.push_back(line.substr(space + 1));
    }
    return calls;
}

std::vector<std::string> lines_of(const std::vector<ToolCallRecord>& calls) {
    std::vector<std::string> lines;
    for (const ToolCallRecord& c : calls) lines.push_back(c.line);
    return lines;
}

std::vector<ModemLine> modem_log(Phone& phone) {
    std::vector<ModemLine> lines;
    for (const std::string& line : command_lines(phone, "modem-log")) {
        std::istringstream words(line);
        ModemLine l;
        words >> l.ms >> l.channel >> l.dir;
        std::getline(words, l.text);
        // getline leaves the blank that separates the direction from the text. Only that one is
        // removed, so blanks belonging to the text itself survive.
        if (!l.text.empty() && l.text[0] == ' ') l.text.erase(0, 1);
        lines.push_back(l);
    }
    return lines;
}

std::vector<std::string> modem_commands(Phone& phone, const std::string& channel) {
    std::vector<std::string> out;
    for (const ModemLine& l : modem_log(phone))
        if (l.dir == ">>" && (channel.empty() || l.channel == channel)) out.push_back(l.text);
    return out;
}

void edit_profile(Phone& phone, const std::string& section, const nlohmann::json& keys) {
    const std::string path = phone.state_dir() + "/profile.json";
    nlohmann::json doc;
    // The temporary stream is closed at the end of this statement, before the same path is opened
    // for writing and truncated. A file that is missing or not JSON makes the parser throw, and
    // nothing is written.
    std::ifstream(path) >> doc;
    // Each value replaces the old one whole, with no merging of nested objects. Other keys stay,
    // and a section that is not there yet is created.
    for (const auto& [key, value] : keys.items()) doc[section][key] = value;
    std::ofstream(path) << doc.dump(2);
}

std::string stored(Phone& phone, const std::string& name) {
    // With 2>&1 an error from sqlite3 becomes part of the returned string, so it shows up in a
    // failed comparison instead of looking like a missing row.
    const std::string cmd = "sqlite3 -batch '" + phone.root() + "/productinfo/engtest.db' " +
                            "\"SELECT value FROM factorytest WHERE name='" + name + "'\" 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

AssertionResult startup_scans_done(Phone& phone) {
    // The limit is 60 + 2 * 55 = 170 s before pacing: a boot and two Bluetooth runs at their
    // longest.
    if (phone.wait_log("^==== eng_bt_wifi_end ====$", kBootWait + 2 * kBtRunBound))
        return AssertionSuccess();
    std::string last;
    const std::vector<std::string> records = phone.log_records();
    for (size_t i = records.size() > 30 ? records.size() - 30 : 0; i < records.size(); ++i)
        last += records[i] + "\n";
    return AssertionFailure() << "start-up's scans did not end\n"
                              << dump(phone) << "the last records:\n"
                              << last;
}

}  // namespace scenario
