// phone-sim: the emulated phone at a prompt or driven by a script, and `phone-sim exec`
// to run any command inside a phone.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "phone.h"
#include "sandbox.h"

using phonesim::Phone;
using phonesim::PhoneOptions;

namespace {

// Exit statuses, as the README documents them.
constexpr int kExitOk = 0;
// kUsage repeats these statuses in words, so a change here needs one there too.
constexpr int kExitCommandFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPoweredOff = 3;
constexpr int kExitProgramEnded = 4;
constexpr int kExitInterrupted = 130;

// kHelp states the default waits, the swipe time and the first-frame limit as plain text; keep the
// two in step.
constexpr double kDefaultLogWait = 10;
constexpr double kDefaultTextWait = 5;
constexpr int kDefaultSwipeMs = 300;
constexpr double kFirstFrameWait = 3;
// Waits run in slices so that Ctrl-C and a program that ends are noticed promptly.
constexpr double kSlice = 0.25;

// Set by the signal handler and polled by sliced_wait, read_line and run_commands, which then
// unwind normally so that the Phone in main is destroyed. A handler may do very little itself,
// hence the bare flag of this type.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

const char kUsage[] =
    "usage: phone-sim [--profile NAME|FILE] [--root DIR] [--set KEY=VALUE]... [--script FILE]\n"
    "                 [--quiet]\n"
    "       phone-sim exec [--profile NAME|FILE] [--root DIR] [--set KEY=VALUE]... -- CMD [ARG...]\n"
    "\n"
    "Boots the factory test on an emulated phone and takes commands one a line, from the\n"
    "script or from standard input (type \"help\" at the prompt). exec runs CMD inside a\n"
    "phone instead and exits with its status.\n"
    "Exit status: 0 done, 1 a script command failed, 2 bad usage or the phone did not boot,\n"
    "3 the phone powered off, 4 the program ended otherwise, 130 interrupted.\n";

const char kHelp[] =
    "shot FILE                   save the screen as PNG (after the first frame, up to 3 s)\n"
    "text                        print the text on the screen (ROW COL #RRGGBB TEXT)\n"
    "wait-text REGEX [SECONDS]   wait for text on the screen (default 5 s)\n"
    "wait-log REGEX [SECONDS]    wait for a log record after the last one matched (default 10 s)\n"
    "sleep SECONDS               wait\n"
    "key NAME|CODE [down|up|repeat]  press and release a key, or send one key event\n"
    "touch X Y                   tap the screen at pixel X, Y\n"
    "swipe X1 Y1 X2 Y2 [MS]      drag a finger (default 300 ms)\n"
    "rel-y N                     move the relative device by N\n"
    "set PATH VALUE...           write VALUE and a line feed to PATH in the phone root\n"
    "restart                     end the program as a kill would and start it again\n"
    "quit                        end the program and leave\n"
    "help                        this list\n"
    "Arguments may be quoted with \" or '.\n";

void error(const std::string& msg) { fprintf(stderr, "phone-sim: %s\n", msg.c_str()); }

// Splits a command line into words; quotes group words, a backslash escapes the next
// character. Returns false for an unterminated quote.
bool split_words(const std::string& line, std::vector<std::string>* words) {
    words->clear();
    std::string word;
    // Kept apart from word being empty, so that "" yields an empty word instead of none.
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        // In single quotes a backslash is an ordinary character; in double quotes it escapes
        // whatever follows it.
        if (quote) {
            if (c == quote) quote = 0;
            else if (c == '\\' && quote == '"' && i + 1 < line.size()) word += line[++i];
            else word += c;
        } else if (c == '"' || c == '\'') {
            // A quote opens or continues a word but does not end one: a"b c"d is the single word
            // ab cd.
            quote = c;
            in_word = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) words->push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote) return false;
    if (in_word) words->push_back(word);
    return true;
}

// Accepts a decimal number only when it fills the whole string. errno catches what overflows a
// long, and the range check what fits a long but lies outside plus or minus 2147483647. On failure
// *out is untouched, so a caller's default survives.
bool parse_int(const std::string& s, int* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (*end || errno || v < -2147483647L || v > 2147483647L) return false;
    *out = static_cast<int>(v);
    return true;
}

bool parse_seconds(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    double v = strtod(s.c_str(), &end);
    // Written as !(v >= 0) because a comparison with NaN is false, so NaN is refused along with
    // negative numbers. The upper limit also keeps infinity out of the deadline arithmetic in
    // sliced_wait.
    if (*end || !(v >= 0) || v > 86400) return false;
    *out = v;
    return true;
}

