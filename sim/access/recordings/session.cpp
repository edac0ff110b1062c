// The operator's session kept as a phone-sim script: `record FILE` at the prompt (the
// script is written as it grows, so an end without `record stop` keeps what was done)
// and `session start` from the web page (kept here; `session stop` prints it, and the
// page offers it as a file). Every action that reaches the command table is written:
// keys, taps, strokes, replays and the hardware panel's commands, whoever sent them.
// Before each action the script waits for what the screen showed when it was taken
// (the title, the highlighted item or else the first line, the button bar) and for
// the last record the program's main thread logged before it (on a screen without
// text, the last record of any thread), so a replay on a slower machine waits as long
// as its program takes. A key or a tap waits with wait-screen, which also waits for
// the program to wait for a key there, and fails, saying where, when the replay has
// gone another way (another screen, or another item highlighted in the menu the
// session was in). A session starts where a fresh boot does: the root menu on its
// first item.
//
// No profile keys of its own.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "access/cli/commands.h"
#include "devices/devices.h"
#include "replay.h"
#include "host/phone.h"

namespace phonesim {

namespace {

constexpr uint32_t kHighlightInk = 0x11090E;  // the text of the highlighted menu item
constexpr int kBarHeight = 70;                // the title bar and the button bar
constexpr int kFirstItemRow = 2;              // where a menu's first item is drawn
constexpr const char* kRootTitle = "Velmora工厂测试";
constexpr double kMinWait = 30;               // a wait's limit at the least
constexpr double kWaitFactor = 4;             // and so many times the session's own gap
constexpr double kMaxWait = 3600;

using Clock = std::chrono::steady_clock;

// Words are scanned by hand: a word may be a whole recording in base64, and the
// library's regex matcher recurses once per character.
std::string quote_word(const std::string& w) {
    if (!w.empty() && w.find_first_of(" \t\n\v\f\r\"'\\#") == std::string::npos) return w;
    std::string out = "\"";
    for (char c : w) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string exact(const std::string& text) {
    std::string out = "^";
    for (char c : text) {
        if (strchr(".^$|()[]{}*+?\\", c) && c != '\0') out += '\\';
        out += c;
    }
    return out + "$";
}

// The log record's own text, after "TAG : ".
std::string record_text(const std::string& line) {
    size_t at = line.find(" : ");
    return at == std::string::npos ? line : line.substr(at + 3);
}

// What a replay recognises a screen by: the title bar's text, the highlighted item (in
// a menu) or else the first grid line without a reading (a line that shows one differs
// from run to run), and the button bar's first label; "" where the screen has none.
struct ScreenMarks {
    std::string title, item, bar;
    bool menu = false;  // item is a menu's highlighted one
    int item_row = -1;
};

ScreenMarks screen_marks(const std::vector<TextRun>& runs, int height) {
    const TextRun *title = nullptr, *item = nullptr, *first = nullptr, *bar = nullptr;
    for (const TextRun& r : runs) {
        if (!r.on_grid && r.y < kBarHeight && !title) title = &r;
        if (!r.on_grid && r.y >= height - kBarHeight && (!bar || r.x < bar->x)) bar = &r;
        if (r.on_grid && r.color == kHighlightInk && !item) item = &r;
        if (r.on_grid && r.text.find_first_of("0123456789") == std::string::npos &&
            (!first || r.row < first->row || (r.row == first->row && r.col < first->col)))
            first = &r;
    }
    ScreenMarks m;
    if (title) m.title = title->text;
    if (bar) m.bar = bar->text;
    m.menu = item != nullptr;
    if (item ? item : first) {
        m.item = (item ? item : first)->text;
        m.item_row = (item ? item : first)->row;
    }
    return m;
}

std::string describe(const ScreenMarks& m) {
    return "title \"" + m.title + "\", \"" + m.item + "\"" + (m.menu ? " highlighted" : "") +
           ", button \"" + m.bar + "\"";
}

// wait-screen TITLE ITEM BAR [SECONDS]: the screen a session's key was given on is up
// and the program waits for a key there.
bool wait_screen(CommandContext& ctx, const std::vector<std::string>& a) {
    double seconds = 30;
    if (a.size() == 4 && !parse_seconds_arg(a[3], &seconds))
        return ctx.fail("usage: wait-screen TITLE ITEM BUTTON [SECONDS]");
    ScreenMarks want;
    want.title = a[0];
    want.item = a[1];
    want.bar = a[2];
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    ScreenMarks seen;
    for (;;) {
        const bool waiting = ctx.phone.wait_key_wait(0.05, ctx.interrupted);
        seen = screen_marks(ctx.phone.text(), ctx.phone.profile().yres);
        // Off a menu the lines are a test's, which its worker may draw after the
        // prompt waits: the title and the buttons say which screen it is.
        const bool same = seen.title == want.title && seen.bar == want.bar &&
                          (seen.menu ? seen.item == want.item : want.item.empty());
        if (same && waiting) return true;
        // A menu waiting for a key changes only with a key: its highlight is final.
        if (waiting && seen.menu && seen.title == want.title && !same)
            return ctx.fail("wait-screen: the replay went another way: the screen shows " +
                            describe(seen) + " where the session had " + describe(want));
        if (!ctx.phone.running() || ctx.interrupted() || Clock::now() >= end) break;
    }
    if (ctx.interrupted()) return ctx.fail("wait-screen: interrupted");
    char after[48];
    snprintf(after, sizeof after, " (after %g s)", seconds);
    return ctx.fail("wait-screen: the replay went another way: the screen shows " +
                    describe(seen) + " where the session had " + describe(want) +
                    (ctx.phone.running() ? after : ", and the program ended"));
}

class Session final : public Device {
  public:
    const char* name() const override { return "session"; }

    void add_commands(CommandTable& table) override {
        table.add({"record", "FILE|stop",
                   "write what the operator does from now on to FILE as a phone-sim script; "
                   "stop ends it",
                   1, 1,
                   [this](CommandContext& ctx, const std::vector<std::string>& a) {
                       return a[0] == "stop" ? end_recording(ctx, "record")
                                             : begin_recording(ctx, a[0]);
                   },
                   false});
        table.add({"session", "[start|stop]",
                   "keep what the operator does as a phone-sim script; stop ends it and prints "
                   "it; alone: whether a recording is on",
                   0, 1, [this](CommandContext& ctx, const std::vector<std::string>& a) {
                       if (a.empty()) {
                           std::lock_guard<std::mutex> guard(lock_);
                           ctx.out += on_ ? "recording\n" : "not recording\n";
                           return true;
                       }
                       if (a[0] == "stop") return end_recording(ctx, "session");
                       if (a[0] == "start") return begin_recording(ctx, "");
                       return ctx.fail("usage: session [start|stop]");
                   }});
        table.add({"wait-screen", "TITLE ITEM BUTTON [SECONDS]",
                   "wait for the screen a recorded key was given on (its title, highlighted item "
                   "and first button, \"\" for one it lacks), the program waiting for a key there "
                   "(default 30 s)",
                   3, 4, wait_screen, false});
        table.set_hook(
            [this](CommandContext& ctx, const Command& c, const std::vector<std::string>& args,
                   const std::function<bool()>& run) { return watch(ctx, c, args, run); });
    }

  private:
    bool begin_recording(CommandContext& ctx, const std::string& path) {
        std::lock_guard<std::mutex> guard(lock_);
        if (on_)
            return ctx.fail(std::string(path.empty() ? "session" : "record") +
                            ": a recording is already on (" +
                            (path_.empty() ? "the web page's" : path_) +
                            "); end it with record stop or session stop");
        // A replay starts on a fresh boot, so the session must start where one does.
        const ScreenMarks start = screen_marks(ctx.phone.text(), ctx.phone.profile().yres);
        const bool at_start = start.menu && start.item_row == kFirstItemRow &&
                              start.title.find(kRootTitle) != std::string::npos;
        if (!path.empty() && access(path.c_str(), F_OK) == 0)
            return ctx.fail("record: cannot create " + path + ": it exists (remove it or name another)");
        if (!at_start)
            return ctx.fail(std::string(path.empty() ? "session" : "record") +
                            ": a session starts where a fresh boot does, on the root menu on its "
                            "first item; the screen shows " + describe(start));
        if (!path.empty()) {
            // A file that exists is someone's; it is not overwritten.
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0)
                return ctx.fail("record: cannot create " + path + ": " +
                                (errno == EEXIST ? "it exists (remove it or name another)"
                                                 : strerror(errno)));
            file_ = fdopen(fd, "w");
            if (!file_) {
                ::close(fd);
                return ctx.fail("record: cannot write " + path);
            }
        }
        on_ = true;
        path_ = path;
        script_.clear();
        actions_ = 0;
        last_waits_.clear();
        log_seen_ = ctx.phone.log_records().size();
        log_cursor_ = 0;
        last_action_ = Clock::now();
        char when[64] = "";
        time_t now = time(nullptr);
        struct tm tm;
        if (localtime_r(&now, &tm)) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
        append("# phone-sim session recorded " + std::string(when) + " on the profile " +
               quote_word(ctx.phone.profile().name) + "\n# It starts where a fresh boot does: " +
               start.title + ", on " + start.item +
               ".\n# replay it with: phone-sim --profile " + quote_word(ctx.phone.profile().name) +
               " --script FILE\n");
        return true;
    }

    bool end_recording(CommandContext& ctx, const std::string& name) {
        std::vector<std::string> waits = screen_waits(ctx.phone, nullptr);
        std::lock_guard<std::mutex> guard(lock_);
        if (!on_) return ctx.fail(name + ": no recording is on");
        // The script ends once the screen shows what it showed at the end, so that what
        // the last action stored is stored before the replay ends.
        write_waits(waits);
        on_ = false;
        if (file_) {
            bool ok = fflush(file_) == 0 && !ferror(file_);
            ok = fclose(file_) == 0 && ok;
            file_ = nullptr;
            if (!ok) return ctx.fail(name + ": writing " + path_ + " failed");
            ctx.out += "recorded " + std::to_string(actions_) + " actions to " + path_ + "\n";
        } else {
            ctx.out += script_;
            script_.clear();
        }
        return true;
    }

    // Actions are what the web page may do (and a replay of a host file, which the
    // script carries along); what only reads or prints is no action.
    static bool candidate(const Command& c) {
        if (c.name == "record" || c.name == "session" || c.name == "text" || c.name == "help" ||
            c.name == "writes")
            return false;
        if (c.name.size() > 4 && c.name.compare(c.name.size() - 4, 4, "-log") == 0) return false;
        return c.remote || c.name == "replay";
    }

    bool watch(CommandContext& ctx, const Command& c, const std::vector<std::string>& args,
               const std::function<bool()>& run) {
        bool on;
        {
            std::lock_guard<std::mutex> guard(lock_);
            on = on_;
        }
        if (!on || !candidate(c)) return run();
        // A key or a tap goes once the program waits for it: the screen it answers is
        // the one up then, with the program's records up to then.
        const bool answer =
            c.name == "touch" || (c.name == "key" && !(args.size() == 2 && args[1] == "up"));
        if (answer && !ctx.keys_at_once) {
            // The screen it answers is the one that stays while the program waits: it is
            // read again a moment later, so a key still on its way cannot leave the
            // script one screen behind.
            const int height = ctx.phone.profile().yres;
            for (int i = 0; i < 20; ++i) {
                ctx.phone.wait_key_wait(Phone::kKeyDeadline, ctx.interrupted);
                const ScreenMarks a = screen_marks(ctx.phone.text(), height);
                usleep(10000);
                ctx.phone.wait_key_wait(Phone::kKeyDeadline, ctx.interrupted);
                const ScreenMarks b = screen_marks(ctx.phone.text(), height);
                if (a.title == b.title && a.item == b.item && a.bar == b.bar) break;
            }
        }
        std::string log_wait;
        LogMark mark;
        ScreenMarks marks;
        std::vector<std::string> waits = screen_waits(ctx.phone, &log_wait, &mark, &marks);
        const Clock::time_point before = Clock::now();
        if (!run()) return false;
        // Without arguments a command that prints is a query (accel, sdcard, fm ...).
        if (args.empty() && !ctx.out.empty()) return true;
        std::vector<std::string> words{c.name};
        words.insert(words.end(), args.begin(), args.end());
        // A script line cannot hold a line break; a word with one (from no prompt or
        // page, which send lines) would become a line of its own.
        for (const std::string& w : words)
            if (w.find_first_of("\n\r", 0) != std::string::npos) return true;
        if (c.name == "replay") carry_file(&words);
        std::lock_guard<std::mutex> guard(lock_);
        if (!on_) return true;
        double gap = std::chrono::duration<double>(before - last_action_).count();
        wait_limit_ = std::min(kMaxWait, std::max(kMinWait, std::ceil(gap * kWaitFactor)));
        // A key or a tap is the operator's answer to the screen on display: the replay
        // gives it on that screen once the program waits for it, or stops there.
        if (answer) {
            char limit[32];
            snprintf(limit, sizeof limit, " %g\n", wait_limit_);
            if (!log_wait.empty()) append(log_wait + limit);
            append("wait-screen " + quote_word(marks.title) + " " +
                   quote_word(marks.menu ? marks.item : "") + " " + quote_word(marks.bar) + limit);
            last_waits_ = waits;
        } else {
            write_waits(waits, log_wait);
        }
        if (mark.seen >= log_seen_) {
            log_cursor_ = mark.cursor;
            log_seen_ = mark.seen;
        }
        std::string line;
        for (const std::string& w : words) line += (line.empty() ? "" : " ") + quote_word(w);
        append(line + "\n");
        ++actions_;
        last_action_ = Clock::now();
        return true;
    }

    // A replayed host file goes into the script whole, so the script replays anywhere.
    void carry_file(std::vector<std::string>* words) {
        std::ifstream in((*words)[1], std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.bad() && !text.empty() && text.size() <= kMaxRecordingUpload) {
            (*words)[0] = "replay-data";
            (*words)[1] = encode_base64(text);
            return;
        }
        char* full = realpath((*words)[1].c_str(), nullptr);
        if (full) (*words)[1] = full;
        free(full);
    }

    // What the screen shows now, as the waits a replay passes through.
    // The text waits are returned; *log_wait gets the wait for a log record, if any.
    // The log cursors move on only when the action is written (see commit_log): a
    // query of the panel's (charger, headset ...) must not use up the records that the
    // next key's wait is made of.
    struct LogMark {
        size_t cursor = 0;
        size_t seen = 0;
    };
    std::vector<std::string> screen_waits(Phone& phone, std::string* log_wait,
                                          LogMark* mark = nullptr, ScreenMarks* marks = nullptr) {
        const bool log_fallback = log_wait != nullptr;
        const ScreenMarks m = screen_marks(phone.text(), phone.profile().yres);
        if (marks) *marks = m;
        std::vector<std::string> waits;
        for (const std::string* r : {&m.title, &m.item, &m.bar})
            if (!r->empty()) waits.push_back("wait-text " + quote_word(exact(*r)));
        if (!log_fallback) return waits;
        std::vector<std::string> records = phone.log_records();
        std::lock_guard<std::mutex> guard(lock_);
        if (log_cursor_ > records.size() || log_seen_ > records.size()) log_cursor_ = log_seen_ = 0;
        // The replay also keeps step with the program: it waits for the last record
        // the main thread logged before the action (the key it took, the verdict it
        // stored), as the screen alone does not say when a key is taken or a menu
        // runs. A screen without text is waited for by the last record of the first
        // thread that began logging since the last action (the worker of the test it
        // started, which opened its device), or else of the main thread: never of the
        // background work (start-up's scans, the GPS receiver's reports), whose records
        // say nothing of the screen.
        size_t record = last_unique_record(records, !waits.empty());
        LogMark next{log_cursor_, records.size()};
        if (record < records.size()) {
            *log_wait = "wait-log " + quote_word(exact(record_text(records[record])));
            next.cursor = record + 1;
        }
        if (mark) *mark = next;
        return waits;
    }

    // The thread of a threadtime record ("MM-DD HH:MM:SS.mmm  PID  TID P TAG : text"):
    // "" for the program's main thread, whose records keep their order against the
    // screens, and "?" for a line of another form.
    static std::string record_thread(const std::string& line) {
        std::istringstream in(line);
        std::string date, time, pid, tid;
        if (!(in >> date >> time >> pid >> tid)) return "?";
        return pid == tid ? "" : tid;
    }

    // The latest record since the last action whose text a replay's wait-log finds
    // first where it came here: none like it since the record the last wait-log
    // matched (background threads repeat theirs). Of the main thread; for a screen
    // without text (main_only false), of the first thread that logged nothing before
    // the last action, when it has one. records.size() when there is none.
    size_t last_unique_record(const std::vector<std::string>& records, bool main_only) const {
        std::map<std::string, size_t> count;
        for (size_t i = log_cursor_; i < records.size(); ++i) ++count[record_text(records[i])];
        const auto latest = [&](const std::string& thread) {
            for (size_t i = records.size(); i > std::max(log_seen_, log_cursor_); --i)
                if (count[record_text(records[i - 1])] == 1 &&
                    record_thread(records[i - 1]) == thread)
                    return i - 1;
            return records.size();
        };
        if (!main_only) {
            std::set<std::string> earlier;
            for (size_t i = 0; i < std::min(log_seen_, records.size()); ++i)
                earlier.insert(record_thread(records[i]));
            for (size_t i = log_seen_; i < records.size(); ++i) {
                const std::string thread = record_thread(records[i]);
                if (earlier.count(thread) || thread == "?") continue;
                const size_t record = latest(thread);
                if (record < records.size()) return record;
                break;
            }
        }
        return latest("");
    }

    // Called with lock_ held. Waits for the screen the last action already passed are
    // left out.
    void write_waits(const std::vector<std::string>& waits, const std::string& log_wait = "") {
        char limit[32];
        snprintf(limit, sizeof limit, " %g\n", wait_limit_);
        if (!log_wait.empty()) append(log_wait + limit);
        if (waits == last_waits_) return;
        last_waits_ = waits;
        for (const std::string& w : waits) append(w + limit);
    }

    void append(const std::string& text) {
        if (file_) {
            fputs(text.c_str(), file_);
            fflush(file_);
        } else {
            script_ += text;
        }
    }

    std::mutex lock_;
    bool on_ = false;
    std::string path_;  // "" : kept in script_ for the web page
    FILE* file_ = nullptr;
    std::string script_;
    size_t actions_ = 0;
    std::vector<std::string> last_waits_;
    size_t log_seen_ = 0;    // log records before the last action
    size_t log_cursor_ = 0;  // the record after the one the last wait-log waits for
    Clock::time_point last_action_;
    double wait_limit_ = kMinWait;
};

}  // namespace

std::unique_ptr<Device> make_session_device() {
    return std::make_unique<Session>();
}

}  // namespace phonesim