// Runs wait(slice) until it succeeds, the time is up, the program ends or Ctrl-C.
template <typename Wait>
bool sliced_wait(Phone& phone, double seconds, Wait wait) {
    // The steady clock keeps the deadline right when the system time is changed during a wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(seconds));
    for (;;) {
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        // Even with no time left, wait runs once with a slice of 0, so a wait of 0 seconds still
        // finds what is already there. A wait of 0.6 s runs slices of about 0.25, 0.25 and 0.1,
        // then a last one of 0.
        if (left < 0) left = 0;
        // Read before the wait, not after: when the program ends during a slice, one more round
        // follows, so its last output can still match.
        bool ended = !phone.running();
        if (wait(left < kSlice ? left : kSlice)) return true;
        if (ended || g_stop || left <= 0) return false;
    }
}

// Carries out split command lines against one phone. A false from run ends a script but not a
// session at the prompt, while quit tells run_commands to leave with success.
struct Cli {
    Phone& phone;
    bool quit = false;

    bool run(const std::vector<std::string>& w);
    // Returns false so that a command can report its form and fail in one statement.
    bool usage(const char* form) {
        error(std::string("usage: ") + form);
        return false;
    }
};

// Why a touch or swipe was refused: no panel at all, or a point off it.
std::string touch_failure(Phone& phone) {
    // The limit for y adds half the display height for the key area: with yres 800 the message
    // allows y up to 1200.
    const phonesim::Profile& p = phone.profile();
    for (const phonesim::InputDeviceProfile& d : p.input)
        if (d.kind == "touch")
            return "a point is off the panel (x 0.." + std::to_string(p.xres) + ", y 0.." +
                   std::to_string(p.yres + p.yres / 2) + " with the key area below the display)";
    return "the phone has no touch panel";
}

// Expects at least one word, as w[0] is read unchecked; run_commands passes over blank and comment
// lines before it splits. Each branch checks its word count before it reads its arguments, and
// prints its own error before it returns false for bad usage.
bool Cli::run(const std::vector<std::string>& w) {
    const std::string& cmd = w[0];
    size_t n = w.size();
    if (cmd == "help") {
        fputs(kHelp, stdout);
        return true;
    }
    if (cmd == "quit" || cmd == "exit") {
        quit = true;
        return true;
    }
    if (cmd == "shot") {
        if (n != 2) return usage("shot FILE");
        // Right after boot the display may not be up yet: the program pans once when it
        // opens the framebuffer and again with its first frame. The check is close, so
        // that a shot taken at start-up shows that first frame, not a later one.
        sliced_wait(phone, kFirstFrameWait, [&](double slice) {
            // The slice is cut to a millisecond at most, so the count is looked at far more often
            // than once per kSlice.
            if (phone.pan_count() >= 2) return true;
            std::this_thread::sleep_for(std::chrono::duration<double>(slice < 0.001 ? slice : 0.001));
            return false;
        });
        // The result of the wait is dropped on purpose: with no second pan in time the shot is
        // still tried, and shot alone decides success.
        return phone.shot(w[1]);
    }
    if (cmd == "text") {
        if (n != 1) return usage("text");
        for (const phonesim::TextRun& run : phone.text())
            printf("%s\n", phonesim::format_text_run(run).c_str());
        // Standard output is fully buffered on a pipe, so without the flush a program driving
        // phone-sim would not see the text until later.
        fflush(stdout);
        return true;
    }
    if (cmd == "wait-log" || cmd == "wait-text") {
        bool log = cmd == "wait-log";
        double seconds = log ? kDefaultLogWait : kDefaultTextWait;
        // seconds already holds the command's default and is overwritten only when a third word
        // parses.
        if (n < 2 || n > 3 || (n == 3 && !parse_seconds(w[2], &seconds)))
            return usage(log ? "wait-log REGEX [SECONDS]" : "wait-text REGEX [SECONDS]");
        // A pattern that does not compile fails once here, not again at every slice.
        try {
            std::regex check(w[1], std::regex::ECMAScript);
        } catch (const std::regex_error& e) {
            error("bad regular expression \"" + w[1] + "\": " + e.what());
            return false;
        }
        // Each slice is a fresh call with the same pattern, and the first that succeeds ends the
        // wait.
        bool ok = sliced_wait(phone, seconds, [&](double slice) {
            return log ? phone.wait_log(w[1], slice) : phone.wait_text(w[1], slice);
        });
        // After Ctrl-C the wait was cut short rather than missed, so nothing is said; run_commands
        // then returns kExitInterrupted.
        if (!ok && !g_stop)
            error(std::string(log ? "no log record" : "no text on the screen") + " matched \"" +
                  w[1] + "\"" + (phone.running() ? "" : " before the program ended"));
        return ok;
    }
    if (cmd == "sleep") {
        double seconds = 0;
        if (n != 2 || !parse_seconds(w[1], &seconds)) return usage("sleep SECONDS");
        // The callback never reports success, so the time has to run out unless Ctrl-C or the end
        // of the program cuts the sleep short.
        sliced_wait(phone, seconds, [](double slice) {
            std::this_thread::sleep_for(std::chrono::duration<double>(slice));
            return false;
        });
        // A sleep cut short is no failure of the command: run_commands looks at g_stop and
        // running() itself and picks the status.
        return true;
    }
    if (cmd == "set") {
        if (n < 3) return usage("set PATH VALUE...");
        std::string value;
        // Words are joined again with one blank each, so a run of blanks survives only inside
        // quotes.
        for (size_t i = 2; i < n; i++) value += (i > 2 ? " " : "") + w[i];
        std::string err;
        if (!phonesim::write_root_file(phone.root(), w[1], value + "\n", false, &err)) {
            error("set: " + err);
            return false;
        }
        return true;
    }
    if (cmd == "restart") {
        if (n != 1) return usage("restart");
        return phone.restart();
    }
    if (cmd == "key") {
        if (n < 2 || n > 3) return usage("key NAME|CODE [down|up|repeat]");
        int code = phonesim::key_code_by_name(w[1]);
        if (code < 0) {
            error("key: unknown key \"" + w[1] + "\"");
            return false;
        }
        bool ok;
        // Without a third word the key is pressed and released. Otherwise one event is sent, with
        // the values of Linux input events: 1 for down, 0 for up, 2 for repeat.
        if (n == 2) ok = phone.input().key_press(code);
        else if (w[2] == "down") ok = phone.input().key(code, 1);
        else if (w[2] == "up") ok = phone.input().key(code, 0);
        else if (w[2] == "repeat") ok = phone.input().key(code, 2);
        else return usage("key NAME|CODE [down|up|repeat]");
        if (!ok) error("key: the phone has no device that reports key " + w[1]);
        return ok;
    }
    if (cmd == "touch") {
        int x, y;
        if (n != 3 || !parse_int(w[1], &x) || !parse_int(w[2], &y)) return usage("touch X Y");
        bool ok = phone.input().touch(x, y);
        if (!ok) error("touch: " + touch_failure(phone));
        return ok;
    }
    if (cmd == "swipe") {
        // The fifth entry is the duration, which keeps its default when only the four coordinates
        // are given.
        int v[5] = {0, 0, 0, 0, kDefaultSwipeMs};
        bool good = n == 5 || n == 6;
        // Word i goes to v[i - 1]. good is false from the start for a wrong word count, which
        // keeps the index inside the array, and the loop stops at the first bad number.
        for (size_t i = 1; good && i < n; i++) good = parse_int(w[i], &v[i - 1]);
        if (!good || v[4] < 0) return usage("swipe X1 Y1 X2 Y2 [MS]");
        bool ok = phone.input().swipe(v[0], v[1], v[2], v[3], v[4]);
        if (!ok) error("swipe: " + touch_failure(phone));
        return ok;
    }
    if (cmd == "rel-y") {
        int amount;
        if (n != 2 || !parse_int(w[1], &amount)) return usage("rel-y N");
        bool ok = phone.input().rel_y(amount);
        if (!ok) error("rel-y: the phone has no relative device");
        return ok;
    }
    error("unknown command \"" + cmd + "\" (try \"help\")");
    return false;
}

// Reads one line from fd, noticing Ctrl-C and a program that ends while it waits.
// Returns 1 with a line, 0 at end of input, -1 when it stopped waiting for another reason.
int read_line(int fd, std::string* pending, std::string* line, Phone& phone) {
    for (;;) {
        // A read may bring several lines at once, and pending keeps the rest between calls: after
        // "a\nb\n" the first call returns a and the next returns b without touching fd.
        size_t nl = pending->find('\n');
        if (nl != std::string::npos) {
            *line = pending->substr(0, nl);
            pending->erase(0, nl + 1);
            return 1;
        }
        // The caller tells the two reasons apart by looking at g_stop first.
        if (g_stop || !phone.running()) return -1;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, 200);
        // A time-out and a signal both lead back to the checks above, so a program that ends is
        // noticed within about 200 ms even when no input comes.
        if (r <= 0) continue;
        char buf[1024];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // A last line without a line feed still counts as a line; the call after it finds
            // pending empty and reports the end. A read error other than EINTR is treated like the
            // end of input.
            if (pending->empty()) return 0;
            *line = *pending;
            pending->clear();
            return 1;
        }
        pending->append(buf, static_cast<size_t>(got));
    }
}

// The program ended on its own: says how, and gives phone-sim's exit status.
int report_end(Phone& phone) {
    // Callers come here once running() is false, which a power-off also brings about, so that case
    // is told apart before the exit status is printed.
    if (phone.powered_off()) {
        fprintf(stderr, "phone-sim: the phone powered off\n");
        return kExitPoweredOff;
    }
    fprintf(stderr, "phone-sim: the program ended (status %d)\n", phone.exit_status());
    return kExitProgramEnded;
}

// Reads and runs commands until one of the endings below, and returns phone-sim's exit status. The
// order of the checks settles which ending counts: an interrupt beats quit, quit beats an ended
// program, and that beats a failed command. So a wait-log that fails in a script because the
// program ended gives status 3 or 4, not 1.
int run_commands(Phone& phone, int fd, bool interactive) {
    Cli cli{phone};
    std::string pending, line;
    for (;;) {
        if (interactive) {
            fputs("phone> ", stdout);
            fflush(stdout);
        }
        int got = read_line(fd, &pending, &line, phone);
        // Must come before the test of got, since read_line returns -1 for an interrupt as well as
        // for an ended program.
        if (g_stop) return kExitInterrupted;
        if (got < 0) return report_end(phone);
        if (got == 0) {
            if (interactive) fputs("\n", stdout);
            return kExitOk;
        }
        std::vector<std::string> words;
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        // In a script with CRLF line ends the carriage return would otherwise become part of the
        // last word, a file name for instance.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        bool ok;
        if (!split_words(line, &words)) {
            error("unterminated quote in: " + line);
            ok = false;
        } else {
            ok = cli.run(words);
        }
        if (g_stop) return kExitInterrupted;
        if (cli.quit) return kExitOk;
        if (!phone.running()) return report_end(phone);
        // At the prompt the error text is enough and the next command is read; a script, or
        // commands piped in, stops at the first failure.
        if (!ok && !interactive) return kExitCommandFailed;
    }
}

// The parsed command line. An empty script means standard input, and command is filled only for
// exec.
struct Args {
    PhoneOptions options;
    std::string script;
    bool exec = false;
    std::vector<std::string> command;
};

// Returns false after printing what was wrong; main then adds the usage text. exec is recognised
// only as the first argument, and --script and --quiet are refused with it.
bool parse_args(int argc, char** argv, Args* args) {
    int i = 1;
    if (i < argc && strcmp(argv[i], "exec") == 0) {
        args->exec = true;
        i++;
    }
    args->options.echo_output = true;
    for (; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument whatever it looks like and moves the loop's own i past it, so
        // "--root --quiet" names a root called --quiet.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                error(a + " needs a value");
                return false;
            }
            *out = argv[++i];
            return true;
        };
        if (a == "--profile") {
            if (!value(&args->options.profile)) return false;
        } else if (a == "--root") {
            if (!value(&args->options.root)) return false;
        } else if (a == "--set") {
            std::string kv;
            if (!value(&kv)) return false;
            args->options.overrides.push_back(kv);
        } else if (a == "--script" && !args->exec) {
            if (!value(&args->script)) return false;
        } else if (a == "--quiet" && !args->exec) {
            args->options.echo_output = false;
        } else if (args->exec && (a == "--" || a[0] != '-')) {
            // The first argument that is no option, or the one after --, starts the command, and
            // all that follows belongs to it: "exec --root R ls -l" runs ls with -l. The inner
            // loop uses up the arguments, which ends the outer one too.
            if (a == "--") i++;
            for (; i < argc; i++) args->command.push_back(argv[i]);
        } else {
            error("unknown argument \"" + a + "\"");
            return false;
        }
    }
    if (args->exec && args->command.empty()) {
        error("exec needs a command");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return kExitOk;
    }
    Args args;
    if (!parse_args(argc, argv, &args)) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    // This branch leaves before the signal handlers below are set, and the result of exec becomes
    // the exit status unchanged.
    if (args.exec) {
        Phone phone(args.options);
        return phone.exec(args.command);
    }

    int fd = STDIN_FILENO;
    if (!args.script.empty()) {
        // Opened before the phone boots, so a wrong script name fails at once. O_CLOEXEC keeps the
        // descriptor out of programs this process executes.
        fd = open(args.script.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error("cannot read script " + args.script + ": " + strerror(errno));
            return kExitUsage;
        }
    }
    struct sigaction sa;
    // Leaves sa_flags at zero, thus without SA_RESTART: a signal breaks a blocked read with EINTR,
    // and the loop gets to see g_stop.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    // A write to a closed pipe then fails with EPIPE instead of killing the process before the
    // Phone is destroyed.
    signal(SIGPIPE, SIG_IGN);

    int status;
    {
        // The inner block makes the Phone's destructor run before the script is closed and the
        // status returned; it runs on the failed boot's return as well.
        Phone phone(args.options);
        if (!phone.boot()) return kExitUsage;
        // Only a terminal on standard input gets the prompt and its tolerance of failed commands;
        // piped input is handled like a script.
        status = run_commands(phone, fd, args.script.empty() && isatty(fd));
    }
    if (fd != STDIN_FILENO) close(fd);
    return status;
}
